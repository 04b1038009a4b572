// The command line's central script, capture and air options: bad script lines are reported with
// their line numbers before anything runs, bad option values get a clear message, and a script
// decides how long a run lasts unless --seconds does.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace {

using tbtest::run_command;

// Runs the simulator as a child process and judges it by its exit code and by the text it prints.
// A test writes its script or an empty capture file with temp_file, builds the command with
// sim_cmd and hands it to run_command, which fills the output string that the checks search. Two
// tables of parameterised cases hold script lines and option values that must end with exit code
// 2. The CentralScript tests check how scripts and --seconds share the run's time, and follow
// sample values from script lines to notifications in the trace and in the capture.
std::string temp_file(const std::string &tag, const std::string &content)
{
    std::string path = tbtest::temp_path(tag);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a command opens it.
    std::ofstream(path) << content;
    return path;
}

std::string sim_cmd(const std::string &args, const char *image = "sensor_image")
{
    // The result is run by a shell, which splits args at its spaces; one test below also puts a
    // pipe in front of it.
    return std::string(TB_SIM_BINARY) + " " + image + " " + args;
}

// One refused script line. The name becomes the test's suffix, and the message need only be the
// beginning of the reported text: several rows stop before the part that repeats the offending
// value.
struct BadLine {
    const char *name;
    const char *line;
    const char *message;
    // GoogleTest finds this function by argument-dependent lookup and prints the script line as
    // the parameter of a failing test instead of the struct's raw bytes.
    friend void PrintTo(const BadLine &b, std::ostream *os) { *os << '"' << b.line << '"'; }
};

class ScriptRejects : public ::testing::TestWithParam<BadLine> {};

TEST_P(ScriptRejects, TheLineWithItsNumberAndExitCodeTwo)
{
    // The bad line comes third, after a comment line and a valid command with a trailing comment,
    // so the expected number 3 holds only if comment lines are counted too.
    std::string script =
        temp_file("txt", std::string("# a comment\nwait 10   # fine\n") + GetParam().line + "\nscan\n");
    std::string out;
    int rc = run_command(sim_cmd("--central " + script), out);
    EXPECT_EQ(rc, 2) << out;
    // The message must directly follow the script's path and line number, so the right text
    // reported for another line fails.
    EXPECT_NE(out.find(script + ":3: " + GetParam().message), std::string::npos) << out;
    // An ordinary run prints "power-on" in its timeline, so its absence shows that the simulation
    // never began.
    EXPECT_EQ(out.find("power-on"), std::string::npos) << "nothing runs before the script is checked";
}

// Several rows sit just past a limit: handle 0x10000, MTU 22, register 256, and 0x1000000, the
// first value that needs 25 bits. TimeoutTooShort is an exact tie: in BLE's 1.25 ms units a
// longest interval of 400 is 500 ms, twice that at latency 0 is 1000 ms, and a timeout of 100
// units of 10 ms is also 1000 ms, which does not exceed it. GoogleTest needs the names unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    BadLines, ScriptRejects,
    ::testing::Values(
        BadLine{"UnknownCommand", "frobnicate 1", "unknown command 'frobnicate'"},
        BadLine{"MissingArgument", "read", "read takes 1 argument"},
        BadLine{"ExtraArgument", "discover all", "discover takes 0 arguments"},
        BadLine{"HandleTooLarge", "read 0x10000", "HANDLE must be a number from 0 to 0xFFFF, not '0x10000'"},
        BadLine{"HandleNotANumber", "read twelve", "HANDLE must be a number"},
        BadLine{"ShortUuid", "read uuid:BEC", "bad UUID 'uuid:BEC'"},
        BadLine{"OddHex", "write 0x12 012", "bad HEX '012'"},
        BadLine{"NotHex", "write-cmd uuid:BEC1 0g", "bad HEX '0g'"},
        BadLine{"BadOffset", "prepare-write 0x12 x 00", "OFFSET must be a number"},
        BadLine{"MtuTooSmall", "mtu 22", "N must be a number from 23 to 517"},
        BadLine{"BadAddress", "connect random 00:11:22", "'00:11:22' is neither public, random nor an address"},
        BadLine{"MinAboveMax", "update-params 12 6 0 200", "MIN is above MAX"},
        BadLine{"TimeoutTooShort", "update-params 100 400 0 100", "TIMEOUT (10 ms units) must exceed"},
        BadLine{"ExecuteWord", "execute now", "execute takes nothing or 'cancel', not 'now'"},
        BadLine{"SubscribeHandle", "subscribe 0x12", "bad UUID '0x12'"},
        BadLine{"Phy", "phy 3m", "phy takes 1m, 2m or any"},
        BadLine{"DataLength", "data-length 300", "OCTETS must be a number from 27 to 251"},
        BadLine{"WaitWithoutTime", "wait", "wait takes 1 argument"},
        BadLine{"AfeChip", "afe 3 46 0x123456", "afe: chip '3' is not 1 or 2"},
        BadLine{"AfeRegister", "afe 1 256 0x123456", "afe: register '256' is not a number from 0 to 255"},
        BadLine{"AfeValue", "afe 1 46 0x1000000", "afe: value '0x1000000' is not a 24-bit number"}),
    [](const ::testing::TestParamInfo<BadLine> &i) { return std::string(i.param.name); });

