// The four tagged readings of sensor_b_image as a central receives them: notified every tick
// without a subscription, gated by value 1's client configuration alone, read back with the next
// value behind them, and following the samples the board sets between ticks.
#include "sensor_b_air.h"

namespace sensorbair {
namespace {

// per_tick cuts the notification record at the start times of the ticks and leaves out a tick
// whose successor has not started. With ticks 200 ms apart, 1050 ms holds at least five starts and
// so at least four whole ticks.
TEST_F(SecondBoardAir, EachTickNotifiesTheFourTaggedReadingsInOrderWithoutASubscription)
{
    const uint32_t samples[4] = {0x123456, 0xABCDEF, 0xFFFFFF, 0x000001};
    set_samples(samples);
    connect_and_discover();
    vchip::Time from = sim.now();
    sim.run_for(1050 * MS);
    auto ticks = per_tick(from);
    ASSERT_GE(ticks.size(), 4u);
    // The interval counts units of 1.25 ms: a setting of 24 gives 30 ms.
    const vchip::Time interval = central->config().interval * 1250 * US;
    for (size_t k = 0; k < ticks.size(); k++) {
        std::string where = "tick " + std::to_string(k);
        const auto &got = ticks[k].notified;
        expect_readings(got, samples, where);
        // A failed ASSERT inside expect_readings returns from that helper alone, so the loop goes
        // on; without this check got[0] and got[3] could index past the end.
        if (got.size() != 4)
            continue;
        // The four leave back to back in the first connection event after the tick's reads.
        EXPECT_LT(got[0].t - ticks[k].start, 9 * MS + interval) << where;
        EXPECT_LT(got[3].t - got[0].t, 5 * MS) << where;
    }
}

TEST_F(SecondBoardAir, SamplesSetBetweenTicksLeaveInTheNextTick)
{
    connect_and_discover();
    // Starting right after a complete set of four means that the next four come from a tick that
    // reads the samples set below.
    ASSERT_TRUE(until_notified(4)) << "the first tick's readings";
    // All bits clear, the top bit alone against the other 23, and bytes that all differ, so that a
    // swapped byte or value shows.
    const uint32_t series[][4] = {
        {0x000000, 0x000000, 0x000000, 0x000000},
        {0x800000, 0x7FFFFF, 0x00FF00, 0x0000FF},
        {0x010203, 0x040506, 0x070809, 0x0A0B0C},
    };
    for (auto &s : series) {
        set_samples(s);
        size_t before = central->notifications().size();
        ASSERT_TRUE(until_notified(4));
        // The extra 20 ms lets a surplus notification arrive and spoil the count of four, yet ends
        // before the following tick.
        sim.run_for(20 * MS);
        std::vector<sim::Notification> got(central->notifications().begin() + before, central->notifications().end());
        expect_readings(got, s, "after setting " + hex(tagged(1, s[0])));
    }
}

TEST_F(SecondBoardAir, OnlyValueOnesClientConfigurationGatesAllFour)
{
    const uint32_t samples[4] = {0x111111, 0x222222, 0x333333, 0x444444};
    set_samples(samples);
    connect_and_discover();
    auto write = [&](uint16_t handle, const Bytes &v) {
        central->write(handle, v);
        const sim::Result &r = run();
        EXPECT_TRUE(r.ok) << "write " << hex(v) << " to 0x" << std::hex << handle << ": " << r.text;
    };
    // Takes the start time from the caller, who must read the clock before the second runs.
    auto ticks_after = [&](vchip::Time from) {
        sim.run_for(1 * SEC);
        return per_tick(from);
    };

    for (int n = 1; n < 4; n++)
        write(cccd[n], {0x00, 0x00});
    // Reading the words back proves that the writes took effect, so the notifications that follow
    // show words 2 to 4 being ignored, not writes being lost.
    for (int n = 1; n < 4; n++) {
        central->read(cccd[n]);
        EXPECT_EQ(hex(run().value), "00 00") << "value " << n + 1 << "'s client configuration is stored";
    }
    vchip::Time from = sim.now();
    auto ticks = ticks_after(from);
    ASSERT_GE(ticks.size(), 4u);
    for (auto &t : ticks)
        expect_readings(t.notified, samples, "values 2 to 4 unsubscribed");

    write(cccd[0], {0x00, 0x00});
    // Readings that arrived before the write completed must not count against the closed gate.
    central->clear_notifications();
    ticks_after(sim.now());
    EXPECT_TRUE(central->notifications().empty()) << "value 1 off stops all four";

    // The word keeps its value across connections.
    central->disconnect();
    run();
    ASSERT_FALSE(central->connected());
    ASSERT_TRUE(connect());
    central->clear_notifications();
    sim.run_for(1 * SEC);
    EXPECT_TRUE(central->notifications().empty()) << "a new connection does not turn value 1 on again";

    write(cccd[0], {0x01, 0x00});
    // Readings still pending may leave as soon as the gate opens; per_tick drops whatever precedes
    // the first tick that starts from here on.
    from = sim.now();
    ticks = ticks_after(from);
    ASSERT_GE(ticks.size(), 4u);
    for (auto &t : ticks)
        expect_readings(t.notified, samples, "value 1 on again");
}

TEST_F(SecondBoardAir, AReadReturnsTheValueThenTheNextOne)
{
    const uint32_t samples[4] = {0x123456, 0xABCDEF, 0xFFFFFF, 0x000001};
    set_samples(samples);
    connect_and_discover();
    ASSERT_TRUE(until_notified(4)) << "a tick has filled the values";
    const Bytes value4_then_test = {0x40, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    struct Case {
        int n;
        Bytes want;
    };
    // The second half of each answer is the first half of the next case's; value 4 is followed by
    // four zero bytes instead.
    for (const Case &c : {Case{1, {0x10, 0x12, 0x34, 0x56, 0x20, 0xAB, 0xCD, 0xEF}},
                          Case{2, {0x20, 0xAB, 0xCD, 0xEF, 0x30, 0xFF, 0xFF, 0xFF}},
                          Case{3, {0x30, 0xFF, 0xFF, 0xFF, 0x40, 0x00, 0x00, 0x01}}, Case{4, value4_then_test}}) {
        central->read(value[c.n - 1]);
        const sim::Result &r = run();
        EXPECT_TRUE(r.ok) << r.text;
        EXPECT_EQ(hex(r.value), hex(c.want)) << "value " << c.n;
    }
    // connect_and_discover writes no client configuration, so these are the words the image starts
    // with, low byte first.
    for (int n = 0; n < 4; n++) {
        central->read(cccd[n]);
        EXPECT_EQ(hex(run().value), "01 00") << "value " << n + 1 << "'s client configuration starts on";
    }
}

} // namespace
} // namespace sensorbair
