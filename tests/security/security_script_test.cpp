// The security commands of central scripts (pair, encrypt, forget, identity): their arguments
// checked before the run, and sessions with the bonding bridge, every trace category on, that
// name each step and show no key's bytes: pairing by both methods; re-encryption after a device
// reset; no key under another identity (a stranger, let in once the bonded centrals' window is
// over) nor after forget.
#include <gtest/gtest.h>

#include <sstream>

#include "central_fixture.h"
#include "sim/central_script.h"
#include "sim/parse.h"

namespace {

using namespace tbtest;

struct LineCase {
    const char *line;
    // A part of the message is enough; the full wording may differ.
    const char *error; // "" when the line is good
};

class SecurityLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(SecurityLine, IsCheckedBeforeTheRun)
{
    std::string why = sim::check_script_line(sim::split_words(GetParam().line));
    // The empty string needs its own branch: find("") succeeds in any text, so a good line that
    // was rejected would otherwise pass.
    if (*GetParam().error)
        EXPECT_NE(why.find(GetParam().error), std::string::npos) << why;
    else
        EXPECT_EQ(why, "");
}

// The count of arguments and their order are separate checks: "pair passkey 12 legacy" has three
// words, which is allowed, and fails on the last one, while a fourth word breaks the limit. For a
// static address the first octet decides: 0xC6 starts with bits 11, 0x46 with 01.
INSTANTIATE_TEST_SUITE_P(
    Lines, SecurityLine,
    ::testing::Values(LineCase{"pair", ""}, LineCase{"pair legacy", ""}, LineCase{"pair sc", ""},
                      LineCase{"pair passkey 0", ""}, LineCase{"pair sc passkey 999999", ""},
                      LineCase{"pair fast", "not 'fast'"}, LineCase{"pair passkey", "passkey needs N"},
                      LineCase{"pair legacy passkey 1000000", "from 0 to 999999"},
                      LineCase{"pair passkey 12 legacy", "unexpected 'legacy'"},
                      LineCase{"pair sc legacy", "not 'legacy'"},
                      LineCase{"pair legacy passkey 1 2", "takes 0 to 3 arguments"},
                      LineCase{"encrypt", ""}, LineCase{"encrypt now", "takes 0 arguments"}, LineCase{"forget", ""},
                      LineCase{"forget all", "takes 0 arguments"}, LineCase{"identity public 00:1B:DC:F2:1C:78", ""},
                      LineCase{"identity static C6:4B:2D:1E:3C:5A", ""},
                      LineCase{"identity static 46:4B:2D:1E:3C:5A", "two top bits set"},
                      LineCase{"identity random C6:4B:2D:1E:3C:5A", "not 'random'"},
                      LineCase{"identity public 00:1B:DC", "not an address"},
                      LineCase{"identity public", "takes 2 arguments"}));

// Runs whole scripts against the bonding image and hands back the trace as text, in which the
// tests look for the steps that must appear and the key octets that must not.
class SecuritySession : public CentralTest {
protected:
    SecuritySession() : CentralTest("bridge_bond_image") {}
    // Runs the lines as a script; the whole trace, every category.
    std::string run_lines(const std::string &lines, vchip::Time limit = 60 * SEC)
    {
        // Parse and run errors are recorded without stopping, so the caller still gets the trace
        // and can print it with its own failures.
        std::istringstream in(lines);
        sim::Script s;
        std::string error;
        EXPECT_TRUE(sim::parse_script(in, "security", s, error)) << error;
        // Must exist before the script runs, or the first steps would be missing from the text.
        TraceCapture t(vchip::trace::all);
        sim::ScriptOutcome o = sim::run_script(s, sim, *central, limit);
        EXPECT_TRUE(o.completed) << o.why;
        return t.text();
    }
    // Eight octets of a key are enough to give it away, in any of the ways a trace prints octets.
    void expect_no_key_in(const std::string &text)
    {
        // Takes the keys of the identity in use at the end of the script. If there are none the
        // check fails, since a search for no keys would prove nothing.
        const sim::PeerKeys *k = central->keys();
        ASSERT_NE(k, nullptr);
        // Covers both directions: the keys the central holds from the pairing and the two of its
        // own that it gives out.
        for (const auto &key : {k->ltk, k->irk, k->csrk, central->config().irk, central->config().csrk})
            for (auto &sp : spellings(key.data(), 8))
                EXPECT_EQ(text.find(sp), std::string::npos) << "key bytes in the timeline: " << sp;
    }
    // Gives the octets spaced, joined, and joined in capitals: 0A 1B becomes "0a 1b", "0a1b" and
    // "0A1B". The first octet gets no leading space, so a match does not depend on what is printed
    // before it.
    static std::vector<std::string> spellings(const uint8_t *key, size_t n)
    {
        std::string spaced, upper, plain;
        for (size_t i = 0; i < n; i++) {
            spaced += vchip::trace::fmt(i ? " %02x" : "%02x", key[i]);
            plain += vchip::trace::fmt("%02x", key[i]);
            upper += vchip::trace::fmt("%02X", key[i]);
        }
        return {spaced, plain, upper};
    }
};

struct MethodCase {
    const char *name;
    const char *line;
    const char *method;   // the central's pairing line
    const char *received; // the keys the central names
};

class PairSession : public SecuritySession, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(PairSession, TheTimelineNamesEachStepAndShowsNoKey)
{
    // The wait keeps the trace running after the pairing, so that steps finishing a little later
    // on the device are in it too.
    std::string text = run_lines(std::string("scan\nconnect\n") + GetParam().line + "\nwait 200\n", 10 * SEC);
    // Each text must occur somewhere; their order is not checked. The list of received keys
    // follows the colon directly, so in the Secure Connections row an LTK named first would break
    // the match.
    for (std::string want : {std::string("central  pairing (") + GetParam().method + ")",
                             std::string("central  keys received: ") + GetParam().received,
                             std::string("central  keys distributed: IRK, identity address, CSRK"),
                             std::string("central  pair: paired (") + GetParam().method + ")",
                             std::string("GAPC[0]: pairing succeeded")})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    expect_no_key_in(text);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, PairSession,
    ::testing::Values(MethodCase{"Legacy", "pair legacy", "legacy, Just Works",
                                 "LTK, EDIV/Rand, IRK, identity address, CSRK"},
                      MethodCase{"SecureConnections", "pair sc", "Secure Connections, Just Works",
                                 "IRK, identity address, CSRK"}),
    [](const auto &info) { return std::string(info.param.name); });

// One bonded identity goes through a device reset and encrypts with the stored keys. A second
// identity has none to use, and after the return to the first, forget drops its keys, so the last
// encrypt is refused as well.
TEST_F(SecuritySession, StoredKeysEncryptAfterAResetAndNeitherAnotherIdentityNorForgetHasThem)
{
    std::string text = run_lines("scan\nconnect\npair legacy\nwait 200\ndisconnect\n"
                                 "reset\nwait 100\nconnect\nencrypt\nread 0x0019\ndisconnect\n"
                                 "identity public 00:1B:DC:F2:1C:78\nwait 11000\nconnect\nencrypt\ndisconnect\n"
                                 "identity public 00:1B:DC:F2:1C:77\nforget\nconnect\nencrypt\nread 0x0019\n");
    const char *want[] = {
        "central  pair: paired (legacy",
        "central  encrypt: encryption on",
        "central  identity: 00:1B:DC:F2:1C:78 (public), no keys stored, for the following connections",
        "central  encrypt: no key stored for identity 00:1B:DC:F2:1C:78 (public)",
        "central  identity: 00:1B:DC:F2:1C:77 (public), with the keys it stored, for the following connections",
        "central  forget: dropped the keys of identity 00:1B:DC:F2:1C:77 (public)",
        "central  encrypt: no key stored for identity 00:1B:DC:F2:1C:77 (public)",
    };
    // Each search starts at the previous match, so the lines must come in this order. A missing
    // line leaves the position where it was, and the ones after it are still checked.
    size_t at = 0;
    for (const char *w : want) {
        size_t found = text.find(w, at);
        EXPECT_NE(found, std::string::npos) << w << "\n" << text;
        if (found != std::string::npos)
            at = found;
    }
    // The script ends under the identity whose keys were forgotten, so this lookup must find
    // nothing, and the link that is still up must be unencrypted.
    ASSERT_EQ(central->keys(), nullptr);
    EXPECT_TRUE(central->connected()) << "a refused start leaves the link up";
    EXPECT_FALSE(central->link()->encrypted());
}

TEST_F(SecuritySession, APairedAndReencryptedSessionWithEveryTraceCategoryShowsNoKey)
{
    std::string text = run_lines("scan\nconnect\npair sc\nwait 200\nread 0x0019\ndisconnect\n"
                                 "connect\nencrypt\nread 0x0019\ndisconnect\n");
    // These two conditions give the final check its worth: the session did encrypt with the stored
    // key, and the messages that carry keys were traced. Without them a trace with no key octets
    // could just mean that nothing happened.
    ASSERT_NE(text.find("encrypt: encryption on"), std::string::npos) << text;
    ASSERT_NE(text.find("GAPC_BOND_IND"), std::string::npos) << "the kernel trace saw the keys go by";
    expect_no_key_in(text);
}

} // namespace
