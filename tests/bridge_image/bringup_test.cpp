// Start-up of bridge_image: the chip bring-up it shares, the UART and receive channel set-up,
// the three timers, and its own handler table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge.h"
#include "kestrel.h"
#include "vchip/irq.h"
#include "vchip/mem.h"
#include "vchip/pads.h"
#include "vchip/stack.h"

namespace bridge {
namespace {

// Address of the word that stands for one peripheral bit in the Cortex-M bit-band alias: 32 bytes
// per byte, 4 per bit. Bit 0 of 0x40000600 is at 0x42000000 + 0x600 * 32 = 0x4200C000.
constexpr uint32_t bitband(uint32_t addr, uint32_t bit) { return 0x42000000u + (addr - 0x40000000u) * 32u + bit * 4u; }

// One register write without its time, so that the sequences of two separate boots can be
// compared.
struct Write {
    uint32_t addr, size, value;
    bool operator==(const Write &o) const { return addr == o.addr && size == o.size && value == o.value; }
};

std::ostream &operator<<(std::ostream &os, const Write &w)
{
    return os << vchip::trace::fmt("W%u 0x%08x=0x%x", w.size * 8, w.addr, w.value);
}

// The writes before the first one that matches both address and value, without that one. If none
// matches, the test fails and the whole log is returned.
std::vector<Write> writes_until(uint32_t addr, uint32_t value)
{
    std::vector<Write> out;
    for (auto &w : vchip::regs::write_log()) {
        if (w.addr == addr && w.value == value)
            return out;
        out.push_back({w.addr, w.size, w.value});
    }
    ADD_FAILURE() << "no write of 0x" << std::hex << value << " to 0x" << addr;
    return out;
}

using BridgeBringUp = BridgeTest;

// The fixture does not call start(), so each test here sees the boot from its beginning. This one
// boots the sensor image first to record the common steps, then the bridge image to compare with
// them.
TEST_F(BridgeBringUp, TheChipComesUpAsOnTheSensorBoardThenTheUartAndItsReceiveRing)
{
    // The steps both boards share: everything the sensor image writes before its LED pad.
    sim.power_off();
    sim.boot_or_die("sensor_image");
    sim.run_for(5 * MS);
    std::vector<Write> shared = writes_until(0x40000718, 2);
    // An almost empty prefix would make the comparison below pass without proving anything.
    ASSERT_GT(shared.size(), 20u);
    reboot();

    sim.run_for(5 * MS);
    std::vector<Write> got;
    for (auto &w : vchip::regs::write_log())
        got.push_back({w.addr, w.size, w.value});
    // There must be room for the 16 writes of the table behind the shared ones, or the iterators
    // below would run past the end.
    ASSERT_GT(got.size(), shared.size() + 16);
    EXPECT_EQ(std::vector<Write>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(shared.size())), shared);

    // The ring's address depends on where the image was loaded, so it is taken from the register;
    // the checks after the table make sure that it points to RAM.
    uint32_t ring = vchip::regs::peek(0x40000644);
    // The order counts as much as the values: both channels are off before the pads and the UART
    // are set up, and the channel's interrupt is enabled only after its addresses, counts and
    // control word. Interrupt 9 is bit 9 of the first enable register; bit 15 of the second is
    // interrupt 32 + 15 = 47.
    std::vector<Write> want = {
        {0x40000718, 4, 2},                        // DIO6, the LED
        {bitband(0x40000600, 0), 4, 0},            // transmit channel off
        {bitband(0x40000604, 0), 4, 0},            // receive channel off
        {0x40000714, 4, 0x350F},                   // DIO5 UART transmit
        {0x40000710, 4, 0x353E},                   // DIO4 input
        {0x4000076C, 4, 4},                        // the UART listens on DIO4
        {0x40000C10, 4, 17778},                    // 115200 baud from 8 MHz
        {0x40000C00, 4, 3},                        // enabled, DMA mode
        {0x400006E4, 4, 0x1F00},                   // receive channel status cleared
        {bitband(0x40000604, 0), 4, 0},            // the receive channel is configured
        {0x40000624, 4, 0x40000C08},
        {0x40000644, 4, ring},
        {0x40000664, 4, (3u << 16) | 6u},
        {0x40000604, 4, 0x006A0829},
        {0xE000E100, 4, 1u << 9},                  // DMA channel 1's interrupt
        {0xE000E104, 4, 1u << 15},                 // then the stack's, beginning with BLE_EVENT
    };
    std::vector<Write> own(got.begin() + static_cast<std::ptrdiff_t>(shared.size()),
                           got.begin() + static_cast<std::ptrdiff_t>(shared.size() + want.size()));
    EXPECT_EQ(own, want);

