// The front-end board model on its own: frames bit-banged on the pads of a bare chip.
#include <gtest/gtest.h>

#include <array>

#include "harness.h"
#include "kestrel.h"
#include "sim/afe_board.h"
#include "vchip/chip.h"
#include "vchip/pads.h"

namespace {

using namespace tbtest;
namespace afe = sim::afe;
using Bytes = std::array<uint8_t, 4>;

// Plays the part of the firmware: the helpers set pads through the chip's registers and move the
// clock by hand, and the board model reacts to the pads. Chips are numbered from 1, while their
// selects are cs[0] and cs[1].
class AfeBoard : public ::testing::Test {
protected:
    const afe::Wiring &w = afe::FIRST_BOARD;

    void SetUp() override
    {
        // The chip has to be powered before the board is attached and the pads are driven.
        vchip::chip_bare_power_on();
        afe::attach(w);
        for (int pad : {w.sclk, w.mosi, w.reset})
            out(pad, 0);
        out(w.cs[0], 1);
        out(w.cs[1], 1);
        // Above the 500 us that a reset needs, so each test starts with freshly reset chips.
        // Clearing the frames afterwards lets the tests count from zero.
        reset_pulse(600 * US);
        afe::clear_frames();
    }
    void TearDown() override { afe::detach(); }

