// The front-end driver's functions one at a time, on the second board (spi_probe_image).
#include <gtest/gtest.h>

#include <vector>

#include "Driver_SPI.h"
#include "harness.h"
#include "kestrel.h"
#include "sim/afe_board.h"
#include "vchip/irq.h"
#include "vchip/pads.h"
#include "vchip/spi.h"
#include "vchip/time.h"

namespace {

using namespace tbtest;
namespace afe = sim::afe;

// These numbers cross into the image through probe_op, so they must keep the order of
// probe_op_code there. They start at 1 because 0 is the image's PROBE_IDLE, which runs nothing and
// does not count as done.
enum { PROBE_SPI_INITIALIZE = 1, PROBE_WRITE, PROBE_WRITE2, PROBE_TRANSFER, PROBE_TRANSFER2, PROBE_WRITE_BOTH, PROBE_TOGGLE };
constexpr int LED = 1;

class DriverProbe : public ImageTest {
protected:
    DriverProbe() : ImageTest(SPI_PROBE_IMAGE) {}
    void SetUp() override
    {
        ImageTest::SetUp();
        afe::attach(afe::SECOND_BOARD);
        sim.run_for(1 * MS);
        ASSERT_TRUE(run(PROBE_SPI_INITIALIZE));
        // The start-up frames are counted and then dropped, so sizes and indexes in a test refer
        // only to frames the test caused.
        ASSERT_EQ(afe::frames().size(), 79u);
        afe::clear_frames();
        listener_ = vchip::pads::add_listener([this](int pad, int) {
            if (pad == LED)
                led_changes.push_back(vchip::now());
        });
    }
    void TearDown() override
    {
        // The listener captures this fixture, so it has to go before the fixture does.
        vchip::pads::remove_listener(listener_);
        ImageTest::TearDown();
    }
    // Only places the request; nothing runs until the test advances the simulation. Wait for
    // finished() before starting another operation: the image puts probe_op back to idle when the
    // first one ends, which would wipe out a request written in the meantime, and its count would
    // pass for the second one's.
    void start(uint32_t op, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0)
    {
        uint32_t *arg = sim.symbol<uint32_t>("probe_arg");
        arg[0] = a0;
        arg[1] = a1;
        arg[2] = a2;
        done_before_ = sim.global<uint32_t>("probe_done");
        sim.global<uint32_t>("probe_op") = op;
        vchip::schedule_in(1 * US, [] {}); // wakes the probe from its wait for an event
    }
    bool finished() { return sim.global<uint32_t>("probe_done") != done_before_; }
    // Waits up to 5 s of simulated time. Any other stop, such as a fault or the time limit, is
    // reported here with its reason and returned as false, so callers wrap the call in ASSERT_TRUE
    // to stop the test.
    bool run(uint32_t op, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0)
    {
        start(op, a0, a1, a2);
        auto r = sim.run_until([this] { return finished(); }, 5 * SEC);
        if (r != vchip::StopReason::CONDITION)
            ADD_FAILURE() << vchip::stop_reason_name(r) << " faults " << sim.faults().size() << (sim.faults().empty() ? "" : sim.faults()[0]);
        return r == vchip::StopReason::CONDITION;
    }
    std::vector<uint8_t> received()
    {
        uint8_t *r = sim.symbol<uint8_t>("probe_received");
        return {r, r + 4};
    }

