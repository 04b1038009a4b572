// The event kernel, driven directly from the test thread (no image running).
#include <gtest/gtest.h>

#include <vector>

#include "ble_stack.h"
#include "harness.h"
#include "kestrel.h"
#include "vchip/chip.h"
#include "vchip/irq.h"
#include "vchip/kernel.h"

namespace {

using vchip::MS;

constexpr uint8_t TASK_T = 20;
constexpr ke_msg_id_t MSG_A = 0x3001, MSG_B = 0x3002, MSG_C = 0x3003;

// The handlers add their names here in the order they run, so one comparison checks both the
// choice of handler and the order.
std::vector<std::string> calls;

int on_default(ke_msg_id_t, void const *, ke_task_id_t, ke_task_id_t)
{
    calls.push_back("default");
    return KE_MSG_CONSUMED;
}
int on_first(ke_msg_id_t, void const *, ke_task_id_t, ke_task_id_t)
{
    calls.push_back("first");
    return KE_MSG_CONSUMED;
}
int on_last(ke_msg_id_t, void const *, ke_task_id_t, ke_task_id_t)
{
    calls.push_back("last");
    return KE_MSG_CONSUMED;
}
int on_state(ke_msg_id_t, void const *, ke_task_id_t, ke_task_id_t)
{
    calls.push_back("state");
    return KE_MSG_CONSUMED;
}

// Every Desc points at this one array, so tasks created from different descriptors would share
// their states. SetUp puts both entries back to 0.
ke_state_t states[2];

// Builds a task descriptor around a table of message rows. The descriptor points into this very
// object, at handler and at the data of rows, so a copy would still refer to the original. Keep it
// in place, and don't resize rows, while the kernel may use the task.
struct Desc {
    std::vector<ke_msg_handler> rows;
    ke_state_handler handler{};
    ke_task_desc desc{};
    Desc(std::vector<ke_msg_handler> r, uint16_t idx_max = 1) : rows(std::move(r))
    {
        handler = {rows.data(), static_cast<uint16_t>(rows.size())};
        desc = {nullptr, &handler, states, 2, idx_max};
    }
};

// Queues a message from TASK_APP. Ownership passes to the kernel with ke_msg_send(), so callers
// get no pointer back and nothing to free.
void send(ke_msg_id_t id, ke_task_id_t dest = TASK_T, uint16_t len = 0)
{
    void *p = ke_msg_alloc(id, dest, TASK_APP, len);
    ke_msg_send(p);
}

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The chip has to be powered on before Kernel_Init(), and the log is emptied so that tests
        // can rely on exact sizes and on index 0.
        vchip::chip_bare_power_on();
        vchip::kernel::clear_log();
        Kernel_Init(nullptr);
        calls.clear();
        states[0] = states[1] = 0;
    }
};

TEST_F(KernelTest, RowsAreSearchedFromLastToFirstAndTheDefaultRowTakesOnlyTheRest)
{
    // MSG_A matches row 2 first, so on_first in row 1 never runs. MSG_B matches neither and ends
    // at the default in row 0.
    Desc d({{KE_MSG_DEFAULT_HANDLER, on_default}, {MSG_A, on_first}, {MSG_A, on_last}});
    ASSERT_EQ(ke_task_create(TASK_T, &d.desc), KE_TASK_OK);
    send(MSG_A);
    send(MSG_B);
    Kernel_Schedule();
    EXPECT_EQ(calls, (std::vector<std::string>{"last", "default"}));
}

TEST_F(KernelTest, ADefaultRowAtTheEndOfTheTableTakesEverything)
{
    // The same search from the end meets the default row first, which hides the MSG_A row in front
    // of it.
    Desc d({{MSG_A, on_first}, {KE_MSG_DEFAULT_HANDLER, on_default}});
    ke_task_create(TASK_T, &d.desc);
    send(MSG_A);
    Kernel_Schedule();
    EXPECT_EQ(calls, (std::vector<std::string>{"default"}));
}

TEST_F(KernelTest, TheStateTableOfTheInstanceComesBeforeTheDefaultTable)
{
    static const ke_msg_handler state1_rows[] = {{MSG_A, on_state}};
    // State 0 has an empty table, so the first MSG_A falls back to the default table and on_first.
    // In state 1 the state's own row is found and on_state runs instead.
    static const ke_state_handler by_state[2] = {{nullptr, 0}, {state1_rows, 1}};
    Desc d({{MSG_A, on_first}});
    d.desc.state_handler = by_state;
    ke_task_create(TASK_T, &d.desc);
    send(MSG_A);
    Kernel_Schedule();
    ke_state_set(TASK_T, 1);
    send(MSG_A);
    Kernel_Schedule();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "state"}));
}

