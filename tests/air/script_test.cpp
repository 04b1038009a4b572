// A central script run through the simulator against the probe image: every command turns into
// its procedure and every result into a timeline line, in simulated time.
#include <gtest/gtest.h>

#include <sstream>

#include "air_fixture.h"
#include "sim/central_script.h"
#include "sim/parse.h"

namespace linktest {
namespace {

// Runs a central script as text through the parser and the simulator, then looks for the expected
// lines in what was traced. run_text does the whole trip: parse, capture, run, and join the lines
// as source and text, so a test can tell a "script" line from a "central" one. The simulator, the
// central and the host come from LinkTest, and a test sets up the host before the run because the
// script itself makes the connection. The last test needs none of these and checks single lines
// for their arguments.
class Script : public LinkTest {
protected:
    // The end is a point in simulated time, not a duration, so a test that wants two more seconds
    // passes sim.now() + 2 * SEC. The outcome may be left null when only the text matters.
    std::string run_text(const std::string &text, vchip::Time end, sim::ScriptOutcome *outcome = nullptr)
    {
        std::istringstream in(text);
        sim::Script s;
        std::string error;
        // An ASSERT cannot be used in a function that returns a value, so a parse error is
        // recorded here and the run still goes on.
        EXPECT_TRUE(sim::parse_script(in, "session", s, error)) << error;
        // The capture has to exist before run_script starts, or the first lines would be lost.
        TraceCapture t(vchip::trace::central);
        sim::ScriptOutcome o = sim::run_script(s, sim, *central, end);
        if (outcome)
            *outcome = o;
        std::string out;
        for (auto &l : t.lines())
            out += std::string(l.source) + " " + l.text + "\n";
        return out;
    }
};

TEST_F(Script, ASessionPrintsOneLinePerResult)
{
    host.data_length_on_connect = 251;
    sim::ScriptOutcome o;
    // The discover has to come before the lines that name a UUID: its results are what tie BEC1 to
    // handle 0x0006 and BEC2 to 0x000a.
    std::string out = run_text("scan\n"
                               "connect random\n"
                               "mtu 185\n"
                               "discover\n"
                               "read 0x0006\n"
                               "read uuid:BEC1\n"
                               "write 0x0007 0100\n"
                               "subscribe uuid:2A19\n"
                               "prepare-write 0x000a 0 0102\n"
                               "execute\n"
                               "write-cmd uuid:BEC2 ff\n"
                               "update-params 12 24 0 300\n"
                               "phy 2m\n"
                               "data-length 60\n"
                               "wait 100\n"
                               "disconnect\n",
                               60 * SEC, &o);
    EXPECT_TRUE(o.completed) << o.why;
    // Each text is searched for on its own, so their order is not checked. Interval 12 counts
    // units of 1.25 ms, giving 15.00 ms, and timeout 300 counts units of 10 ms. The 592 us for 60
    // octets is the 1M time with a MIC, (60 + 14) * 8, although the link is on 2M by then.
    for (const char *want : {
             "central found E5:FF:FF:22:11:94 (random) ADV_IND: flags 0x06, name \"Tarnbeacon_UART\", manufacturer "
             "0xffff "
             "data 03 [02 01 06 10 09 54 61 72 6e 62 65 61 63 6f 6e 5f 55 41 52 54 04 ff ff ff 03]; scan response: "
             "manufacturer 0xffff data 03 [04 ff ff ff 03]",
             "central scan: 1 device found",
             "central connect: connected to E5:FF:FF:22:11:94 (random) as C6:4B:2D:1E:3C:5A (random)",
             "central mtu: 185 (the device offers 512)",
             "central service 0x0004-0x000a uuid:e093f3b5-00a3-a9e5-9eca-40016e0edc24",
             "central   characteristic 0x0005 value 0x0006 uuid:BEC1 properties 0x12 (read,notify)",
             "central     descriptor 0x0007 uuid:2902",
             "central read: 0x0006: 01 02 03 04 (4 bytes)",
             "central read: uuid:BEC1: 0x0006 = 01 02 03 04",
             "central write: 0x0007 01 00: ok",
             "central subscribe: uuid:2A19: CCCD 0x000e = 01 00: ok",
             "central prepare-write: 0x000a offset 0: 01 02 queued",
             "central execute: queued writes done",
             "central write-cmd: 0x000a: 1 byte sent",
             "central update-params: interval 12 (15.00 ms), latency 0, timeout 3000 ms",
             "central phy: tx 2M, rx 2M",
             "central data-length: out 60 octets/592 us, in 251 octets/2120 us",
             "central disconnect: link closed (0x16, terminated by the local host)",
             "script line 16: disconnect",
         })
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    // The write-cmd comes after the execute that stored 01 02, so a single FF shows that it
    // replaced the whole value.
    EXPECT_EQ(host.long_value, Bytes{0xFF});
}

TEST_F(Script, AResetRestartsTheChipAndTheCentralSeesTheLinkGo)
{
    // The restarted chip sends no goodbye, so the central learns of the loss only by its
    // supervision timeout; the 6000 ms wait leaves room for that before the read.
    std::string out = run_text("connect\nreset\nwait 6000\nread 0x0006\n", 30 * SEC);
    EXPECT_NE(out.find("script chip reset"), std::string::npos) << out;
    EXPECT_NE(out.find("central disconnected, reason 0x08 (connection timeout)"), std::string::npos) << out;
    EXPECT_NE(out.find("central read: not connected"), std::string::npos) << out;
    EXPECT_EQ(sim.resets(), 1);
}

TEST_F(Script, TheEndOfTheRunStopsTheScriptBetweenLines)
{
    sim::ScriptOutcome o;
    std::string out = run_text("connect\nwait 5000\nread 0x0006\n", sim.now() + 2 * SEC, &o);
    EXPECT_FALSE(o.completed);
    EXPECT_EQ(o.stopped_at, 3);
    EXPECT_NE(out.find("script stopped before line 3: the run's time is over"), std::string::npos) << out;
}

TEST(ScriptLines, EachCommandTakesTheArgumentsItsUsageNames)
{
    struct Case {
        const char *line;
        const char *error; // empty: accepted
    } cases[] = {
        {"scan", ""},
        {"scan 100", ""},
        {"scan 1 2", "scan takes 0 to 1 arguments (usage: scan [MS])"},
        {"connect", ""},
        {"connect random", ""},
        {"connect public 00:1B:DC:F2:1C:77", ""},
        {"connect rpa", ""},
        {"connect rpa 00:1B:DC:F2:1C:77", "connect rpa takes no address: the central makes a fresh one"},
        {"connect public 00:1B:DC:F2:1C:77 x",
         "connect takes 0 to 2 arguments (usage: connect [public|random|rpa] [ADDR])"},
        {"mtu", "mtu takes 1 argument (usage: mtu N)"},
        {"discover now", "discover takes 0 arguments (usage: discover)"},
        {"write 0x12", "write takes 2 arguments (usage: write HANDLE|UUID HEX)"},
        {"write-cmd 0x12 01 02", "write-cmd takes 2 arguments (usage: write-cmd HANDLE|UUID HEX)"},
        {"prepare-write 0x12 0", "prepare-write takes 3 arguments (usage: prepare-write HANDLE OFFSET HEX)"},
        {"execute", ""},
        {"execute cancel", ""},
        {"execute cancel now", "execute takes 0 to 1 arguments (usage: execute [cancel])"},
        {"unsubscribe", "unsubscribe takes 1 argument (usage: unsubscribe UUID)"},
        {"update-params 6 12 0", "update-params takes 4 arguments (usage: update-params MIN MAX LATENCY TIMEOUT)"},
        {"data-length 27 28", "data-length takes 1 argument (usage: data-length OCTETS)"},
        {"reset now", "reset takes 0 arguments (usage: reset)"},
    };
    // Only words are counted and compared, no link is needed: "scan 1 2" has two arguments where
    // one is the limit. "connect rpa ADDR" passes the count and is refused for its own reason.
    for (const Case &c : cases)
        EXPECT_EQ(sim::check_script_line(sim::split_words(c.line)), c.error) << c.line;
}

} // namespace
} // namespace linktest
