// The virtual chip's SPI driver as the application sees it through Driver_SPI0 and Driver_SPI1,
// on sensor_image (its pin tables, its callbacks).
#include <gtest/gtest.h>

#include "Driver_SPI.h"
#include "harness.h"
#include "kestrel.h"
#include "sim/afe_board.h"
#include "vchip/pads.h"
#include "vchip/spi.h"

namespace {

using namespace tbtest;
namespace afe = sim::afe;

// Holds no mode bits, so each call adds master or inactive itself. Slave select is left to
// software, which the tests move with ARM_SPI_CONTROL_SS.
constexpr uint32_t FORMAT = ARM_SPI_CPOL0_CPHA0 | ARM_SPI_DATA_BITS(8) | ARM_SPI_MSB_LSB | ARM_SPI_SS_MASTER_SW;

// The tests call the drivers from outside while the image uses them too, so each first brings the
// application to a known point: in mid-frame, or at rest after its start-up.
class SpiDriver : public ImageTest {
protected:
    SpiDriver() : ImageTest("sensor_image") {}
};

TEST_F(SpiDriver, ControlIsRefusedWhileAFrameRunsAndChangesNothing)
{
    // Stops at the first moment SPI0 is busy, which puts the calls below inside a running frame.
    ASSERT_EQ(sim.run_until([] { return vchip::spi::busy(0); }, 10 * MS), vchip::StopReason::CONDITION);
    // Pad 1 is AFE1's select. Its setting is kept to show that the refused calls did not touch the
    // pads.
    uint32_t cs_cfg = vchip::pads::config(1);
    EXPECT_EQ(Driver_SPI0.Control(ARM_SPI_MODE_INACTIVE | FORMAT, 100000), ARM_DRIVER_ERROR_BUSY);
    EXPECT_EQ(Driver_SPI0.Control(ARM_SPI_CONTROL_SS, ARM_SPI_SS_INACTIVE), ARM_DRIVER_ERROR_BUSY);
    EXPECT_EQ(Driver_SPI0.Control(ARM_SPI_MODE_MASTER | FORMAT, 4000000), ARM_DRIVER_ERROR_BUSY);
    uint8_t frame[4] = {};
    EXPECT_EQ(Driver_SPI0.Send(frame, 4), ARM_DRIVER_ERROR_BUSY);
    EXPECT_TRUE(vchip::spi::master(0));
    EXPECT_TRUE(vchip::spi::selected(0));
    // Still the rate of the running frame, though 4 MHz was asked for above.
    EXPECT_EQ(vchip::spi::bus_hz(0), 62500u);
    EXPECT_EQ(vchip::pads::config(1), cs_cfg);
    EXPECT_TRUE(Driver_SPI0.GetStatus().busy);

    sim.run_for(60 * MS);
    auto &frames = afe::frames();
    // The full count of start-up frames: a refused call that had cut off or added a frame would
    // change it.
    ASSERT_EQ(frames.size(), 72u) << "the start-up went on undisturbed";
    EXPECT_EQ(frames[0].kind, afe::Frame::WRITE);
    EXPECT_FALSE(vchip::spi::selected(0));
    EXPECT_FALSE(Driver_SPI0.GetStatus().busy);
    EXPECT_EQ(Driver_SPI0.GetDataCount(), 4u);
}

TEST_F(SpiDriver, TheBusRunsAtTheHighestPowerOfTwoDivisionNotAboveTheAskedRate)
{
    sim.run_for(60 * MS);
    // The rates below are divisions of this clock, so another clock would make the table wrong.
    ASSERT_EQ(SystemCoreClock, 8000000u);
    struct Case {
        uint32_t asked;
        int32_t result;
        uint32_t hz;
    };
    // 100000 gives 8 MHz / 128 = 62500, and 62499 falls to the next step, 8 MHz / 256 = 31250. 20
    // MHz is held at half the clock. 8 MHz / 1024 is 7812.5, reported and compared as 7812. 7000
    // would need a larger division and is refused; it reads back 7812 because the case before it
    // set that, so the order matters.
    for (Case c : {Case{100000, ARM_DRIVER_OK, 62500}, Case{62500, ARM_DRIVER_OK, 62500},
                   Case{62499, ARM_DRIVER_OK, 31250}, Case{20000000, ARM_DRIVER_OK, 4000000},
                   Case{7812, ARM_DRIVER_OK, 7812}, Case{7000, ARM_DRIVER_ERROR_PARAMETER, 7812}}) {
        EXPECT_EQ(Driver_SPI1.Control(ARM_SPI_SET_BUS_SPEED, c.asked), c.result) << c.asked;
        EXPECT_EQ(Driver_SPI1.Control(ARM_SPI_GET_BUS_SPEED, 0), static_cast<int32_t>(c.hz)) << c.asked;
    }
}

TEST_F(SpiDriver, RefusesWhatItCannotDo)
{
    // Long enough for the start-up to finish and leave SPI0 inactive, which the first two refusals
    // depend on.
    sim.run_for(60 * MS);
    uint8_t buf[4] = {};
    EXPECT_EQ(Driver_SPI0.Send(buf, 4), ARM_DRIVER_ERROR) << "inactive";
    EXPECT_EQ(Driver_SPI0.Control(ARM_SPI_CONTROL_SS, ARM_SPI_SS_ACTIVE), ARM_DRIVER_ERROR) << "inactive";
    struct Case {
        uint32_t control;
        int32_t result;
    };
    // Each entry has one thing the driver does not support, and each kind has its own error code:
    // frame format, word length, hardware slave select, slave mode and an unknown control code.
    for (Case c : {Case{ARM_SPI_MODE_MASTER | ARM_SPI_CPOL1_CPHA1 | ARM_SPI_DATA_BITS(8), ARM_SPI_ERROR_FRAME_FORMAT},
                   Case{ARM_SPI_MODE_MASTER | ARM_SPI_DATA_BITS(16), ARM_SPI_ERROR_DATA_BITS},
                   Case{ARM_SPI_MODE_MASTER | ARM_SPI_DATA_BITS(8) | ARM_SPI_SS_MASTER_HW_OUTPUT, ARM_SPI_ERROR_SS_MODE},
                   Case{ARM_SPI_MODE_SLAVE | ARM_SPI_DATA_BITS(8), ARM_SPI_ERROR_MODE}, Case{0x7F, ARM_DRIVER_ERROR_UNSUPPORTED}})
        EXPECT_EQ(Driver_SPI0.Control(c.control, 100000), c.result) << std::hex << c.control;
    // None of the refused master requests may have switched the mode halfway.
    EXPECT_FALSE(vchip::spi::master(0));
    // Only as an active master does the empty transfer get the parameter error; on an inactive
    // instance Send already fails with the general error.
    ASSERT_EQ(Driver_SPI0.Control(ARM_SPI_MODE_MASTER | FORMAT, 100000), ARM_DRIVER_OK);
    EXPECT_EQ(Driver_SPI0.Transfer(buf, buf, 0), ARM_DRIVER_ERROR_PARAMETER);
    EXPECT_EQ(Driver_SPI0.PowerControl(ARM_POWER_LOW), ARM_DRIVER_ERROR_UNSUPPORTED);
    EXPECT_EQ(Driver_SPI0.GetVersion().api, 0x202);
    EXPECT_TRUE(sim.faults().empty());
}

// Both instances share the clock and data pads, so whichever became master last owns them. Going
// inactive does not give them back, which is why the pads can be checked after the traffic has
// ended.
TEST_F(SpiDriver, MasterModeHandsThePinTableToTheInstanceAndInactiveModeLeavesIt)
{
    sim.run_for(60 * MS);
    // After the last frame (AFE2's) the shared pads stay with SPI1, AFE1's select with SPI0.
    EXPECT_EQ(vchip::pads::config(0), static_cast<uint32_t>(DIO_MODE_SPI1_SCLK));
    EXPECT_EQ(vchip::pads::config(3), static_cast<uint32_t>(DIO_MODE_SPI1_MOSI));
    EXPECT_EQ(vchip::pads::config(4), static_cast<uint32_t>(DIO_MODE_SPI1_SSEL));
    EXPECT_EQ(vchip::pads::config(1), static_cast<uint32_t>(DIO_MODE_SPI0_SSEL));
    EXPECT_EQ(vchip::pads::config(2), static_cast<uint32_t>(DIO_MODE_INPUT | DIO_INPUT_ENABLE));
    EXPECT_EQ(vchip::regs::peek(DIO_BASE + 0x64), 2u);
    EXPECT_EQ(vchip::regs::peek(DIO_BASE + 0x68), 2u);
    // Both selects rest high although neither instance is a master any more, so no chip is left
    // selected.
    EXPECT_EQ(vchip::pads::level(1), 1);
    EXPECT_EQ(vchip::pads::level(4), 1);
    EXPECT_FALSE(vchip::spi::master(0));
    EXPECT_FALSE(vchip::spi::master(1));

    // Takes the clock pad back from SPI1. The select does not move yet; the next call does that.
    ASSERT_EQ(Driver_SPI0.Control(ARM_SPI_MODE_MASTER | FORMAT, 100000), ARM_DRIVER_OK);
    EXPECT_EQ(vchip::pads::config(0), static_cast<uint32_t>(DIO_MODE_SPI0_SCLK));
    ASSERT_EQ(Driver_SPI0.Control(ARM_SPI_CONTROL_SS, ARM_SPI_SS_ACTIVE), ARM_DRIVER_OK);
    EXPECT_EQ(vchip::pads::level(1), 0) << "the software slave select drives the pad";
    ASSERT_EQ(Driver_SPI0.Control(ARM_SPI_CONTROL_SS, ARM_SPI_SS_INACTIVE), ARM_DRIVER_OK);
    EXPECT_EQ(vchip::pads::level(1), 1);
}

} // namespace
