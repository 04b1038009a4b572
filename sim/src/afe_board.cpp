/*
 * Models a board's two SPI front ends from pad edges alone. on_pad receives the edges of the wired
 * pads in order: a falling chip select starts a frame, rising clocks collect its bits, falling
 * clocks move the answer on, and a rising select lets end_frame apply and report the frame.
 * Register changes, selects and resets end in update_data_in, which recomputes what the chips
 * together put on the data-in pad. All state sits in one global board, so one board is attached at
 * a time, and attach must come before the register calls have an effect.
 */
#include "sim/afe_board.h"

#include <cstring>

#include "kestrel.h"
#include "vchip/pads.h"
#include "vchip/spi.h"
#include "vchip/trace.h"

namespace sim::afe {

const Wiring FIRST_BOARD = {"first sensor board", 0, 3, 2, {1, 4}, 10, 6};
const Wiring SECOND_BOARD = {"second sensor board", 7, 5, 6, {3, 10}, 4, 1};

namespace {

using vchip::pads::Drive;

// Samples are held apart from the registers, so a reset pulse that zeroes the registers leaves
// them as they were.
struct Chip {
    uint32_t regs[REGISTERS];
    uint32_t samples[2];
    bool selected;
    uint32_t shift_in;  // bits taken so far
    // Latched once the address byte is in, so a register set from outside during the data bits
    // does not alter the answer under way.
    uint32_t read_value;
    Frame frame;
};

struct Board {
    // Null while no board is attached; the public functions test it before they touch the pads.
    const Wiring *wiring = nullptr;
    Chip chips[CHIPS];
    bool reset_low = false;
    Time reset_low_since = 0;
    int listener = 0;
    std::vector<Frame> frames;
};

Board b;
bool frames_kept = false;

bool is_sample(int reg) { return reg == REG_SAMPLE1 || reg == REG_SAMPLE2; }

bool read_mode(const Chip &c) { return (c.regs[REG_MODE] & 1u) != 0; }

// Being selected plays no part: a chip left in read mode without tristate holds the line even
// while the other chip is addressed, which is how contention arises.
bool drives(const Chip &c) { return !b.reset_low && read_mode(c) && (c.regs[REG_OUTPUT] & OUTPUT_TRISTATE) == 0; }

// The index works because the two sample registers have consecutive numbers.
uint32_t value_of(const Chip &c, int reg) { return is_sample(reg) ? c.samples[reg - REG_SAMPLE1] : c.regs[reg]; }

// The level a driving chip puts on the line: ones during the address, then the register read.
int out_level(const Chip &c)
{
    if (!c.selected)
        return 0;
    int pos = c.frame.bits; // the bit being shifted out now
    if (pos < 8)
        return 1;
    // Data goes out highest bit first: with 8 address and 24 data bits, position 8 shifts by 23
    // and position 31 by 0.
    if (pos < FRAME_BITS)
        return static_cast<int>((c.read_value >> (FRAME_BITS - 1 - pos)) & 1u);
    return 0;
}

// Which chips drive the data-in line changes only at a select, a frame's end, a reset pulse or
// a register set from outside: with one driver at most when a word starts, none of its edges
// can show contention.
bool no_contention_possible()
{
    int drivers = 0;
    for (auto &c : b.chips)
        drivers += drives(c) ? 1 : 0;
    return drivers <= 1;
}

void update_data_in()
{
    int drivers = 0, level = 1;
    for (auto &c : b.chips)
        if (drives(c)) {
            drivers++;
            // When both chips drive, a low from either one wins.
            level &= out_level(c);
        }
    Drive d = drivers == 0 ? Drive::NONE : (level ? Drive::HIGH : Drive::LOW);
    if (vchip::pads::external(b.wiring->miso) != d)
        vchip::pads::set_external(b.wiring->miso, d);
}

void reset_chips()
{
    for (auto &c : b.chips) {
        // Zeroed registers also clear the read-mode bit, so after a reset neither chip drives the
        // line until it is put in read mode again.
        std::memset(c.regs, 0, sizeof c.regs);
        c.selected = false;
    }
}

int bus_on_clock_pad()
{
    uint32_t mode = vchip::pads::config(b.wiring->sclk) & DIO_MODE_MASK;
    if (mode == DIO_MODE_SPI0_SCLK)
        return 0;
    if (mode == DIO_MODE_SPI1_SCLK)
        return 1;
    // Neither SPI instance owns the clock pad; clock_rising then counts the frame as a transfer,
    // and describe names no bus.
    return -1;
}

std::string describe(const Frame &f)
{
    std::string who = vchip::trace::fmt("AFE%d", f.chip);
    if (f.bus >= 0)
        who += vchip::trace::fmt(" via SPI%d", f.bus);
    std::string what;
    switch (f.kind) {
    case Frame::WRITE:
        what = vchip::trace::fmt("write reg %u = 0x%06x", f.reg(), f.data());
        break;
    case Frame::READ:
        what = vchip::trace::fmt("read reg %u -> 0x%06x", f.reg(), f.answer());
        break;
    case Frame::IGNORED:
        what = vchip::trace::fmt("write reg %u = 0x%06x ignored (%s)", f.reg(), f.data(),
                                 is_sample(f.reg()) ? "sample register" : "chip not in write mode");
        break;
    case Frame::INCOMPLETE:
        return who + vchip::trace::fmt(": frame of %d bits ignored", f.bits);
    }
    return who + ": " + what + " [sent " + vchip::trace::hex(f.sent, 4) + ", answered " +
           vchip::trace::hex(f.answered, 4) + "]";
}

void end_frame(int n)
{
    Chip &c = b.chips[n];
    Frame &f = c.frame;
    c.selected = false;
    f.end = vchip::now();
    if (f.bits != FRAME_BITS) {
        f.kind = Frame::INCOMPLETE;
    } else {
        uint8_t reg = f.reg();
        // In read mode the mode register alone still takes writes; otherwise no frame could bring
        // the chip back to write mode.
        bool takes = !read_mode(c) || reg == REG_MODE;
        if (!takes)
            f.kind = Frame::READ;
        else if (is_sample(reg))
            f.kind = Frame::IGNORED;
        else {
            c.regs[reg] = f.data();
            f.kind = Frame::WRITE;
        }
    }
    // Taken after the write above, so the snapshot includes this frame's own effect on both chips'
    // mode and output registers.
    for (int i = 0; i < CHIPS; i++) {
        f.mode_after[i] = b.chips[i].regs[REG_MODE];
        f.output_after[i] = b.chips[i].regs[REG_OUTPUT];
    }
    // A select pulse without a single clock leaves no record and no trace line.
    if (f.bits > 0 || f.kind != Frame::INCOMPLETE) {
        if (frames_kept)
            b.frames.push_back(f);
        if (vchip::trace::enabled(vchip::trace::spi))
            vchip::trace::emit(vchip::trace::spi, "board", describe(f));
    }
    update_data_in();
}

void select(int n)
{
    Chip &c = b.chips[n];
    // A select that falls during reset is lost: the chip needs a new falling edge after the
    // release.
    if (b.reset_low)
        return;
    c.selected = true;
    c.shift_in = 0;
    c.read_value = 0;
    c.frame = Frame{};
    c.frame.chip = n + 1;
    c.frame.start = vchip::now();
    update_data_in();
}

void clock_rising()
{
    int mosi = vchip::pads::level(b.wiring->mosi);
    // This is the level on the pad itself, so the answered bytes show what a receiver samples,
    // even when the other chip disturbs the line.
    int line = vchip::pads::level(b.wiring->miso);
    int drivers = 0;
    for (auto &c : b.chips)
        drivers += drives(c) ? 1 : 0;
    for (int n = 0; n < CHIPS; n++) {
        Chip &c = b.chips[n];
        if (!c.selected)
            continue;
        Frame &f = c.frame;
        if (f.bits == 0) {
            f.bus = bus_on_clock_pad();
            // A clock not from an SPI instance (pads driven as GPIO) may be read by anyone.
            f.transfer = f.bus < 0 || vchip::spi::receiving(f.bus);
        }
        if (f.bits < FRAME_BITS) {
            // Bits fill each byte from the top: bit 10 goes to byte 1 with shift 5.
            int byte = f.bits / 8, shift = 7 - f.bits % 8;
            f.sent[byte] = static_cast<uint8_t>(f.sent[byte] | (mosi << shift));
            f.answered[byte] = static_cast<uint8_t>(f.answered[byte] | (line << shift));
        }
        if (drivers > 1)
            f.both_drove = true;
        // Reported once per frame, and only if the bus was receiving at the frame's first clock;
        // otherwise nobody reads the disturbed bits.
        if (f.both_drove && f.transfer && !f.contention) {
            f.contention = true;
            vchip::trace::emit(vchip::trace::spi, "board",
                               vchip::trace::fmt("BUS CONTENTION: AFE1 and AFE2 both drive %s during a transfer with AFE%d; "
                                                 "the bits received are corrupted",
                                                 vchip::pads::pad_name(b.wiring->miso), n + 1));
        }
        // Counting goes on past the frame length, so end_frame also sees a frame that is too long
        // as incomplete.
        f.bits++;
        // The eighth bit completes the address; the value must be ready before the next falling
        // edge puts out its first data bit.
        if (f.bits == 8)
            c.read_value = value_of(c, f.sent[0]);
    }
}

void reset_level(int level)
{
    if (!level) {
        if (!b.reset_low) {
            b.reset_low = true;
            b.reset_low_since = vchip::now();
            // Deselecting drops a frame in progress: the later rise of its select finds the chip
            // unselected, so end_frame never runs for it.
            for (auto &c : b.chips)
                c.selected = false;
        }
    } else if (b.reset_low) {
        b.reset_low = false;
        Time held = vchip::now() - b.reset_low_since;
        // Time counts nanoseconds, so a pulse of 2500000 is printed as 2.500 ms. The registers are
        // cleared at the release, not when the line falls.
        if (held >= MIN_RESET_PULSE) {
            reset_chips();
            vchip::trace::emit(vchip::trace::board, "board",
                               vchip::trace::fmt("front ends reset (pulse of %.3f ms)", held / 1e6));
        } else {
            vchip::trace::emit(vchip::trace::board, "board",
                               vchip::trace::fmt("front-end reset pulse of %.3f ms too short: registers kept", held / 1e6));
        }
    }
    update_data_in();
}

void on_pad(int pad, int level)
{
    const Wiring &w = *b.wiring;
    if (pad == w.reset) {
        reset_level(level);
        return;
    }
    for (int n = 0; n < CHIPS; n++)
        if (pad == w.cs[n]) {
            // Comparing with the selected state makes a repeated level harmless and skips the
            // rising select of a frame cut off by a reset.
            if (!level && !b.chips[n].selected)
                select(n);
            else if (level && b.chips[n].selected)
                end_frame(n);
            return;
        }
    if (pad == w.sclk) {
        if (level)
            clock_rising();
        else
            update_data_in(); // the selected chip moves to its next bit
    }
}

bool valid_chip(int chip) { return chip >= 1 && chip <= CHIPS; }
bool valid_reg(int reg) { return reg >= 0 && reg < REGISTERS; }

} // namespace

const Wiring *wiring_for_image(const std::string &path)
{
    // Without a slash, find_last_of gives npos and adding 1 wraps to 0, so the whole string is the
    // name.
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (name == "sensor_image.so")
        return &FIRST_BOARD;
    if (name == "sensor_b_image.so")
        return &SECOND_BOARD;
    return nullptr;
}

void attach(const Wiring &w)
{
    // Releases the pads and listener of a board attached earlier, which would otherwise still call
    // on_pad.
    detach();
    b.wiring = &w;
    for (auto &c : b.chips)
        c = Chip{};
    b.frames.clear();
    reset_chips();
    // The listener reports changes only, so a line already low is read here, and its pulse is
    // timed from the attach.
    b.reset_low = vchip::pads::level(w.reset) == 0;
    b.reset_low_since = vchip::now();
    // Pull-ups on the board keep both chips deselected while nothing drives their selects.
    for (int cs : w.cs)
        vchip::pads::set_external(cs, Drive::PULL_UP);
    // The board needs the bus's edges in order, not at their times: it reports nothing from them
    // but contention, which it can foresee.
    b.listener = vchip::pads::add_order_listener(on_pad);
    vchip::spi::set_frames_traced_elsewhere(true);
    vchip::spi::set_word_check(no_contention_possible);
    update_data_in();
}

void detach()
{
    if (!b.wiring)
        return;
    vchip::pads::remove_listener(b.listener);
    for (int cs : b.wiring->cs)
        vchip::pads::set_external(cs, Drive::NONE);
    vchip::pads::set_external(b.wiring->miso, Drive::NONE);
    vchip::spi::set_frames_traced_elsewhere(false);
    vchip::spi::set_word_check(nullptr);
    // Cleared last, because the pad releases above still need the wiring.
    b.wiring = nullptr;
}

const Wiring *attached() { return b.wiring; }

uint32_t reg(int chip, int r)
{
    // An invalid chip or register reads as 0, the same as a register that holds 0.
    if (!b.wiring || !valid_chip(chip) || !valid_reg(r))
        return 0;
    return value_of(b.chips[chip - 1], r);
}

// The one way to change the sample registers, which frames cannot write; chips count from 1 and
// values are cut to 24 bits.
void set_reg(int chip, int r, uint32_t value)
{
    if (!b.wiring || !valid_chip(chip) || !valid_reg(r))
        return;
    vchip::spi::catch_up(); // the edges before this change see the registers as they were
    Chip &c = b.chips[chip - 1];
    if (is_sample(r))
        c.samples[r - REG_SAMPLE1] = value & DATA_MASK;
    else
        c.regs[r] = value & DATA_MASK;
    update_data_in();
}

bool in_reset() { return b.wiring && b.reset_low; }

bool drives_data_in(int chip) { return b.wiring && valid_chip(chip) && drives(b.chips[chip - 1]); }

const std::vector<Frame> &frames() { return b.frames; }

// Searches kept frames only: with keeping off the list is empty, though the trace still reports
// the contention.
std::vector<Frame> contentions()
{
    std::vector<Frame> out;
    for (auto &f : b.frames)
        if (f.contention)
            out.push_back(f);
    return out;
}

void clear_frames() { b.frames.clear(); }
// The setting starts off and outlasts attach and detach, while attach empties the list itself.
void keep_frames(bool on) { frames_kept = on; }

} // namespace sim::afe
