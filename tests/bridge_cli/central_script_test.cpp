// The command line with a central script against bridge_image: the board commands for the
// battery reading and the UART's receive line, RX writes through the air, and the bytes that
// leave the UART, in the timeline and in the --uart-out file.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

using tbtest::temp_path;

// The stream is a temporary, so it is flushed and closed at the end of its statement; the
// simulator, a separate process, then finds the whole script on disk.
std::string write_file(const std::string &tag, const std::string &content)
{
    std::string path = temp_path(tag);
    std::ofstream(path) << content;
    return path;
}

// Binary mode keeps the '\n', '\r' and zero bytes as they are. A file that cannot be opened gives
// an empty result, which then fails the caller's comparison.
Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string sim_cmd(const std::string &args) { return std::string(TB_SIM_BINARY) + " bridge_image " + args; }

// One run of the command line is checked from three sides: the --uart-out file, the tx lines of
// the trace, and single messages in the output. Handle 0x0015 is the RX value, six above the
// service's start at 0x000F.
TEST(BridgeScript, WrittenBytesLeaveTheUartInOrderIntoTheTimelineAndTheFile)
{
    // The accepted writes carry 5, 2 and 10 bytes, 17 in all, by handle, by write command and by
    // UUID. The next write has 11 bytes against a limit of 10 and must add nothing. The trailing #
    // notes are part of the script and are read by the simulator.
    std::string script = write_file("txt", "adc 5000  # level 31\n"
                                           "scan\n"
                                           "connect\n"
                                           "uart-rx 0102  # the UART is up by now\n"
                                           "write 0x0015 48656c6c6f\n"
                                           "write-cmd 0x0015 2c20\n"
                                           "write uuid:e093f3b5-00a3-a9e5-9eca-40036e0edc24 627269646765210a0d00\n"
                                           "write 0x0015 0102030405060708090a0b  # one byte too many\n"
                                           "wait 3500\n"
                                           "disconnect\n");
    std::string uart = temp_path("bin");
    std::string out;
    int rc = tbtest::run_command(sim_cmd("--central " + script + " --uart-out " + uart + " --trace central,uart"), out);
    ASSERT_EQ(rc, 0) << out;

    // A byte vector and not a string literal, since the last byte is a zero that a C string would
    // drop.
    const Bytes written = {'H', 'e', 'l', 'l', 'o', ',', ' ', 'b', 'r', 'i', 'd', 'g', 'e', '!', '\n', '\r', 0};
    EXPECT_EQ(read_file(uart), written) << "exactly the accepted writes; nothing of what the UART received";

    // Every byte on a timeline line of its own with the simulated time it left.
    std::regex tx_line(R"(^\s*(\d+\.\d{6})\s+uart\s+tx ([0-9a-f]{2})( '.')?$)");
    std::istringstream lines(out);
    std::string line;
    Bytes shown;
    double last = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        // The whole line must match, so rx lines, central lines and the summary are skipped. The
        // quoted character is optional because bytes such as 0a, 0d and 00 need not have one.
        if (!std::regex_match(line, m, tx_line))
            continue;
        double t = std::stod(m[1]);
        // Equal times are accepted; only a step backwards fails.
        EXPECT_GE(t, last) << line;
        last = t;
        shown.push_back(static_cast<uint8_t>(std::stoul(m[2], nullptr, 16)));
    }
    EXPECT_EQ(shown, written);

    // The received bytes 01 and 02 show up as rx lines here, while the comparisons above prove
    // that they are not echoed. The saved count of 17 leaves out the refused 11 bytes.
    for (const std::string &want : std::vector<std::string>{"script  adc channel 0 reads 5000", "script  uart-rx 2 bytes into DIO4: 01 02",
                             "uart    rx 01", "uart    rx 02", "central write: 0x0015: error 0x0d",
                             "central notification 0x000c: ", "uart    17 bytes saved to " + uart}) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }
    std::remove(script.c_str());
    std::remove(uart.c_str());
}

// One faulty script line. The name becomes the test's suffix, so it must be unique and hold only
// characters valid in a test name; message is what follows the script's path and line number.
struct BadLine {
    const char *name;
    const char *line;
    const char *message;
    friend void PrintTo(const BadLine &b, std::ostream *os) { *os << '"' << b.line << '"'; }
};

class BridgeScriptRejects : public ::testing::TestWithParam<BadLine> {};

TEST_P(BridgeScriptRejects, TheLineWithItsNumberBeforeTheRunAndKeepsTheUartFile)
{
    std::string script = write_file("txt", std::string("adc 5000\nuart-rx 0a0b\n") + GetParam().line + "\nscan\n");
    std::string uart = write_file("bin", "kept");
    std::string out;
    int rc = tbtest::run_command(sim_cmd("--central " + script + " --uart-out " + uart), out);
    EXPECT_EQ(rc, 2) << out;
    EXPECT_NE(out.find(script + ":3: " + GetParam().message), std::string::npos) << out;
    EXPECT_EQ(out.find("power-on"), std::string::npos) << "nothing runs before the script is checked";
    // The file existed before the run, so its old content shows that a rejected script neither
    // truncates nor replaces it.
    EXPECT_EQ(read_file(uart), (Bytes{'k', 'e', 'p', 't'}));
    std::remove(script.c_str());
    std::remove(uart.c_str());
}

// The cases cover a wrong count of words and values that do not parse. 0x100000000 is one more
// than 32 bits can hold, and abc has three digits, which make no whole number of bytes.
INSTANTIATE_TEST_SUITE_P(
    BoardLines, BridgeScriptRejects,
    ::testing::Values(BadLine{"AdcWithoutValue", "adc", "adc: usage: adc VALUE"},
                      BadLine{"AdcWithTwoValues", "adc 1 2", "adc: usage: adc VALUE"},
                      BadLine{"AdcNotANumber", "adc 12volts", "adc: bad ADC reading '12volts'"},
                      BadLine{"AdcNegative", "adc -5", "adc: bad ADC reading '-5'"},
                      BadLine{"AdcTooLarge", "adc 0x100000000", "adc: bad ADC reading '0x100000000'"},
                      BadLine{"UartRxWithoutBytes", "uart-rx", "uart-rx: usage: uart-rx HEX"},
                      BadLine{"UartRxOddHex", "uart-rx abc", "uart-rx: bad bytes 'abc'"},
                      BadLine{"UartRxNotHex", "uart-rx 0g", "uart-rx: bad bytes '0g'"},
                      BadLine{"UartRxTwoWords", "uart-rx 01 02", "uart-rx: usage: uart-rx HEX"}),
    [](const ::testing::TestParamInfo<BadLine> &i) { return std::string(i.param.name); });

} // namespace