// One refused set of options. Here args holds everything after the image name, and the message may
// stand anywhere in the output.
struct BadOption {
    const char *name;
    const char *args;
    const char *message;
    friend void PrintTo(const BadOption &b, std::ostream *os) { *os << '"' << b.args << '"'; }
};

class CentralOptionRejects : public ::testing::TestWithParam<BadOption> {};

TEST_P(CentralOptionRejects, WithAMessageAndExitCodeTwo)
{
    std::string out;
    int rc = run_command(sim_cmd(GetParam().args), out);
    EXPECT_EQ(rc, 2) << out;
    EXPECT_NE(out.find(GetParam().message), std::string::npos) << out;
}

// NoScriptGiven ends the command line right after the option, so there is no value to take. A loss
// of 2 is a number but no probability, while "lots" is not a number at all; both get the same
// message.
INSTANTIATE_TEST_SUITE_P(BadValues, CentralOptionRejects,
                         ::testing::Values(BadOption{"MissingScript", "--central /nonexistent/script",
                                                     "cannot read central script '/nonexistent/script'"},
                                           BadOption{"NoScriptGiven", "--central", "--central needs a value"},
                                           BadOption{"UnwritableCapture", "--pcap /nonexistent-dir/c.pcap",
                                                     "cannot write capture file '/nonexistent-dir/c.pcap'"},
                                           BadOption{"LossAboveOne", "--air-loss 2", "bad loss probability '2'"},
                                           BadOption{"LossNotANumber", "--air-loss lots",
                                                     "bad loss probability 'lots'"},
                                           BadOption{"SeedNotANumber", "--seed x1", "bad seed 'x1'"}),
                         [](const ::testing::TestParamInfo<BadOption> &i) { return std::string(i.param.name); });

TEST(CentralScript, TwoScriptsAreRefused)
{
    std::string s = temp_file("txt", "wait 1\n");
    std::string out;
    // Both options name the same valid file, so only the repetition can be the reason for the
    // refusal.
    EXPECT_EQ(run_command(sim_cmd("--central " + s + " --central " + s), out), 2) << out;
    EXPECT_NE(out.find("--central given twice"), std::string::npos) << out;
}

TEST(CentralScript, WithoutSecondsTheRunEndsASecondAfterTheScript)
{
    std::string s = temp_file("txt", "wait 300\n");
    std::string out;
    EXPECT_EQ(run_command(sim_cmd("--central " + s + " --trace central"), out), 0) << out;
    EXPECT_NE(out.find("0.000000  script  line 1: wait 300"), std::string::npos) << out;
    // The script's wait ends at 0.3 s and one more second follows, which gives 1.3 s.
    EXPECT_NE(out.find("1.300000  end of run: time reached"), std::string::npos) << out;
}

TEST(CentralScript, SecondsCutTheScriptAndTheLinesThatDoNotFitAreNotRun)
{
    std::string s = temp_file("txt", "wait 300\nwait 2000\nscan\n");
    std::string out;
    EXPECT_EQ(run_command(sim_cmd("--central " + s + " --seconds 1 --trace central"), out), 0) << out;
    EXPECT_NE(out.find("stopped before line 3: the run's time is over"), std::string::npos) << out;
    EXPECT_EQ(out.find("line 3: scan"), std::string::npos) << out;
    EXPECT_NE(out.find("1.000000  end of run"), std::string::npos) << out;
}

TEST(CentralScript, ReadsFromStandardInputAndReportsEveryResult)
{
    std::string out;
    // The doubled backslashes leave \n for the shell's printf to turn into line breaks; the script
    // name "-" stands for standard input.
    int rc = run_command("printf 'read 0x0012\\nconnect random\\n' | " + sim_cmd("--central - --trace central"), out);
    EXPECT_EQ(rc, 0) << out;
    // A failed command is a result line; the script goes on.
    EXPECT_NE(out.find("central read: not connected"), std::string::npos) << out;
    EXPECT_NE(out.find("central connect: connected to E5:FF:FF:22:11:94 (random) as C6:4B:2D:1E:3C:5A (random)"),
              std::string::npos)
        << out;
    // The script has no wait after connect, so the second that follows its last line gives the
    // notification time to arrive.
    EXPECT_NE(out.find("central notification 0x0011: "), std::string::npos) << out;
}

