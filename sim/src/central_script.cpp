// Central scripts: the table of the central's commands (each one record of name, usage, check
// and run, as the board commands are), the check of every line before the run, and the run.
#include "sim/central_script.h"

#include <algorithm>
#include <optional>

#include "sim/parse.h"
#include "sim/script.h"
#include "vchip/att/att.h"
#include "vchip/trace.h"

namespace sim {
namespace {

using vchip::trace::fmt;

// Each command waits at most this long for the central; procedures end well before (the ATT
// timeout is 30 s, link procedures 45 s).
constexpr Time COMMAND_LIMIT = 120 * vchip::SEC;

// The prefix is what tells a short UUID from a handle: "uuid:2902" is a UUID, while "2902" has
// four characters and is read as a number. A word of 36 characters is taken for a UUID even when
// malformed, so its error speaks of a UUID.
bool is_uuid(const std::string &w)
{
    return w.rfind("uuid:", 0) == 0 || w.size() == 36;
}

// Returns the reason for refusal, or an empty string when the word is fine, as the other check
// functions that return text do. The bound of 0xFFFF is what lets number16() narrow the value
// later without loss.
std::string check_handle(const std::string &w, const char *what = "HANDLE")
{
    uint64_t v;
    if (!parse_number(w, 0xFFFF, v))
        return fmt("%s must be a number from 0 to 0xFFFF, not '%s'", what, w.c_str());
    return {};
}

// Must sort words the same way as target_uuid() does when the line runs, which is why both rely on
// is_uuid().
std::string check_target(const std::string &w)
{
    if (is_uuid(w)) {
        Uuid u;
        return Uuid::parse(w, u) ? std::string() : "bad UUID '" + w + "' (uuid:BEC1 or the 36-character form)";
    }
    return check_handle(w, "HANDLE");
}

std::string check_hex(const std::string &w)
{
    std::vector<uint8_t> b;
    if (!parse_hex_bytes(w, b))
        return "bad HEX '" + w + "' (pairs of hex digits such as 0102ff)";
    if (b.size() > vchip::att::VALUE_MAX)
        return fmt("a value longer than %zu bytes", vchip::att::VALUE_MAX);
    return {};
}

// parse_number() enforces the upper bound and this function the lower one. Both ends are allowed:
// with 6 to 3200, the words 6 and 3200 pass and 5 does not.
std::string check_range(const std::string &w, const char *what, uint64_t lo, uint64_t hi)
{
    uint64_t v;
    if (!parse_number(w, hi, v) || v < lo)
        return fmt("%s must be a number from %llu to %llu, not '%s'", what, static_cast<unsigned long long>(lo),
                   static_cast<unsigned long long>(hi), w.c_str());
    return {};
}

// For words a check has already accepted; the parse result is ignored, and a word that does not
// parse within 64 bits has no error path here.
uint64_t number(const std::string &w)
{
    uint64_t v = 0;
    parse_number(w, UINT64_MAX, v);
    return v;
}

std::vector<uint8_t> hex_of(const std::string &w)
{
    std::vector<uint8_t> b;
    parse_hex_bytes(w, b);
    return b;
}

void say(const std::string &text)
{
    vchip::trace::emit(vchip::trace::central, "script", text);
}

// ---- Checks of the arguments, their count already right ----

// Keeps why the arguments are wrong, if they are; true when `why` is empty.
bool report(std::string &error, const std::string &why)
{
    error = why;
    return why.empty();
}

// Gives the first complaint in argument order. The list is built before the call, so each check
// runs even if an earlier one failed, and none may depend on another's success.
std::string first(std::initializer_list<std::string> checks)
{
    for (auto &c : checks)
        if (!c.empty())
            return c;
    return std::string();
}

// For commands whose usage has no arguments: arity_error() has already refused extra words.
bool nothing(const ScriptArgs &, std::string &) { return true; }

bool check_scan(const ScriptArgs &a, std::string &e)
{
    // Zero is refused because Central::scan() takes it to mean "until the first device"; leaving
    // MS out is the way to ask for that.
    return a.empty() || report(e, check_range(a[0], "MS", 1, 3600000));
}

bool check_connect(const ScriptArgs &a, std::string &e)
{
    // "rpa" stands alone, since the address is made when the line runs.
    if (!a.empty() && a[0] == "rpa")
        return a.size() == 1 || report(e, "connect rpa takes no address: the central makes a fresh one");
    size_t i = 0;
    if (i < a.size() && (a[i] == "public" || a[i] == "random"))
        i++;
    // The type alone, or nothing at all, is a full command; start_connect() then chooses the
    // address.
    if (i >= a.size())
        return true;
    vchip::ble::Address addr{};
    if (!parse_address(a[i], addr))
        return report(e, "'" + a[i] +
                             "' is neither public, random nor an address such as 00:1B:DC:F2:1C:77 (or rpa alone)");
    // The argument count allows two words, so "connect ADDR ADDR" gets this far and is refused
    // here.
    if (++i < a.size())
        return report(e, "unexpected '" + a[i] + "' after the address");
    return true;
}

bool check_mtu(const ScriptArgs &a, std::string &e) { return report(e, check_range(a[0], "N", 23, 517)); }
bool check_read(const ScriptArgs &a, std::string &e) { return report(e, check_target(a[0])); }
bool check_write(const ScriptArgs &a, std::string &e)
{
    return report(e, first({check_target(a[0]), check_hex(a[1])}));
}

bool check_prepare_write(const ScriptArgs &a, std::string &e)
{
    // The handle is checked as a number only, with no UUID form, because start_prepare_write()
    // does not look one up.
    return report(e, first({check_handle(a[0]), check_range(a[1], "OFFSET", 0, 0xFFFF), check_hex(a[2])}));
}

bool check_execute(const ScriptArgs &a, std::string &e)
{
    return a.empty() || a[0] == "cancel" || report(e, "execute takes nothing or 'cancel', not '" + a[0] + "'");
}

bool check_uuid(const ScriptArgs &a, std::string &e)
{
    Uuid u;
    return Uuid::parse(a[0], u) || report(e, "bad UUID '" + a[0] + "' (uuid:BEC1 or the 36-character form)");
}

bool check_update_params(const ScriptArgs &a, std::string &e)
{
    std::string why = first({check_range(a[0], "MIN", 6, 3200), check_range(a[1], "MAX", 6, 3200),
                             check_range(a[2], "LATENCY", 0, 499), check_range(a[3], "TIMEOUT", 10, 3200)});
    // The comparisons between arguments wait until each one has passed its range, so number()
    // works on valid words and the products stay small.
    if (why.empty() && number(a[0]) > number(a[1]))
        why = "MIN is above MAX";
    // In milliseconds the rule is TIMEOUT x 10 > (1 + LATENCY) x MAX x 2.5; dividing by 2.5 keeps
    // it in whole numbers. With LATENCY 4 and MAX 80 the right side is 400, so TIMEOUT 100 is
    // refused and 101 passes.
    if (why.empty() && number(a[3]) * 4 <= (1 + number(a[2])) * number(a[1]))
        why = "TIMEOUT (10 ms units) must exceed (1 + LATENCY) x MAX x 2.5 ms";
    return report(e, why);
}

bool check_phy(const ScriptArgs &a, std::string &e)
{
    return a[0] == "1m" || a[0] == "2m" || a[0] == "any" || report(e, "phy takes 1m, 2m or any, not '" + a[0] + "'");
}

bool check_data_length(const ScriptArgs &a, std::string &e)
{
    return report(e, check_range(a[0], "OCTETS", 27, 251));
}

// [legacy|sc] [passkey N]
bool check_pair(const ScriptArgs &a, std::string &e)
{
    // The index steps over the optional mode, so "pair passkey 5" and "pair sc passkey 5" share
    // the code below. "pair sc legacy" fails at the passkey test, as one mode at most is taken.
    size_t i = 0;
    if (i < a.size() && (a[i] == "legacy" || a[i] == "sc"))
        i++;
    if (i == a.size())
        return true;
    if (a[i] != "passkey")
        return report(e, "pair takes legacy, sc and passkey N, not '" + a[i] + "'");
    if (++i == a.size())
        return report(e, "passkey needs N, the six digits the central enters");
    if (!report(e, check_range(a[i], "N", 0, 999999)))
        return false;
    return ++i == a.size() || report(e, "unexpected '" + a[i] + "' after the passkey");
}

bool check_wait(const ScriptArgs &a, std::string &e) { return report(e, check_range(a[0], "MS", 0, 3600000)); }

// ---- What the lines start ----

uint16_t number16(const std::string &w) { return static_cast<uint16_t>(number(w)); }

// A HANDLE|UUID word that names a UUID.
bool target_uuid(const std::string &w, Uuid &u) { return is_uuid(w) && Uuid::parse(w, u); }

Uuid uuid_of(const std::string &w)
{
    Uuid u;
    Uuid::parse(w, u);
    return u;
}

uint8_t phy_bits(const std::string &w)
{
    if (w == "1m")
        return vchip::ll::PHY_BIT_1M;
    if (w == "2m")
        return vchip::ll::PHY_BIT_2M;
    // What is left after check_phy() is "any", which offers both.
    return vchip::ll::PHY_BIT_1M | vchip::ll::PHY_BIT_2M;
}

// Converts milliseconds to simulator time; no argument becomes the zero that ends the scan at the
// first device.
void start_scan(Central &c, const ScriptArgs &a) { c.scan(a.empty() ? 0 : number(a[0]) * vchip::MS); }

// ADDR is the address the central uses for itself, not the device to reach: no peer is passed, so
// the procedure picks one from the advertising it hears. With no words at all, own stays empty and
// the configured address applies.
void start_connect(Central &c, const ScriptArgs &a)
{
    if (!a.empty() && a[0] == "rpa")
        return c.connect(c.fresh_private_address());
    std::optional<vchip::ble::Address> own;
    size_t i = 0;
    uint8_t type = 0;
    // An address without a type word counts as public, because type starts at 0.
    if (i < a.size() && (a[i] == "public" || a[i] == "random"))
        type = a[i++] == "random" ? 1 : 0;
    if (i < a.size()) {
        vchip::ble::Address addr{};
        parse_address(a[i], addr);
        addr.type = type;
        own = addr;
    } else if (type == 1) {
        // A static random address of the central's own.
        own = vchip::ble::Address{{0x5A, 0x3C, 0x1E, 0x2D, 0x4B, 0xC6}, 1};
    } else if (!a.empty()) {
        // "public" alone borrows the configured address bytes but presents them as public,
        // whatever their configured type.
        own = c.config().address;
        own->type = 0;
    }
    c.connect(own);
}

void start_mtu(Central &c, const ScriptArgs &a) { c.exchange_mtu(number16(a[0])); }
void start_discover(Central &c, const ScriptArgs &) { c.discover(); }

void start_read(Central &c, const ScriptArgs &a)
{
    Uuid u;
    if (target_uuid(a[0], u))
        c.read(u);
    else
        c.read(number16(a[0]));
}

void start_write(Central &c, const ScriptArgs &a)
{
    Uuid u;
    if (target_uuid(a[0], u))
        c.write(u, hex_of(a[1]));
    else
        c.write(number16(a[0]), hex_of(a[1]));
}

void start_write_cmd(Central &c, const ScriptArgs &a)
{
    Uuid u;
    if (target_uuid(a[0], u))
        c.write_command(u, hex_of(a[1]));
    else
        c.write_command(number16(a[0]), hex_of(a[1]));
}

void start_prepare_write(Central &c, const ScriptArgs &a)
{
    c.prepare_write(number16(a[0]), number16(a[1]), hex_of(a[2]));
}

void start_execute(Central &c, const ScriptArgs &a) { c.execute_write(a.empty()); }
void start_subscribe(Central &c, const ScriptArgs &a) { c.subscribe(uuid_of(a[0]), true); }
void start_unsubscribe(Central &c, const ScriptArgs &a) { c.subscribe(uuid_of(a[0]), false); }

void start_update_params(Central &c, const ScriptArgs &a)
{
    c.update_params(number16(a[0]), number16(a[1]), number16(a[2]), number16(a[3]));
}

// The same choice goes to both directions.
void start_phy(Central &c, const ScriptArgs &a) { c.set_phy(phy_bits(a[0]), phy_bits(a[0])); }
void start_data_length(Central &c, const ScriptArgs &a) { c.set_data_length(number16(a[0])); }
void start_disconnect(Central &c, const ScriptArgs &) { c.disconnect(); }

bool check_identity(const ScriptArgs &a, std::string &e)
{
    if (a[0] != "public" && a[0] != "static")
        return report(e, "identity is public ADDR or static ADDR, not '" + a[0] + "'");
    vchip::ble::Address addr{};
    if (!parse_address(a[1], addr))
        return report(e, "'" + a[1] + "' is not an address such as 00:1B:DC:F2:1C:77");
    // addr[5] is the first byte as written: C0 to FF pass, while 7F:... is refused.
    if (a[0] == "static" && (addr.addr[5] & 0xC0) != 0xC0)
        return report(e, "a static address has its two top bits set (C0:... to FF:...), not '" + a[1] + "'");
    return true;
}

void start_encrypt(Central &c, const ScriptArgs &) { c.encrypt(); }
void start_forget(Central &c, const ScriptArgs &) { c.forget(); }

void start_identity(Central &c, const ScriptArgs &a)
{
    vchip::ble::Address addr{};
    parse_address(a[1], addr);
    addr.type = a[0] == "static" ? 1 : 0;
    c.set_identity(addr);
}

void start_pair(Central &c, const ScriptArgs &a)
{
    PairOptions o;
    size_t i = 0;
    if (i < a.size() && (a[i] == "legacy" || a[i] == "sc"))
        o.mode = a[i++] == "sc" ? PairOptions::Mode::SC : PairOptions::Mode::LEGACY;
    // After the mode, a[i] is "passkey" and the next word its number: in "pair sc passkey 123456",
    // i is 1 and a[2] is read. Without those words o.passkey keeps its default.
    if (i + 1 < a.size())
        o.passkey = static_cast<uint32_t>(number(a[i + 1]));
    c.pair(o);
}

// ---- The table ----

// What a line runs with.
struct ScriptTurn {
    // References only: run_script() builds a turn for each central command, and it must not be
    // kept after the line ends.
    Simulator &sim;
    Central &central;
    Time end; // of the run
    int line;
};

// A central command returns why the simulator stopped while it ran.
using CentralCommand = ScriptCommand<vchip::StopReason(ScriptTurn &turn, const ScriptArgs &args)>;
using Start = void (*)(Central &c, const ScriptArgs &args);

// Starts a procedure of the central and runs the simulator until the central is idle again (at
// most COMMAND_LIMIT, and never past the run's end).
std::function<vchip::StopReason(ScriptTurn &, const ScriptArgs &)> procedure(Start start)
{
    // Each table entry gets its own closure around a start function. Idle means the whole queue is
    // done, so a discovery queued ahead of the command is waited for as well. run_script() has
    // checked that now() is before the end, so the remaining time is above zero.
    return [start](ScriptTurn &t, const ScriptArgs &a) {
        Central &c = t.central;
        start(c, a);
        return t.sim.run_until([&c] { return c.idle(); }, std::min(COMMAND_LIMIT, t.end - t.sim.now()));
    };
}

vchip::StopReason wait(ScriptTurn &t, const ScriptArgs &a)
{
    // This call takes a point in time, where procedure() passes a condition and a duration. A wait
    // that would pass the run's end is cut to it.
    return t.sim.run_until(std::min(t.end, t.sim.now() + number(a[0]) * vchip::MS));
}

vchip::StopReason reset(ScriptTurn &t, const ScriptArgs &)
{
    t.sim.reset(fmt("script line %d", t.line));
    say("chip reset");
    // No simulation time was asked for, so it reports the ordinary stop reason and the script goes
    // on.
    return vchip::StopReason::CONDITION;
}

// The usages are the ones central_script.h lists; an argument in brackets may be left out.
const std::vector<CentralCommand> &central_commands()
{
    // The usage text is more than help: arity_error() counts the arguments from it, so its words
    // and brackets must match what the check and run functions index. The table is built once, and
    // pointers into it stay valid.
    static const std::vector<CentralCommand> commands = {
        {"scan", "scan [MS]", check_scan, procedure(start_scan)},
        {"connect", "connect [public|random|rpa] [ADDR]", check_connect, procedure(start_connect)},
        {"mtu", "mtu N", check_mtu, procedure(start_mtu)},
        {"discover", "discover", nothing, procedure(start_discover)},
        {"read", "read HANDLE|UUID", check_read, procedure(start_read)},
        {"write", "write HANDLE|UUID HEX", check_write, procedure(start_write)},
        {"write-cmd", "write-cmd HANDLE|UUID HEX", check_write, procedure(start_write_cmd)},
        {"prepare-write", "prepare-write HANDLE OFFSET HEX", check_prepare_write, procedure(start_prepare_write)},
        {"execute", "execute [cancel]", check_execute, procedure(start_execute)},
        {"subscribe", "subscribe UUID", check_uuid, procedure(start_subscribe)},
        {"unsubscribe", "unsubscribe UUID", check_uuid, procedure(start_unsubscribe)},
        {"update-params", "update-params MIN MAX LATENCY TIMEOUT", check_update_params,
         procedure(start_update_params)},
        {"phy", "phy 1m|2m|any", check_phy, procedure(start_phy)},
        {"data-length", "data-length OCTETS", check_data_length, procedure(start_data_length)},
        {"wait", "wait MS", check_wait, wait},
        {"disconnect", "disconnect", nothing, procedure(start_disconnect)},
        {"reset", "reset", nothing, reset},
        {"pair", "pair [legacy|sc] [passkey N]", check_pair, procedure(start_pair)},
        {"encrypt", "encrypt", nothing, procedure(start_encrypt)},
        {"forget", "forget", nothing, procedure(start_forget)},
        {"identity", "identity public|static ADDR", check_identity, procedure(start_identity)},
    };
    return commands;
}

const CentralCommand *find_central_command(const std::string &name)
{
    for (auto &c : central_commands())
        if (name == c.name)
            return &c;
    return nullptr;
}

// The usage's words after the name are the arguments; those in brackets may be left out.
std::string arity_error(const CentralCommand &c, const ScriptArgs &args)
{
    std::vector<std::string> words = split_words(c.usage);
    size_t min = 0, max = words.size() - 1;
    bool optional = false; // inside brackets, as "N" of "[passkey N]"
    for (size_t i = 1; i < words.size(); i++) {
        optional = optional || words[i][0] == '[';
        // Must come before the closing bracket is looked at, or the last word of an optional group
        // would count as required.
        min += !optional;
        if (words[i].back() == ']')
            optional = false;
    }
    if (args.size() >= min && args.size() <= max)
        return {};
    return fmt("%s takes %s (usage: %s)", c.name,
               min == max ? fmt("%zu argument%s", min, min == 1 ? "" : "s").c_str()
                          : fmt("%zu to %zu arguments", min, max).c_str(),
               c.usage);
}

} // namespace

// Needs at least one word. Board commands are looked up first, in the same order as in
// run_script(), so a name is checked by the command that will run it.
std::string check_script_line(const std::vector<std::string> &words)
{
    const std::string &cmd = words[0];
    ScriptArgs args(words.begin() + 1, words.end());
    if (const BoardCommand *b = find_board_command(cmd)) {
        std::string error;
        if (!b->check(args, error))
            return cmd + ": " + (error.empty() ? std::string("bad arguments (") + b->usage + ")" : error);
        return {};
    }
    const CentralCommand *c = find_central_command(cmd);
    if (!c)
        return "unknown command '" + cmd + "'";
    // The count comes first because the check functions index their arguments without testing the
    // size. Their bool is not needed here: a refusal leaves its reason in error.
    std::string error = arity_error(*c, args);
    if (error.empty())
        c->check(args, error);
    return error;
}

// Stops at the first bad line, so a script that parses has had every line checked before anything
// runs. On failure, out holds the lines before the bad one.
bool parse_script(std::istream &in, const std::string &name, Script &out, std::string &error)
{
    out = Script{};
    out.name = name;
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        // Blank and comment lines count too, so the numbers match the file. Inside this function
        // the variable hides the number() function.
        number++;
        // Everything from the first '#' is dropped, wherever it stands; with no '#', substr()
        // takes the whole line.
        std::string body = text.substr(0, text.find('#'));
        std::vector<std::string> words = split_words(body);
        if (words.empty())
            continue;
        std::string why = check_script_line(words);
        if (!why.empty()) {
            error = fmt("%s:%d: %s", name.c_str(), number, why.c_str());
            return false;
        }
        ScriptLine l;
        l.number = number;
        l.text = body;
        // The '\r' is there for files with CRLF line ends, as getline() removes only the '\n'.
        while (!l.text.empty() && (l.text.back() == ' ' || l.text.back() == '\t' || l.text.back() == '\r'))
            l.text.pop_back();
        size_t lead = l.text.find_first_not_of(" \t");
        l.text = lead == std::string::npos ? std::string() : l.text.substr(lead);
        l.words = std::move(words);
        out.lines.push_back(std::move(l));
    }
    // The loop ends the same way at the end of the file and on a read error; this tells them
    // apart, so a half-read script is not accepted.
    if (in.bad()) {
        error = name + ": cannot be read";
        return false;
    }
    return true;
}

