/*
 * Checks a script of central commands and then plays it against the simulated chip. parse_script
 * cuts each line into words and keeps it only if check_script_line accepts it, so a wrong argument
 * is reported with its line number before anything runs. run_script depends on that check, because
 * start converts the same words again without testing for failure. Board commands are looked up
 * first and run at once, wait only advances the simulated time, and the central's commands start a
 * procedure and run the simulator until the central is idle, a limit passes or the chip stops.
 */
#include "sim/central_script.h"

#include "sim/parse.h"
#include "sim/script.h"
#include "vchip/trace.h"

namespace sim {
namespace {

using vchip::trace::fmt;

// Each command waits at most this long for the central; procedures end well before (the ATT
// timeout is 30 s, link procedures 45 s).
constexpr Time COMMAND_LIMIT = 120 * vchip::SEC;

// Judges by shape alone. A malformed 36-character word still counts as a UUID, so the user reads
// about a bad UUID and not about a bad number. A bare BEC1 does not count and is then refused as a
// handle, since it lacks the 0x prefix.
bool is_uuid(const std::string &w)
{
    return w.rfind("uuid:", 0) == 0 || w.size() == 36;
}

// Like the other check functions here, returns an empty string for a good word and otherwise the
// message for the user.
std::string check_handle(const std::string &w, const char *what = "HANDLE")
{
    uint64_t v;
    if (!parse_number(w, 0xFFFF, v))
        return fmt("%s must be a number from 0 to 0xFFFF, not '%s'", what, w.c_str());
    return {};
}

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
    if (b.size() > 512)
        return "a value longer than 512 bytes";
    return {};
}

// parse_number enforces only the upper bound, so the lower one is compared here. The || order
// matters: v is read only after a successful parse has set it.
std::string check_range(const std::string &w, const char *what, uint64_t lo, uint64_t hi)
{
    uint64_t v;
    if (!parse_number(w, hi, v) || v < lo)
        return fmt("%s must be a number from %llu to %llu, not '%s'", what, static_cast<unsigned long long>(lo),
                   static_cast<unsigned long long>(hi), w.c_str());
    return {};
}

// Gives 0 for a word that does not parse, so it is meant for words that check_script_line has
// already accepted.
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

// min and max count the words after the command's name.
struct Arity {
    const char *name;
    size_t min, max;
    const char *usage;
};

// A new command needs a row here, its argument check in check_script_line, and a branch in start
// or, like wait and reset, in run_script.
const Arity COMMANDS[] = {
    {"scan", 0, 1, "scan [MS]"},
    {"connect", 0, 2, "connect [public|random] [ADDR]"},
    {"mtu", 1, 1, "mtu N"},
    {"discover", 0, 0, "discover"},
    {"read", 1, 1, "read HANDLE|UUID"},
    {"write", 2, 2, "write HANDLE|UUID HEX"},
    {"write-cmd", 2, 2, "write-cmd HANDLE|UUID HEX"},
    {"prepare-write", 3, 3, "prepare-write HANDLE OFFSET HEX"},
    {"execute", 0, 1, "execute [cancel]"},
    {"subscribe", 1, 1, "subscribe UUID"},
    {"unsubscribe", 1, 1, "unsubscribe UUID"},
    {"update-params", 4, 4, "update-params MIN MAX LATENCY TIMEOUT"},
    {"phy", 1, 1, "phy 1m|2m|any"},
    {"data-length", 1, 1, "data-length OCTETS"},
    {"wait", 1, 1, "wait MS"},
    {"disconnect", 0, 0, "disconnect"},
    {"reset", 0, 0, "reset"},
};

} // namespace