// The board's samples, set by script lines, reach the central as sensor_b_image's tagged readings.
TEST(CentralScript, AfeLinesSetTheSamplesTheCentralIsNotifiedOf)
{
    std::string s = temp_file("txt", "afe 1 46 0x123456\n"
                                     "afe 2 47 0x000001\n"
                                     "afe 2 46 0xFFFFFF\n"
                                     "connect\n"
                                     "wait 500\n"
                                     "afe 1 47 0xABCDEF\n"
                                     "wait 400\n");
    std::string out;
    ASSERT_EQ(run_command(sim_cmd("--central " + s + " --trace central", "sensor_b_image"), out), 0) << out;
    EXPECT_NE(out.find("script  AFE1 register 46 = 0x123456"), std::string::npos) << out;
    // One tick: the four values back to back, in order.
    const std::string first = "central notification 0x0011: 10 12 34 56\n";
    size_t at = out.find(first);
    ASSERT_NE(at, std::string::npos) << out;
    std::string tick;
    std::istringstream lines(out.substr(at));
    std::string l;
    // Takes four consecutive trace lines and cuts each at "central", which drops the timestamp, so
    // the comparison depends on order and content but not on time.
    for (int i = 0; i < 4 && std::getline(lines, l); i++)
        tick += l.substr(l.find("central")) + "\n";
    EXPECT_EQ(tick, first + "central notification 0x0015: 20 00 00 00\n"
                             "central notification 0x0019: 30 ff ff ff\n"
                             "central notification 0x001d: 40 00 00 01\n");
    // The sample set at line 6 leaves with the ticks after it, not before.
    size_t set = out.find("script  line 6: afe 1 47 0xABCDEF");
    // This finds the first notification with the new value. Its place after the script line rules
    // out an earlier one, and the search for the old value from here on shows that it does not
    // return.
    size_t changed = out.find("central notification 0x0015: 20 ab cd ef");
    ASSERT_NE(changed, std::string::npos) << out;
    EXPECT_GT(changed, set) << out;
    EXPECT_EQ(out.find("0x0015: 20 00 00 00", changed), std::string::npos) << out;
}

// A decoder of its own finds the same bytes on the air: every tick's four notifications in order.
TEST(CentralScript, TsharkFindsTheTaggedReadingsInTheCapture)
{
    std::string out;
    if (run_command("command -v tshark", out) != 0)
        GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
    std::string s = temp_file("txt", "afe 1 46 0x123456\nafe 2 47 0x000001\nafe 2 46 0xFFFFFF\nconnect\nwait 900\n");
    std::string pcap = temp_file("pcap", "");
    ASSERT_EQ(run_command(sim_cmd("--central " + s + " --quiet --pcap " + pcap, "sensor_b_image"), out), 0) << out;
    // tshark warns on standard error when run as root; only its fields count.
    ASSERT_EQ(run_command("tshark -r '" + pcap +
                              "' -Y 'btatt.opcode == 0x1b' -T fields -e btatt.handle -e btatt.value 2>/dev/null | cat",
                          out),
              0);
    std::vector<std::string> got;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        got.push_back(l);
    // The pipe into cat hides tshark's own exit code, so the count has to show that it decoded
    // something: at least four ticks of four notifications, with no tick cut off.
    ASSERT_GE(got.size(), 16u) << out;
    ASSERT_EQ(got.size() % 4, 0u) << out;
    // Handle and value are separated by a tab. The value is the tag byte followed by the sample,
    // high byte first: 0x123456 under tag 10 reads 10123456.
    const char *tick[4] = {"0x0011\t10123456", "0x0015\t20000000", "0x0019\t30ffffff", "0x001d\t40000001"};
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], tick[i % 4]) << "notification " << i;
    std::remove(pcap.c_str());
}

TEST(CentralScript, ACaptureIsWrittenEvenWithoutTraffic)
{
    // The file starts out empty, so every byte found later was written by the simulator.
    std::string pcap = temp_file("pcap", "");
    std::string out;
    EXPECT_EQ(run_command(sim_cmd("--seconds 0.1 --quiet --pcap " + pcap), out), 0) << out;
    std::ifstream f(pcap, std::ios::binary);
    // The extra parentheses around the first iterator keep the compiler from reading this line as
    // a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A classic pcap file opens with a 24-byte header whose last four bytes are the link type; the
    // check also guards the two index accesses below.
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_EQ(static_cast<uint8_t>(bytes[20]), 0x00); // link type 256, little-endian
    EXPECT_EQ(static_cast<uint8_t>(bytes[21]), 0x01);
}

} // namespace
