// The DMA controller model (register layout and field meanings in vchip/dma.h). A channel moves
// a word whenever both its ends are ready, in zero simulated time: memory is always ready, a
// peripheral end waits for its request line. So a transmit channel is paced by the UART taking
// words, a receive channel by bytes arriving.
#include "vchip/dma.h"

#include <cstring>

#include "kestrel.h"
#include "vchip/chip.h"
#include "vchip/irq.h"
#include "vchip/mem.h"
#include "vchip/regs.h"
#include "vchip/trace.h"

namespace vchip::dma {
namespace {

// Each block holds one 32-bit word per channel, so channel n's register is at the block's base
// plus 4n. Offset 0x68, for instance, splits into block 0x60 and channel 2, which makes it channel
// 2's CTRL1.
constexpr uint32_t CTRL0 = DMA_BASE + 0x00;
constexpr uint32_t SRC_BASE = DMA_BASE + 0x20;
constexpr uint32_t DEST_BASE = DMA_BASE + 0x40;
constexpr uint32_t CTRL1 = DMA_BASE + 0x60;
constexpr uint32_t NEXT_SRC = DMA_BASE + 0x80;
constexpr uint32_t NEXT_DEST = DMA_BASE + 0xA0;
constexpr uint32_t WORD_CNT = DMA_BASE + 0xC0;
constexpr uint32_t STATUS = DMA_BASE + 0xE0;
constexpr uint32_t BLOCK_SIZE = 0x100;

constexpr uint32_t ENABLE = 1u << 0;
constexpr uint32_t LINEAR = 1u << 1;
constexpr uint32_t SRC_INC = 1u << 2;
constexpr uint32_t DEST_INC = 1u << 3;
constexpr uint32_t COUNTER_INT_ENABLE = 1u << 21;
constexpr uint32_t COMPLETE_INT_ENABLE = 1u << 22;
constexpr uint32_t STATUS_FLAGS = 0x1F00u;

constexpr uint32_t PERIPH_LO = 0x40000000u, PERIPH_HI = 0x60000000u;

uint32_t field(uint32_t cfg, int shift, uint32_t mask) { return (cfg >> shift) & mask; }

// cfg is the CTRL0 word latched by start, so a later CTRL0 write that leaves the enable bit set
// does not alter a running transfer. Length and counter value are not latched: they are read from
// CTRL1 as the words move.
struct Channel {
    bool running = false;
    uint32_t cfg = 0;
    uint32_t src = 0, dest = 0; // addresses of the next word
    uint32_t count = 0;         // words moved in this pass
    bool counter_fired = false;
};

struct State {
    Channel ch[CHANNELS];
    Ready peers[128]; // by request line: a channel's field for it has 7 bits
    AccessObserver observer;
    bool servicing = false;
    bool again = false;
};

// A plain global, zeroed as a static one was and never destroyed: asked for on every access.
State &the_state = *new State();

inline State &st() { return the_state; }

uint32_t reg(uint32_t base, int n) { return base + 4u * static_cast<uint32_t>(n); }
uint32_t length_of(int n) { return regs::peek(reg(CTRL1, n)) & 0xFFFFu; }
uint32_t counter_value_of(int n) { return regs::peek(reg(CTRL1, n)) >> 16; }
uint32_t src_size(const Channel &c) { return 1u << field(c.cfg, 16, 3); }
uint32_t dest_size(const Channel &c) { return 1u << field(c.cfg, 18, 3); }

void set_status(int n, uint32_t flags) { regs::poke(reg(STATUS, n), regs::peek(reg(STATUS, n)) | flags); }

void interrupt(int n)
{
    if (n < 4)
        irq::pend(DMA0_IRQn + n);
}

void show_position(int n)
{
    const Channel &c = st().ch[n];
    regs::poke(reg(WORD_CNT, n), c.count);
    regs::poke(reg(NEXT_SRC, n), c.src);
    regs::poke(reg(NEXT_DEST, n), c.dest);
}

// The enable bit is cleared in the register too, because dma_write starts a channel only when that
// bit goes from 0 to 1; left set, it would hide the next enable. The count is kept, so words_moved
// still answers after the stop.
void stop(int n, const char *why)
{
    Channel &c = st().ch[n];
    c.running = false;
    regs::poke(reg(CTRL0, n), regs::peek(reg(CTRL0, n)) & ~ENABLE);
    if (trace::enabled(trace::dma))
        trace::emit(trace::dma, "dma", trace::fmt("channel %d %s after %u words", n, why, c.count));
}

// The peripheral is asked again for every word, since the previous move may have filled or emptied
// it. A line without a peer could never become ready, so it ends the channel with a bus error
// instead of a silent wait.
bool peer_ready(int n, uint32_t line, bool to_peripheral)
{
    const Ready &peer = st().peers[line];
    if (!peer) {
        fault(trace::fmt("DMA channel %d waits on request line %u, which no peripheral drives", n, line));
        set_status(n, STATUS_BUS_ERROR);
        stop(n, "stopped: no such request line");
        return false;
    }
    return peer(to_peripheral);
}

bool ready(int n)
{
    const Channel &c = st().ch[n];
    uint32_t type = field(c.cfg, 4, 3);
    bool src_periph = type == 2 || type == 3, dest_periph = type == 1 || type == 3;
    if (src_periph && !peer_ready(n, field(c.cfg, 9, 7), false))
        return false;
    if (dest_periph && !peer_ready(n, field(c.cfg, 12, 7), true))
        return false;
    return true;
}

bool bus_read(int n, uint32_t addr, uint32_t size, uint32_t &value)
{
    if (addr >= PERIPH_LO && addr < PERIPH_HI) {
        // A peripheral access reports no failure of its own here, so one is detected by comparing
        // the number of chip faults before and after.
        size_t faults = chip_faults().size();
        value = regs::read(addr, size);
        return chip_faults().size() == faults;
    }
    const void *p = mem::host_pointer(addr, size);
    if (!p) {
        fault(trace::fmt("DMA channel %d reads unmapped bus address 0x%08x", n, addr));
        return false;
    }
    value = 0;
    std::memcpy(&value, p, size);
    return true;
}

bool bus_write(int n, uint32_t addr, uint32_t size, uint32_t value)
{
    if (addr >= PERIPH_LO && addr < PERIPH_HI) {
        size_t faults = chip_faults().size();
        regs::write(addr, size, value);
        return chip_faults().size() == faults;
    }
    // Addresses below RAM_BASE are refused even where mem could supply a pointer, so a channel can
    // read such memory but not change it.
    void *p = addr >= mem::RAM_BASE && addr < PERIPH_LO ? mem::host_pointer(addr, size) : nullptr;
    if (!p) {
        fault(trace::fmt("DMA channel %d writes 0x%08x, which is not RAM", n, addr));
        return false;
    }
    std::memcpy(p, &value, size);
    return true;
}

// The end of a pass: a linear channel stops, a circular one starts over at its base addresses.
void end_of_pass(int n)
{
    Channel &c = st().ch[n];
    set_status(n, STATUS_COMPLETE);
    if (c.cfg & COMPLETE_INT_ENABLE)
        interrupt(n);
    if (c.cfg & LINEAR) {
        stop(n, "complete");
        show_position(n);
        return;
    }
    if (trace::enabled(trace::dma))
        trace::emit(trace::dma, "dma", trace::fmt("channel %d wraps after %u words", n, c.count));
    c.count = 0;
    c.counter_fired = false;
    // The base addresses are read again at each wrap, so a change made during one pass takes
    // effect in the next.
    c.src = regs::peek(reg(SRC_BASE, n));
    c.dest = regs::peek(reg(DEST_BASE, n));
    show_position(n);
}

void move_word(int n)
{
    Channel &c = st().ch[n];
    uint32_t value;
    if (!bus_read(n, c.src, src_size(c), value) || !bus_write(n, c.dest, dest_size(c), value)) {
        set_status(n, STATUS_BUS_ERROR);
        stop(n, "stopped by a bus error");
        return;
    }
    if (c.cfg & SRC_INC)
        c.src += src_size(c);
    if (c.cfg & DEST_INC)
        c.dest += dest_size(c);
    c.count++;
    show_position(n);
    uint32_t counter = counter_value_of(n);
    // With counter 4 and length 8 the flag is set when count becomes 4 and not again at 5 to 8; a
    // counter of 0 turns it off. If counter equals length, this flag comes before the complete
    // flag, which service_channel raises on its next round.
    if (!c.counter_fired && counter != 0 && c.count >= counter) {
        c.counter_fired = true;
        set_status(n, STATUS_COUNTER);
        if (c.cfg & COUNTER_INT_ENABLE)
            interrupt(n);
    }
}

// Moves words until the channel stops or an end is not ready. The length is read afresh each
// round, so a change counts at once: with 5 words moved and the length lowered to 4, the pass ends
// without another move.
void service_channel(int n)
{
    Channel &c = st().ch[n];
    while (c.running) {
        uint32_t length = length_of(n);
        if (length == 0) {
            // Nothing to move: a linear channel is done at once, a circular one could never wrap.
            set_status(n, STATUS_COMPLETE);
            if (c.cfg & COMPLETE_INT_ENABLE)
                interrupt(n);
            stop(n, "given length 0, stopped");
            return;
        }
        if (c.count >= length) {
            end_of_pass(n);
            continue;
        }
        if (!ready(n))
            return;
        move_word(n);
    }
}

// Runs each channel as far as it can go. A peripheral access inside a move can lead back here
// through request_changed; a nested run would move words in the middle of that move, so the inner
// call only asks for another round.
void service()
{
    State &s = st();
    if (s.servicing) {
        s.again = true; // a move changed a peripheral's readiness: look again when this pass ends
        return;
    }
    s.servicing = true;
    do {
        s.again = false;
        for (int n = 0; n < CHANNELS; n++)
            service_channel(n);
    } while (s.again);
    s.servicing = false;
}

void start(int n, uint32_t cfg)
{
    Channel &c = st().ch[n];
    c.running = true;
    c.cfg = cfg;
    c.count = 0;
    c.counter_fired = false;
    c.src = regs::peek(reg(SRC_BASE, n));
    c.dest = regs::peek(reg(DEST_BASE, n));
    show_position(n);
    set_status(n, STATUS_STARTED);
    if (trace::enabled(trace::dma))
        trace::emit(trace::dma, "dma",
                    trace::fmt("channel %d start: %u words 0x%08x -> 0x%08x, %s, config 0x%08x", n, length_of(n), c.src,
                               c.dest, (cfg & LINEAR) ? "linear" : "circular", cfg));
}

// The write mask of an access to one word: the lanes a byte or halfword write touched, or the
// one bit of a bit-band write.
uint32_t lanes(const regs::Access &a)
{
    if (a.bitband)
        return 1u << a.bit;
    if (a.size >= 4)
        return 0xFFFFFFFFu;
    // A halfword at an address ending in 2 gives 0xFFFF << 16, which is 0xFFFF0000. Four-byte
    // accesses return earlier because shifting a 32-bit value by 32 is undefined.
    return ((1u << (a.size * 8)) - 1u) << ((a.addr & 3u) * 8);
}

// Comparing the word before and after the write makes the enable bit act on its edges: writing
// CTRL0 with the bit already set restarts nothing.
void dma_write(uint32_t word_addr, uint32_t old_word, uint32_t new_word, const regs::Access &a)
{
    State &s = st();
    uint32_t off = word_addr - DMA_BASE;
    int n = static_cast<int>((off & 0x1F) / 4);
    uint32_t block = off & ~0x1Fu;
    if (block == CTRL0 - DMA_BASE) {
        bool was = old_word & ENABLE, is = new_word & ENABLE;
        if (is && !was) {
            start(n, new_word);
            service();
        } else if (!is && was && s.ch[n].running) {
            set_status(n, STATUS_DISABLED);
            stop(n, "disabled");
        }
    } else if (block == CTRL1 - DMA_BASE) {
        if (s.ch[n].running && (old_word & 0xFFFFu) != (new_word & 0xFFFFu))
            trace::emit(trace::dma, "dma", trace::fmt("channel %d length %u -> %u (%u moved)", n, old_word & 0xFFFFu,
                                                      new_word & 0xFFFFu, s.ch[n].count));
        // A new length can end the pass of a waiting channel here, without a further request from
        // its peripheral.
        service();
    } else if (block == STATUS - DMA_BASE) {
        // Writing a one clears a flag. The lanes keep a byte or bit-band write from clearing flags
        // elsewhere in the word, which it did not mean to touch.
        uint32_t cleared = new_word & lanes(a) & STATUS_FLAGS;
        regs::poke(word_addr, old_word & ~cleared);
    } else if (block == NEXT_SRC - DMA_BASE || block == NEXT_DEST - DMA_BASE || block == WORD_CNT - DMA_BASE) {
        regs::poke(word_addr, old_word); // read-only: the channel's position
    }
    if (s.observer)
        s.observer(word_addr, true);
}

uint32_t dma_read(uint32_t word_addr, uint32_t stored)
{
    if (st().observer)
        st().observer(word_addr, false);
    return stored;
}

// The peers stay registered through every reset; the observer is dropped only at power on.
void reset()
{
    State &s = st();
    for (auto &c : s.ch)
        c = Channel{};
    s.servicing = false;
    s.again = false;
    if (resetting_from_power_on())
        s.observer = {};
    regs::map(DMA_BASE, BLOCK_SIZE, "dma", dma_read, dma_write);
}

Component component(65, "dma", reset);

} // namespace

// An empty Ready removes the peer, and a channel that then waits on the line stops with a bus
// error.
void set_peer(uint32_t request_line, Ready ready)
{
    if (request_line < 128)
        st().peers[request_line] = std::move(ready);
}

void request_changed()
{
    Internal in;
    service();
}

bool channel_running(int ch) { return ch >= 0 && ch < CHANNELS && st().ch[ch].running; }
// The count restarts at each circular wrap, so this is the position within the current pass and
// not a running total.
uint32_t words_moved(int ch) { return (ch >= 0 && ch < CHANNELS) ? st().ch[ch].count : 0; }

void set_access_observer(AccessObserver observer) { st().observer = std::move(observer); }

} // namespace vchip::dma