    std::vector<vchip::Time> led_changes;

private:
    int listener_ = 0;
    uint32_t done_before_ = 0;
};

TEST_F(DriverProbe, ADataArgumentWiderThanTwentyFourBitsLosesItsTopByte)
{
    ASSERT_TRUE(run(PROBE_WRITE, 0, 0));
    // A frame is four bytes, the address and then 24 data bits, high byte first. The address 5
    // takes the place where 0xAB would have gone, leaving 05 12 34 56.
    ASSERT_TRUE(run(PROBE_WRITE, 5, 0xAB123456));
    const afe::Frame &f = afe::frames().back();
    EXPECT_EQ(std::vector<uint8_t>(f.sent, f.sent + 4), (std::vector<uint8_t>{0x05, 0x12, 0x34, 0x56}));
    EXPECT_EQ(afe::reg(1, 5), 0x123456u);
}

TEST_F(DriverProbe, ATransferReturnsWithAllFourReceivedBytes)
{
    afe::set_reg(1, afe::REG_SAMPLE1, 0x123456);
    ASSERT_TRUE(run(PROBE_WRITE2, 0, 0));
    // The two AFEwrite2 calls go to chip 2 and make it let go of the shared data line before chip
    // 1 is read. The next test leaves them out and gets the contention.
    ASSERT_TRUE(run(PROBE_WRITE2, 35, 0x20500));
    ASSERT_TRUE(run(PROBE_TRANSFER, 46, 0));
    EXPECT_EQ(received(), (std::vector<uint8_t>{0xFF, 0x12, 0x34, 0x56})) << "byte 0 is what came during the address";
    EXPECT_FALSE(vchip::spi::busy(0));
    EXPECT_TRUE(afe::contentions().empty());
}

TEST_F(DriverProbe, AReadWithoutTheOtherChipTriStatedIsCaughtAsBusContention)
{
    afe::set_reg(1, afe::REG_SAMPLE1, 0x123456);
    ASSERT_TRUE(afe::drives_data_in(2)) << "after start-up both chips drive the shared line";
    ASSERT_TRUE(run(PROBE_TRANSFER, 46, 0));
    ASSERT_EQ(afe::contentions().size(), 1u);
    EXPECT_EQ(afe::contentions()[0].chip, 1);
    EXPECT_NE(received(), (std::vector<uint8_t>{0xFF, 0x12, 0x34, 0x56})) << "the bits received are corrupted";
}

TEST_F(DriverProbe, TwoFramesOnDifferentBusesFollowEachOtherWithoutOverlap)
{
    // The image makes both calls back to back within one operation, so the gap between the frames
    // is the driver's own doing and not the test's.
    ASSERT_TRUE(run(PROBE_WRITE_BOTH, 0, 0));
    auto &f = afe::frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].chip, 1);
    EXPECT_EQ(f[0].bus, 0);
    EXPECT_EQ(f[1].chip, 2);
    EXPECT_EQ(f[1].bus, 1);
    EXPECT_GT(f[1].start, f[0].end) << "the second frame selects its chip after the first released its own";
    EXPECT_EQ(f[0].kind, afe::Frame::WRITE);
    EXPECT_EQ(f[1].kind, afe::Frame::WRITE);
}

TEST_F(DriverProbe, ToggleGpioTogglesAGpioPadAndOnlyWaitsOnAnyOther)
{
    struct Case {
        uint32_t pad, n, delay_ms;
        size_t toggles;
    };
    // For {LED, 3, 10, 3} the call must take at least 30 ms and less than 31 ms, and the level
    // ends inverted because 3 is odd. Pad 12 must take its 40 ms all the same, with level and
    // configuration untouched. The listener records only the LED, so a toggle count of 0 there
    // means that the LED stayed still.
    for (Case c : {Case{LED, 0, 50, 0}, Case{LED, 3, 10, 3}, Case{LED, 10, 50, 10}, Case{12, 2, 20, 0}}) {
        led_changes.clear();
        int level = vchip::pads::level(static_cast<int>(c.pad));
        uint32_t cfg = vchip::pads::config(static_cast<int>(c.pad));
        vchip::Time t0 = sim.now();
        ASSERT_TRUE(run(PROBE_TOGGLE, c.pad, c.n, c.delay_ms));
        vchip::Time took = sim.now() - t0;
        EXPECT_GE(took, c.n * c.delay_ms * MS) << c.pad << " " << c.n;
        EXPECT_LT(took, c.n * c.delay_ms * MS + 1 * MS) << c.pad << " " << c.n;
        EXPECT_EQ(led_changes.size(), c.toggles) << c.pad << " " << c.n;
        EXPECT_EQ(vchip::pads::level(static_cast<int>(c.pad)), level ^ static_cast<int>(c.toggles % 2));
        // The configuration is compared only where no toggle is expected; nothing is claimed about
        // it for a pad that is toggled.
        if (c.toggles == 0) {
            EXPECT_EQ(vchip::pads::config(static_cast<int>(c.pad)), cfg);
        }
    }
}