// Runs the lines in order until one stops the simulator, leaves the central busy or finds the time
// used up. A procedure that merely fails does not stop the script: the central is idle again, and
// the next line runs.
ScriptOutcome run_script(const Script &script, Simulator &sim, Central &central, Time end)
{
    ScriptOutcome out;
    for (const ScriptLine &l : script.lines) {
        // Tested before each line only, so a script whose last line uses up the time still counts
        // as completed.
        if (sim.now() >= end) {
            out.stopped_at = l.number;
            out.why = "the run's time is over";
            say(fmt("stopped before line %d: %s", l.number, out.why.c_str()));
            return out;
        }
        if (vchip::trace::enabled(vchip::trace::central)) // a quiet run does not format what nobody reads
            say(fmt("line %d: %s", l.number, l.text.c_str()));
        ScriptArgs args(l.words.begin() + 1, l.words.end());
        // Board commands leave this value alone, so they cannot stop the script.
        vchip::StopReason why = vchip::StopReason::CONDITION;
        if (const BoardCommand *b = find_board_command(l.words[0])) {
            say(b->run(args));
        } else if (const CentralCommand *c = find_central_command(l.words[0])) {
            ScriptTurn turn{sim, central, end, l.number};
            why = c->run(turn, args);
            // A fault or a return from main can also leave the central busy; those are excluded
            // here so that the test below gives the real cause.
            if (!central.idle() && why != vchip::StopReason::FAULT && why != vchip::StopReason::MAIN_RETURNED) {
                out.stopped_at = l.number;
                // procedure() waits for the shorter of the two limits, so the clock shows which
                // one was hit.
                out.why = sim.now() >= end ? "the run's time is over" : "the central did not finish within 120 s";
                say(fmt("stopped at line %d: %s", l.number, out.why.c_str()));
                return out;
            }
        }
        if (why == vchip::StopReason::FAULT || why == vchip::StopReason::MAIN_RETURNED) {
            out.stopped_at = l.number;
            out.why = why == vchip::StopReason::FAULT ? "the chip faulted" : "the image's main returned";
            say(fmt("stopped at line %d: %s", l.number, out.why.c_str()));
            return out;
        }
    }
    out.completed = true;
    return out;
}

} // namespace sim
