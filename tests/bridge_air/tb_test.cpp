// The TB test value through the air: notified every 200 ms on handle start + 10 with the bytes
// the tick drew, until the central writes 0 to its client configuration.
#include <gtest/gtest.h>

#include <cstdlib>

#include "bridge_air.h"
#include "vchip/adc.h"

namespace bridgeair {
namespace {

TEST_F(BridgeAir, TheTbValueIsNotifiedEveryTickWithTheBytesTheTickDrew)
{
    connect_and_settle();
    after_tick();
    sim.run_for(100 * MS); // that tick's notification is in
    central->clear_notifications();

    // One tick draws from a seed whose first draw is 0x123456 (as the unit tests seed it).
    constexpr unsigned SEED_FOR_0X123456 = 4630937;
    constexpr int SEEDED = 5;
    std::vector<Bytes> drawn;
    for (int i = 0; i < 12; i++) {
        if (i == SEEDED) {
            for (auto &t : vchip::kernel::pending_timers())
                if (t.id == APP_TEST_TIMER)
                    sim.run_until(t.due - 1 * US);
            std::srand(SEED_FOR_0X123456);
        }
        after_tick();
        // As the notification copies it: the 32-bit value least significant byte first.
        const uint8_t *v = reinterpret_cast<const uint8_t *>(&cs().tb_value);
        drawn.emplace_back(v, v + 4);
    }
    sim.run_for(100 * MS);

    EXPECT_EQ(drawn[SEEDED], (Bytes{0x00, 0x12, 0x34, 0x56})) << "x = 0x123456 goes out as 00 x2 x1 x0";
    auto got = notifications_on(TB);
    ASSERT_EQ(got.size(), drawn.size()) << "one notification per tick, none more";
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].value, drawn[i]) << "tick " << i;
        EXPECT_EQ(got[i].value.at(0), 0) << "x is below 2^24";
        if (i > 0) {
            // Each one rides the first connection event (30 ms apart) after its tick.
            EXPECT_NEAR(static_cast<double>(got[i].t - got[i - 1].t), 200e6, 30e6) << "tick " << i;
        }
    }
    for (auto &n : central->notifications())
        EXPECT_TRUE(n.handle == TB || n.handle == BATT_LEVEL) << "notification on 0x" << std::hex << n.handle;
}

TEST_F(BridgeAir, WithTheTbConfigurationWrittenZeroOnlyBatteryLevelsArrive)
{
    vchip::adc::set_result(0, 5000); // level 31: the first group's average differs from 0
    connect_and_settle();
    central->write(TB_CCCD, {0x00, 0x00});
    const sim::Result &off = run();
    ASSERT_TRUE(off.ok) << off.text;
    Time from = off.finished; // what was sent before the write arrived before its response
    sim.run_for(7 * SEC);
    EXPECT_TRUE(notifications_on(TB, from).empty());
    EXPECT_GE(notifications_on(BATT_LEVEL, from).size(), 2u);
    EXPECT_EQ(cs().send_tb_ntf, 1) << "the tick goes on; the gate holds the value back";

    // It was the configuration that held them back: written 1 again, they flow once more.
    central->write(TB_CCCD, {0x01, 0x00});
    const sim::Result &on = run();
    ASSERT_TRUE(on.ok) << on.text;
    sim.run_for(1 * SEC);
    EXPECT_GE(notifications_on(TB, on.finished).size(), 4u);
}

} // namespace
} // namespace bridgeair
