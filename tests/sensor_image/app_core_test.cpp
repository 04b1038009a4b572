// The application task of sensor_image: its table, its timers, the LED and chip resets.
#include <gtest/gtest.h>

#include "app.h"
#include "ble_custom.h"
#include "ble_std.h"
#include "harness.h"
#include "vchip/chip.h"
#include "vchip/pads.h"

namespace {

using namespace tbtest;

// Bring-up, front-end programming included (about 45 ms), and the stack's reset and configuration.
constexpr vchip::Time STARTED = 60 * MS;

// The accessors look the symbol up in the running image and return references, so a test can
// overwrite firmware state as well as read it.
class SensorAppCore : public ImageTest {
protected:
    SensorAppCore() : ImageTest("sensor_image") {}
    ble_env_tag &ble() { return sim.global<ble_env_tag>("ble_env"); }
    cs_env_tag &cs() { return sim.global<cs_env_tag>("cs_env"); }
};

TEST_F(SensorAppCore, TheTickReplacesTheTestValueEveryTwoHundredMilliseconds)
{
    sim.run_for(STARTED);
    std::vector<uint32_t> values;
    // The step equals the tick period, so each sample falls in a different period and should see a
    // fresh value.
    for (int i = 0; i < 5; i++) {
        sim.run_for(200 * MS);
        values.push_back(cs().tb1_value);
        EXPECT_EQ(cs().send_tb_ntf, 1) << "stays pending while nobody is connected";
        EXPECT_LT(cs().tb1_value, 0xFFFFFFu);
    }
    // std::unique only drops equal neighbours, so the values must be sorted first. It returns
    // end() when there was nothing to drop.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(std::unique(values.begin(), values.end()), values.end()) << "a new value every tick";
    EXPECT_EQ(cs().tb2_value, 0u);
    EXPECT_EQ(cs().tb3_value, 0u);
    EXPECT_EQ(cs().tb4_value, 0u);
    EXPECT_FALSE(cs().tb_value_changed);
}

TEST_F(SensorAppCore, TheLedFollowsTheManagerState)
{
    sim.run_for(STARTED);
    std::vector<int> levels;
    // The lambda holds a reference to the local vector, so the listener has to be removed before
    // the test returns.
    int listener = vchip::pads::add_listener([&](int pad, int level) {
        if (pad == 6)
            levels.push_back(level);
    });
    // Each state is held for two LED periods of 200 ms, so the timer gets to act on it.
    for (uint8_t state : std::initializer_list<uint8_t>{APPM_INIT, APPM_CREATE_DB, APPM_READY, APPM_CONNECTING}) {
        ble().state = state;
        sim.run_for(400 * MS);
        EXPECT_EQ(vchip::pads::level(6), 0) << int(state);
    }
    // The level checks above only sample the end of each state; the empty list also rules out a
    // short pulse in between.
    EXPECT_TRUE(levels.empty());
    ble().state = APPM_ADVERTISING;
    sim.run_for(1 * SEC);
    // One second holds five periods of 200 ms. Starting from 0, five toggles leave the LED at 1.
    EXPECT_EQ(levels.size(), 5u) << "toggles every 200 ms";
    ble().state = APPM_CONNECTED;
    sim.run_for(1 * SEC);
    EXPECT_EQ(vchip::pads::level(6), 1);
    ble().state = APPM_READY;
    // One LED period is enough for the timer to see the new state and switch the LED off.
    sim.run_for(200 * MS);
    EXPECT_EQ(vchip::pads::level(6), 0);
    vchip::pads::remove_listener(listener);
}

TEST_F(SensorAppCore, MessagesWithoutARowAreConsumedWithoutEffect)
{
    sim.run_for(STARTED);
    // Copied by value, because cs() returns a reference and would otherwise be compared with
    // itself.
    cs_env_tag before = cs();
    for (ke_msg_id_t id : std::initializer_list<ke_msg_id_t>{GAPM_DEVICE_READY_IND, GATTC_MTU_CHANGED_IND, GAPC_LE_PKT_SIZE_IND, GAPC_LE_PHY_IND,
                           BASS_ENABLE_RSP, BASS_BATT_LEVEL_NTF_CFG_IND}) {
        uint8_t zeros[16] = {};
        vchip::kernel::send_bytes(id, TASK_APP, TASK_GAPC, zeros, sizeof zeros);
    }
    // Cleared after the sends, so the six entries expected below come from deliveries during the
    // run.
    vchip::kernel::clear_log();
    // The run must stay short: the first tick is due 200 ms after the reset completion and would
    // change tb1_value, which would fail the memcmp.
    sim.run_for(1 * MS);
    auto &log = vchip::kernel::log();
    ASSERT_EQ(log.size(), 6u);
    for (auto &e : log)
        EXPECT_EQ(e.outcome, vchip::kernel::LogEntry::HANDLED);
    EXPECT_EQ(std::memcmp(&before, &cs(), sizeof before), 0);
    // Nothing left on the heap means that the six messages were freed as well as handled.
    EXPECT_EQ(vchip::kernel::heap_in_use(), 0u);
}

TEST_F(SensorAppCore, AMessageForAnotherApplicationInstanceIsDropped)
{
    sim.run_for(STARTED);
    vchip::kernel::clear_log();
    // The task type is the application's own but the instance index is 1, so the kernel drops the
    // message on the index alone.
    vchip::kernel::send_bytes(APP_TEST_TIMER, KE_BUILD_ID(TASK_APP, 1), TASK_NONE, nullptr, 0);
    sim.run_for(1 * MS);
    ASSERT_EQ(vchip::kernel::log().size(), 1u);
    EXPECT_EQ(vchip::kernel::log()[0].outcome, vchip::kernel::LogEntry::INSTANCE_DROPPED);
}

TEST_F(SensorAppCore, OtherManagerCompletionsChangeNothing)
{
    sim.run_for(STARTED);
    ble_env_tag before = ble();
    // None of these operations is the reset or the device configuration, the two completions that
    // drive start-up.
    for (uint8_t op : std::initializer_list<uint8_t>{GAPM_ADV_UNDIRECT, GAPM_PROFILE_TASK_ADD, GAPM_CANCEL}) {
        gapm_cmp_evt evt{op, 0};
        vchip::kernel::send_bytes(GAPM_CMP_EVT, TASK_APP, TASK_GAPM, &evt, sizeof evt);
    }
    sim.run_for(1 * MS);
    EXPECT_EQ(std::memcmp(&before, &ble(), sizeof before), 0);
}

TEST_F(SensorAppCore, AChipResetRestartsMainWithEveryGlobalAtItsLoadValue)
{
    sim.run_for(500 * MS);
    auto *states = sim.symbol<ke_state_t>("appm_state");
    ASSERT_NE(states, nullptr);
    states[0] = 3; // nothing in the firmware writes it; only a fresh load clears it
    app_env_tag &app = sim.global<app_env_tag>("app_env");
    app.tb_measVal = 9;
    // The capture starts after the first boot, so a "main" in it can only come from the restart.
    TraceCapture cap(vchip::trace::chip);
    sim.reset("test");
    sim.run_for(STARTED);
    EXPECT_EQ(sim.resets(), 1);
    EXPECT_TRUE(cap.contains("reset: test"));
    EXPECT_TRUE(cap.contains("main"));
    // The symbols are looked up again after the reset, and the values planted above must be gone
    // from both.
    EXPECT_EQ(sim.symbol<ke_state_t>("appm_state")[0], 0);
    EXPECT_EQ(sim.global<app_env_tag>("app_env").tb_measVal, 0);
    // The message log outlives the chip reset, so it holds one reset command from each boot.
    EXPECT_EQ(messages(GAPM_RESET_CMD).size(), 2u);
    EXPECT_TRUE(sim.faults().empty());
}

TEST_F(SensorAppCore, KernelHeapExhaustionResetsTheChip)
{
    // Set before the first run, so the very first boot already meets the small heap.
    vchip::kernel::set_heap_limit(40);
    TraceCapture cap(vchip::trace::chip);
    sim.run_for(5 * MS);
    // The limit stays in force across resets, so the chip may restart more than once within the 5
    // ms.
    EXPECT_GE(sim.resets(), 1);
    EXPECT_TRUE(cap.contains("reset: kernel heap exhausted"));
    vchip::kernel::set_heap_limit(vchip::kernel::DEFAULT_HEAP_LIMIT);
    // Without this, messages of the failed boots could be counted together with those of the good
    // one.
    vchip::kernel::clear_log();
    sim.run_for(STARTED);
    EXPECT_EQ(messages(GAPM_SET_DEV_CONFIG_CMD).size(), 1u) << "boots once the heap has room";
}

} // namespace