// Returns an empty string for a valid line. words must hold at least the command; parse_script
// skips blank lines before calling this. A board command takes precedence over a central command
// of the same name.
std::string check_script_line(const std::vector<std::string> &words)
{
    const std::string &cmd = words[0];
    std::vector<std::string> args(words.begin() + 1, words.end());
    if (const BoardCommand *b = find_board_command(cmd)) {
        std::string error;
        // A board command may explain the problem itself; if it leaves error empty, its usage text
        // is shown instead.
        if (!b->check(args, error))
            return cmd + ": " + (error.empty() ? std::string("bad arguments (") + b->usage + ")" : error);
        return {};
    }
    const Arity *a = nullptr;
    for (auto &c : COMMANDS)
        if (cmd == c.name)
            a = &c;
    if (!a)
        return "unknown command '" + cmd + "'";
    // This has to come before the value checks below, which index args without looking at its
    // size.
    if (args.size() < a->min || args.size() > a->max)
        return fmt("%s takes %s (usage: %s)", cmd.c_str(),
                   a->min == a->max ? fmt("%zu argument%s", a->min, a->min == 1 ? "" : "s").c_str()
                                    : fmt("%zu to %zu arguments", a->min, a->max).c_str(),
                   a->usage);
    std::string e;
    // Returns the first message in argument order. All checks have run by then, because the list
    // is built before the call.
    auto first = [&](std::initializer_list<std::string> checks) {
        for (auto &c : checks)
            if (!c.empty())
                return c;
        return std::string();
    };
    if (cmd == "scan" && !args.empty())
        e = check_range(args[0], "MS", 1, 3600000);
    else if (cmd == "connect") {
        // Both words are optional, but the type must precede the address. With "random" and an
        // address, i goes 0, 1, 2 and ends at the size; a further word after the address is
        // refused.
        size_t i = 0;
        if (i < args.size() && (args[i] == "public" || args[i] == "random"))
            i++;
        if (i < args.size()) {
            vchip::ble::Address addr{};
            if (!parse_address(args[i], addr))
                e = "'" + args[i] + "' is neither public, random nor an address such as 00:1B:DC:F2:1C:77";
            else if (++i < args.size())
                e = "unexpected '" + args[i] + "' after the address";
        }
    } else if (cmd == "mtu")
        e = check_range(args[0], "N", 23, 517);
    else if (cmd == "read")
        e = check_target(args[0]);
    else if (cmd == "write" || cmd == "write-cmd")
        e = first({check_target(args[0]), check_hex(args[1])});
    else if (cmd == "prepare-write")
        e = first({check_handle(args[0]), check_range(args[1], "OFFSET", 0, 0xFFFF), check_hex(args[2])});
    else if (cmd == "execute" && !args.empty() && args[0] != "cancel")
        e = "execute takes nothing or 'cancel', not '" + args[0] + "'";
    else if (cmd == "subscribe" || cmd == "unsubscribe") {
        Uuid u;
        if (!Uuid::parse(args[0], u))
            e = "bad UUID '" + args[0] + "' (uuid:BEC1 or the 36-character form)";
    } else if (cmd == "update-params") {
        // Intervals are in units of 1.25 ms, so 6 to 3200 means 7.5 ms to 4 s.
        e = first({check_range(args[0], "MIN", 6, 3200), check_range(args[1], "MAX", 6, 3200),
                   check_range(args[2], "LATENCY", 0, 499), check_range(args[3], "TIMEOUT", 10, 3200)});
        // The two comparisons run only when all four ranges hold, since number would turn a bad
        // word into 0.
        if (e.empty() && number(args[0]) > number(args[1]))
            e = "MIN is above MAX";
        // Multiplying by 4 keeps the rule in whole numbers. With MAX 40 (50 ms) and LATENCY 4 the
        // right side is 200: TIMEOUT 50 gives 200 and is refused, 51 gives 204 and passes.
        if (e.empty() && number(args[3]) * 4 <= (1 + number(args[2])) * number(args[1]))
            e = "TIMEOUT (10 ms units) must exceed (1 + LATENCY) x MAX x 2.5 ms";
    } else if (cmd == "phy") {
        if (args[0] != "1m" && args[0] != "2m" && args[0] != "any")
            e = "phy takes 1m, 2m or any, not '" + args[0] + "'";
    } else if (cmd == "data-length")
        e = check_range(args[0], "OCTETS", 27, 251);
    else if (cmd == "wait")
        e = check_range(args[0], "MS", 0, 3600000);
    return e;
}

// Stops at the first bad line. out is cleared at the start and, on failure, still holds the lines
// accepted before that one.
bool parse_script(std::istream &in, const std::string &name, Script &out, std::string &error)
{
    out = Script{};
    out.name = name;
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        number++;
        // A '#' starts a comment anywhere in the line. Without one, find returns npos and substr
        // keeps the whole line.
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
        // text is only for the log, while words drives the execution. Trimming turns "  wait 500
        // \r" into "wait 500", which also covers files with CRLF line ends.
        l.text = body;
        while (!l.text.empty() && (l.text.back() == ' ' || l.text.back() == '\t' || l.text.back() == '\r'))
            l.text.pop_back();
        size_t lead = l.text.find_first_not_of(" \t");
        l.text = lead == std::string::npos ? std::string() : l.text.substr(lead);
        l.words = std::move(words);
        out.lines.push_back(std::move(l));
    }
    // getline ends the loop both at the end of the input and on a read error; only bad() tells the
    // second apart.
    if (in.bad()) {
        error = name + ": cannot be read";
        return false;
    }
    return true;
}

