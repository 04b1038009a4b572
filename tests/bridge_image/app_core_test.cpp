// The application core of bridge_image: the TB test value, the battery scale and its average,
// and the main loop's two gates.
#include <gtest/gtest.h>

#include <cstdlib>

#include "bridge.h"
#include "vchip/adc.h"

namespace bridge {
namespace {

using Bytes = std::vector<uint8_t>;

class BridgeCore : public BridgeTest {
protected:
    void SetUp() override
    {
        BridgeTest::SetUp();
        start();
    }
    // Runs one tick, with the ADC reading r during it.
    void tick(uint32_t r)
    {
        // The reading must be in place before time runs on, because the tick takes it while
        // after_timer runs past the expiry.
        vchip::adc::set_result(0, r);
        after_timer(APP_TEST_TIMER);
    }
};

// x = 0x123456 must go on air as 00 12 34 56. The tick draws x from the C library's generator,
// which the test seeds just before the tick with a seed whose first draw is that x.
TEST_F(BridgeCore, TheTbValueCarriesTheDrawnNumberBigEndianBehindAZeroByte)
{
    // The draw is reduced modulo 0xFFFFFF, so it fits in three bytes and leaves the first byte on
    // air zero.
    constexpr unsigned SEED_FOR_0X123456 = 4630937;
    std::srand(SEED_FOR_0X123456);
    // This checks the seed against the host's C library first, so a different generator is
    // reported as such and not as a wrong byte order. The check uses up the draw, which is why the
    // seed is set again below.
    ASSERT_EQ(static_cast<uint32_t>(std::rand()) % 0xFFFFFFu, 0x123456u) << "the C library's generator changed";

    // Stopping 1 us before the expiry leaves no room for other code to draw between the seeding
    // and the tick.
    for (auto &t : vchip::kernel::pending_timers())
        if (t.id == APP_TEST_TIMER)
            sim.run_until(t.due - 1 * US);
    std::srand(SEED_FOR_0X123456);
    after_timer(APP_TEST_TIMER);

    // On a little-endian machine 0x56341200 lies in memory as 00 12 34 56, the order the
    // notification needs.
    EXPECT_EQ(cs().tb_value, 0x56341200u);
    const uint8_t *sent = reinterpret_cast<const uint8_t *>(&cs().tb_value); // as the notification copies it
    EXPECT_EQ(Bytes(sent, sent + 4), (Bytes{0x00, 0x12, 0x34, 0x56}));
    EXPECT_EQ(cs().send_tb_ntf, 1);
    EXPECT_TRUE(cs().tb_value_changed);
    uint8_t status;
    // The TB value reads as eight bytes; only the first four are the number.
    Bytes read_back = read(S + 10, status);
    EXPECT_EQ(Bytes(read_back.begin(), read_back.begin() + 4), (Bytes{0x00, 0x12, 0x34, 0x56}));
}

TEST_F(BridgeCore, TheBatteryScaleClampsAtBothEndsAndRoundsDown)
{
    // The image's own function is looked up by name and called directly, without a tick or a
    // timer.
    auto level = reinterpret_cast<uint8_t (*)(uint32_t)>(sim.symbol<void>("APP_BatteryLevel"));
    ASSERT_NE(level, nullptr);
    // The cases fit (reading - 4608) * 100 / 1228 in whole numbers: 4620 gives 1200 / 1228 = 0,
    // 4621 gives 1300 / 1228 = 1, 5000 gives 39200 / 1228 = 31 and 5222 exactly 50. The largest
    // 32-bit reading must still clamp to 100 and not wrap in the multiplication.
    const std::pair<uint32_t, uint8_t> cases[] = {
        {0, 0},     {4608, 0},    {4609, 0},   {4620, 0},          {4621, 1},
        {5000, 31}, {5835, 99},   {5836, 100}, {0xFFFFFFFFu, 100}, {5222, 50},
    };
    for (auto &[reading, want] : cases)
        EXPECT_EQ(level(reading), want) << "reading " << reading;
}

TEST_F(BridgeCore, EverySixteenthTickSendsTheAverageWhenItChanged)
{
    for (int i = 0; i < 15; i++) {
        tick(5000);
        EXPECT_EQ(app().send_batt_ntf, 0);
    }
    // The sixteenth reading completes the average, 16 * 31 / 16 = 31, and both the count and the
    // sum start again from zero for the next round.
    tick(5000);
    EXPECT_EQ(app().batt_lvl, 31) << "sixteen readings of 5000 against a level of 0";
    EXPECT_EQ(app().send_batt_ntf, 1);
    EXPECT_EQ(app().num_batt_read, 0);
    EXPECT_EQ(app().sum_batt_lvl, 0u);

    // Levels 99 and 0, eight each: 792 / 16, rounded down.
    for (int i = 0; i < 16; i++)
        tick(i % 2 ? 5835 : 4608);
    EXPECT_EQ(app().batt_lvl, 49);

    // The device is not connected, so the main loop leaves the flag set and the test clears it by
    // hand. The next round has the same levels in the other order and again averages 49.
    app().send_batt_ntf = 0;
    for (int i = 0; i < 16; i++)
        tick(i % 2 ? 4608 : 5835);
    EXPECT_EQ(app().send_batt_ntf, 0) << "an unchanged average is not sent again";
    EXPECT_EQ(app().batt_lvl, 49);
}

// Each case sets every input of both gates, runs the main loop for 1 ms and then checks the flags
// and the kernel's message log.
TEST_F(BridgeCore, TheGatesSendOnlyWhileConnectedAndEachOnlyWhenItsConditionsHold)
{
    struct Case {
        const char *what;
        uint8_t state;
        bool bass_enabled, tb_pending, cs_enable;
        uint16_t tb_cccd;
        bool battery_sent, tb_sent;
    } cases[] = {
        {"not connected", APPM_ADVERTISING, true, true, true, 1, false, false},
        {"connected", APPM_CONNECTED, true, true, true, 1, true, true},
        {"Battery Service not enabled for the link", APPM_CONNECTED, false, true, true, 1, false, true},
        {"TB configuration written 0", APPM_CONNECTED, true, true, true, 0, true, false},
        {"a notification outstanding", APPM_CONNECTED, true, true, false, 1, true, false},
        {"no TB value pending", APPM_CONNECTED, true, false, true, 1, true, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        after_timer(APP_TEST_TIMER); // the next 200 ms belong to the case
        app().send_batt_ntf = 1;
        // 200 is outside the 0 to 99 of a random level, so a replaced level can be told from one
        // left alone.
        app().batt_lvl = 200;
        sim.global<bass_support_env_tag>("bass_support_env").enable = c.bass_enabled;
        cs().send_tb_ntf = c.tb_pending;
        cs().enable = c.cs_enable;
        cs().tb_cccd_value = c.tb_cccd;
        ble().state = c.state;
        // Messages of earlier cases stay in the log; the search below begins behind them.
        size_t log_from = vchip::kernel::log().size();
        sim.run_for(1 * MS);

        EXPECT_EQ(app().send_batt_ntf == 0, c.battery_sent);
        if (c.battery_sent)
            EXPECT_LT(app().batt_lvl, 100) << "a random level from 0 to 99 replaces the average";
        else
            EXPECT_EQ(app().batt_lvl, 200);
        // With no value pending the flag is 0 from the start, so a cleared flag counts as sent
        // only where the case had set it.
        EXPECT_EQ(cs().send_tb_ntf == 0 && c.tb_pending, c.tb_sent);

        // Battery first.
        int batt = -1, ntf = -1;
        auto &log = vchip::kernel::log();
        for (size_t i = log_from; i < log.size(); i++) {
            if (log[i].id == BASS_BATT_LEVEL_UPD_REQ && batt < 0)
                batt = static_cast<int>(i);
            if (log[i].id == GATTC_SEND_EVT_CMD && ntf < 0)
                ntf = static_cast<int>(i);
        }
        EXPECT_EQ(batt >= 0, c.battery_sent);
        EXPECT_EQ(ntf >= 0, c.tb_sent);
        if (batt >= 0 && ntf >= 0) {
            EXPECT_LT(log[batt].sent_seq, log[ntf].sent_seq);
        }
        if (batt >= 0) {
            // The request must carry the new random level, not the 200 set above.
            EXPECT_EQ(tbtest::record_of<bass_batt_level_upd_req>(log[batt]).batt_level, app().batt_lvl);
        }
        // Back to advertising, so that the tick at the start of the next case finds both gates
        // closed.
        ble().state = APPM_ADVERTISING;
    }
}

// Three ticks without a link each replace the value but do not queue up: the pending flag is one
// bit of state, so the connection releases a single notification.
TEST_F(BridgeCore, WhileNotConnectedTheTbValueStaysPendingAndOneNotificationFollowsAConnection)
{
    for (int i = 0; i < 3; i++) {
        after_timer(APP_TEST_TIMER);
        EXPECT_EQ(cs().send_tb_ntf, 1);
        EXPECT_TRUE(cs().enable);
    }
    uint32_t latest = cs().tb_value;
    ble().state = APPM_CONNECTED;
    sim.run_for(1 * MS);
    auto sent = tbtest::messages(GATTC_SEND_EVT_CMD);
    ASSERT_EQ(sent.size(), 1u) << "one notification, with the latest value";
    auto cmd = tbtest::record_of<gattc_send_evt_cmd>(sent[0]);
    EXPECT_EQ(cmd.handle, S + 1 + CS_IDX_TB_VALUE_VAL);
    ASSERT_EQ(cmd.length, 4);
    uint32_t notified;
    // The value starts at an offset inside a byte buffer, so it is copied out rather than read
    // through a cast pointer.
    std::memcpy(&notified, sent[0].param.data() + offsetof(gattc_send_evt_cmd, value), 4);
    EXPECT_EQ(notified, latest);
    EXPECT_EQ(cs().send_tb_ntf, 0);
}

} // namespace
} // namespace bridge