TEST_F(DriverProbe, DataLostBlinksTheLedInsideTheInterruptAndHoldsOffOtherInterrupts)
{
    // Bus 1 is the one AFEwrite2 uses. The event has to be set up before the write that will meet
    // it.
    vchip::spi::inject_event(1, ARM_SPI_EVENT_DATA_LOST, false);
    // start() and not run(), because the test has to look at the image in the middle of the blink.
    start(PROBE_WRITE2, 0, 0);
    ASSERT_EQ(sim.run_until([this] { return !led_changes.empty(); }, 10 * MS), vchip::StopReason::CONDITION);
    // The first LED change proves that the handler is now running. The image enabled this
    // interrupt at start-up, so only the blink can hold it off, and 400 ms ends before the tenth
    // change at 450 ms.
    vchip::irq::pend(DIO1_IRQn);
    sim.run_for(400 * MS);
    EXPECT_EQ(sim.global<uint32_t>("probe_dio1_irqs"), 0u) << "no interrupt is served during the blink";
    EXPECT_FALSE(finished());
    auto r = sim.run_until([this] { return finished(); }, 1 * SEC);
    ASSERT_EQ(r, vchip::StopReason::CONDITION) << vchip::stop_reason_name(r);
    // The interrupt was held off and not lost: it is served once, after the blink.
    EXPECT_EQ(sim.global<uint32_t>("probe_dio1_irqs"), 1u);

    ASSERT_EQ(led_changes.size(), 10u);
    for (size_t i = 1; i < led_changes.size(); i++)
        EXPECT_EQ(led_changes[i] - led_changes[i - 1], 50 * MS);
    EXPECT_EQ(vchip::pads::level(LED), 0) << "an even count leaves the LED as it was";
    const afe::Frame &f = afe::frames().back();
    EXPECT_EQ(f.kind, afe::Frame::WRITE) << "the frame still runs to its end";
    // The frame ends when its select is released, which waits for the whole blink: ten steps of 50
    // ms make 500 ms.
    EXPECT_GE(f.end - f.start, 500 * MS);
}

TEST_F(DriverProbe, CompletionAndDataLostInOneEventReleaseTheSelectAndBlink)
{
    // Both flags arrive in a single event, so the handler must act on each of them. Handling only
    // one would lose either the blink or the release of the select.
    vchip::spi::inject_event(0, ARM_SPI_EVENT_TRANSFER_COMPLETE | ARM_SPI_EVENT_DATA_LOST, true);
    ASSERT_TRUE(run(PROBE_WRITE_BOTH, 0, 0));
    EXPECT_EQ(led_changes.size(), 10u);
    auto &f = afe::frames();
    ASSERT_EQ(f.size(), 2u) << "AFE1's frame ended: its select was released";
    EXPECT_EQ(f[0].chip, 1);
    EXPECT_EQ(f[0].bits, 32);
    EXPECT_EQ(f[1].chip, 2);
    EXPECT_GT(f[1].start, f[0].end);
    EXPECT_EQ(f[1].kind, afe::Frame::WRITE);
}

TEST_F(DriverProbe, AModeFaultChangesNothing)
{
    // The fault comes once by itself and once together with the completion. Each round writes two
    // frames, hence four below, and each stays under 1 ms because no blink stretches it.
    for (bool with_completion : {false, true}) {
        vchip::spi::inject_event(0, ARM_SPI_EVENT_MODE_FAULT, with_completion);
        ASSERT_TRUE(run(PROBE_WRITE_BOTH, 0, 0));
    }
    EXPECT_TRUE(led_changes.empty());
    auto &f = afe::frames();
    ASSERT_EQ(f.size(), 4u);
    for (auto &fr : f) {
        EXPECT_EQ(fr.kind, afe::Frame::WRITE);
        EXPECT_LT(fr.end - fr.start, 1 * MS);
    }
    EXPECT_TRUE(Driver_SPI0.GetStatus().mode_fault) << "the status still tells";
}

} // namespace
