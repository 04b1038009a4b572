// The second board's front ends under sensor_b_image: the tri-state sequencing at start-up and
// in every tick, the tagged readings, the data-lost blink on DIO1.
#include <gtest/gtest.h>

#include "afe_programs.h"
#include "app.h"
#include "ble_custom.h"
#include "ble_std.h"
#include "Driver_SPI.h"
#include "harness.h"
#include "kestrel.h"
#include "sim/afe_board.h"
#include "vchip/pads.h"
#include "vchip/spi.h"

namespace {

using namespace tbtest;
namespace afe = sim::afe;

// Late enough for all 79 start-up frames and still ahead of the first tick: the start-up test
// finds exactly those frames at this point.
constexpr vchip::Time STARTED = 60 * MS;
// Values of register 35 that put a chip's output on the shared line or take it off; they differ in
// bit 10 alone.
constexpr uint32_t ON = 0x20100, OFF = 0x20500;

class SecondBoardFrontEnds : public ImageTest {
protected:
    SecondBoardFrontEnds() : ImageTest("sensor_b_image") {}
    cs_env_tag &cs() { return sim.global<cs_env_tag>("cs_env"); }
    // Runs until the next tick has read both chips.
    void next_tick()
    {
        // The target is relative to the frames already logged, so call this between ticks: begun
        // in the middle of one, it would end in the middle of the next. The extra millisecond
        // after the twelfth frame gives the main loop time to pack the readings.
        size_t n = afe::frames().size();
        ASSERT_EQ(sim.run_until([n] { return afe::frames().size() >= n + 12; }, 300 * MS), vchip::StopReason::CONDITION);
        sim.run_for(1 * MS);
    }
};

// One tick as {chip, register, value}, a read showing as value 0. Chip 2 goes to write mode and
// off the line, chip 1 goes to read mode, gives registers 46 and 47 and lets chip 2 back on; then
// the roles swap. The reads are therefore frames 3, 4, 9 and 10.
std::vector<AfeWrite> tick_frames()
{
    return {{2, 0, 0}, {2, 35, OFF}, {1, 0, 1}, {1, 46, 0}, {1, 47, 0}, {2, 35, ON},
            {1, 0, 0}, {1, 35, OFF}, {2, 0, 1}, {2, 46, 0}, {2, 47, 0}, {1, 35, ON}};
}

TEST_F(SecondBoardFrontEnds, StartUpProgramsEachChipWhileTheOtherIsTriStated)
{
    sim.run_for(STARTED);
    // The parts add up to 79: 2 frames to silence chip 2, 36 for chip 1 with its read mode, 3 to
    // swap the roles, 36 for chip 2, and 2 to bring chip 1 back. The index ranges 2 to 37 and 41
    // to 76 below follow from this.
    std::vector<AfeWrite> want = {{2, 0, 0}, {2, 35, OFF}};
    append(want, timing_program(1));
    append(want, config_program(1, 0x11F1F));
    want.push_back(read_mode(1));
    append(want, {{2, 35, ON}, {1, 0, 0}, {1, 35, OFF}});
    append(want, timing_program(2));
    append(want, config_program(2, 0x11F1F));
    want.push_back(read_mode(2));
    append(want, {{1, 35, ON}, read_mode(1)});
    auto &frames = afe::frames();
    ASSERT_EQ(frames_as_writes(frames), want);
    ASSERT_EQ(frames.size(), 79u);

    // While a chip's programs run, the other chip's output is off the line.
    for (size_t i = 2; i < 2 + 36; i++)
        EXPECT_EQ(frames[i].output_after[1], OFF) << i;
    // output_after is indexed from 0, so entry 0 is chip 1.
    for (size_t i = 41; i < 41 + 36; i++)
        EXPECT_EQ(frames[i].output_after[0], OFF) << i;
    for (int chip : {1, 2}) {
        EXPECT_EQ(afe::reg(chip, 0), 1u);
        EXPECT_EQ(afe::reg(chip, 35), ON);
        EXPECT_EQ(afe::reg(chip, 34), 0x11F1Fu);
    }
    for (auto &f : frames)
        EXPECT_EQ(f.kind, afe::Frame::WRITE);
    EXPECT_TRUE(afe::contentions().empty());
}

TEST_F(SecondBoardFrontEnds, EveryTickReadsBothChipsInTwelveFramesWithoutContention)
{
    sim.run_for(STARTED);
    // Dropping the start-up frames makes frame 12 * t the first of tick t.
    afe::clear_frames();
    sim.run_for(1 * SEC);
    auto &frames = afe::frames();
    ASSERT_EQ(frames.size(), 5u * 12u);
    std::vector<AfeWrite> want;
    for (int t = 0; t < 5; t++)
        append(want, tick_frames());
    EXPECT_EQ(frames_as_writes(frames), want);
    for (int t = 0; t < 5; t++) {
        const afe::Frame *f = &frames[12 * t];
        if (t > 0) {
            EXPECT_EQ(f[0].start - frames[12 * (t - 1)].start, 200 * MS) << "the period is not stretched";
        }
        EXPECT_GE(f[11].end - f[0].start, 8 * MS) << "the tick blocks for at least 8 ms";
        for (int i : {3, 4, 9, 10})
            EXPECT_TRUE(f[i].transfer && f[i].kind == afe::Frame::READ) << t << " " << i;
    }
    EXPECT_TRUE(afe::contentions().empty());
    // The tick's first frame is a plain write while both chips still drive the line: no reading
    // is corrupted, so it is no contention.
    EXPECT_TRUE(frames[0].both_drove);
    EXPECT_FALSE(frames[0].contention);
    // Follows from the last writes to register 0 in a tick: chip 1 gets 0 in frame 6, chip 2 gets
    // 1 in frame 8.
    EXPECT_EQ(afe::reg(1, 0), 0u) << "between ticks AFE1 is in write mode";
    EXPECT_EQ(afe::reg(2, 0), 1u) << "and AFE2 in read mode";
    EXPECT_FALSE(cs().tb_value_changed);
}

TEST_F(SecondBoardFrontEnds, ReadingsAreTaggedAndNotifiedMostSignificantByteFirst)
{
    struct Case {
        int chip, reg;
        uint32_t sample;
        uint32_t cs_env_tag::*field;
        std::vector<uint8_t> notified;
    };
    const Case cases[] = {
        {1, 46, 0x123456, &cs_env_tag::tb1_value, {0x10, 0x12, 0x34, 0x56}},
        {1, 47, 0xABCDEF, &cs_env_tag::tb2_value, {0x20, 0xAB, 0xCD, 0xEF}},
        {2, 46, 0xFFFFFF, &cs_env_tag::tb3_value, {0x30, 0xFF, 0xFF, 0xFF}},
        {2, 47, 0x000001, &cs_env_tag::tb4_value, {0x40, 0x00, 0x00, 0x01}},
    };
    for (auto &c : cases)
        afe::set_reg(c.chip, c.reg, c.sample);
    sim.run_for(STARTED);
    // The check of frames 3, 4, 9 and 10 below needs the log to begin with this tick.
    afe::clear_frames();
    next_tick();
    for (auto &c : cases) {
        uint32_t v = cs().*c.field;
        // The word is taken apart lowest byte first, the order in which it lies in memory. Sample
        // 0x123456 with tag 0x10 is held as 0x56341210 and gives 10 12 34 56.
        std::vector<uint8_t> bytes = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        EXPECT_EQ(bytes, c.notified) << "AFE" << c.chip << " register " << c.reg;
    }
    for (int i : {3, 4, 9, 10})
        EXPECT_EQ(afe::frames()[i].answered[0], 0xFF) << "the byte shifted during the address never reaches a reading";
    // No central is connected, so the packed readings stay pending.
    EXPECT_EQ(cs().send_tb_ntf, 1);
}

TEST_F(SecondBoardFrontEnds, DataLostDuringATickBlinksDio1)
{
    sim.run_for(STARTED);
    std::vector<vchip::Time> led;
    int l = vchip::pads::add_listener([&](int pad, int) {
        if (pad == 1)
            led.push_back(vchip::now());
    });
    uint32_t miso_cfg = vchip::pads::config(6);
    // Out of advertising the LED timer holds DIO1 low, so only the blink changes it.
    sim.global<ble_env_tag>("ble_env").state = APPM_READY;
    // One timer period in the new state lets the LED settle low before the record is cleared.
    sim.run_for(200 * MS);
    led.clear();
    afe::set_reg(2, 46, 0x654321);
    vchip::spi::inject_event(1, ARM_SPI_EVENT_TRANSFER_COMPLETE | ARM_SPI_EVENT_DATA_LOST, true);
    // Covers the wait of up to 200 ms for the next tick plus the 450 ms from the first toggle to
    // the last.
    sim.run_for(800 * MS);
    // The listener holds a reference to led, so it goes before the ASSERT, which may leave the
    // test early.
    vchip::pads::remove_listener(l);
    ASSERT_EQ(led.size(), 10u) << "DIO1 blinks";
    EXPECT_EQ(led.back() - led.front(), 9 * 50 * MS);
    EXPECT_EQ(vchip::pads::config(6), miso_cfg) << "DIO6 is the data-in pad here and stays so";
    // Sample 0x654321 behind tag 0x30 is the byte sequence 30 65 43 21, which reads as 0x21436530
    // with the lowest byte first.
    EXPECT_EQ(cs().tb3_value, 0x21436530u) << "the reading is packed all the same";
    EXPECT_TRUE(afe::contentions().empty());
}

} // namespace