    // The ring is the image's RAM, six words.
    EXPECT_GE(ring, vchip::mem::RAM_BASE);
    EXPECT_NE(vchip::mem::host_pointer(ring, 6 * 4), nullptr);
    EXPECT_TRUE(vchip::irq::enabled(DMA1_IRQn));
    // From here on, what the sensor board has and this one lacks must still be untouched.
    EXPECT_FALSE(vchip::irq::enabled(DIO0_IRQn));
    EXPECT_EQ(vchip::pads::config(10), static_cast<uint32_t>(DIO_MODE_INPUT)) << "no front-end reset pad";
    EXPECT_TRUE(tbtest::writes_between(0x40000750, 0x40000764).empty()) << "no DIO interrupt";
    EXPECT_EQ(vchip::irq::primask(), 0u);
    EXPECT_EQ(vchip::irq::faultmask(), 0u);
    EXPECT_TRUE(sim.faults().empty());
}

// All three timers start from the reset completion, so their due times are measured from that
// message and not from power-on.
TEST_F(BridgeBringUp, TheResetCompletionArmsTheUartTimerBetweenTheOtherTwo)
{
    sim.run_for(10 * MS);
    auto cfg = tbtest::messages(GAPM_SET_DEV_CONFIG_CMD);
    ASSERT_EQ(cfg.size(), 1u);
    auto reset_done = tbtest::messages(GAPM_CMP_EVT).at(0);
    auto timers = vchip::kernel::pending_timers();
    ASSERT_EQ(timers.size(), 3u);
    // The list of pending timers need not be in the order they were armed; the sequence number
    // gives that order.
    std::sort(timers.begin(), timers.end(), [](auto &a, auto &b) { return a.set_seq < b.set_seq; });
    EXPECT_EQ(timers[0].id, APP_TEST_TIMER);
    EXPECT_EQ(timers[1].id, UART_TEST_TIMER);
    EXPECT_EQ(timers[2].id, LED_TIMER);
    EXPECT_LT(cfg[0].sent_seq, timers[0].set_seq);
    std::vector<Time> due = {timers[0].due - reset_done.t, timers[1].due - reset_done.t, timers[2].due - reset_done.t};
    EXPECT_EQ(due, (std::vector<Time>{200 * MS, 20 * MS, 200 * MS}));
    for (auto &t : timers)
        EXPECT_EQ(t.task, TASK_APP);
    EXPECT_NE(ble().state, APPM_CONNECTED);

    // The extra microsecond takes in the expiry at exactly one second: 1000 ms / 20 ms = 50 ticks.
    sim.run_until(reset_done.t + 1 * SEC + 1 * US);
    auto ticks = tbtest::messages(UART_TEST_TIMER);
    ASSERT_EQ(ticks.size(), 50u) << "every 20 ms, with no central";
    // Exact times, from 20 ms for i = 0 to 1000 ms for i = 49: re-arming the timer adds no drift.
    for (size_t i = 0; i < ticks.size(); i++)
        EXPECT_EQ(ticks[i].t, reset_done.t + (i + 1) * 20 * MS);
    EXPECT_EQ(sim.global<uint8_t>("timerFlag"), 1);
}

TEST_F(BridgeBringUp, AFailedResetCompletionStartsNoTimerAtAll)
{
    // This has to be set before time runs, while the reset completion is still to come.
    vchip::stack::force_status(GAPM_CMP_EVT, GAPM_RESET, GAP_ERR_INVALID_PARAM);
    sim.run_for(1 * SEC);
    // The UART timer re-arms itself only from its own tick, so without the first start it stays
    // silent for the whole second.
    EXPECT_TRUE(vchip::kernel::pending_timers().empty());
    EXPECT_TRUE(tbtest::messages(UART_TEST_TIMER).empty());
    EXPECT_EQ(sim.global<uint8_t>("timerFlag"), 0);
}

// Compares message ids and handler names row by row, so an added, missing or moved row fails.
TEST_F(BridgeBringUp, TheHandlerTableHasTheBridgeRowsInOrder)
{
    auto *desc = sim.symbol<ke_task_desc>("TASK_DESC_APP");
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->state_handler, nullptr);
    EXPECT_EQ(desc->state_max, 6);
    EXPECT_EQ(desc->idx_max, 1);
    const std::vector<std::pair<ke_msg_id_t, std::string>> want = {
        {0xFFFF, "Msg_Handler"},           {0x0D00, "GAPM_CmpEvt"},
        {0x0D1C, "GAPM_ProfileAddedInd"},  {0x0E01, "GAPC_ConnectionReqInd"},
        {0x0E00, "GAPC_CmpEvt"},           {0x0E03, "GAPC_DisconnectInd"},
        {0x0E0A, "GAPC_GetDevInfoReqInd"}, {0x0E11, "GAPC_ParamUpdatedInd"},
        {0x0E0F, "GAPC_ParamUpdateReqInd"}, {0x2401, "Batt_EnableRsp_Server"},
        {0x2404, "Batt_LevelNtfCfgInd"},   {0x0C13, "GATTC_ReadReqInd"},
        {0x0C15, "GATTC_WriteReqInd"},     {0x0B01, "GATTM_AddSvcRsp"},
        {0x0C00, "GATTC_CmpEvt"},          {0x0F01, "APP_Timer"},
        {0x0F04, "LED_Timer"},             {0x0000, "UART_Timer"},
    };
    std::vector<std::pair<ke_msg_id_t, std::string>> got;
    const ke_state_handler *table = desc->default_handler;
    for (uint16_t i = 0; i < table->msg_cnt; i++) {
        Dl_info info{};
        // Turns the function pointer back into its symbol name. A pointer without a symbol gives a
        // question mark, which shows up in the failure text instead of a null string.
        dladdr(reinterpret_cast<void *>(table->msg_table[i].func), &info);
        got.push_back({table->msg_table[i].id, info.dli_sname ? info.dli_sname : "?"});
    }
    EXPECT_EQ(got, want);
}

} // namespace
} // namespace bridge
