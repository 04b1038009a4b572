// Bytes a script sends into the bridge board's UART receive line: the edges on the pad and the
// bytes the UART takes in, at their recorded times, and what a script may queue on the line.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "harness.h"
#include "sim/script.h"
#include "vchip/time.h"
#include "vchip/uart.h"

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
    std::string expected = read_text(std::string(TB_TEST_DATA_DIR) + "/uart_rx_timing.txt");
    // The trace starts at power-on wherever --vcd stands on the command line.
    for (std::string args : {"--vcd " + vcd + " --central " + script, "--central " + script + " --vcd " + vcd}) {
        SCOPED_TRACE(args);
        std::string out;
        ASSERT_EQ(tbtest::run_command(std::string(TB_SIM_BINARY) + " bridge_image --trace uart " + args, out), 0) << out;
        std::string recording = vcd_changes(read_text(vcd), "dio4") + rx_lines(out);
        if (recording != expected) {
            std::ofstream(tbtest::temp_path("uart_rx_timing.txt")) << recording;
            ADD_FAILURE() << "the receive line's timing differs from tests/bridge_cli/uart_rx_timing.txt; this run's "
                             "is uart_rx_timing.txt in the test's folder";
        }
    }
}

// The board side of the line, driven by the script's board command as a script line would.
class UartRxQueue : public tbtest::ImageTest {
protected:
    UartRxQueue() : ImageTest("bridge_image") {}

    static std::string uart_rx(size_t bytes, const char *pair = "5a")
    {
        std::string hex;
        for (size_t i = 0; i < bytes; i++)
            hex += pair;
        const sim::BoardCommand *c = sim::find_board_command("uart-rx");
        std::string error;
        EXPECT_TRUE(c->check({hex}, error)) << error;
        return c->run({hex});
    }
};

// 0x5a changes the level at six of its ten bits: a line of 4096 such bytes is 24,576 edges.
TEST_F(UartRxQueue, LongLinesKeepOneEventPendingOnTheLine)
{
    sim.run_for(2 * tbtest::MS);
    size_t before = vchip::pending_events();
    for (int line = 0; line < 8; line++)
        uart_rx(4096);
    EXPECT_LE(vchip::pending_events(), before + 1);
    EXPECT_EQ(vchip::uart::board_waiting(4), 8u * 4096u);

    size_t most = 0;
    for (int step = 0; step < 100; step++) {
        sim.run_for(20 * tbtest::MS);
        most = std::max(most, vchip::pending_events());
    }
    EXPECT_LE(most, before + 8) << "the image's own timers and the line's one event";
    EXPECT_LT(vchip::uart::board_waiting(4), 8u * 4096u - 2000u) << "bytes went onto the line meanwhile";
}

TEST_F(UartRxQueue, ALineThatWouldQueueTooMuchIsNotSentAndSaysSo)
{
    sim.run_for(2 * tbtest::MS);
    for (int line = 0; line < 16; line++)
        EXPECT_EQ(uart_rx(4096).rfind("uart-rx 4096 bytes into DIO4: ", 0), 0u) << line;
    EXPECT_EQ(uart_rx(1), "uart-rx 1 byte not sent: 65536 bytes still wait on the line into DIO4 (at most 65536)");
    EXPECT_EQ(vchip::uart::board_waiting(4), 65536u);
    sim.run_for(10 * tbtest::MS);
    EXPECT_EQ(uart_rx(100).rfind("uart-rx 100 bytes into DIO4: ", 0), 0u) << "there is room again";
}

} // namespace
