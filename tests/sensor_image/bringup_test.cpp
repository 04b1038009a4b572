// Start-up of sensor_image: register bring-up, stack reset and configuration, the timers.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "app.h"
#include "ble_custom.h"
#include "ble_stack.h"
#include "ble_std.h"
#include "harness.h"
#include "vchip/irq.h"
#include "vchip/pads.h"
#include "vchip/stack.h"
#include "kestrel.h"

namespace {

using namespace tbtest;

// Bring-up, front-end programming included (about 45 ms), and the stack's reset and configuration.
constexpr vchip::Time STARTED = 60 * MS;

// The Cortex-M bit-band alias gives each peripheral bit a 32-bit word of its own. For bit 8 of
// 0x40001314 the offset 0x1314 times 32 is 0x26280, plus 8 times 4 makes 0x262A0, so the address
// is 0x420262A0. Writing 1 or 0 there changes that bit alone.
constexpr uint32_t bitband(uint32_t addr, uint32_t bit) { return 0x42000000u + (addr - 0x40000000u) * 32u + bit * 4u; }

class SensorBringUp : public ImageTest {
protected:
    SensorBringUp() : ImageTest("sensor_image") {}
};

// A logged write without its time, so that two sequences compare by order and content only. The
// size is in bytes.
struct Write {
    uint32_t addr, size, value;
    bool operator==(const Write &o) const { return addr == o.addr && size == o.size && value == o.value; }
};

// It has to share a namespace with Write, or GoogleTest would not find it and would print raw
// bytes. A four-byte write shows as W32.
std::ostream &operator<<(std::ostream &os, const Write &w)
{
    return os << vchip::trace::fmt("W%u 0x%08x=0x%x", w.size * 8, w.addr, w.value);
}

TEST_F(SensorBringUp, RegistersAreWrittenInTheBringUpOrder)
{
    sim.run_for(5 * MS);
    std::vector<Write> got;
    for (auto &w : vchip::regs::write_log())
        got.push_back({w.addr, w.size, w.value});
    const uint32_t ones = 0xFFFFFFFFu;
    // The comparison is exact in address, width, value and order. The bit-band entries count as
    // four-byte writes to the alias address and not to the register behind it.
    std::vector<Write> want = {
        // masking: every line disabled and cleared
        {0xE000E180, 4, ones}, {0xE000E184, 4, ones}, {0xE000E188, 4, ones},
        {0xE000E280, 4, ones}, {0xE000E284, 4, ones}, {0xE000E288, 4, ones},
        {0x40000730, 4, 0x313E}, // recovery pin
        {0x40001306, 1, 0},       // supplies
        {0x40001308, 1, 3},
        {bitband(0x40001314, 8), 4, 1},
        {bitband(0x40001314, 12), 4, 0},
        {bitband(0x40001318, 8), 4, 0},
        {bitband(0x40001318, 12), 4, 1},
        {bitband(0x40000050, 0), 4, 1}, // radio power
        {bitband(0x40000054, 0), 4, 1},
        {0x400100AC, 4, 0x1000}, // crystal: bit 16 of the reset value cleared, 0x1000 set
        {0x400100BF, 1, 6},
        {0x40000100, 4, 2}, // system clock from the divided crystal
        {0x40000104, 4, 7},
        {0x4000010C, 4, 0x701},
        {0x40001400, 4, 0x10081},
        {0x40001240, 4, 7}, // ADC
        {0x40001220, 4, 0x67},
        {0x40000718, 4, 2}, // DIO6 LED
        {0x40000714, 4, 0x100}, // DIO5 input
        {0x40000728, 4, 2},     // DIO10 front-end reset
        {0x40000750, 4, 0xD05}, // DIO interrupt 0
        {0x40000760, 4, 0x131},
        // BLE interrupts, in the bring-up order 47 46 48 49 52 50 51 44 45
        {0xE000E104, 4, 1u << 15}, {0xE000E104, 4, 1u << 14}, {0xE000E104, 4, 1u << 16},
        {0xE000E104, 4, 1u << 17}, {0xE000E104, 4, 1u << 20}, {0xE000E104, 4, 1u << 18},
        {0xE000E104, 4, 1u << 19}, {0xE000E104, 4, 1u << 12}, {0xE000E104, 4, 1u << 13},
    };
    // This must come before the resize, which would pad a short log with zero entries. A longer
    // log is normal, since other writes follow the bring-up, and the resize cuts those off.
    ASSERT_GE(got.size(), want.size());
    got.resize(want.size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(SystemCoreClock, 8000000u);
    for (int line : {44, 45, 46, 47, 48, 49, 50, 51, 52})
        EXPECT_TRUE(vchip::irq::enabled(line)) << line;
    EXPECT_FALSE(vchip::irq::enabled(16)) << "DIO interrupt 0 stays disabled";
    // Both masks must be clear again, or the lines enabled above could not interrupt.
    EXPECT_EQ(vchip::irq::primask(), 0u);
    EXPECT_EQ(vchip::irq::faultmask(), 0u);
    EXPECT_TRUE(sim.faults().empty());
}

TEST_F(SensorBringUp, NothingHappensWhileTheRecoveryPinIsHeldLow)
{
    // The pin is driven before the image first runs, so the firmware finds it low from the start.
    vchip::pads::set_external(12, vchip::pads::Drive::LOW);
    sim.run_for(2 * SEC);
    auto &log = vchip::regs::write_log();
    // An assertion and not an expectation, because back() on an empty log is undefined.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().addr, 0x40000730u) << "the last write configures the recovery pin";
    EXPECT_TRUE(vchip::kernel::log().empty());
    EXPECT_EQ(vchip::pads::config(6), static_cast<uint32_t>(DIO_MODE_INPUT)) << "the LED pad is never set up";

    vchip::pads::set_external(12, vchip::pads::Drive::NONE); // released: the pull-up lifts it
    // There is no reboot here: the same run goes on from where it was waiting and needs the full
    // start-up time from the release.
    sim.run_for(STARTED);
    // A negative result would mean that no such message was sent.
    EXPECT_GE(first_message(GAPM_RESET_CMD), 0);
    EXPECT_EQ(vchip::pads::config(6), 2u);
}

TEST_F(SensorBringUp, TheConfigurationCommandCarriesTheDeviceConfiguration)
{
    sim.run_for(STARTED);
    auto cmds = messages(GAPM_SET_DEV_CONFIG_CMD);
    // Fatal on purpose, since cmds[0] is read next.
    ASSERT_EQ(cmds.size(), 1u);
    auto c = record_of<gapm_set_dev_config_cmd>(cmds[0]);
    EXPECT_EQ(c.operation, 3);
    EXPECT_EQ(c.role, 0x0A);
    EXPECT_EQ(c.renew_dur, 15000);
    // The address is stored least significant byte first, so 0xE5 is its top byte. Its two highest
    // bits are set, as a static random address requires.
    EXPECT_EQ(std::vector<uint8_t>(c.addr.addr, c.addr.addr + 6),
              (std::vector<uint8_t>{0x94, 0x11, 0x22, 0xFF, 0xFF, 0xE5}));
    EXPECT_EQ(std::vector<uint8_t>(c.irk.key, c.irk.key + 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(c.addr_type, 1);
    EXPECT_EQ(c.pairing_mode, 0);
    EXPECT_EQ(c.gap_start_hdl, 0);
    EXPECT_EQ(c.gatt_start_hdl, 0);
    EXPECT_EQ(c.att_cfg, 0x0080);
    EXPECT_EQ(c.sugg_max_tx_octets, 251);
    // At 1 Mbit/s a 251-octet payload travels with 14 more bytes (preamble, access address,
    // header, MIC and CRC): 265 bytes of 8 us make 2120 us.
    EXPECT_EQ(c.sugg_max_tx_time, 2120);
    EXPECT_EQ(c.max_mtu, 512);
    EXPECT_EQ(c.max_mps, 512);
    EXPECT_EQ(c.max_nb_lecb, 0);
    EXPECT_EQ(c.audio_cfg, 0);
    EXPECT_EQ(c.tx_pref_rates, 0);
    EXPECT_EQ(c.rx_pref_rates, 0);
    // The checks above read the command as sent; this one asks the receiving side.
    EXPECT_TRUE(vchip::stack::config().configured) << "the stack accepted it";
    EXPECT_EQ(vchip::stack::clock_accuracy_ppm(), 20);
}

TEST_F(SensorBringUp, TheResetCompletionSendsTheConfigurationThenArmsBothTimers)
{
    sim.run_for(STARTED);
    auto cmds = messages(GAPM_SET_DEV_CONFIG_CMD);
    ASSERT_EQ(cmds.size(), 1u);
    // Read at 60 ms, before either timer can expire, so these are still the first armings.
    auto timers = vchip::kernel::pending_timers();
    ASSERT_EQ(timers.size(), 2u);
    // Returns a copy. A missing timer is recorded as a failure without stopping the test, and the
    // empty timer lets the later checks run.
    auto by_id = [&](ke_msg_id_t id) {
        for (auto &t : timers)
            if (t.id == id)
                return t;
        ADD_FAILURE() << "no timer " << id;
        return vchip::kernel::PendingTimer{};
    };
    auto tick = by_id(APP_TEST_TIMER), led = by_id(LED_TIMER);
    EXPECT_EQ(tick.task, TASK_APP);
    EXPECT_EQ(led.task, TASK_APP);
    // Sequence numbers give the order here, because the steps happen at the same simulated time
    // and their times would compare equal.
    EXPECT_LT(cmds[0].sent_seq, tick.set_seq);
    EXPECT_LT(tick.set_seq, led.set_seq);
    // The first manager completion is that of the reset. A due time exactly 200 ms after it shows
    // that the timers were armed while it was being handled.
    auto reset_done = messages(GAPM_CMP_EVT)[0];
    EXPECT_EQ(tick.due, reset_done.t + 200 * MS);
    EXPECT_EQ(led.due, reset_done.t + 200 * MS);
}

TEST_F(SensorBringUp, AFailedResetCompletionLeavesTheManagerWaitingWithNoTimer)
{
    // The forced status must be in place before the run, because the reset completes during
    // start-up.
    vchip::stack::force_status(GAPM_CMP_EVT, GAPM_RESET, GAP_ERR_INVALID_PARAM);
    // One second is five timer periods, so a timer armed in spite of the failure would have had
    // time to show itself.
    sim.run_for(1 * SEC);
    EXPECT_TRUE(messages(GAPM_SET_DEV_CONFIG_CMD).empty());
    EXPECT_TRUE(vchip::kernel::pending_timers().empty());
    EXPECT_EQ(sim.global<ble_env_tag>("ble_env").state, APPM_INIT);
    EXPECT_EQ(vchip::pads::level(6), 0);
}

TEST_F(SensorBringUp, AFailedConfigurationCompletionStillStartsTheAddChain)
{
    // Only the configuration completion is made to fail; the reset before it still succeeds and
    // lets the start-up get this far.
    vchip::stack::force_status(GAPM_CMP_EVT, GAPM_SET_DEV_CONFIG, GAP_ERR_INVALID_PARAM);
    sim.run_for(STARTED);
    auto adds = messages(GAPM_PROFILE_TASK_ADD_CMD);
    ASSERT_EQ(adds.size(), 1u) << "Batt_ServiceAdd_Server ran";
    EXPECT_EQ(adds[0].src, TASK_APP);
    EXPECT_EQ(adds[0].dest, TASK_GAPM);
    // Both positions come from the same message log, so this shows that the add followed the
    // configuration command.
    EXPECT_GT(first_message(GAPM_PROFILE_TASK_ADD_CMD), first_message(GAPM_SET_DEV_CONFIG_CMD));
    EXPECT_NE(sim.global<ble_env_tag>("ble_env").state, APPM_INIT);
}

TEST_F(SensorBringUp, TheSameRunGivesTheSameTraceByteForByte)
{
    // The capture lives inside the lambda, so each run records only its own three seconds and the
    // reboot between them stays out of both texts.
    auto run = [&] {
        TraceCapture cap;
        sim.run_for(3 * SEC);
        return cap.text();
    };
    std::string first = run();
    reboot();
    std::string second = run();
    // Two empty traces would also be equal, so the first must have real content.
    EXPECT_GT(first.size(), 1000u);
    EXPECT_EQ(first, second);
}

} // namespace
