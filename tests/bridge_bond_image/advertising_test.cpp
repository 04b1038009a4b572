// Advertising of bridge_bond_image: general discoverable while no bond exists; limited to the white
// list for ten seconds after each start once bonds exist, then open to everyone until the next
// disconnection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bond.h"

namespace bondimg {
namespace {

// Twenty characters long, one more than still leaves room for the manufacturer element in the
// advertising data.
const std::string NAME = "Peripheral_HeartRate";

// Returns the newest start command in the log. Without one it records a failure and hands back a
// zeroed record, so the calling test fails its checks instead of reading from an empty list.
gapm_start_advertise_cmd last_advertising()
{
    auto cmds = messages(GAPM_START_ADVERTISE_CMD);
    if (cmds.empty()) {
        ADD_FAILURE() << "no advertising command";
        return {};
    }
    return record_of<gapm_start_advertise_cmd>(cmds.back());
}

class BondAdvertising : public BondTest {
protected:
    // The time the last advertising command was handled.
    static Time sent_at() { return messages(GAPM_START_ADVERTISE_CMD).back().t; }
    // The expectation is non-fatal because this helper must return a value; t stays 0 when the
    // timer is not pending.
    static Time due(ke_msg_id_t timer)
    {
        Time t = 0;
        EXPECT_TRUE(timer_pending(timer, &t)) << "timer " << timer;
        return t;
    }
};

TEST_F(BondAdvertising, WithoutBondsItIsGeneralDiscoverableUnderItsNameAndOnlyTheLongTimerRuns)
{
    start();
    ASSERT_EQ(messages(GAPM_START_ADVERTISE_CMD).size(), 1u);
    auto c = last_advertising();
    EXPECT_EQ(c.op.code, GAPM_ADV_UNDIRECT);
    EXPECT_EQ(c.op.addr_src, GAPM_STATIC_ADDR);
    EXPECT_EQ(c.op.state, 0);
    EXPECT_EQ(c.intv_min, 64);
    EXPECT_EQ(c.intv_max, 64);
    EXPECT_EQ(c.channel_map, 7);
    EXPECT_EQ(c.info.host.mode, GAP_GEN_DISCOVERABLE);
    EXPECT_EQ(c.info.host.adv_filt_policy, 0);
    // The length byte counts the type byte and the name but not itself: 1 + 20 = 21 = 0x15. Type
    // 0x09 is a complete local name.
    Bytes want = {0x15, 0x09};
    want.insert(want.end(), NAME.begin(), NAME.end());
    // Two header bytes and 20 name bytes make 22. The five-byte manufacturer element would bring
    // that to 27, so it travels only in the scan response checked below.
    ASSERT_EQ(c.info.host.adv_data_len, 22) << "the manufacturer element does not fit beside the name";
    EXPECT_EQ(Bytes(c.info.host.adv_data, c.info.host.adv_data + 22), want);
    ASSERT_EQ(c.info.host.scan_rsp_data_len, 5);
    EXPECT_EQ(Bytes(c.info.host.scan_rsp_data, c.info.host.scan_rsp_data + 5), (Bytes{0x04, 0xFF, 0xFF, 0xFF, 0x03}));

    // Measured from the handling of the command, not from boot, so the length of the start-up
    // chain does not matter.
    EXPECT_EQ(due(APP_ADV_REDUCED_POWER) - sent_at(), 30 * SEC);
    EXPECT_FALSE(timer_pending(APP_ADV_WL_FILTERING));
}

TEST_F(BondAdvertising, ANameOfNineteenBytesStillLeavesRoomForTheManufacturerElement)
{
    using Build = uint8_t (*)(uint8_t *, const uint8_t *, uint8_t);
    // Calls the image's own function directly, because the firmware's fixed name reaches only one
    // side of the limit.
    auto build = reinterpret_cast<Build>(sim.symbol<void>("Advertising_BuildData"));
    ASSERT_NE(build, nullptr);
    // The two lengths sit on either side of the limit. With 19, the name element ends at 2 + 19 =
    // 21 and the manufacturer element fills bytes 21 to 25, 26 in all. With 20, the result stops
    // at 22.
    for (uint8_t n : {19, 20}) {
        SCOPED_TRACE(int(n));
        uint8_t data[GAP_ADV_DATA_LEN] = {};
        uint8_t len = build(data, reinterpret_cast<const uint8_t *>(NAME.data()), n);
        EXPECT_EQ(len, n == 19 ? 26 : 22);
        EXPECT_EQ(data[0], n + 1);
        EXPECT_EQ(data[1], 0x09);
        if (n == 19) {
            EXPECT_EQ(Bytes(data + 21, data + 26), (Bytes{0x04, 0xFF, 0xFF, 0xFF, 0x03}));
        }
    }
}

// The whole window: white-list only at start, the window's end cancels, the cancelled advertising
// starts again open to everyone, and the next disconnection closes it again.
TEST_F(BondAdvertising, OnceBondsExistStrangersWaitTenSecondsAfterEveryStart)
{
    boot_with(bonds(1));
    start();
    auto c = last_advertising();
    EXPECT_EQ(c.info.host.mode, GAP_NON_DISCOVERABLE);
    EXPECT_EQ(c.info.host.adv_filt_policy, 3) << "scans and connections from the white list only";
    EXPECT_EQ(c.info.host.adv_data_len, 22);
    EXPECT_EQ(due(APP_ADV_REDUCED_POWER) - sent_at(), 30 * SEC);
    EXPECT_EQ(due(APP_ADV_WL_FILTERING) - sent_at(), 10 * SEC);
    EXPECT_TRUE(messages(GAPM_CANCEL_CMD).empty());

    // Kept as an absolute time, so the check after the restart can tell a timer left running from
    // one set again for the same duration.
    Time long_timer = due(APP_ADV_REDUCED_POWER);
    // Goes just past the end of the window; the cancel is expected from that expiry, since none
    // had been sent before it.
    after_timer(APP_ADV_WL_FILTERING);
    auto cancels = messages(GAPM_CANCEL_CMD);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].dest, TASK_GAPM);
    EXPECT_EQ(record_of<gapm_cancel_cmd>(cancels[0]).operation, GAPM_CANCEL);
    EXPECT_FALSE(whitelist().wl_filtering_activated);
    EXPECT_EQ(messages(GAPM_START_ADVERTISE_CMD).size(), 1u) << "not before the stack ended the running one";

