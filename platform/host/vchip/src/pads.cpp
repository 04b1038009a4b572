/*
 * Keeps the configuration and level of the chip's DIO pads and tells the rest of the simulation
 * when a level changes. Register writes, drives from the board and outputs of pad functions each
 * change their own part of the shared State, then call update, which works the level out again
 * through resolve. Only a real change goes further: it is stored, traced, matched against the four
 * interrupt selectors and handed to the listeners, in that order. Calls that read or change a
 * level run the catch-up hook first, so the hook acts on the state as it was before them.
 */
#include "vchip/pads.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "kestrel.h"
#include "vchip/chip.h"
#include "vchip/irq.h"
#include "vchip/regs.h"
#include "vchip/trace.h"

namespace vchip::pads {
namespace {

// Pads come out of reset as inputs without pull, so an unconfigured pad floats (reads 0).
constexpr uint32_t CFG_RESET = DIO_MODE_INPUT;
constexpr uint32_t INT_SRC_MASK = 0xF;
constexpr uint32_t INT_EVENT_SHIFT = 8;
constexpr uint32_t INT_EVENT_RISING = 1;
constexpr uint32_t INT_EVENT_FALLING = 2;

// Decides which counters a listener raises: TIMED raises both, ORDER only outside_listeners, CHIP
// neither.
enum class Kind { CHIP, ORDER, TIMED };

struct ListenerEntry {
    int id;
    Listener fn;
    Kind kind;
};
using Listeners = std::vector<ListenerEntry>;

struct State {
    uint32_t cfg[COUNT];
    // The last level announced, not a live one: update compares against it to tell a change from a
    // repeat.
    int level[COUNT];
    Drive external[COUNT];
    int function_level[DIO_MODE_MASK + 1]; // the level each pad function drives; -1 none yet
    uint32_t int_cfg[4];
    // Pads marked here change level without a trace line, so tracing alone does not count as
    // observing them.
    bool bus_pad[COUNT];
    // Replaced, never changed in place: a change of level walks the list without copying it.
    std::shared_ptr<const Listeners> listeners = std::make_shared<const Listeners>();
    int next_listener = 1;
    int outside_listeners = 0; // order and timed ones
    int timed_listeners = 0;
    void (*catch_up)() = nullptr;
};

// A plain global, asked for on every access, never destroyed: models' static objects may still
// reach it while the process exits.
State &the_state = *new State(); // zeroed, as a static one was

inline State &st() { return the_state; }

const char *const names[COUNT] = {"DIO0", "DIO1", "DIO2",  "DIO3",  "DIO4",  "DIO5",  "DIO6",  "DIO7",
                                   "DIO8", "DIO9", "DIO10", "DIO11", "DIO12", "DIO13", "DIO14", "DIO15"};

// "DIO5 = 1" without a printf: a UART or LED pad changes level thousands of times a second.
void emit_level(int pad, int level)
{
    std::string text = names[pad];
    text += level ? " = 1" : " = 0";
    trace::emit(trace::pad, "pad", std::move(text));
}

// Leaves out untouched when it returns false, so callers may use it only after true.
bool chip_drive(int pad, int &out)
{
    State &s = st();
    uint32_t mode = s.cfg[pad] & DIO_MODE_MASK;
    if ((mode & DIO_MODE_FUNCTION_MASK) == 0) {
        if (mode & DIO_GPIO_OUTPUT_ENABLE) {
            // The masked flag is used directly as the level, and resolve compares it with 1, so
            // the flag has to be bit 0.
            out = static_cast<int>(mode & DIO_GPIO_OUTPUT_LEVEL);
            return true;
        }
        return false;
    }
    if (s.function_level[mode] < 0)
        return false;
    out = s.function_level[mode];
    return true;
}

// The order is the priority: chip output, then the board's drive, then the pad's own pull-up. A
// chip output of 0 against a board HIGH therefore reads 0 and is traced as contention.
int resolve(int pad)
{
    State &s = st();
    int chip;
    if (chip_drive(pad, chip)) {
        bool strong = s.external[pad] == Drive::LOW || s.external[pad] == Drive::HIGH;
        if (strong && (s.external[pad] == Drive::HIGH) != (chip == 1) && trace::enabled(trace::pad))
            trace::emit(trace::pad, "pad", trace::fmt("%s: contention, chip drives %d against the board", names[pad], chip));
        return chip;
    }
    if (s.external[pad] != Drive::NONE)
        return s.external[pad] == Drive::LOW ? 0 : 1;
    return (s.cfg[pad] & DIO_PULL_MASK) == DIO_PULL_UP ? 1 : 0;
}

// A selector holds the pad number in bits 0-3 and the edges in bits 8-9. With 0x205, pad 5 pends
// its interrupt on a fall only; 0x305 would take both edges.
void check_interrupts(int pad, int level)
{
    State &s = st();
    for (int i = 0; i < 4; i++) {
        uint32_t cfg = s.int_cfg[i];
        if ((cfg & INT_SRC_MASK) != static_cast<uint32_t>(pad))
            continue;
        uint32_t event = (cfg >> INT_EVENT_SHIFT) & 3u;
        if ((level && (event & INT_EVENT_RISING)) || (!level && (event & INT_EVENT_FALLING)))
            irq::pend(DIO0_IRQn + i);
    }
}

void update(int pad)
{
    State &s = st();
    int level = resolve(pad);
    if (level == s.level[pad])
        return;
    // Stored before anyone is told, so a listener that causes another update of this pad compares
    // against the new level and does not announce it twice.
    s.level[pad] = level;
    if (!s.bus_pad[pad] && trace::enabled(trace::pad))
        emit_level(pad, level);
    check_interrupts(pad, level);
    // The listeners as they were at the change, even when one of them adds or removes some.
    std::shared_ptr<const Listeners> listeners = s.listeners;
    for (auto &l : *listeners)
        l.fn(pad, level);
}

void update_all()
{
    for (int p = 0; p < COUNT; p++)
        update(p);
}

// The hook may be unset. One that calls back into level or set_function_output enters this
// function again and has to cope with that.
void catch_up()
{
    if (st().catch_up)
        st().catch_up();
}

uint32_t dio_read(uint32_t word_addr, uint32_t stored)
{
    catch_up();
    // This word is built from the current levels, one bit per pad: pads 0 and 3 high read as 0x9.
    // Other offsets return the stored word.
    if (word_addr == DIO_BASE + 0x40) {
        uint32_t bits = 0;
        for (int p = 0; p < COUNT; p++)
            bits |= static_cast<uint32_t>(st().level[p]) << p;
        return bits;
    }
    return stored;
}

void dio_write(uint32_t word_addr, uint32_t, uint32_t value, const regs::Access &)
{
    catch_up();
    uint32_t off = word_addr - DIO_BASE;
    // One word per pad: offset 0x14 configures pad 5. From 0x50 come the four interrupt selectors,
    // so 0x54 sets int_cfg[1]. Setting a selector pends nothing by itself; it takes a later change
    // of level.
    if (off < 0x40) {
        int pad = static_cast<int>(off / 4);
        st().cfg[pad] = value;
        update(pad);
    } else if (off >= 0x50 && off < 0x60) {
        st().int_cfg[(off - 0x50) / 4] = value;
    }
}

void reset()
{
    State &s = st();
    for (int p = 0; p < COUNT; p++) {
        s.cfg[p] = CFG_RESET;
        // Poking bypasses dio_write, so no pad is updated while the others still hold their old
        // configuration.
        regs::poke(DIO_BASE + 4u * static_cast<uint32_t>(p), CFG_RESET);
    }
    for (auto &c : s.int_cfg)
        c = 0;
    for (auto &b : s.bus_pad)
        b = false;
    for (auto &l : s.function_level)
        l = -1;
    // Only power-on forgets the board's drives and the old levels. Any other reset keeps both, so
    // update_all reports real changes, such as an output that was high and is now released to 0.
    // The selectors are already cleared, so those changes pend no interrupt.
    if (resetting_from_power_on()) {
        for (auto &e : s.external)
            e = Drive::NONE;
        for (auto &l : s.level)
            l = 0;
    }
    regs::map(DIO_BASE, 0x70, "dio", dio_read, dio_write);
    update_all();
}

Component component(20, "dio", reset);

} // namespace

void set_external(int pad, Drive d)
{
    if (pad < 0 || pad >= COUNT)
        return;
    Internal in;
    catch_up();
    st().external[pad] = d;
    update(pad);
}

Drive external(int pad) { return (pad >= 0 && pad < COUNT) ? st().external[pad] : Drive::NONE; }

// Remembers the level even while no pad selects the function; a pad configured for it later picks
// the level up in resolve.
void set_function_output(uint32_t mode, int level)
{
    Internal in;
    catch_up();
    State &s = st();
    if (mode > DIO_MODE_MASK)
        return; // no pad can select it
    int wanted = level ? 1 : 0;
    if (s.function_level[mode] == wanted)
        return;
    s.function_level[mode] = wanted;
    for (int p = 0; p < COUNT; p++)
        if ((s.cfg[p] & DIO_MODE_MASK) == mode)
            update(p);
}

int level(int pad)
{
    catch_up();
    return (pad >= 0 && pad < COUNT) ? st().level[pad] : 0;
}
uint32_t config(int pad) { return (pad >= 0 && pad < COUNT) ? st().cfg[pad] : 0; }

bool driven_by_chip(int pad)
{
    int out;
    return pad >= 0 && pad < COUNT && chip_drive(pad, out);
}

namespace {

void count(Kind kind, int by)
{
    State &s = st();
    if (kind != Kind::CHIP)
        s.outside_listeners += by;
    if (kind == Kind::TIMED)
        s.timed_listeners += by;
}

// Ids count up from 1 and are not reused after a removal, so a stale id cannot remove someone
// else's listener.
int add(Listener l, Kind kind)
{
    State &s = st();
    int id = s.next_listener++;
    auto next = std::make_shared<Listeners>(*s.listeners);
    next->push_back({id, std::move(l), kind});
    s.listeners = std::move(next);
    count(kind, 1);
    return id;
}

// The event bits must be checked too: a cleared selector names pad 0 but asks for no edge.
bool interrupt_on(int pad)
{
    for (uint32_t cfg : st().int_cfg)
        if ((cfg & INT_SRC_MASK) == static_cast<uint32_t>(pad) && ((cfg >> INT_EVENT_SHIFT) & 3u) != 0)
            return true;
    return false;
}

} // namespace

int add_listener(Listener l) { return add(std::move(l), Kind::TIMED); }
int add_chip_listener(Listener l) { return add(std::move(l), Kind::CHIP); }
int add_order_listener(Listener l) { return add(std::move(l), Kind::ORDER); }

void set_catch_up(void (*fn)()) { st().catch_up = fn; }

// Tells whether the moment of each edge matters: to a timed listener, to the trace or to an
// interrupt. Order listeners do not count here, though they do in function_observed. A negative
// input_pad matches no pad.
bool bus_edges_timed(uint32_t clock_mode, uint32_t data_mode, int input_pad)
{
    State &s = st();
    if (s.timed_listeners > 0)
        return true;
    for (int p = 0; p < COUNT; p++) {
        uint32_t mode = s.cfg[p] & DIO_MODE_MASK;
        if (mode != clock_mode && mode != data_mode && p != input_pad)
            continue;
        if ((!s.bus_pad[p] && trace::enabled(trace::pad)) || interrupt_on(p))
            return true;
    }
    return false;
}

bool function_observed(uint32_t mode)
{
    State &s = st();
    if (s.outside_listeners > 0)
        return true;
    for (int p = 0; p < COUNT; p++) {
        if ((s.cfg[p] & DIO_MODE_MASK) != mode)
            continue;
        if ((!s.bus_pad[p] && trace::enabled(trace::pad)) || interrupt_on(p))
            return true;
    }
    return false;
}

// An unknown id changes nothing. An update already walking the old list still calls the removed
// listener for that change.
void remove_listener(int id)
{
    State &s = st();
    auto next = std::make_shared<Listeners>(*s.listeners);
    auto it = std::find_if(next->begin(), next->end(), [id](auto &e) { return e.id == id; });
    if (it == next->end())
        return;
    count(it->kind, -1);
    next->erase(it);
    s.listeners = std::move(next);
}

const char *pad_name(int pad) { return (pad >= 0 && pad < COUNT) ? names[pad] : "DIO?"; }

void set_bus_pad(int pad, bool on)
{
    if (pad >= 0 && pad < COUNT)
        st().bus_pad[pad] = on;
}

} // namespace vchip::pads