namespace {

void say(const std::string &text)
{
    vchip::trace::emit(vchip::trace::central, "script", text);
}

// Starts the central's procedure of a line; false for commands that are not the central's.
bool start(Central &c, const std::vector<std::string> &w)
{
    const std::string &cmd = w[0];
    auto target_uuid = [](const std::string &s, Uuid &u) { return is_uuid(s) && Uuid::parse(s, u); };
    Uuid u;
    if (cmd == "scan")
        c.scan(w.size() > 1 ? number(w[1]) * vchip::MS : 0);
    else if (cmd == "connect") {
        // Stays empty for a plain "connect", which leaves the choice of address to the central.
        std::optional<vchip::ble::Address> own;
        size_t i = 1;
        uint8_t type = 0;
        if (i < w.size() && (w[i] == "public" || w[i] == "random"))
            type = w[i++] == "random" ? 1 : 0;
        if (i < w.size()) {
            // The type is set after parsing because parse_address fills in only the six address
            // bytes.
            vchip::ble::Address a{};
            parse_address(w[i], a);
            a.type = type;
            own = a;
        } else if (type == 1) {
            // A static random address of the central's own.
            own = vchip::ble::Address{{0x5A, 0x3C, 0x1E, 0x2D, 0x4B, 0xC6}, 1};
        } else if (w.size() > 1) {
            // Reached by "connect public" without an address: the configured address is used,
            // marked as public.
            own = c.config().address;
            own->type = 0;
        }
        c.connect(own);
    } else if (cmd == "mtu")
        c.exchange_mtu(static_cast<uint16_t>(number(w[1])));
    else if (cmd == "discover")
        c.discover();
    else if (cmd == "read") {
        // A word that is not a UUID is a handle. The cast cannot cut it off, as check_target has
        // limited it to 0xFFFF.
        if (target_uuid(w[1], u))
            c.read(u);
        else
            c.read(static_cast<uint16_t>(number(w[1])));
    } else if (cmd == "write" || cmd == "write-cmd") {
        bool command = cmd == "write-cmd";
        std::vector<uint8_t> v = hex_of(w[2]);
        if (target_uuid(w[1], u))
            command ? c.write_command(u, v) : c.write(u, v);
        else
            command ? c.write_command(static_cast<uint16_t>(number(w[1])), v)
                    : c.write(static_cast<uint16_t>(number(w[1])), v);
    } else if (cmd == "prepare-write")
        c.prepare_write(static_cast<uint16_t>(number(w[1])), static_cast<uint16_t>(number(w[2])), hex_of(w[3]));
    else if (cmd == "execute")
        c.execute_write(w.size() == 1);
    else if (cmd == "subscribe" || cmd == "unsubscribe") {
        Uuid::parse(w[1], u);
        c.subscribe(u, cmd == "subscribe");
    } else if (cmd == "update-params")
        c.update_params(static_cast<uint16_t>(number(w[1])), static_cast<uint16_t>(number(w[2])),
                        static_cast<uint16_t>(number(w[3])), static_cast<uint16_t>(number(w[4])));
    else if (cmd == "phy") {
        // "any" sets both bits, and the same mask is passed for both arguments of set_phy.
        uint8_t bits = w[1] == "1m"   ? vchip::ll::PHY_BIT_1M
                       : w[1] == "2m" ? vchip::ll::PHY_BIT_2M
                                      : vchip::ll::PHY_BIT_1M | vchip::ll::PHY_BIT_2M;
        c.set_phy(bits, bits);
    } else if (cmd == "data-length")
        c.set_data_length(static_cast<uint16_t>(number(w[1])));
    else if (cmd == "disconnect")
        c.disconnect();
    else
        return false;
    return true;
}

} // namespace

// Plays the lines in order and stops at the first that cannot finish. completed is set only after
// the last line; otherwise stopped_at and why tell where and for what reason. The script must come
// from parse_script.
ScriptOutcome run_script(const Script &script, Simulator &sim, Central &central, Time end)
{
    ScriptOutcome out;
    for (const ScriptLine &l : script.lines) {
        // Tested before each line, so nothing starts once the time is over, and the subtraction
        // end - now further down stays above zero.
        if (sim.now() >= end) {
            out.stopped_at = l.number;
            out.why = "the run's time is over";
            say(fmt("stopped before line %d: %s", l.number, out.why.c_str()));
            return out;
        }
        say(fmt("line %d: %s", l.number, l.text.c_str()));
        const std::vector<std::string> &w = l.words;
        std::vector<std::string> args(w.begin() + 1, w.end());
        // The value for commands that do not run the simulator here, so that the stop check after
        // the branches lets them pass.
        vchip::StopReason why = vchip::StopReason::CONDITION;
        if (const BoardCommand *b = find_board_command(w[0])) {
            say(b->run(args));
        } else if (w[0] == "wait") {
            // A wait is cut off at the end of the run. If it is the last line, the script still
            // counts as completed.
            Time until = std::min(end, sim.now() + number(w[1]) * vchip::MS);
            why = sim.run_until(until);
        } else if (w[0] == "reset") {
            sim.reset(fmt("script line %d", l.number));
            say("chip reset");
        } else {
            start(central, w);
            // This call takes a duration, whereas the wait branch passes a point in time.
            Time limit = std::min(COMMAND_LIMIT, end - sim.now());
            why = sim.run_until([&central] { return central.idle(); }, limit);
            // Asks the central itself, so a procedure that finishes just at the limit counts as
            // done. A fault or a returned main is left to the check below, which gives the more
            // precise reason.
            if (!central.idle() && why != vchip::StopReason::FAULT && why != vchip::StopReason::MAIN_RETURNED) {
                out.stopped_at = l.number;
                out.why = sim.now() >= end ? "the run's time is over" : "the central did not finish within 120 s";
                say(fmt("stopped at line %d: %s", l.number, out.why.c_str()));
                return out;
            }
        }
        // Shared by wait and the central's commands. It stops the script even if the procedure had
        // finished, because no later line could reach a chip that no longer runs.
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
