// What the measurement tick does to a live link: the tick blocks the scheduler for over 8 ms every
// 200 ms and a data-lost event blinks the LED for 500 ms inside the SPI interrupt, holding every
// other interrupt off. The link layer's radio goes on by itself meanwhile: the link stays up, and
// every tick's readings reach the central exactly once.
#include "Driver_SPI.h"
#include "sensor_b_air.h"
#include "ble_stack.h"
#include "vchip/pads.h"
#include "vchip/spi.h"

namespace sensorbair {
namespace {

using vchip::ll::Dir;
using vchip::ll::Packet;

const uint32_t SAMPLES[4] = {0x123456, 0xABCDEF, 0xFFFFFF, 0x000001};

class LinkUnderLoad : public SecondBoardAir {
protected:
    void SetUp() override
    {
        SecondBoardAir::SetUp();
        set_samples(SAMPLES);
    }
    // The chip with a new air and a central with these link parameters.
    void restart_with(uint16_t interval)
    {
        config_.interval = interval;
        restart();
        set_samples(SAMPLES); // a power-on starts the board afresh
    }
};

TEST_F(LinkUnderLoad, SecondsOfBlockingTicksKeepTheLinkAndDeliverEveryReadingOnce)
{
    struct Case {
        uint16_t interval; // 1.25 ms units
        double loss;
    };
    // At 7.5 ms a tick's reads outlast a whole connection event.
    for (Case c : {Case{6, 0}, Case{6, 0.15}, Case{24, 0}, Case{24, 0.1}}) {
        std::string where = "interval " + std::to_string(c.interval) + ", loss " + std::to_string(c.loss);
        SCOPED_TRACE(where);
        restart_with(c.interval);
        connect_and_discover();
        air->set_loss_rate(c.loss, 11);
        vchip::Time from = sim.now();
        sim.run_for(5 * SEC);
        EXPECT_TRUE(central->connected());
        EXPECT_TRUE(central->disconnections().empty());
        auto ticks = per_tick(from);
        ASSERT_GE(ticks.size(), 24u);
        // Exactly four per tick: a lost or repeated notification shows in its tick's count.
        for (size_t k = 0; k < ticks.size(); k++)
            expect_readings(ticks[k].notified, SAMPLES, "tick " + std::to_string(k));
        if (c.loss > 0) {
            EXPECT_GT(air->lost(), 0u);
        }
    }
}

// The blink holds the stack's interrupt and the main loop off for 500 ms; the radio answers every
// connection event meanwhile, so the central keeps the link, and what it sent waits for the blink.
TEST_F(LinkUnderLoad, TheDataLostBlinkHoldsTheStackOffButNotTheRadio)
{
    struct Case {
        int instance;
        uint32_t event;
        bool with_completion;
    };
    for (Case c : {Case{0, ARM_SPI_EVENT_DATA_LOST, false},
                   Case{1, ARM_SPI_EVENT_TRANSFER_COMPLETE | ARM_SPI_EVENT_DATA_LOST, true}}) {
        SCOPED_TRACE("SPI" + std::to_string(c.instance));
        restart_with(24);
        connect_and_discover();
        std::vector<vchip::Time> led;
        int l = vchip::pads::add_listener([&](int pad, int) {
            if (pad == 1)
                led.push_back(vchip::now());
        });
        std::vector<Packet> seen;
        int o = air->add_observer([&](const Packet &p, bool) {
            if (p.dir != Dir::ADVERTISING)
                seen.push_back(p);
        });
        ASSERT_TRUE(until_notified(4)) << "right after a tick's readings";
        size_t ticks_before = tick_starts().size();
        vchip::spi::inject_event(c.instance, c.event, c.with_completion);
        sim.run_until([&] { return !led.empty(); }, 300 * MS);
        ASSERT_FALSE(led.empty()) << "the next tick's frame lost data";
        const vchip::Time blink_start = led.front(), blink_end = blink_start + 500 * MS;
        sim.run_for(10 * MS);
        central->read(value[0]);
        const sim::Result &r = run();
        sim.run_for(1500 * MS);
        vchip::pads::remove_listener(l);
        air->remove_observer(o);

        ASSERT_EQ(led.size(), 10u) << "ten toggles, 50 ms apart";
        EXPECT_EQ(led.back() - led.front(), 450 * MS);
        EXPECT_TRUE(central->connected());
        EXPECT_TRUE(central->disconnections().empty());

        // The radio went on with every connection event, answering each of the central's PDUs.
        size_t from_central = 0, unanswered = 0;
        for (size_t i = 0; i < seen.size(); i++) {
            const Packet &p = seen[i];
            if (p.start < blink_start || p.start >= blink_end || p.dir != Dir::CENTRAL_TO_PERIPHERAL)
                continue;
            from_central++;
            unanswered += i + 1 == seen.size() || seen[i + 1].dir != Dir::PERIPHERAL_TO_CENTRAL;
        }
        EXPECT_GE(from_central, 500u / 30u);
        EXPECT_EQ(unanswered, 0u);

        // The central's read waited for the stack, and nothing was notified during the blink.
        EXPECT_TRUE(r.ok) << r.text;
        EXPECT_GE(r.finished, blink_end);
        EXPECT_EQ(hex(r.value), hex(tagged(1, SAMPLES[0])) + " " + hex(tagged(2, SAMPLES[1])));
        for (auto &n : central->notifications())
            EXPECT_FALSE(n.t > blink_start && n.t < blink_end) << "notified at " << n.t;

        // The interrupted tick's readings were replaced by those of the tick that fell due
        // meanwhile, not queued behind them; every tick after gives four again.
        auto ticks = per_tick(tick_starts()[ticks_before]);
        ASSERT_GE(ticks.size(), 6u);
        EXPECT_LT(ticks[0].start, blink_start);
        EXPECT_TRUE(ticks[0].notified.empty());
        EXPECT_LT(ticks[1].start - blink_end, 15 * MS) << "the next tick ran as soon as the blink was over";
        for (size_t k = 1; k < ticks.size(); k++)
            expect_readings(ticks[k].notified, SAMPLES, "tick " + std::to_string(k) + " after the blink");
    }
}

// Readings outstanding when the link goes complete as disconnected, which reopens the gate: the
// next central gets the latest readings at once.
TEST_F(LinkUnderLoad, ReadingsLostWithTheLinkDoNotStopTheNextCentralsNotifications)
{
    connect_and_discover();
    ASSERT_TRUE(until_notified(4));
    sim.run_for(50 * MS); // the device hears the central acknowledge the last of them
    air->lose_if([](const Packet &) { return true; });
    sim.run_until([&] { return !central->connected(); }, 8 * SEC);
    ASSERT_FALSE(central->connected());
    ASSERT_EQ(central->disconnections().size(), 1u);
    EXPECT_EQ(central->disconnections()[0], 0x08) << "supervision timeout";
    sim.run_for(100 * MS);

    size_t disconnected = 0;
    for (auto &e : messages(GATTC_CMP_EVT)) {
        auto cmp = record_of<gattc_cmp_evt>(e);
        disconnected += cmp.operation == GATTC_NOTIFY && cmp.status == GAP_ERR_DISCONNECTED;
    }
    EXPECT_EQ(disconnected, 4u) << "the four readings that never reached the central";

    air->clear_loss();
    central->clear_notifications();
    ASSERT_TRUE(connect());
    vchip::Time connected = sim.now();
    ASSERT_TRUE(until_notified(4, 100 * MS)) << "the pending readings leave on the first pass";
    std::vector<sim::Notification> first(central->notifications().begin(), central->notifications().begin() + 4);
    expect_readings(first, SAMPLES, "first readings of the new link");
    EXPECT_LT(first[0].t - connected, 100 * MS);
}

} // namespace
} // namespace sensorbair
