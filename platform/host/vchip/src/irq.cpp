/*
 * Models the interrupt controller as enable bits, pending bits and one handler per line.
 * Peripheral models set pending bits through pend, firmware changes both sets through the mapped
 * registers, and serve, run at sync points, calls the handlers of lines that are both enabled and
 * pending. Handlers do not nest: in_handler, PRIMASK and FAULTMASK each hold everything back. A
 * reset wipes the vectors along with the bits, so bind and bind_firmware_vectors have to run again
 * after it.
 */
#include "vchip/irq.h"

#include <cstring>

#include "kestrel.h"
#include "vchip/chip.h"
#include "vchip/regs.h"
#include "vchip/trace.h"

namespace vchip::irq {
namespace {

constexpr int WORDS = LINES / 32;

struct State {
    uint32_t enabled[WORDS];
    uint32_t pending[WORDS];
    Handler vectors[LINES];
    bool platform_bound[LINES];
    uint32_t primask;
    uint32_t faultmask;
    bool in_handler;
};

State s;

const char *const names[KESTREL_IRQ_COUNT] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "DMA0_IRQHandler", "DMA1_IRQHandler", "DMA2_IRQHandler", "DMA3_IRQHandler",
    nullptr, nullptr, nullptr, nullptr,
    "DIO0_IRQHandler", "DIO1_IRQHandler", "DIO2_IRQHandler", "DIO3_IRQHandler", nullptr,
    "SPI0_RX_IRQHandler", "SPI0_TX_IRQHandler", "SPI0_ERROR_IRQHandler",
    "SPI1_RX_IRQHandler", "SPI1_TX_IRQHandler", "SPI1_ERROR_IRQHandler",
    "UART_RX_IRQHandler", "UART_TX_IRQHandler", "UART_ERROR_IRQHandler",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    "BLE_CSCNT_IRQHandler", "BLE_SLP_IRQHandler", "BLE_RX_IRQHandler", "BLE_EVENT_IRQHandler",
    "BLE_CRYPT_IRQHandler", "BLE_ERROR_IRQHandler", "BLE_GROSSTGTIM_IRQHandler",
    "BLE_FINETGTIM_IRQHandler", "BLE_SW_IRQHandler",
};

bool bit(const uint32_t *words, int line) { return (words[line / 32] >> (line % 32)) & 1u; }

// The set and clear registers of a pair read back the same bits. Offset 0x184 gives word 1 and
// lies above 0x100, so it returns pending[1].
uint32_t nvic_read(uint32_t word_addr, uint32_t)
{
    uint32_t off = word_addr - NVIC_BASE;
    uint32_t idx = (off & 0x7F) / 4;
    if (idx >= static_cast<uint32_t>(WORDS))
        return 0;
    return off < 0x100 ? s.enabled[idx] : s.pending[idx];
}

void nvic_write(uint32_t word_addr, uint32_t, uint32_t value, const regs::Access &)
{
    uint32_t off = word_addr - NVIC_BASE;
    uint32_t idx = (off & 0x7F) / 4;
    if (idx >= static_cast<uint32_t>(WORDS))
        return;
    switch (off >> 7) {
    case 0:
        s.enabled[idx] |= value;
        break;
    case 1:
        s.enabled[idx] &= ~value;
        break;
    case 2:
        s.pending[idx] |= value;
        break;
    case 3:
        s.pending[idx] &= ~value;
        break;
    }
}

void reset()
{
    // This needs State to stay plain data; a member with a constructor would be corrupted.
    std::memset(&s, 0, sizeof s);
    regs::map(NVIC_BASE, 0x200, "nvic", nvic_read, nvic_write);
}

Component component(10, "nvic", reset);

} // namespace

void bind(int line, Handler handler)
{
    if (line < 0 || line >= LINES)
        return;
    s.vectors[line] = handler;
    // Binding null clears the mark, which lets the image supply the vector again.
    s.platform_bound[line] = handler != nullptr;
}

void bind_firmware_vectors()
{
    for (int line = 0; line < KESTREL_IRQ_COUNT; line++) {
        if (!names[line])
            continue;
        auto h = reinterpret_cast<Handler>(image_symbol(names[line]));
        if (!h)
            continue;
        if (s.platform_bound[line]) {
            fault(trace::fmt("vector %s is defined by both the image and the platform", names[line]));
            continue;
        }
        s.vectors[line] = h;
    }
}

const char *vector_name(int line)
{
    return (line >= 0 && line < KESTREL_IRQ_COUNT && names[line]) ? names[line] : "?";
}

// Works on disabled lines too: the bit waits until the line is enabled. Pending a line twice
// before it is served runs its handler once.
void pend(int line)
{
    if (line >= 0 && line < LINES)
        s.pending[line / 32] |= 1u << (line % 32);
}

bool enabled(int line) { return line >= 0 && line < LINES && bit(s.enabled, line); }
bool pending(int line) { return line >= 0 && line < LINES && bit(s.pending, line); }
bool in_handler() { return s.in_handler; }
uint32_t primask() { return s.primask; }
uint32_t faultmask() { return s.faultmask; }
void set_primask(uint32_t v) { s.primask = v & 1u; }
void set_faultmask(uint32_t v) { s.faultmask = v & 1u; }

bool any_enabled()
{
    for (int i = 0; i < WORDS; i++)
        if (s.enabled[i])
            return true;
    return false;
}

static bool any_ready()
{
    uint32_t ready = 0;
    for (int i = 0; i < WORDS; i++)
        ready |= s.enabled[i] & s.pending[i];
    return ready != 0;
}

void serve()
{
    // Called at every sync point: nothing pending is by far the common case.
    if (!any_ready())
        return;
    while (!s.in_handler && !s.primask && !s.faultmask) {
        int line = -1;
        for (int i = 0; i < WORDS && line < 0; i++) {
            uint32_t ready = s.enabled[i] & s.pending[i];
            if (ready)
                line = i * 32 + __builtin_ctz(ready);
        }
        if (line < 0)
            return;
        // Cleared before the handler runs, so that an interrupt raised again meanwhile is not
        // lost.
        s.pending[line / 32] &= ~(1u << (line % 32));
        Handler h = s.vectors[line];
        if (!h) {
            fault(trace::fmt("interrupt %d taken with no handler", line));
            return;
        }
        if (trace::enabled(trace::irq))
            trace::emit(trace::irq, "irq", vector_name(line));
        s.in_handler = true;
        h();
        s.in_handler = false;
    }
}

} // namespace vchip::irq
