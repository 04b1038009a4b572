// Bytes a script sends into the bridge board's UART receive line: the edges on the pad and the
// bytes the UART takes in, at their recorded times, and what a script may queue on the line.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "harness.h"

namespace {

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The level changes of one signal of a VCD trace, "NAME TIME_NS LEVEL" a line.
std::string vcd_changes(const std::string &vcd, const std::string &name)
{
    std::istringstream in(vcd);
    std::string line, code, out, time;
    std::regex var(R"(^\$var wire 1 (\S+) (\S+) \$end$)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, var) && m[2] == name)
            code = m[1];
        else if (!line.empty() && line[0] == '#')
            time = line.substr(1);
        else if (!code.empty() && line.size() == 1 + code.size() && line.compare(1, std::string::npos, code) == 0)
            out += name + " " + time + " " + line[0] + "\n";
    }
    return out;
}

// The timeline's lines of the UART's receiver.
std::string rx_lines(const std::string &timeline)
{
    std::istringstream in(timeline);
    std::string line, out;
    std::regex rx(R"(^\s*(\d+\.\d{6}\s+uart\s+rx .*)$)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, rx))
            out += m[1].str() + "\n";
    }
    return out;
}

// Lines sent into a UART not yet enabled, back to back behind each other, after an idle line,
// a long one cut by a chip reset, and one after the UART came up again. The recording was taken
// when every edge of a line was scheduled at once; feeding the line byte by byte keeps it.
TEST(UartRxLine, PadEdgesAndReceivedBytesKeepTheirRecordedTimes)
{
    std::string script = tbtest::temp_path("script.txt"), vcd = tbtest::temp_path("rx.vcd");
    std::ofstream(script) << "uart-rx 0102\n"
                             "wait 2\n"
                             "uart-rx 0102\n"
                             "uart-rx 48656c6c6f\n"
                             "wait 1\n"
                             "uart-rx 55aa\n"
                             "wait 3\n"
                             "uart-rx 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                             "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f\n"
                             "reset\n"
                             "wait 20\n"
                             "uart-rx ff7e\n"
                             "wait 30\n";
    std::string out;
    ASSERT_EQ(tbtest::run_command(std::string(TB_SIM_BINARY) + " bridge_image --vcd " + vcd +
                                      " --central " + script + " --trace uart",
                                  out),
              0)
        << out;
    std::string recording = vcd_changes(read_text(vcd), "dio4") + rx_lines(out);
    std::string expected = read_text(std::string(TB_TEST_DATA_DIR) + "/uart_rx_timing.txt");
    if (recording != expected) {
        std::ofstream(tbtest::temp_path("uart_rx_timing.txt")) << recording;
        ADD_FAILURE() << "the receive line's timing differs from tests/bridge_cli/uart_rx_timing.txt; this run's "
                         "is uart_rx_timing.txt in the test's folder";
    }
}

} // namespace
