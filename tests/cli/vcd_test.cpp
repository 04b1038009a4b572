// The pads' VCD trace read back by sigrok-cli's SPI decoder, and the afe script command.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "harness.h"
#include "sim/afe_board.h"
#include "sim/script.h"

namespace {

using tbtest::run_command;

// Keeps the decoder's own lines and cuts the seven-character prefix, so "spi-1: 23 02 05 00" comes
// back as "23 02 05 00". rfind with position 0 can match only at the start of a line.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("spi-1: ", 0) == 0)
            out.push_back(l.substr(7));
    return out;
}

TEST(VcdTrace, SigrokDecodesEachFrontEndsFramesFromTheirOwnSelect)
{
    std::string out;
    if (run_command("command -v sigrok-cli", out) != 0)
        GTEST_SKIP() << "sigrok-cli is not installed (Debian package sigrok-cli)";
    std::string vcd = tbtest::temp_path("sensor_b_startup.vcd");
    // Both decodes below read the file this run writes, so a failed run ends the test here.
    ASSERT_EQ(run_command(std::string(TB_SIM_BINARY) + " sensor_b_image --seconds 0.06 --quiet --vcd " + vcd, out), 0)
        << out;
    // Clock and data lines are the same in both calls; only the select differs, so it alone
    // decides which chip's frames come back.
    auto decode = [&](const char *cs) {
        std::string text;
        // 1 ns time steps; 125 of them are one cycle of the 8 MHz core clock.
        int rc = run_command("sigrok-cli -I vcd:downsample=125 -i " + vcd + " -P spi:clk=sclk:mosi=mosi:miso=miso:cs=" + cs +
                                 ":cpol=0:cpha=0:bitorder=msb-first:cs_polarity=active-low -A spi=mosi-transfer",
                             text);
        // The lambda returns a value, which rules out ASSERT here; after a failed decode the size
        // checks below stop the test.
        EXPECT_EQ(rc, 0) << text;
        return lines_of(text);
    };
    auto afe1 = decode("cs_afe1"), afe2 = decode("cs_afe2");
    // These sizes must be asserted before the indexing below: afe1[33] and back() would be out of
    // bounds on a short list.
    ASSERT_EQ(afe1.size(), 36u + 4u) << "its programs and its sequencing frames";
    ASSERT_EQ(afe2.size(), 36u + 3u);
    EXPECT_EQ(afe2[0], "00 00 00 00");
    EXPECT_EQ(afe2[1], "23 02 05 00") << "AFE2 tri-stated first";
    EXPECT_EQ(afe1[0], "00 00 00 00");
    EXPECT_EQ(afe1[1], "01 00 17 C0");
    EXPECT_EQ(afe1[33], "22 01 1F 1F");
    EXPECT_EQ(afe1.back(), "00 00 00 01");
    std::remove(vcd.c_str());
}

TEST(VcdTrace, AFileThatCannotBeWrittenIsAClearError)
{
    std::string out;
    // The missing directory makes the open fail whatever the user's rights are, root included.
    int rc = run_command(std::string(TB_SIM_BINARY) + " sensor_image --seconds 0.01 --vcd /nonexistent/dir/t.vcd", out);
    EXPECT_EQ(rc, 2) << out;
    EXPECT_NE(out.find("cannot write VCD file '/nonexistent/dir/t.vcd'"), std::string::npos) << out;
}

TEST(AfeCommand, ChecksItsArgumentsBeforeTheRun)
{
    const sim::BoardCommand *cmd = sim::find_board_command("afe");
    ASSERT_NE(cmd, nullptr);
    // error is a piece of the expected message, not the whole of it. Each case needs at least two
    // arguments, because the failure text prints args[0] and args[1].
    struct Case {
        std::vector<std::string> args;
        const char *error; // nullptr: accepted
    };
    // The limits are tried from both sides: 16777215 is 0xFFFFFF, the largest 24-bit value, and
    // 0x1000000 is one more. Register 256 is likewise refused, and numbers may be decimal or hex.
    for (const Case &c : {Case{{"1", "46", "0x123456"}, nullptr}, Case{{"2", "47", "16777215"}, nullptr},
                          Case{{"3", "46", "1"}, "chip '3' is not 1 or 2"}, Case{{"0", "46", "1"}, "chip '0'"},
                          Case{{"1", "256", "1"}, "register '256'"}, Case{{"1", "46", "0x1000000"}, "24-bit"},
                          Case{{"1", "46"}, "afe takes CHIP REG VALUE"}, Case{{"1", "x", "1"}, "register 'x'"}}) {
        std::string error;
        bool ok = cmd->check(c.args, error);
        EXPECT_EQ(ok, c.error == nullptr) << c.args[0] << " " << c.args[1] << ": " << error;
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST(AfeCommand, SetsTheRegisterOfTheAttachedBoard)
{
    const sim::BoardCommand *cmd = sim::find_board_command("afe");
    ASSERT_NE(cmd, nullptr);
    // This must come before attach(): with no board, run() reports the problem in the text it
    // returns.
    EXPECT_NE(cmd->run({"1", "46", "0x123456"}).find("no front ends"), std::string::npos) << "no board attached";
    sim::afe::attach(sim::afe::FIRST_BOARD);
    EXPECT_EQ(cmd->run({"2", "47", "0xABCDEF"}), "AFE2 register 47 = 0xabcdef");
    EXPECT_EQ(sim::afe::reg(2, 47), 0xABCDEFu);
    // The attached board outlives the test body unless detached, and the "no front ends"
    // expectation above needs a start without one.
    sim::afe::detach();
}

} // namespace
