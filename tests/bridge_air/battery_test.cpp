// Battery Service levels of bridge_image through the air: once the profile serves the link, a
// level arrives about every 3.2 s without the central subscribing; each new link needs its own
// successful enable response first.
#include <gtest/gtest.h>

#include "bridge_air.h"
#include "vchip/adc.h"
#include "vchip/stack.h"

namespace bridgeair {
namespace {

using tbtest::messages;
using tbtest::record_of;

// The levels the main loop asked the profile to send, in order.
std::vector<uint8_t> levels_sent(Time from = 0)
{
    std::vector<uint8_t> out;
    for (auto &e : messages(BASS_BATT_LEVEL_UPD_REQ))
        if (e.t >= from)
            out.push_back(record_of<bass_batt_level_upd_req>(e).batt_level);
    return out;
}

class BridgeBattery : public BridgeAir {
protected:
    void SetUp() override
    {
        BridgeAir::SetUp();
        vchip::adc::set_result(0, 5000); // level 31, which differs from the 0 the image starts with
    }
};

TEST_F(BridgeBattery, LevelsArriveWithoutASubscriptionAboutEverySixteenTicks)
{
    connect_and_settle();
    auto rsp = messages(BASS_ENABLE_RSP);
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(record_of<bass_enable_rsp>(rsp[0]).status, 0);
    EXPECT_TRUE(bass().enable);

    sim.run_for(10 * SEC);
    auto got = notifications_on(BATT_LEVEL);
    std::vector<uint8_t> sent = levels_sent();
    ASSERT_GE(got.size(), 3u);
    ASSERT_EQ(got.size(), sent.size()) << "every level the main loop sent arrived, once";
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i].value.size(), 1u);
        EXPECT_EQ(got[i].value[0], sent[i]);
        EXPECT_LT(got[i].value[0], 100);
        if (i > 0) {
            EXPECT_NEAR(static_cast<double>(got[i].t - got[i - 1].t), 3.2e9, 30e6) << "level " << i;
        }
    }
}

TEST_F(BridgeBattery, OnANewLinkNoLevelGoesOutBeforeItsOwnEnableResponseSucceeds)
{
    connect_and_settle();
    sim.run_until([&] { return !notifications_on(BATT_LEVEL).empty(); }, 4 * SEC);
    ASSERT_EQ(notifications_on(BATT_LEVEL).size(), 1u);
    central->disconnect();
    ASSERT_TRUE(run().ok);
    sim.run_for(10 * MS);
    EXPECT_FALSE(bass().enable);
    // A group closes while no central is connected: its level waits.
    sim.run_until([&] { return app().send_batt_ntf != 0; }, 4 * SEC);
    ASSERT_NE(app().send_batt_ntf, 0);

    // The profile refuses to serve the next link: nothing is sent on it, however long it lasts.
    vchip::stack::force_status(BASS_ENABLE_RSP, 0, PRF_ERR_REQ_DISALLOWED);
    Time second = sim.now();
    connect_and_settle();
    sim.run_for(4 * SEC);
    EXPECT_FALSE(bass().enable);
    EXPECT_NE(app().send_batt_ntf, 0);
    EXPECT_TRUE(levels_sent(second).empty());
    EXPECT_TRUE(notifications_on(BATT_LEVEL, second).empty());
    EXPECT_FALSE(notifications_on(TB, second).empty()) << "the link itself works";

    // A link whose enable succeeds gets the waiting level right after the response.
    central->disconnect();
    ASSERT_TRUE(run().ok);
    Time third = sim.now();
    connect_and_settle();
    auto rsp = messages(BASS_ENABLE_RSP);
    ASSERT_EQ(rsp.size(), 3u);
    EXPECT_EQ(record_of<bass_enable_rsp>(rsp[2]).status, 0);
    auto got = notifications_on(BATT_LEVEL, third);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GT(got[0].t, rsp[2].t);
    EXPECT_LT(got[0].t - rsp[2].t, 100 * MS);
    EXPECT_EQ(levels_sent(third), got[0].value);
}

} // namespace
} // namespace bridgeair