TEST_F(KernelTest, AMessageWithoutARowOrForAMissingTaskIsFreed)
{
    Desc d({{MSG_A, on_first}});
    ke_task_create(TASK_T, &d.desc);
    send(MSG_B);
    // No task of this type was created. The message is dropped as NO_TASK, while the one before it
    // reaches a task that has no row for it.
    send(MSG_A, TASK_T + 1);
    Kernel_Schedule();
    EXPECT_TRUE(calls.empty());
    // An empty heap shows that the kernel frees messages that no handler ever saw.
    EXPECT_EQ(vchip::kernel::heap_in_use(), 0u);
    auto &log = vchip::kernel::log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].outcome, vchip::kernel::LogEntry::NO_HANDLER);
    EXPECT_EQ(log[1].outcome, vchip::kernel::LogEntry::NO_TASK);
}

TEST_F(KernelTest, AnInstanceAtOrAboveIdxMaxIsFreedUnhandled)
{
    Desc d({{KE_MSG_DEFAULT_HANDLER, on_default}}, 1);
    ke_task_create(TASK_T, &d.desc);
    // With idx_max at 1 only instance 0 exists. Instance 1 is dropped even though the table has a
    // default row that would accept it.
    send(MSG_A, KE_BUILD_ID(TASK_T, 1));
    send(MSG_A, KE_BUILD_ID(TASK_T, 0));
    Kernel_Schedule();
    EXPECT_EQ(calls, (std::vector<std::string>{"default"}));
    EXPECT_EQ(vchip::kernel::log().front().outcome, vchip::kernel::LogEntry::INSTANCE_DROPPED);
    EXPECT_EQ(vchip::kernel::heap_in_use(), 0u);
}

// Returns KE_MSG_SAVED for MSG_A as long as the task is in state 0, which makes the kernel keep
// the message instead of freeing it. Anything else is consumed at once.
int save_until_state_1(ke_msg_id_t id, void const *, ke_task_id_t dest, ke_task_id_t)
{
    if (ke_state_get(dest) == 0 && id == MSG_A) {
        calls.push_back("saved");
        return KE_MSG_SAVED;
    }
    calls.push_back(id == MSG_A ? "A" : "B");
    return KE_MSG_CONSUMED;
}

TEST_F(KernelTest, ASavedMessageWaitsUntilTheTaskStateChanges)
{
    Desc d({{KE_MSG_DEFAULT_HANDLER, save_until_state_1}});
    ke_task_create(TASK_T, &d.desc);
    send(MSG_A);
    send(MSG_B);
    Kernel_Schedule();
    // The parked MSG_A doesn't hold up MSG_B, which was queued after it.
    EXPECT_EQ(calls, (std::vector<std::string>{"saved", "B"}));
    ke_state_set(TASK_T, 0); // no change: stays parked
    Kernel_Schedule();
    EXPECT_EQ(calls.size(), 2u);
    // A real change of state puts the parked message back in line, so the handler sees MSG_A a
    // second time and now consumes it.
    ke_state_set(TASK_T, 1);
    Kernel_Schedule();
    EXPECT_EQ(calls, (std::vector<std::string>{"saved", "B", "A"}));
    EXPECT_EQ(vchip::kernel::heap_in_use(), 0u);
}

// Sends the next message from inside the handler: A leads to B, B leads to C, and C ends the
// chain.
int chain(ke_msg_id_t id, void const *, ke_task_id_t, ke_task_id_t)
{
    calls.push_back(id == MSG_A ? "A" : id == MSG_B ? "B" : "C");
    if (id == MSG_A)
        send(MSG_B);
    if (id == MSG_B)
        send(MSG_C);
    return KE_MSG_CONSUMED;
}