    // SetUp leaves the cancel command unanswered, so the test plays the stack's completion here.
    // The second start has to wait for it.
    gapm_cmp(GAPM_ADV_UNDIRECT, GAP_ERR_CANCELED);
    ASSERT_EQ(messages(GAPM_START_ADVERTISE_CMD).size(), 2u);
    c = last_advertising();
    EXPECT_EQ(c.info.host.mode, GAP_GEN_DISCOVERABLE);
    EXPECT_EQ(c.info.host.adv_filt_policy, 0);
    EXPECT_FALSE(timer_pending(APP_ADV_WL_FILTERING));
    EXPECT_EQ(due(APP_ADV_REDUCED_POWER), long_timer) << "left running as it was";
    // Opening the advertising turns only the filtering off; the bonded device stays in the list,
    // ready for the next window.
    EXPECT_EQ(whitelist().device_num, 1);

    // A stranger connects and leaves: filtering is back for the next advertising.
    const uint8_t stranger[BD_ADDR_LEN] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    connect(stranger, ADDR_PUBLIC);
    disconnect();
    EXPECT_TRUE(whitelist().wl_filtering_activated);
    ASSERT_EQ(messages(GAPM_START_ADVERTISE_CMD).size(), 3u);
    c = last_advertising();
    EXPECT_EQ(c.info.host.mode, GAP_NON_DISCOVERABLE);
    EXPECT_EQ(c.info.host.adv_filt_policy, 3);
    EXPECT_EQ(due(APP_ADV_WL_FILTERING) - sent_at(), 10 * SEC);
    EXPECT_EQ(due(APP_ADV_REDUCED_POWER) - sent_at(), 30 * SEC);
}

TEST_F(BondAdvertising, AWindowEndingWhileACentralIsConnectedCancelsNothing)
{
    const BondInfo_Type b = bond(1);
    boot_with({{0, b}});
    start();
    connect(b.ADDR, b.ADDR_TYPE);
    ASSERT_EQ(slot().state, APPM_CONNECTED);
    // Fails if the timer is not running, so this also shows that connecting leaves the window's
    // timer alone. Its expiry still clears the filtering flag, but there is no advertising to
    // cancel.
    after_timer(APP_ADV_WL_FILTERING);
    EXPECT_TRUE(messages(GAPM_CANCEL_CMD).empty());
    EXPECT_FALSE(whitelist().wl_filtering_activated);
    // Counted before the link goes, so that exactly one new start can be put down to the
    // disconnection.
    size_t starts = messages(GAPM_START_ADVERTISE_CMD).size();

    disconnect();
    ASSERT_EQ(messages(GAPM_START_ADVERTISE_CMD).size(), starts + 1);
    EXPECT_EQ(last_advertising().info.host.adv_filt_policy, 3);
}

} // namespace
} // namespace bondimg
