// The event queue: time order with ties in scheduling order, cancellation by id (an id outlives
// its event and must never reach a later one), and what a chip reset and a power-on drop.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vchip/time.h"

namespace {

using namespace vchip;

// The queue and clock are global, so they are reset on both sides of each test; callbacks append
// to order, which then spells out the sequence in which they ran.
class EventQueue : public ::testing::Test {
protected:
    void SetUp() override { reset_time(); }
    void TearDown() override { reset_time(); }

    void run_all()
    {
        // This ends only when the queue is empty, so an event that always schedules another would
        // hang the test.
        while (run_next_event()) {
        }
    }
    std::string order;
};

TEST_F(EventQueue, RunsInTimeOrderAndTiesInTheOrderTheyWereScheduled)
{
    // Enough events that the heap reorders them many times; ties spread through the list.
    std::vector<std::pair<Time, int>> expected;
    std::vector<std::pair<Time, int>> ran;
    for (int i = 0; i < 200; i++) {
        // The times cycle through 23 values: i = 0, 1, 2 give 0, 14, 5 us, and i = 23 gives 0
        // again, tying with i = 0.
        Time t = static_cast<Time>((i * 37) % 23) * US;
        expected.push_back({t, i});
        schedule_at(t, [&ran, t, i] { ran.push_back({t, i}); });
    }
    // The sort must be stable and compare times only, so that ties keep their scheduling order;
    // the index in each pair exposes any swap.
    std::stable_sort(expected.begin(), expected.end(), [](auto &a, auto &b) { return a.first < b.first; });
    run_all();
    EXPECT_EQ(ran, expected);
}

TEST_F(EventQueue, AnEventScheduledWhileRunningForTheSameTimeRunsAfterTheOnesAlreadyDue)
{
    schedule_at(5 * US, [this] {
        order += "a";
        // When this is scheduled the clock already reads 5 us and "b" is still waiting for that
        // same time, so "c" has to queue behind it.
        schedule_at(5 * US, [this] { order += "c"; });
    });
    schedule_at(5 * US, [this] { order += "b"; });
    schedule_at(2 * US, [this] { order += "0"; });
    run_all();
    EXPECT_EQ(order, "0abc");
    EXPECT_EQ(now(), 5 * US);
}

TEST_F(EventQueue, ASpentIdCancelsNothingEvenWhenItsNodeServesALaterEvent)
{
    struct Case {
        const char *how;
        void (*spend)(EventId);
    };
    // Each entry uses up the id in a different way; the first can ignore its argument because the
    // queue holds just that one event.
    const Case cases[] = {
        {"ran", [](EventId) { run_next_event(); }},
        {"cancelled", [](EventId id) { cancel(id); }},
        {"dropped by a reset", [](EventId) { drop_chip_events(); }},
        {"dropped by a power-on", [](EventId) { reset_time(); }},
    };
    for (const Case &c : cases) {
        reset_time();
        EventId old = schedule_in(1 * US, [] {});
        c.spend(old);
        EXPECT_FALSE(is_scheduled(old)) << c.how;
        bool ran = false;
        EventId fresh = schedule_in(1 * US, [&ran] { ran = true; }); // takes the freed node
        EXPECT_NE(fresh, old) << c.how;
        // If an id named only the node, this stale cancel would remove the fresh event.
        cancel(old);
        EXPECT_TRUE(is_scheduled(fresh)) << c.how;
        run_all();
        EXPECT_TRUE(ran) << c.how;
    }
}

TEST_F(EventQueue, CancellingFromTheMiddleKeepsTheRestInOrder)
{
    std::vector<EventId> ids;
    // Times run against the index: i = 0 is due at 50 us and i = 49 at 1 us, so the expected text
    // counts down.
    for (int i = 0; i < 50; i++)
        ids.push_back(schedule_at(static_cast<Time>(50 - i) * US, [this, i] { order += std::to_string(i) + " "; }));
    std::string expected;
    for (int i = 49; i >= 0; i--) {
        if (i % 3 == 0)
            cancel(ids[static_cast<size_t>(i)]);
        else
            expected += std::to_string(i) + " ";
    }
    // The multiples of 3 from 0 to 48 are 17 events, which leaves 33 of the 50.
    EXPECT_EQ(pending_events(), 33u);
    run_all();
    EXPECT_EQ(order, expected);
}

TEST_F(EventQueue, AChipResetDropsChipEventsAndKeepsTheWorldsInOrder)
{
    schedule_at(3 * US, [this] { order += "chip "; });
    schedule_world_at(4 * US, [this] { order += "world2 "; });
    schedule_world_at(1 * US, [this] { order += "world1 "; });
    schedule_at(2 * US, [this] { order += "chip "; });
    drop_chip_events();
    EXPECT_EQ(pending_events(), 2u);
    // The world event at 1 us was scheduled after the one at 4 us, so this also checks that the
    // survivors are still ordered by time.
    EXPECT_EQ(next_event_time(), 1 * US);
    run_all();
    EXPECT_EQ(order, "world1 world2 ");
}

TEST_F(EventQueue, AnEventInThePastRunsNowAndThePowerOnStartsTheClockAgain)
{
    schedule_at(10 * US, [] {});
    run_all();
    // The clock already stands at 10 us, so the callback must see 10 us rather than the 1 us asked
    // for.
    schedule_at(1 * US, [this] { order += std::to_string(now()); });
    run_all();
    EXPECT_EQ(order, std::to_string(10 * US));
    EXPECT_GT(events_run(), 0u);
    reset_time();
    EXPECT_EQ(now(), 0u);
    EXPECT_EQ(events_run(), 0u);
    EXPECT_EQ(next_event_time(), NEVER);
}

} // namespace