TEST_F(KernelTest, MessagesSentByHandlersAreDeliveredInTheSameScheduleCall)
{
    Desc d({{KE_MSG_DEFAULT_HANDLER, chain}});
    ke_task_create(TASK_T, &d.desc);
    send(MSG_A);
    EXPECT_TRUE(calls.empty()); // sending never delivers within the call
    // The call works until the queue is empty, including messages added while it runs, so a
    // handler that always sends another would keep it from returning.
    Kernel_Schedule();
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(KernelTest, AllocationIsZeroFilled)
{
    auto *p = static_cast<uint8_t *>(ke_msg_alloc(MSG_A, TASK_T, TASK_APP, 64));
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(p[i], 0) << i;
    // The message was never sent, so it still belongs to the test and must be freed here.
    ke_msg_free(p);
}

TEST_F(KernelTest, TaskCreationResults)
{
    Desc d({{KE_MSG_DEFAULT_HANDLER, on_default}});
    EXPECT_EQ(ke_task_create(TASK_T, &d.desc), KE_TASK_OK);
    EXPECT_EQ(ke_task_create(TASK_T, &d.desc), KE_TASK_ALREADY_EXISTS);
    // Type 48 is the highest one accepted, and 49 is the first to be refused.
    EXPECT_EQ(ke_task_create(49, &d.desc), KE_TASK_TYPE_TOO_HIGH);
    EXPECT_EQ(ke_task_create(48, &d.desc), KE_TASK_OK);
}

TEST_F(KernelTest, KernelCriticalSectionsEndWithPrimaskClear)
{
    Desc d({{KE_MSG_DEFAULT_HANDLER, on_default}});
    // Masks interrupts, makes the call and returns PRIMASK as the call left it. A result of 0
    // means the call ended with interrupts open although the caller had masked them, so a caller
    // can't keep its own critical section across such a call.
    auto masked_then = [](auto call) {
        vchip::irq::set_primask(1);
        call();
        return vchip::irq::primask();
    };
    EXPECT_EQ(masked_then([] { Kernel_Init(nullptr); }), 0u);
    EXPECT_EQ(masked_then([&] { ke_task_create(TASK_T, &d.desc); }), 0u);
    void *p = nullptr;
    EXPECT_EQ(masked_then([&] { p = ke_msg_alloc(MSG_A, TASK_T, TASK_APP, 4); }), 0u);
    // Uses the message allocated one step earlier, so these two checks must stay in this order.
    EXPECT_EQ(masked_then([&] { ke_msg_send(p); }), 0u);
    EXPECT_EQ(masked_then([] { ke_timer_set(MSG_C, TASK_T, 1); }), 1u) << "timers restore nothing";
}

struct TimerCase {
    const char *name;
    uint32_t delay;
    vchip::Time expect_after;
    friend void PrintTo(const TimerCase &c, std::ostream *os) { *os << c.delay << " ticks"; }
};

class KernelTimerTest : public KernelTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(KernelTimerTest, ATimerExpiresAfterItsDelayInTenMillisecondUnits)
{
    Desc d({{KE_MSG_DEFAULT_HANDLER, on_default}});
    ke_task_create(TASK_T, &d.desc);
    // One tick is 10 ms, so a delay of 20 is due at 200 ms. The expected value is compared with
    // the absolute time, which works because the clock starts at zero when SetUp powers the chip
    // on.
    ke_timer_set(MSG_A, TASK_T, GetParam().delay);
    ASSERT_EQ(vchip::kernel::pending_timers().size(), 1u);
    EXPECT_EQ(vchip::kernel::pending_timers()[0].due, GetParam().expect_after);
    // With nothing queued, scheduling lets simulated time move on towards the next timer, so the
    // loop ends when the timer's message is handled.
    while (calls.empty())
        Kernel_Schedule();
    EXPECT_EQ(vchip::now(), GetParam().expect_after);
    auto &log = vchip::kernel::log();
    ASSERT_EQ(log.size(), 1u);
    // A timer message has no sender and carries no parameters, unlike one sent by a task.
    EXPECT_EQ(log[0].src, TASK_NONE);
    EXPECT_TRUE(log[0].param.empty());
}

// The cases cover both ends of the range: 0 is treated as one tick, and anything above 0x3FFFFF is
// cut to that value, about 11.65 hours.
INSTANTIATE_TEST_SUITE_P(Delays, KernelTimerTest,
                         ::testing::Values(TimerCase{"OneTick", 1, 10 * MS}, TimerCase{"TwoHundredMs", 20, 200 * MS},
                                           TimerCase{"ZeroCountsAsOne", 0, 10 * MS},
                                           TimerCase{"Longest", 0x3FFFFF, 0x3FFFFFull * 10 * MS},
                                           TimerCase{"BeyondLongestIsCut", 0xFFFFFFFF, 0x3FFFFFull * 10 * MS}),
                         [](const ::testing::TestParamInfo<TimerCase> &info) { return std::string(info.param.name); });

TEST_F(KernelTest, SettingAPendingTimerAgainReplacesItAndClearingDropsIt)
{
    Desc d({{KE_MSG_DEFAULT_HANDLER, on_default}});
    ke_task_create(TASK_T, &d.desc);
    ke_task_create(TASK_T + 1, &d.desc);
    // A timer is identified by message and task together. Of the four set here two remain: MSG_A
    // for TASK_T + 1 at 20 ticks and MSG_A for TASK_T at 30.
    ke_timer_set(MSG_A, TASK_T, 10);
    ke_timer_set(MSG_A, TASK_T, 30);     // replaces
    ke_timer_set(MSG_A, TASK_T + 1, 20); // another task: a timer of its own
    ke_timer_set(MSG_B, TASK_T, 5);
    ke_timer_clear(MSG_B, TASK_T);
    EXPECT_EQ(vchip::kernel::pending_timers().size(), 2u);
    while (calls.size() < 2)
        Kernel_Schedule();
    // Further calls give a leftover or repeated timer the chance to fire, which would make the log
    // longer than two.
    for (int i = 0; i < 10; i++)
        Kernel_Schedule();
    auto &log = vchip::kernel::log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].dest, TASK_T + 1);
    EXPECT_EQ(log[0].t, 200 * MS);
    EXPECT_EQ(log[1].dest, TASK_T);
    EXPECT_EQ(log[1].t, 300 * MS);
}

} // namespace
