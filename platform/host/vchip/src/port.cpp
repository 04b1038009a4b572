// The host port's entry points (kestrel_port.h): every one is a sync point of the chip.
#include "kestrel_port.h"

#include "kestrel.h"

#include "vchip/chip.h"
#include "vchip/irq.h"
#include "vchip/regs.h"

namespace {

// A firmware loop that keeps reading one register and sees the same value is waiting for the
// hardware: after a few reads the chip idles to its next event instead of spinning.
constexpr int SPIN_READS = 16;
uint32_t last_addr, last_value;
int same_reads;

void note_read(uint32_t addr, uint32_t value)
{
    if (addr == last_addr && value == last_value) {
        if (++same_reads >= SPIN_READS) {
            same_reads = 0;
            vchip::cpu_wait_event();
        }
        return;
    }
    last_addr = addr;
    last_value = value;
    same_reads = 0;
}

} // namespace

extern "C" {

uint32_t vchip_reg_read(uint32_t addr, uint32_t size)
{
    vchip::cpu_sync();
    uint32_t v = vchip::regs::read(addr, size);
    note_read(addr, v);
    vchip::cpu_sync();
    return v;
}

void vchip_reg_write(uint32_t addr, uint32_t size, uint32_t value)
{
    vchip::cpu_sync();
    same_reads = 0;
    vchip::regs::write(addr, size, value);
    vchip::cpu_sync();
}

uint32_t vchip_get_primask(void)
{
    vchip::cpu_sync();
    return vchip::irq::primask();
}

void vchip_set_primask(uint32_t value)
{
    vchip::irq::set_primask(value);
    vchip::cpu_sync();
}

uint32_t vchip_get_faultmask(void)
{
    vchip::cpu_sync();
    return vchip::irq::faultmask();
}

void vchip_set_faultmask(uint32_t value)
{
    vchip::irq::set_faultmask(value);
    vchip::cpu_sync();
}

// One cycle of the core clock, so that a polling loop still moves time on.
void vchip_nop(void)
{
    vchip::cpu_sync();
    vchip::cpu_delay(vchip::SEC / (SystemCoreClock ? SystemCoreClock : 1));
}

void vchip_wfi(void)
{
    vchip::note_wfi();
    vchip::cpu_wait_event();
}

} // extern "C"
