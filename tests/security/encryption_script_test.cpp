// The encrypt, forget and identity commands of central scripts: their arguments checked before
// the run, and a session with the bonding bridge that pairs, re-encrypts after a device reset,
// has no key under another identity (a stranger, let in once the bonded centrals' window is over)
// nor after forget, with every trace category on
// and no key's bytes in the timeline.
#include <gtest/gtest.h>

#include <sstream>

#include "central_fixture.h"
#include "sim/central_script.h"
#include "sim/parse.h"

namespace {

using namespace tbtest;

// The error is a part of the expected message, not the whole of it, so the wording around it may
// change.
struct LineCase {
    const char *line;
    const char *error; // "" when the line is good
};

class EncryptionLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(EncryptionLine, IsCheckedBeforeTheRun)
{
    std::string why = sim::check_script_line(sim::split_words(GetParam().line));
    // The empty string needs its own branch: searching for "" succeeds in any text, so a good line
    // would pass even if it were rejected. A good line must give exactly no message.
    if (*GetParam().error)
        EXPECT_NE(why.find(GetParam().error), std::string::npos) << why;
    else
        EXPECT_EQ(why, "");
}

// A static random address needs the two top bits of its first octet set. C6 is 1100 0110 and
// passes; 46 is 0100 0110, with only one of them, and is refused.
INSTANTIATE_TEST_SUITE_P(
    Lines, EncryptionLine,
    ::testing::Values(LineCase{"encrypt", ""}, LineCase{"encrypt now", "takes 0 arguments"}, LineCase{"forget", ""},
                      LineCase{"forget all", "takes 0 arguments"}, LineCase{"identity public 00:1B:DC:F2:1C:78", ""},
                      LineCase{"identity static C6:4B:2D:1E:3C:5A", ""},
                      LineCase{"identity static 46:4B:2D:1E:3C:5A", "two top bits set"},
                      LineCase{"identity random C6:4B:2D:1E:3C:5A", "not 'random'"},
                      LineCase{"identity public 00:1B:DC", "not an address"},
                      LineCase{"identity public", "takes 2 arguments"}));

class EncryptionSession : public CentralTest {
protected:
    EncryptionSession() : CentralTest("bridge_bond_image") {}
    // Parses the lines, runs them against the fixture's central and returns everything traced
    // meanwhile. It uses EXPECT because gtest's fatal assertions need a function that returns
    // void. The limit has to be longer than all the waits in the script together.
    std::string run_lines(const std::string &lines, vchip::Time limit = 60 * SEC)
    {
        std::istringstream in(lines);
        sim::Script s;
        std::string error;
        EXPECT_TRUE(sim::parse_script(in, "encryption", s, error)) << error;
        TraceCapture t(vchip::trace::all);
        sim::ScriptOutcome o = sim::run_script(s, sim, *central, limit);
        EXPECT_TRUE(o.completed) << o.why;
        return t.text();
    }
};

// Octet strings as a trace would print them: "3a 71 0c e5", "3a710ce5", "3A710CE5".
std::vector<std::string> spellings(const uint8_t *key, size_t n)
{
    // Only the spaced form puts a separator before each octet but the first, so the text has no
    // leading blank that could spoil a match.
    std::string spaced, upper, plain;
    for (size_t i = 0; i < n; i++) {
        spaced += vchip::trace::fmt(i ? " %02x" : "%02x", key[i]);
        plain += vchip::trace::fmt("%02x", key[i]);
        upper += vchip::trace::fmt("%02X", key[i]);
    }
    return {spaced, plain, upper};
}

TEST_F(EncryptionSession, StoredKeysEncryptAfterAResetAndNeitherAnotherIdentityNorForgetHasThem)
{
    // The first line pairs, the second resets the device so that only its stored bond can answer,
    // the third comes back as a stranger and the last returns to the paired identity and drops its
    // keys. An encrypt without a key reports that and lets the script go on, which is why the run
    // still counts as completed.
    std::string text = run_lines("scan\nconnect\npair legacy\nwait 200\ndisconnect\n"
                                 "reset\nwait 100\nconnect\nencrypt\nread 0x0019\ndisconnect\n"
                                 "identity public 00:1B:DC:F2:1C:78\nwait 11000\nconnect\nencrypt\ndisconnect\n"
                                 "identity public 00:1B:DC:F2:1C:77\nforget\nconnect\nencrypt\nread 0x0019\n");
    // Listed in the order the script produces them, since the search below depends on it.
    const char *want[] = {
        "central  pair: paired (legacy",
        "central  encrypt: encryption on",
        "central  identity: 00:1B:DC:F2:1C:78 (public), no keys stored, for the following connections",
        "central  encrypt: no key stored for identity 00:1B:DC:F2:1C:78 (public)",
        "central  identity: 00:1B:DC:F2:1C:77 (public), with the keys it stored, for the following connections",
        "central  forget: dropped the keys of identity 00:1B:DC:F2:1C:77 (public)",
        "central  encrypt: no key stored for identity 00:1B:DC:F2:1C:77 (public)",
    };
    // Each search starts where the previous text was found, so the order is checked as well as the
    // presence. A text that is missing leaves the position alone, and the later ones are still
    // looked for.
    size_t at = 0;
    for (const char *w : want) {
        size_t found = text.find(w, at);
        EXPECT_NE(found, std::string::npos) << w << "\n" << text;
        if (found != std::string::npos)
            at = found;
    }
    // The script ends under the identity whose keys were just forgotten and without a disconnect,
    // so no key is left while the last connection is still there to examine.
    ASSERT_EQ(central->keys(), nullptr);
    EXPECT_TRUE(central->connected()) << "a refused start leaves the link up";
    EXPECT_FALSE(central->link()->encrypted());
}

TEST_F(EncryptionSession, APairedAndReencryptedSessionWithEveryTraceCategoryShowsNoKey)
{
    // The second connection uses the key that pairing derived on the first, so the trace covers
    // both the making of the keys and their later use.
    std::string text = run_lines("scan\nconnect\npair sc\nwait 200\nread 0x0019\ndisconnect\n"
                                 "connect\nencrypt\nread 0x0019\ndisconnect\n");
    ASSERT_NE(text.find("encrypt: encryption on"), std::string::npos) << text;
    ASSERT_NE(text.find("GAPC_BOND_IND"), std::string::npos) << "the kernel trace saw the keys go by";
    // Nothing in this script forgets the keys or changes identity, so they are still stored and
    // can be searched for. A null here would leave nothing to compare.
    const sim::PeerKeys *k = central->keys();
    ASSERT_NE(k, nullptr);
    // Covers the keys the central stored for the device and the two it handed out itself. The
    // first eight octets of each are searched for, so a shortened dump is found too.
    for (const auto &key : {k->ltk, k->irk, k->csrk, central->config().irk, central->config().csrk})
        for (auto &sp : spellings(key.data(), 8))
            EXPECT_EQ(text.find(sp), std::string::npos) << "key bytes in the timeline: " << sp;
}

} // namespace
