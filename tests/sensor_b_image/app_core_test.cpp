// The application core of sensor_b_image: the four-value gate and the LED on DIO1.
#include <gtest/gtest.h>

#include "app.h"
#include "ble_custom.h"
#include "ble_std.h"
#include "harness.h"
#include "sim/afe_board.h"
#include "vchip/pads.h"

namespace {

using namespace tbtest;
namespace afe = sim::afe;

// next_tick notes in mark how many send commands exist before it runs the tick; sent and
// sends_since_mark look only at commands logged after that. A test that expects a send without
// calling next_tick has to set mark itself.
class SecondBoardCore : public ImageTest {
protected:
    SecondBoardCore() : ImageTest("sensor_b_image") {}
    cs_env_tag &cs() { return sim.global<cs_env_tag>("cs_env"); }
    ble_env_tag &ble() { return sim.global<ble_env_tag>("ble_env"); }
    void next_tick()
    {
        mark = messages(GATTC_SEND_EVT_CMD).size();
        size_t n = afe::frames().size();
        ASSERT_EQ(sim.run_until([n] { return afe::frames().size() >= n + 12; }, 300 * MS), vchip::StopReason::CONDITION);
        sim.run_for(1 * MS);
    }
    // The gate sent the four readings since the last tick began, values 1 to 4 in order.
    bool sent()
    {
        auto sends = messages(GATTC_SEND_EVT_CMD);
        if (sends.size() - mark != 4)
            return false;
        for (size_t i = 0; i < 4; i++) {
            auto cmd = record_of<gattc_send_evt_cmd>(sends[mark + i]);
            // The value handles lie four apart, at start_hdl + 2, + 6, + 10 and + 14.
            EXPECT_EQ(cmd.handle, cs().start_hdl + 2 + 4 * i);
            EXPECT_EQ(cmd.length, 4);
        }
        // The gate must also have cleared the pending flag, or the same readings could leave
        // again.
        return cs().send_tb_ntf == 0;
    }
    size_t sends_since_mark() { return messages(GATTC_SEND_EVT_CMD).size() - mark; }
    size_t mark = 0;
};

TEST_F(SecondBoardCore, OnlyValueOnesClientConfigurationOpensTheGate)
{
    struct Case {
        uint32_t cccd1, others;
        bool connected, sends;
    };
    // 0x100 shows that the whole word is tested for non-zero, not just its low byte. The last case
    // has every word on but no connection.
    for (Case c : {Case{1, 0, true, true}, Case{0x100, 0, true, true}, Case{0, 1, true, false}, Case{1, 1, false, false}}) {
        // A fresh start for each case, since the previous one leaves readings pending or a
        // connected state behind.
        reboot();
        sim.run_for(60 * MS);
        cs().tb1_cccd_value = c.cccd1;
        cs().tb2_cccd_value = cs().tb3_cccd_value = cs().tb4_cccd_value = c.others;
        // The state is set by hand, with no real link behind it; the gate looks at this field.
        if (c.connected)
            ble().state = APPM_CONNECTED;
        next_tick();
        EXPECT_EQ(sent(), c.sends) << c.cccd1 << " " << c.others << " " << c.connected;
        if (!c.sends) {
            EXPECT_EQ(sends_since_mark(), 0u);
            EXPECT_EQ(cs().send_tb_ntf, 1) << "the readings stay pending";
        }
    }
}

TEST_F(SecondBoardCore, BetweenTwoTicksTheReadingsLeaveAtMostOnce)
{
    sim.run_for(60 * MS);
    ble().state = APPM_CONNECTED;
    next_tick();
    ASSERT_TRUE(sent());
    // Half a tick period: time for the completions to arrive, but not for new readings.
    sim.run_for(100 * MS);
    EXPECT_TRUE(cs().enable) << "the completions reopened the gate";
    EXPECT_EQ(sends_since_mark(), 4u) << "nothing new to send before the next tick";
    next_tick();
    EXPECT_TRUE(sent());
}

TEST_F(SecondBoardCore, WhileDisconnectedTheReadingsKeepBeingRefreshed)
{
    sim.run_for(60 * MS);
    for (uint32_t sample : {0x111111u, 0x222222u}) {
        afe::set_reg(1, 46, sample);
        next_tick();
        // Reverses the sample's bytes above the tag: 0x111111 becomes 0x11111110 and 0x222222
        // becomes 0x22222210.
        EXPECT_EQ(cs().tb1_value, (sample & 0xFFu) << 24 | (sample & 0xFF00u) << 8 | (sample >> 8 & 0xFF00u) | 0x10u);
        EXPECT_EQ(cs().send_tb_ntf, 1);
        EXPECT_EQ(sends_since_mark(), 0u);
    }
    // No tick is run for this send, so mark is moved here by hand. One millisecond is too short
    // for a new tick, so the four must be the pending readings.
    mark = messages(GATTC_SEND_EVT_CMD).size();
    ble().state = APPM_CONNECTED;
    sim.run_for(1 * MS);
    EXPECT_TRUE(sent()) << "the first pass after the connection sends the latest readings";
}

TEST_F(SecondBoardCore, TheLedIsOnDio1)
{
    sim.run_for(60 * MS);
    std::vector<int> changes;
    int l = vchip::pads::add_listener([&](int pad, int) { changes.push_back(pad); });
    ble().state = APPM_ADVERTISING;
    sim.run_for(1 * SEC);
    EXPECT_EQ(std::count(changes.begin(), changes.end(), 1), 5) << "toggles every 200 ms";
    ble().state = APPM_CONNECTED;
    // Two timer periods, so the LED timer has run in the new state before the level is checked;
    // the same holds for the wait below.
    sim.run_for(400 * MS);
    EXPECT_EQ(vchip::pads::level(1), 1);
    ble().state = APPM_READY;
    sim.run_for(400 * MS);
    EXPECT_EQ(vchip::pads::level(1), 0);
    vchip::pads::remove_listener(l);
}

} // namespace
