// The UART model (registers and their bits in vchip/uart.h). Frames are timed from the divider
// and the live system clock, each edge computed from the frame's start so no rounding drifts;
// the transmit pad shows every start, data and stop bit, and the receiver samples its pad in the
// middle of each bit.
#include "vchip/uart.h"

#include <cctype>
#include <deque>

#include "kestrel.h"
#include "vchip/chip.h"
#include "vchip/dma.h"
#include "vchip/pads.h"
#include "vchip/regs.h"
#include "vchip/trace.h"

namespace vchip::uart {
namespace {

constexpr uint32_t CTRL = UART_BASE + 0x00;
constexpr uint32_t TX_DATA = UART_BASE + 0x04;
constexpr uint32_t RX_DATA = UART_BASE + 0x08;
constexpr uint32_t STATUS = UART_BASE + 0x0C;
constexpr uint32_t SPEED = UART_BASE + 0x10;
constexpr uint32_t BLOCK_SIZE = 0x14;
constexpr uint32_t DIO_UART_SRC = DIO_BASE + 0x6C;
constexpr uint32_t STICKY = STATUS_RX_OVERRUN | STATUS_RX_FRAME_ERROR;
// Slot 0 is the start bit, 1 to 8 carry data bits 0 to 7, and 9 is the stop bit.
constexpr int STOP_BIT = 9, FRAME_BITS = 10;

// Bytes of one board_send, framed from t0 on.
struct BoardBurst {
    Time t0;
    std::vector<uint8_t> bytes;
};

// The board's serial line into one pad. Only its next level change is scheduled, so a long
// burst costs one pending event, not one per edge.
struct BoardLine {
    std::deque<BoardBurst> bursts; // the front one is on the line
    uint64_t bit = 0;              // the front burst's next bit to look at (byte * FRAME_BITS + bit of frame)
    int level = 1;                 // what the line drives after the last change
    size_t waiting = 0;            // bytes whose start bit is not on the line yet
    Time busy_until = 0;
};

struct State {
    bool enabled = false;
    bool dma_mode = false;
    // transmitter
    bool shifting = false;
    bool holding_full = false;
    uint8_t holding = 0;
    std::vector<EventId> tx_events;
    // receiver
    bool receiving = false;
    Time rx_start = 0;
    uint8_t rx_shift = 0;
    bool rx_full = false;
    uint8_t rx_data = 0;
    uint32_t sticky = 0;
    std::vector<EventId> rx_events;
    // outside the chip
    std::vector<LineByte> tx_log, rx_log;
    bool keep_logs = false;
    BoardLine board[pads::COUNT];
    int listener = 0;
};

// A plain global, asked for on every access, never destroyed: models' static objects may still
// reach it while the process exits.
State &the_state = *new State(); // zeroed, as a static one was

inline State &st() { return the_state; }

// "48 'H'" or "0a": one per byte on a busy line, so without printf.
std::string byte_text(uint8_t b)
{
    static const char digits[] = "0123456789abcdef";
    std::string out{digits[b >> 4], digits[b & 15]};
    if (std::isprint(b)) {
        out += " '";
        out += static_cast<char>(b);
        out += '\'';
    }
    return out;
}

// Offset of a point of the frame, in half bits from its start, at the current divider and clock.
Time half_bits(uint32_t n)
{
    // SPEED counts clocks per bit in 1/256ths: at 8 MHz, 2048 means 8 clocks, a bit of 1 us. All
    // factors are multiplied before the single division, so truncation costs less than one time
    // unit.
    uint64_t speed = regs::peek(SPEED), clk = SystemCoreClock;
    return static_cast<Time>(n * speed * SEC / (2 * 256 * clk));
}

// Checked before a frame begins: a zero clock would make half_bits divide by zero, and a zero
// SPEED would put all edges at the same instant.
bool divider_usable()
{
    if (regs::peek(SPEED) != 0 && SystemCoreClock != 0)
        return true;
    fault("UART frame with a zero baud divider");
    return false;
}

void cancel_all(std::vector<EventId> &events)
{
    for (EventId e : events)
        cancel(e);
    events.clear();
}

void tx_frame_end();

// The frame's levels matter to nobody when no pad trace, listener outside the chip, pad interrupt
// or our own receiver (wired to the transmit pad) can see them: then only its end is an event.
uint32_t rx_pad();

bool tx_pad_observed()
{
    if (pads::function_observed(DIO_MODE_UART_TX))
        return true;
    return (pads::config(static_cast<int>(rx_pad())) & DIO_MODE_MASK) == DIO_MODE_UART_TX;
}

void schedule_tx_edges(Time t0, uint8_t b)
{
    State &s = st();
    pads::set_function_output(DIO_MODE_UART_TX, 0);
    int prev = 0;
    for (int k = 1; k <= STOP_BIT; k++) {
        int level = k < STOP_BIT ? (b >> (k - 1)) & 1 : 1;
        if (level != prev)
            s.tx_events.push_back(schedule_at(t0 + half_bits(2u * k), [level] {
                pads::set_function_output(DIO_MODE_UART_TX, level);
            }));
        prev = level;
    }
}

void tx_start_frame(uint8_t b)
{
    State &s = st();
    if (!divider_usable())
        return;
    s.shifting = true;
    s.tx_events.clear();
    Time t0 = now();
    if (s.keep_logs)
        s.tx_log.push_back({t0, b});
    if (trace::enabled(trace::uart))
        trace::emit(trace::uart, "uart", "tx " + byte_text(b));
    if (tx_pad_observed())
        schedule_tx_edges(t0, b);
    s.tx_events.push_back(schedule_at(t0 + half_bits(2u * FRAME_BITS), tx_frame_end));
}

void tx_frame_end()
{
    State &s = st();
    s.shifting = false;
    if (s.holding_full) {
        // Emptied before the next frame starts, so the DMA request below already sees room for
        // another byte.
        s.holding_full = false;
        tx_start_frame(s.holding);
    }
    dma::request_changed();
}

void tx_take(uint8_t b)
{
    State &s = st();
    if (!s.enabled) {
        if (trace::enabled(trace::uart))
            trace::emit(trace::uart, "uart", "tx " + byte_text(b) + " dropped: UART disabled");
        return;
    }
    if (!s.shifting)
        tx_start_frame(b);
    else if (!s.holding_full) {
        s.holding = b;
        s.holding_full = true;
    } else {
        if (trace::enabled(trace::uart))
            trace::emit(trace::uart, "uart", "tx " + byte_text(b) + " lost: holding word full");
    }
}

// Read afresh at each use, so changing the source during a frame moves the remaining samples to
// the new pad.
uint32_t rx_pad() { return regs::peek(DIO_UART_SRC) & 0xFu; }

void rx_deliver(uint8_t b)
{
    State &s = st();
    if (s.rx_full) {
        s.sticky |= STATUS_RX_OVERRUN;
        if (trace::enabled(trace::uart))
            trace::emit(trace::uart, "uart", "rx " + byte_text(b) + " lost: overrun");
        return;
    }
    s.rx_full = true;
    s.rx_data = b;
    regs::poke(RX_DATA, b);
    if (s.keep_logs)
        s.rx_log.push_back({now(), b});
    if (trace::enabled(trace::uart))
        trace::emit(trace::uart, "uart", "rx " + byte_text(b));
    dma::request_changed();
}

void rx_sample(int k)
{
    State &s = st();
    int level = pads::level(static_cast<int>(rx_pad()));
    if (k == 0 && level != 0) {
        s.receiving = false; // a glitch, not a start bit
        return;
    }
    if (k >= 1 && k < STOP_BIT)
        s.rx_shift = static_cast<uint8_t>(s.rx_shift | (level << (k - 1)));
    if (k < STOP_BIT) {
        s.rx_events.push_back(schedule_at(s.rx_start + half_bits(2u * (k + 1) + 1), [k] { rx_sample(k + 1); }));
        return;
    }
    s.receiving = false;
    s.rx_events.clear();
    if (level == 1) {
        rx_deliver(s.rx_shift);
    } else {
        s.sticky |= STATUS_RX_FRAME_ERROR;
        if (trace::enabled(trace::uart))
            trace::emit(trace::uart, "uart", "rx framing error (stop bit low), byte " + byte_text(s.rx_shift) + " dropped");
    }
}

void on_pad(int pad, int level)
{
    State &s = st();
    // Falling edges inside a frame are data and are ignored. The divider check comes last because
    // it raises a fault, which should happen only when a frame would really start.
    if (!s.enabled || s.receiving || level != 0 || static_cast<uint32_t>(pad) != rx_pad() || !divider_usable())
        return;
    s.receiving = true;
    s.rx_start = now();
    s.rx_shift = 0;
    s.rx_events.push_back(schedule_at(s.rx_start + half_bits(1), [] { rx_sample(0); }));
}

// A level, not an edge: sending is ready while the holding word is empty, receiving while a byte
// is unread.
bool dma_ready(bool to_peripheral)
{
    State &s = st();
    if (!s.enabled || !s.dma_mode)
        return false;
    return to_peripheral ? !s.holding_full : s.rx_full;
}

void uart_write(uint32_t word_addr, uint32_t old_word, uint32_t new_word, const regs::Access &)
{
    State &s = st();
    if (word_addr == TX_DATA) {
        tx_take(static_cast<uint8_t>(new_word));
    } else if (word_addr == CTRL) {
        bool was = s.enabled;
        s.enabled = new_word & UART_CTRL_ENABLE;
        s.dma_mode = new_word & UART_CTRL_DMA_MODE;
        if (was && !s.enabled) {
            // Without cancelling, a leftover frame end or sample could act on a frame begun after
            // the UART is enabled again. The sticky error flags survive disabling.
            cancel_all(s.tx_events);
            cancel_all(s.rx_events);
            s.shifting = s.holding_full = s.receiving = s.rx_full = false;
            pads::set_function_output(DIO_MODE_UART_TX, 1);
        }
        if (was != s.enabled)
            trace::emit(trace::uart, "uart", s.enabled ? "enabled" : "disabled");
        dma::request_changed();
    } else if (word_addr == STATUS) {
        // Writing 1 clears a flag and writing 0 leaves it. The stored word is then put back, since
        // reads compute STATUS from the live state.
        s.sticky &= ~(new_word & STICKY);
        regs::poke(STATUS, old_word);
    }
}

uint32_t uart_read(uint32_t word_addr, uint32_t stored)
{
    State &s = st();
    if (word_addr == RX_DATA) {
        // Reading frees the receiver for the next byte; a second read returns the same byte again.
        s.rx_full = false;
        return s.rx_data;
    }
    if (word_addr == STATUS)
        return (s.rx_full ? STATUS_RX_FULL : 0) | (s.holding_full ? STATUS_TX_FULL : 0) |
               (s.shifting ? STATUS_TX_BUSY : 0) | s.sticky;
    return stored;
}

void reset()
{
    State &s = st();
    s.enabled = s.dma_mode = false;
    s.shifting = s.holding_full = s.receiving = s.rx_full = false;
    s.holding = s.rx_data = s.rx_shift = 0;
    s.sticky = 0;
    s.tx_events.clear(); // the reset dropped the chip's events
    s.rx_events.clear();
    if (resetting_from_power_on()) {
        s.tx_log.clear();
        s.rx_log.clear();
        for (auto &l : s.board)
            l = BoardLine{}; // the power-on dropped their events
    }
    regs::map(UART_BASE, BLOCK_SIZE, "uart", uart_read, uart_write);
    pads::set_function_output(DIO_MODE_UART_TX, 1); // the line idles high
    dma::set_peer(dma::REQ_UART, dma_ready);
    if (!s.listener)
        s.listener = pads::add_chip_listener(on_pad);
}

Component component(70, "uart", reset);

} // namespace

const std::vector<LineByte> &tx_log() { return st().tx_log; }
void clear_tx_log() { st().tx_log.clear(); }
void keep_logs(bool on) { st().keep_logs = on; }
const std::vector<LineByte> &rx_log() { return st().rx_log; }
bool tx_busy() { return st().shifting || st().holding_full; }

namespace {

int frame_level(uint8_t byte, uint64_t k)
{
    return k == 0 ? 0 : k < STOP_BIT ? (byte >> (k - 1)) & 1 : 1;
}

// Each change is timed from its burst's start, as if the whole burst had been scheduled at once.
Time bit_time(const BoardBurst &b, uint64_t bit) { return b.t0 + static_cast<Time>(bit * SEC / BOARD_BAUD); }

void board_change(int pad, int level);

void board_schedule_next(int pad)
{
    BoardLine &l = st().board[pad];
    while (!l.bursts.empty()) {
        const BoardBurst &b = l.bursts.front();
        for (; l.bit < b.bytes.size() * FRAME_BITS; l.bit++) {
            int level = frame_level(b.bytes[l.bit / FRAME_BITS], l.bit % FRAME_BITS);
            if (level != l.level) {
                schedule_world_at(bit_time(b, l.bit), [pad, level] { board_change(pad, level); });
                return;
            }
        }
        l.bursts.pop_front(); // it ended on a stop bit: the line is high
        l.bit = 0;
    }
}

void board_change(int pad, int level)
{
    BoardLine &l = st().board[pad];
    if (l.bit % FRAME_BITS == 0)
        l.waiting--;
    l.level = level;
    l.bit++;
    pads::set_external(pad, level ? pads::Drive::HIGH : pads::Drive::LOW);
    board_schedule_next(pad);
}

} // namespace

void board_send(int pad, const std::vector<uint8_t> &bytes)
{
    if (pad < 0 || pad >= pads::COUNT || bytes.empty())
        return;
    BoardLine &l = st().board[pad];
    Time t0 = l.busy_until > now() ? l.busy_until : now();
    if (t0 == now())
        pads::set_external(pad, pads::Drive::HIGH);
    l.bursts.push_back({t0, bytes});
    l.waiting += bytes.size();
    l.busy_until = bit_time(l.bursts.back(), bytes.size() * FRAME_BITS);
    if (l.bursts.size() == 1)
        board_schedule_next(pad);
    if (trace::enabled(trace::board))
        trace::emit(trace::board, "board", trace::fmt("serial line into %s: %zu bytes", pads::pad_name(pad), bytes.size()));
}

Time board_idle_at(int pad) { return (pad >= 0 && pad < pads::COUNT) ? st().board[pad].busy_until : 0; }

size_t board_waiting(int pad) { return (pad >= 0 && pad < pads::COUNT) ? st().board[pad].waiting : 0; }

} // namespace vchip::uart
