// The application core of bridge_bond_image: the LED by state and links, the count of bonded
// links, the battery level sent only to bonded centrals, the one-second TB value, and the Device
// Information values it routes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bond.h"
#include "vchip/adc.h"
#include "vchip/pads.h"

namespace bondimg {
namespace {

using BondAppCore = BondTest;

TEST_F(BondAppCore, TheLedIsOffUntilAdvertisingBlinksWhileAdvertisingAndIsOnWithALink)
{
    start();
    // Lets one tick pass in the advertising state that start() left, so the blinking is already
    // under way before the first case.
    after_timer(LED_TIMER);
    struct Case {
        uint8_t state;
        const char *pattern; // the pad after four ticks
    } cases[] = {
        {APPM_INIT, "0000"}, {APPM_CREATE_DB, "0000"}, {APPM_READY, "0000"},
        {APPM_ADVERTISING, "1010"}, {APPM_CONNECTED, "1111"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(int(c.state));
        std::string got;
        // A blink starting from a high pad would read 0101 instead of 1010. The extra tick still
        // runs in the state set earlier, which at the first case is advertising, and so brings the
        // pad low.
        if (vchip::pads::level(6))
            after_timer(LED_TIMER); // every pattern starts from a low pad
        for (int i = 0; i < 4; i++) {
            // Written again before every tick, so each sample belongs to the state under test even
            // if the firmware changed it in between.
            slot().state = c.state;
            after_timer(LED_TIMER);
            got += vchip::pads::level(6) ? '1' : '0';
        }
        EXPECT_EQ(got, c.pattern);
    }
}

TEST_F(BondAppCore, OnlyAConnectedSlotWithAValidBondCountsAsABondedLink)
{
    start();
    auto count = reinterpret_cast<int (*)()>(sim.symbol<void>("APP_NumberOfBondedConnections"));
    ASSERT_NE(count, nullptr);
    // The STATE values stand at the edges of the valid range: 1 and 28 count, while 0, 29 and 0xFF
    // do not. The last two cases pair a valid STATE with a slot that is not connected, which must
    // give 0.
    struct Case {
        uint8_t state, bond_state;
        int bonded;
    } cases[] = {
        {APPM_CONNECTED, 0, 0},    {APPM_CONNECTED, 0xFF, 0},     {APPM_CONNECTED, 29, 0},
        {APPM_CONNECTED, 1, 1},    {APPM_CONNECTED, 28, 1},       {APPM_ADVERTISING, 1, 0},
        {APPM_READY, 28, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << int(c.state) << ", STATE " << int(c.bond_state));
        slot().state = c.state;
        slot().bond_info.STATE = c.bond_state;
        EXPECT_EQ(count(), c.bonded);
    }
}

// Boots with one bond in slot 0 and a steady battery reading, then lets tests close whole groups
// of readings and look at the levels sent. Whether a level goes out depends on the central that
// serve() connects.
class BondBattery : public BondTest {
protected:
    void SetUp() override
    {
        BondTest::SetUp();
        boot_with({{0, bonded}});
        vchip::adc::set_result(0, 5000); // level 31
        start();
    }
    // Connects the central and then delivers the profile's enable response by hand, whether or not
    // the firmware asked for it. That lets a test have the profile enabled on an unbonded link and
    // show that the bond alone holds the level back.
    void serve(const BondInfo_Type &central)
    {
        connect(central.ADDR, central.ADDR_TYPE);
        bass_enable_rsp rsp{0, GAP_ERR_NO_ERROR};
        deliver(BASS_ENABLE_RSP, KE_BUILD_ID(TASK_PRF_FIRST, 0), rsp);
    }
    // Rebuilt from the message log on each call, so the list is cumulative: a group that sends
    // nothing leaves it as it was.
    static std::vector<uint8_t> levels_sent()
    {
        std::vector<uint8_t> out;
        for (auto &e : messages(BASS_BATT_LEVEL_UPD_REQ))
            out.push_back(record_of<bass_batt_level_upd_req>(e).batt_level);
        return out;
    }
    // Runs until the next group of sixteen readings has closed.
    void one_group()
    {
        // The counter is 0 between groups, so the loop must tick once before testing it; a plain
        // while would return at once.
        do
            after_timer(APP_TEST_TIMER);
        while (app().num_batt_read != 0);
    }
    const BondInfo_Type bonded = bond(1);
};

TEST_F(BondBattery, AnUnbondedCentralGetsNoLevelWhateverTheAverageDoes)
{
    // bond(2) is not in the flash list, which holds only bond(1), so this central connects as a
    // stranger.
    serve(bond(2));
    ASSERT_TRUE(bass().enable) << "even had the profile been asked";
    one_group();
    // A different reading gives the second group a new average, so silence cannot be explained by
    // an unchanged level.
    vchip::adc::set_result(0, 5500);
    one_group();
    EXPECT_TRUE(levels_sent().empty());
    EXPECT_NE(app().send_batt_ntf, 0) << "the level waits";
    EXPECT_TRUE(messages(BASS_ENABLE_REQ).empty()) << "the profile is not asked for an unbonded link";
}

TEST_F(BondBattery, ABondedCentralGetsEachNewAverageOnceAndALevelThatWaitedIsTheLatest)
{
    // Two groups close with no link, first at level 31 and then at 72. Only 72 may come out once
    // the bonded central is served.
    one_group();
    vchip::adc::set_result(0, 5500); // level 72
    one_group();
    ASSERT_NE(app().send_batt_ntf, 0);
    EXPECT_TRUE(levels_sent().empty()) << "no link";

    serve(bonded);
    ASSERT_EQ(messages(BASS_ENABLE_REQ).size(), 1u);
    EXPECT_EQ(levels_sent(), std::vector<uint8_t>{72}) << "the latest average, not the first that waited";
    EXPECT_EQ(app().batt_lvl, 72) << "the level sent is the measured one";
    one_group();
    EXPECT_EQ(levels_sent(), std::vector<uint8_t>{72}) << "an unchanged average sends nothing";
    // This reading gives level 0, which must be sent like any other new level and not be taken for
    // a missing one.
    vchip::adc::set_result(0, 4608);
    one_group();
    EXPECT_EQ(levels_sent(), (std::vector<uint8_t>{72, 0}));
    auto sends = messages(BASS_BATT_LEVEL_UPD_REQ);
    EXPECT_EQ(record_of<bass_batt_level_upd_req>(sends.back()).bas_instance, 0);

    disconnect();
    EXPECT_FALSE(bass().enable) << "the last bonded link went";
    // The average changes again after the disconnection, yet the count stays at the two levels
    // already sent, 72 and 0.
    vchip::adc::set_result(0, 5000);
    one_group();
    EXPECT_EQ(levels_sent().size(), 2u);
}

TEST_F(BondAppCore, TheTbValueChangesOnceASecondWithinEightyToNinetyNineAndIsNeverNotified)
{
    start();
    const BondInfo_Type b = bond(1);
    connect(b.ADDR, ADDR_PUBLIC);
    std::vector<Time> changes;
    uint8_t last = cs().tb_value;
    // Changes come a second apart on every fifth tick, so a tick is 200 ms and 25 ticks cover five
    // changes.
    for (int tick = 0; tick < 25; tick++) {
        after_timer(APP_TEST_TIMER);
        if (cs().tb_value_changed) {
            // Cleared by the test, so that a set flag on a later tick means a new change.
            cs().tb_value_changed = false;
            changes.push_back(sim.now());
            EXPECT_GE(cs().tb_value, 80);
            EXPECT_LE(cs().tb_value, 99);
            // The request to notify is raised, yet the last check of this test finds that no event
            // command went to the stack.
            EXPECT_EQ(cs().send_tb_ntf, 1);
        } else {
            EXPECT_EQ(cs().tb_value, last);
        }
        last = cs().tb_value;
    }
    ASSERT_EQ(changes.size(), 5u) << "every fifth tick";
    for (size_t i = 1; i < changes.size(); i++)
        EXPECT_NEAR(static_cast<double>(changes[i] - changes[i - 1]), 1e9, 1e6);
    EXPECT_TRUE(messages(GATTC_SEND_EVT_CMD).empty());
}

TEST_F(BondAppCore, DeviceInformationRequestsAreAnsweredFromTheTable)
{
    start();
    // Ids 9 and 200 have no value but must still be answered, with length 0, so that the profile
    // is not left waiting.
    struct Case {
        uint8_t id;
        Bytes data;
    } cases[] = {
        {0, Bytes{'T', 'a', 'r', 'n', 'b', 'e', 'a', 'c', 'o', 'n'}},
        {3, Bytes{'1', '.', '0', '.', '0'}},
        {5, Bytes{'1', '.', '0', '.', '0'}},
        {8, Bytes{0x02, 0x5E, 0x04, 0x40, 0x00, 0x00, 0x03}},
        {9, {}},
        {200, {}},
    };
    const ke_task_id_t diss = KE_BUILD_ID(TASK_PRF_FIRST + 1, 0);
    for (auto &c : cases) {
        SCOPED_TRACE(int(c.id));
        diss_value_req_ind req{c.id};
        deliver(DISS_VALUE_REQ_IND, diss, req);
        auto cfms = messages(DISS_VALUE_CFM);
        ASSERT_FALSE(cfms.empty());
        // The log keeps the earlier answers too. If a request went unanswered, the previous case's
        // confirmation would be last and fail the id check below.
        auto &cfm = cfms.back();
        EXPECT_EQ(cfm.dest, diss) << "to the profile that asked";
        EXPECT_EQ(cfm.src, TASK_APP);
        ASSERT_GE(cfm.param.size(), 2u);
        EXPECT_EQ(cfm.param[0], c.id);
        EXPECT_EQ(cfm.param[1], c.data.size());
        // Compares everything from the data field to the end of the message. For "1.0.0" the
        // length byte is 5 and exactly five bytes may follow; a sixth would fail here.
        EXPECT_EQ(tail(cfm, offsetof(diss_value_cfm, data)), c.data) << "no terminating zero";
    }
}

} // namespace
} // namespace bondimg
