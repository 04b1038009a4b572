// The first board's front ends under sensor_image: start-up programming, frame timing, the
// data-lost blink and the DIO interrupt that never fires.
#include <gtest/gtest.h>

#include <map>

#include "afe_programs.h"
#include "Driver_SPI.h"
#include "harness.h"
#include "kestrel.h"
#include "sim/afe_board.h"
#include "vchip/irq.h"
#include "vchip/pads.h"
#include "vchip/spi.h"

namespace {

using namespace tbtest;
namespace afe = sim::afe;

// Seventy-two frames of at least 512 us each take about 37 ms, so 60 ms also leaves room for the
// reset pulse before them.
constexpr vchip::Time STARTED = 60 * MS;

class FirstBoardFrontEnds : public ImageTest {
protected:
    FirstBoardFrontEnds() : ImageTest("sensor_image") {}

    // Level-change times of a pad from now on.
    std::vector<vchip::Time> &watch(int pad)
    {
        // The listener stays registered until TearDown and writes into changes_. References into a
        // std::map survive later insertions, so a test can hold the lists of two pads at once.
        listeners_.push_back(vchip::pads::add_listener([this, pad](int p, int) {
            if (p == pad)
                changes_[pad].push_back(vchip::now());
        }));
        return changes_[pad];
    }
    void TearDown() override
    {
        // The listeners capture this fixture, so they must go before it is destroyed; a pad change
        // after that would write into a dead object.
        for (int l : listeners_)
            vchip::pads::remove_listener(l);
        ImageTest::TearDown();
    }

private:
    std::vector<int> listeners_;
    std::map<int, std::vector<vchip::Time>> changes_;
};

TEST_F(FirstBoardFrontEnds, StartUpProgramsAfe1ThenAfe2InSeventyTwoFrames)
{
    sim.run_for(STARTED);
    std::vector<AfeWrite> want;
    // Each chip gets 36 writes: 30 from timing_program (register 0, then 1 to 29), 5 from
    // config_program and the final read_mode. Two chips make 72, and AFE1 is finished before AFE2
    // begins.
    for (int chip : {1, 2}) {
        append(want, timing_program(chip));
        append(want, config_program(chip, 0x10F0F));
        want.push_back(read_mode(chip));
    }
    auto &frames = afe::frames();
    EXPECT_EQ(frames_as_writes(frames), want);
    for (auto &f : frames) {
        EXPECT_EQ(f.kind, afe::Frame::WRITE);
        // Chips are numbered from 1 and buses from 0, hence the subtraction.
        EXPECT_EQ(f.bus, f.chip - 1) << "AFE1 on SPI0, AFE2 on SPI1";
        EXPECT_NE(f.reg(), 31) << "register 31 is never written";
    }
    for (int chip : {1, 2}) {
        // Register 0 is written twice per chip, first 0 and at the end 1, so finding 1 here shows
        // that the closing write took effect.
        EXPECT_EQ(afe::reg(chip, 0), 1u) << "read mode";
        EXPECT_EQ(afe::reg(chip, 35), 0x20100u) << "output on";
        EXPECT_EQ(afe::reg(chip, 34), 0x10F0Fu);
        EXPECT_EQ(afe::reg(chip, 29), 0x1F3Fu);
    }
    EXPECT_TRUE(afe::contentions().empty());
    EXPECT_TRUE(sim.faults().empty());
}

TEST_F(FirstBoardFrontEnds, FramesFollowTheResetPulseOneAtATimeAtSixtyTwoAndAHalfKilohertz)
{
    auto &reset = watch(10);
    auto &clock = watch(0);
    sim.run_for(STARTED);
    // Pad configuration words are four bytes apart, so this range picks out the word of pad 10,
    // and cfg[0] is the moment the pad was first set up.
    auto cfg = writes_between(DIO_BASE + 4 * 10, DIO_BASE + 4 * 11);
    ASSERT_FALSE(cfg.empty());
    ASSERT_EQ(reset.size(), 1u) << "one rising edge: the end of the reset pulse";
    EXPECT_GE(reset[0] - cfg[0].t, 500 * US) << "held in reset from pad set-up for at least 0.5 ms";

    auto &frames = afe::frames();
    ASSERT_EQ(frames.size(), 72u);
    EXPECT_GT(frames[0].start, reset[0]);
    for (size_t i = 0; i < frames.size(); i++) {
        // A frame is 32 bits, and 32 periods of 16 us make 512 us.
        EXPECT_GE(frames[i].end - frames[i].start, 512 * US) << i;
        if (i > 0) {
            EXPECT_GT(frames[i].start, frames[i - 1].end) << "frame " << i << " starts after the previous select was released";
        }
    }
    // Clock edges come two per bit; within a word the period is 16 us.
    ASSERT_GE(clock.size(), 16u);
    EXPECT_EQ(clock[2] - clock[0], 16 * US);
    // 72 frames of 32 bits with two edges each give 4608 level changes; a stray edge anywhere in
    // the run would break the equality.
    EXPECT_EQ(clock.size(), 72u * 32u * 2u) << "no clock outside the frames";
}

TEST_F(FirstBoardFrontEnds, DataLostBlinksDio6TenTimesFiftyMillisecondsApartInsideTheInterrupt)
{
    // Injected before the image has run at all, so the event hits the first frame, as the long
    // frames[0] below confirms.
    vchip::spi::inject_event(0, ARM_SPI_EVENT_DATA_LOST, false);
    auto &led = watch(6);
    // Ten changes 50 ms apart need about half a second; the rest of the 700 ms lets the remaining
    // frames finish.
    sim.run_for(700 * MS);
    ASSERT_EQ(led.size(), 10u);
    for (size_t i = 1; i < led.size(); i++)
        EXPECT_EQ(led[i] - led[i - 1], 50 * MS);
    auto &frames = afe::frames();
    ASSERT_EQ(frames.size(), 72u) << "the start-up goes on after the blink";
    EXPECT_EQ(frames[0].kind, afe::Frame::WRITE);
    EXPECT_GE(frames[0].end - frames[0].start, 500 * MS) << "the frame waited for the blink";
    EXPECT_TRUE(vchip::kernel::log().empty() || vchip::kernel::log()[0].t > led.back())
        << "the main loop did not run meanwhile";
}

TEST_F(FirstBoardFrontEnds, DioInterruptZeroNeverReachesItsHandler)
{
    TraceCapture irqs(vchip::trace::irq);
    sim.run_for(STARTED);
    vchip::irq::pend(DIO0_IRQn);
    // LOW, HIGH, LOW gives pad 5 both a rising and a falling edge, so the result does not depend
    // on which edge is configured.
    for (auto d : {vchip::pads::Drive::LOW, vchip::pads::Drive::HIGH, vchip::pads::Drive::LOW}) {
        vchip::pads::set_external(5, d);
        sim.run_for(10 * MS);
    }
    EXPECT_FALSE(vchip::irq::enabled(DIO0_IRQn));
    EXPECT_FALSE(irqs.contains("DIO0_IRQHandler"));

    // The vector is there: were the line enabled, the handler would run.
    vchip::regs::write(NVIC_BASE, 4, 1u << DIO0_IRQn);
    // No new edge is supplied after the enable: what was left pending while the line was disabled
    // is enough to start the handler.
    sim.run_for(1 * MS);
    EXPECT_TRUE(irqs.contains("DIO0_IRQHandler"));
    EXPECT_TRUE(sim.faults().empty());
}

} // namespace
