// Supplies, clocks, the radio front end's control registers, the baseband interface and the ADC:
// enough of each to let the bring-up sequence run and to show it in the timeline.
#include <cstring>

#include "kestrel.h"
#include "vchip/adc.h"
#include "vchip/chip.h"
#include "vchip/regs.h"
#include "vchip/time.h"
#include "vchip/trace.h"

extern "C" {
// Holds the current core frequency in Hz: reset() puts it back to the RC rate and
// Sys_Clocks_SystemClkConfig updates it on a clock switch. C linkage keeps the symbol name plain
// for C code.
uint32_t SystemCoreClock = 3000000;
}

namespace vchip {
namespace {

constexpr uint32_t RC_CLOCK_HZ = 3000000;
constexpr uint32_t XTAL_HZ = 48000000;
constexpr Time VDDRF_SETTLE = 20 * US;
constexpr Time XTAL_SETTLE = 1 * MS;
constexpr uint32_t XTAL_CTRL_RESET = 0x00010000u;

constexpr uint32_t VDDRF_CTRL = ACS_BASE + 0x14u;
constexpr uint32_t VDDRF_ENABLE = 1u << 8;
constexpr uint32_t VDDRF_READY = 1u << 24;
constexpr uint32_t XTAL_CTRL = RF_BASE + 0xACu;
constexpr uint32_t ANALOG_INFO = RF_BASE + 0xE4u;
constexpr uint32_t CLK_DIG_READY = 1u << 11;
constexpr uint32_t CK_DIV_WORD = RF_BASE + 0xBCu;

EventId vddrf_event, xtal_event;
int32_t tx_power_dbm;
uint32_t adc_results[8];

// Runs after the word is stored and only reports edges of bit 0; a write that leaves that bit as
// it was produces no trace line.
void sysctrl_write(uint32_t addr, uint32_t old_word, uint32_t word, const regs::Access &)
{
    bool was = old_word & 1u, is = word & 1u;
    if (was == is)
        return;
    const char *what = addr == SYSCTRL_RF_POWER_CFG_BASE ? "radio power" : "radio register access";
    trace::emit(trace::chip, "chip", trace::fmt("%s %s", what, is ? "on" : "off"));
}

void acs_write(uint32_t addr, uint32_t old_word, uint32_t word, const regs::Access &)
{
    if (addr != VDDRF_CTRL)
        return;
    bool was = old_word & VDDRF_ENABLE, is = word & VDDRF_ENABLE;
    // Only a rising edge starts the settling time, so rewriting the word with the enable bit still
    // set does not delay readiness. The event reads the word again when it fires, which keeps bits
    // written during the 20 us.
    if (is && !was) {
        cancel(vddrf_event);
        vddrf_event = schedule_in(VDDRF_SETTLE, [] {
            regs::poke(VDDRF_CTRL, regs::peek(VDDRF_CTRL) | VDDRF_READY);
            trace::emit(trace::chip, "chip", "supply VDDRF ready");
        });
    } else if (!is && was) {
        // Without the cancel, a supply switched off while still settling would report ready
        // afterwards. The poke also drops a ready bit that the written word itself carried.
        cancel(vddrf_event);
        regs::poke(VDDRF_CTRL, word & ~VDDRF_READY);
    }
}

void rf_write(uint32_t addr, uint32_t old_word, uint32_t word, const regs::Access &)
{
    if (addr != XTAL_CTRL)
        return;
    bool was = old_word & RF_XTAL_CTRL_DIG_CLK_DIV_ENABLE, is = word & RF_XTAL_CTRL_DIG_CLK_DIV_ENABLE;
    // As with the supply, only the 0 to 1 edge starts the wait; the ready flag appears 1 ms later
    // in a different register, ANALOG_INFO.
    if (is && !was) {
        cancel(xtal_event);
        xtal_event = schedule_in(XTAL_SETTLE, [] {
            regs::poke(ANALOG_INFO, regs::peek(ANALOG_INFO) | CLK_DIG_READY);
            trace::emit(trace::chip, "chip", "crystal clock ready");
        });
    }
}

// The first eight words of the block are the channel results, whatever is stored there: offset
// 0x0C reads adc_results[3]. Words from 0x20 on return their stored value.
uint32_t adc_read(uint32_t addr, uint32_t stored)
{
    uint32_t off = addr - ADC_BASE;
    return off < 0x20 ? adc_results[off / 4] : stored;
}

void reset()
{
    cancel(vddrf_event);
    cancel(xtal_event);
    SystemCoreClock = RC_CLOCK_HZ;
    tx_power_dbm = 0;
    // Results set through adc::set_result survive a chip reset; only power-on clears them.
    if (resetting_from_power_on())
        std::memset(adc_results, 0, sizeof adc_results);
    regs::map(SYSCTRL_RF_POWER_CFG_BASE, 8, "sysctrl", {}, sysctrl_write);
    regs::map(CLK_BASE, 0x10, "clk");
    regs::map(ACS_BASE, 0x20, "acs", {}, acs_write);
    regs::map(BBIF_BASE, 0x4, "bbif");
    regs::map(RF_BASE, 0x100, "rf", {}, rf_write);
    regs::map(ADC_BASE, 0x44, "adc", adc_read);
    // Uses poke so that loading the reset value does not run rf_write.
    regs::poke(XTAL_CTRL, XTAL_CTRL_RESET);
}

Component component(30, "analog", reset);

} // namespace

namespace adc {
void set_result(int channel, uint32_t value)
{
    if (channel >= 0 && channel < 8)
        adc_results[channel] = value;
}
uint32_t result(int channel) { return (channel >= 0 && channel < 8) ? adc_results[channel] : 0; }
} // namespace adc

} // namespace vchip

using namespace vchip;

extern "C" void Sys_Clocks_SystemClkConfig(uint32_t cfg)
{
    cpu_sync();
    regs::write(CLK_BASE, 4, cfg);
    if ((cfg & 0x3u) == SYSCLK_CLKSRC_RFCLK) {
        if (!(regs::peek(ANALOG_INFO) & CLK_DIG_READY))
            fault("system clock switched to the crystal before the crystal clock was ready");
        // The divider is the top byte of the word, with 0 taken as 1: 0x06000000 gives 48 MHz / 6
        // = 8 MHz.
        uint32_t div = regs::peek(CK_DIV_WORD) >> 24;
        SystemCoreClock = XTAL_HZ / (div ? div : 1);
        trace::emit(trace::chip, "chip", trace::fmt("system clock %u Hz (crystal / %u)", SystemCoreClock, div ? div : 1));
    } else {
        SystemCoreClock = RC_CLOCK_HZ;
        trace::emit(trace::chip, "chip", trace::fmt("system clock %u Hz (RC oscillator)", SystemCoreClock));
    }
    cpu_sync();
}

extern "C" void Sys_RFFE_SetTXPower(int32_t dbm)
{
    cpu_sync();
    tx_power_dbm = dbm;
    trace::emit(trace::chip, "chip", trace::fmt("radio transmit power %d dBm", dbm));
    cpu_sync();
}
