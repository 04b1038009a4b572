// Bring-up of sensor_b_image: the second board's pads, no ADC, all four values subscribed.
#include <gtest/gtest.h>

#include "ble_custom.h"
#include "harness.h"
#include "kestrel.h"
#include "vchip/irq.h"
#include "vchip/pads.h"

namespace {

using namespace tbtest;

class SecondBoardBringUp : public ImageTest {
protected:
    SecondBoardBringUp() : ImageTest("sensor_b_image") {}
};

TEST_F(SecondBoardBringUp, UsesTheSecondBoardsPadsAndSetsNoAdcUp)
{
    // Long enough for bring-up to finish, while the write log still holds everything from
    // power-on.
    sim.run_for(60 * MS);
    EXPECT_TRUE(writes_between(ADC_BASE, ADC_BASE + 0x44).empty());
    // The pads' configuration registers are 4 bytes apart, so pad 11 is at DIO_BASE + 0x2C.
    auto cfg = [](int pad) { return DIO_BASE + 4u * static_cast<uint32_t>(pad); };
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (auto &w : vchip::regs::write_log())
        if (w.addr >= DIO_BASE && w.addr < DIO_BASE + 0x64)
            got.push_back({w.addr, w.value});
    // Keeps the first six writes, in order. The min stops resize from padding a shorter list with
    // zero pairs.
    got.resize(std::min<size_t>(got.size(), 6));
    std::vector<std::pair<uint32_t, uint32_t>> want = {
        {cfg(11), 0x313E},        // recovery pin
        {cfg(1), 2},              // LED
        {cfg(12), 0x100},         // input
        {cfg(4), 2},              // front-end reset
        {DIO_BASE + 0x50, 0xD0C}, // DIO interrupt 0 from DIO12
        {DIO_BASE + 0x60, 0x131},
    };
    EXPECT_EQ(got, want);
    // The interrupt's source is configured above, but the interrupt itself stays disabled.
    EXPECT_FALSE(vchip::irq::enabled(DIO0_IRQn));
    EXPECT_EQ(sim.symbol<void>("DIO0_IRQHandler"), nullptr) << "this image has no handler for it";
}

TEST_F(SecondBoardBringUp, WaitsWhileDio11IsHeldLow)
{
    // The pad must be low before the image first runs, as the wait comes ahead of any kernel call
    // and of the LED pad's set-up.
    vchip::pads::set_external(11, vchip::pads::Drive::LOW);
    sim.run_for(1 * SEC);
    EXPECT_TRUE(vchip::kernel::log().empty());
    EXPECT_EQ(vchip::pads::config(1), static_cast<uint32_t>(DIO_MODE_INPUT));
    vchip::pads::set_external(11, vchip::pads::Drive::NONE);
    sim.run_for(60 * MS);
    // An index of 0 or more means the reset command was found, so start-up went on once the pad
    // was released.
    EXPECT_GE(first_message(GAPM_RESET_CMD), 0);
}

TEST_F(SecondBoardBringUp, AllFourValuesStartSubscribed)
{
    sim.run_for(60 * MS);
    auto &cs = sim.global<cs_env_tag>("cs_env");
    EXPECT_EQ(cs.tb1_cccd_value, 1u);
    EXPECT_EQ(cs.tb2_cccd_value, 1u);
    EXPECT_EQ(cs.tb3_cccd_value, 1u);
    EXPECT_EQ(cs.tb4_cccd_value, 1u);
    EXPECT_TRUE(cs.enable);
    EXPECT_TRUE(cs.sentSuccess);
    // The first tick has not run yet, so nothing is pending although the gate is open.
    EXPECT_EQ(cs.send_tb_ntf, 0);
}

} // namespace
