// The pair command of central scripts: its arguments checked before the run, and a session with
// the bonding bridge whose trace, every category of it, names the steps and keys but shows no
// key's bytes.
#include <gtest/gtest.h>

#include <sstream>

#include "central_fixture.h"
#include "sim/central_script.h"
#include "sim/parse.h"

namespace {

using namespace tbtest;

struct LineCase {
    const char *line;
    const char *error; // "" when the line is good
};

class PairLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(PairLine, IsCheckedBeforeTheRun)
{
    std::string why = sim::check_script_line(sim::split_words(GetParam().line));
    if (*GetParam().error)
        EXPECT_NE(why.find(GetParam().error), std::string::npos) << why;
    else
        EXPECT_EQ(why, "");
}

INSTANTIATE_TEST_SUITE_P(Lines, PairLine,
                         ::testing::Values(LineCase{"pair", ""}, LineCase{"pair legacy", ""}, LineCase{"pair sc", ""},
                                           LineCase{"pair passkey 0", ""}, LineCase{"pair sc passkey 999999", ""},
                                           LineCase{"pair fast", "not 'fast'"},
                                           LineCase{"pair passkey", "passkey needs N"},
                                           LineCase{"pair legacy passkey 1000000", "from 0 to 999999"},
                                           LineCase{"pair passkey 12 legacy", "unexpected 'legacy'"},
                                           LineCase{"pair sc legacy", "not 'legacy'"},
                                           LineCase{"pair legacy passkey 1 2", "takes 0 to 3 arguments"}));

struct SessionCase {
    const char *name;
    const char *line;
    const char *method;   // the central's pairing line
    const char *received; // the keys the central names
};

class PairSession : public CentralTest, public ::testing::WithParamInterface<SessionCase> {
protected:
    PairSession() : CentralTest("bridge_bond_image") {}
};

// Octet strings as a trace would print them: "3a 71 0c e5", "3A710CE5" and so on.
std::vector<std::string> spellings(const uint8_t *key, size_t n)
{
    std::string spaced, upper, plain;
    for (size_t i = 0; i < n; i++) {
        spaced += vchip::trace::fmt(i ? " %02x" : "%02x", key[i]);
        plain += vchip::trace::fmt("%02x", key[i]);
        upper += vchip::trace::fmt("%02X", key[i]);
    }
    return {spaced, plain, upper};
}

TEST_P(PairSession, TheTimelineNamesEachStepAndShowsNoKey)
{
    std::istringstream in(std::string("scan\nconnect\n") + GetParam().line + "\nwait 200\n");
    sim::Script s;
    std::string error;
    ASSERT_TRUE(sim::parse_script(in, "pair", s, error)) << error;
    TraceCapture t(vchip::trace::all);
    sim::ScriptOutcome o = sim::run_script(s, sim, *central, 10 * SEC);
    EXPECT_TRUE(o.completed) << o.why;
    std::string text = t.text();
    for (std::string want : {std::string("central  pairing (") + GetParam().method + ")",
                             std::string("central  keys received: ") + GetParam().received,
                             std::string("central  keys distributed: IRK, identity address, CSRK"),
                             std::string("central  pair: paired (") + GetParam().method + ")",
                             std::string("GAPC[0]: pairing succeeded")})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

    const sim::PeerKeys *k = central->keys();
    ASSERT_NE(k, nullptr);
    // Eight octets of a key are enough to give it away.
    for (const auto &key : {k->ltk, k->irk, k->csrk, central->config().irk, central->config().csrk})
        for (auto &sp : spellings(key.data(), 8))
            EXPECT_EQ(text.find(sp), std::string::npos) << "key bytes in the timeline: " << sp;
}

INSTANTIATE_TEST_SUITE_P(
    Methods, PairSession,
    ::testing::Values(SessionCase{"Legacy", "pair legacy", "legacy, Just Works",
                                  "LTK, EDIV/Rand, IRK, identity address, CSRK"},
                      SessionCase{"SecureConnections", "pair sc", "Secure Connections, Just Works",
                                  "IRK, identity address, CSRK"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