    void out(int pad, int level)
    {
        // Each pad has its own 4-byte configuration register, and the output level is part of the
        // mode: pad 3 is set at DIO_BASE + 12.
        vchip::regs::write(DIO_BASE + 4u * static_cast<uint32_t>(pad), 4, level ? DIO_MODE_GPIO_OUT_1 : DIO_MODE_GPIO_OUT_0);
    }
    void wait(vchip::Time dt) { vchip::advance_clock_to(vchip::now() + dt); }
    void reset_pulse(vchip::Time width)
    {
        out(w.reset, 0);
        wait(width);
        out(w.reset, 1);
        wait(10 * US);
    }
    // One frame, mode 0, most significant bit first; returns what the data-in pad carried.
    Bytes frame(int chip, Bytes sent, int bits = 32)
    {
        Bytes got{};
        out(w.cs[chip - 1], 0);
        wait(4 * US);
        for (int i = 0; i < bits; i++) {
            // Bit i lies in byte i / 8, highest bit first: i = 10 is bit 5 of byte 1. The % 4
            // keeps the index inside the array for frames longer than 32 bits, where bit 32 starts
            // over at byte 0.
            out(w.mosi, (sent[i / 8 % 4] >> (7 - i % 8)) & 1);
            wait(8 * US);
            // Read while the clock is still low, just before the rising edge, as mode 0 asks.
            got[i / 8 % 4] |= static_cast<uint8_t>(vchip::pads::level(w.miso) << (7 - i % 8));
            out(w.sclk, 1);
            wait(8 * US);
            out(w.sclk, 0);
        }
        wait(4 * US);
        out(w.cs[chip - 1], 1);
        wait(4 * US);
        return got;
    }
    void write(int chip, uint8_t reg, uint32_t v)
    {
        frame(chip, {reg, uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    }
    // The zeros are only filler for a chip in read mode. In write mode the same bits are a write
    // of 0 to that register.
    Bytes read(int chip, uint8_t reg) { return frame(chip, {reg, 0, 0, 0}); }
};

TEST_F(AfeBoard, WritesInWriteModeAndAnswersInReadMode)
{
    write(1, 5, 0xABCDEF);
    EXPECT_EQ(afe::reg(1, 5), 0xABCDEFu);
    EXPECT_EQ(afe::reg(2, 5), 0u) << "only the selected chip takes the frame";
    // A 1 in register 0 switches the chip to read mode, and this write is the second of the three
    // frames counted below.
    write(1, 0, 1);
    EXPECT_EQ(read(1, 5), (Bytes{0xFF, 0xAB, 0xCD, 0xEF})) << "ones during the address, then the register";
    auto &f = afe::frames();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].kind, afe::Frame::WRITE);
    EXPECT_EQ(f[2].kind, afe::Frame::READ);
    EXPECT_EQ(f[2].answer(), 0xABCDEFu);
    EXPECT_EQ(f[2].bus, -1) << "clocked by GPIO pads";
}

TEST_F(AfeBoard, InReadModeOnlyRegisterZeroTakesAWrite)
{
    write(1, 0, 1);
    // Register 35 can switch the data line off, but the chip is in read mode here, so it keeps
    // driving the line.
    write(1, 35, 0x20500);
    EXPECT_EQ(afe::reg(1, 35), 0u) << "ignored in read mode";
    EXPECT_TRUE(afe::drives_data_in(1));
    write(1, 0, 0);
    EXPECT_FALSE(afe::drives_data_in(1)) << "write mode leaves the line";
    write(1, 5, 0x123);
    EXPECT_EQ(read(1, 5), (Bytes{0, 0, 0, 0})) << "a chip not in read mode answers what the floating line gives";
}

TEST_F(AfeBoard, SamplesAreTheBoardsAndSurviveTheResetPulse)
{
    // set_reg plays the sensor side, which may set sample registers that a frame cannot write.
    afe::set_reg(1, afe::REG_SAMPLE1, 0x123456);
    afe::set_reg(2, afe::REG_SAMPLE2, 0xFFFFFFFF);
    EXPECT_EQ(afe::reg(2, afe::REG_SAMPLE2), 0xFFFFFFu) << "24 bits";
    write(1, afe::REG_SAMPLE1, 0x111111);
    EXPECT_EQ(afe::frames().back().kind, afe::Frame::IGNORED);
    // An ordinary register, written to show that the pulse did reset the chip while the sample
    // stayed.
    write(1, 7, 0x777);
    reset_pulse(500 * US);
    EXPECT_EQ(afe::reg(1, 7), 0u);
    EXPECT_EQ(afe::reg(1, afe::REG_SAMPLE1), 0x123456u);
    write(1, 0, 1);
    EXPECT_EQ(read(1, afe::REG_SAMPLE1), (Bytes{0xFF, 0x12, 0x34, 0x56}));
}

TEST_F(AfeBoard, OnlyAResetPulseOfHalfAMillisecondResetsTheChips)
{
    struct Case {
        vchip::Time width;
        bool resets;
    };
    // 499 and 500 us pin down the limit from both sides. The registers are written anew in every
    // round, since a pulse that resets leaves them at 0.
    for (Case c : {Case{400 * US, false}, Case{499 * US, false}, Case{500 * US, true}, Case{3 * MS, true}}) {
        write(1, 9, 0x999);
        write(2, 9, 0x999);
        reset_pulse(c.width);
        EXPECT_EQ(afe::reg(1, 9) == 0, c.resets) << c.width;
        EXPECT_EQ(afe::reg(2, 9) == 0, c.resets) << c.width;
    }
}

TEST_F(AfeBoard, IncompleteFramesAndFramesDuringResetChangeNothing)
{
    // One bit short, one bit too many and a single byte: only exactly 32 clocks make a frame.
    for (int bits : {31, 33, 8}) {
        frame(1, {5, 0x12, 0x34, 0x56}, bits);
        EXPECT_EQ(afe::frames().back().kind, afe::Frame::INCOMPLETE) << bits;
    }
    out(w.reset, 0);
    // The frame lasts about 524 us with reset low, which is itself enough for a reset, so register
    // 5 would read 0 in any case. It is the unchanged frame count that shows the frame was not
    // taken.
    write(1, 5, 0x123456);
    out(w.reset, 1);
    EXPECT_EQ(afe::reg(1, 5), 0u);
    EXPECT_EQ(afe::frames().size(), 3u) << "a chip in reset takes no frame";
}

TEST_F(AfeBoard, BothChipsDrivingTheLineCorruptTheReadingAndAreRecorded)
{
    write(1, 5, 0xABCDEF);
    write(1, 0, 1);
    // Only chip 1 drives the line when this frame begins; chip 2 joins in once it has taken the
    // write.
    write(2, 0, 1);
    ASSERT_TRUE(afe::drives_data_in(1));
    ASSERT_TRUE(afe::drives_data_in(2));
    EXPECT_TRUE(afe::contentions().empty()) << "each write of register 0 began with one chip driving";
    EXPECT_EQ(read(1, 5), (Bytes{0, 0, 0, 0})) << "AND with AFE2, which is not selected and holds the line low";
    ASSERT_EQ(afe::contentions().size(), 1u);
    EXPECT_EQ(afe::contentions()[0].chip, 1);

    // The sequence the second board follows: the other chip tri-stated first.
    write(2, 0, 0);
    write(2, 35, 0x20500);
    write(2, 0, 1);
    EXPECT_FALSE(afe::drives_data_in(2)) << "read mode but tri-stated";
    // Also has to drop the contention recorded above, or the last check of this test would fail.
    afe::clear_frames();
    EXPECT_EQ(read(1, 5), (Bytes{0xFF, 0xAB, 0xCD, 0xEF}));
    EXPECT_TRUE(afe::contentions().empty());
}

} // namespace
