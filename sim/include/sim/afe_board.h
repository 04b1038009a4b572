// The optical front ends on the sensor boards: two chips on shared clock, data-out and data-in
// pads with their own chip selects and one shared reset pad. They are the world around the chip:
// their registers survive chip resets; a power-on (boot) starts them afresh.
//
// Each chip has 24-bit registers addressed by 8 bits. A frame is one low period of its chip
// select; on each rising clock edge it takes a bit from the data-out pad (most significant bit
// first) and on each falling edge it moves its own output to the next bit. A complete frame is 32
// bits: the register address, then 24 data bits.
// - Register 0 bit 0 is the mode. In write mode a frame writes the addressed register. In read
//   mode a frame returns the addressed register's 24 bits and writes nothing, except a frame to
//   register 0, which still writes it (the way back to write mode).
// - The data-in line: a chip drives it while it is in read mode with its output on (register 35
//   bit 10 clear), selected or not; a chip in write mode, tri-stated or in reset leaves it, and
//   the line then floats low. A selected chip shifts out ones during the address byte, then the
//   addressed register; one that is not selected holds the line low. When both chips drive it the
//   line carries the AND of their bits. A frame whose received bytes the application takes (an
//   SPI transfer, or any frame clocked by pads in GPIO mode) during which both drive it at a sampling edge is recorded as a bus contention.
// - A chip not in read mode answers a read with what the floating line gives: zeros, unless the
//   other chip drives the line.
// - Reset values: every register 0 (write mode, output on). A low level on the reset pad holds
//   both chips in reset (they ignore frames and leave the data-in line); releasing it after at
//   least 0.5 ms resets their registers, a shorter pulse leaves them as they were.
// - Registers 46 and 47 are the samples of the optical measurement: the board (tests and scripts)
//   sets them, frames cannot write them and a reset does not clear them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vchip/time.h"

namespace sim::afe {

using vchip::Time;

constexpr int CHIPS = 2;
constexpr int REGISTERS = 256;
constexpr uint32_t DATA_MASK = 0xFFFFFF;
constexpr uint8_t REG_MODE = 0;
constexpr uint8_t REG_OUTPUT = 35;
constexpr uint32_t OUTPUT_TRISTATE = 0x400;
constexpr uint8_t REG_SAMPLE1 = 46;
constexpr uint8_t REG_SAMPLE2 = 47;
constexpr Time MIN_RESET_PULSE = 500 * vchip::US;
constexpr int FRAME_BITS = 32;

// The board's wiring: which pad each signal of the front ends is on.
struct Wiring {
    const char *name;
    int sclk, mosi, miso;
    int cs[CHIPS]; // AFE1, AFE2
    int reset;
    int led;
};
extern const Wiring FIRST_BOARD;  // sensor_image
extern const Wiring SECOND_BOARD; // sensor_b_image

// The board an image runs on, or nullptr when it drives no front ends.
const Wiring *wiring_for_image(const std::string &image_path);

struct Frame {
    enum Kind { WRITE, READ, IGNORED, INCOMPLETE };
    Time start = 0, end = 0;
    int chip = 0; // 1 or 2
    int bus = -1; // the SPI instance whose clock was on the clock pad; -1 for none
    int bits = 0;
    uint8_t sent[4] = {};     // the bytes the chip took in
    uint8_t answered[4] = {}; // the data-in line at the sampling edges: what the master received
    Kind kind = INCOMPLETE;
    bool transfer = false;    // the master took the received bytes (not a plain send)
    bool both_drove = false;  // both chips drove the data-in line at a sampling edge
    bool contention = false;  // both drove it during a transfer: the received bits are corrupted
    uint32_t mode_after[CHIPS] = {};   // register 0 of both chips once the frame is over
    uint32_t output_after[CHIPS] = {}; // register 35 of both chips once the frame is over

    uint8_t reg() const { return sent[0]; }
    uint32_t data() const { return (uint32_t(sent[1]) << 16) | (uint32_t(sent[2]) << 8) | sent[3]; }
    uint32_t answer() const { return (uint32_t(answered[1]) << 16) | (uint32_t(answered[2]) << 8) | answered[3]; }
};

// Attaches the board (its chips at their reset values, samples 0, no frames); replaces any.
void attach(const Wiring &w);
void detach();
const Wiring *attached();

// Registers as the chip holds them (46 and 47: the samples).
uint32_t reg(int chip, int reg);
// The board's side: sets a register, the samples among them, as the measurement would.
void set_reg(int chip, int reg, uint32_t value);
bool in_reset();
bool drives_data_in(int chip);

// Every frame since the board was attached (or the last clear).
const std::vector<Frame> &frames();
std::vector<Frame> contentions();
void clear_frames();
// Frames are collected only while kept (tests ask for it); a long run keeps nothing.
void keep_frames(bool on);

} // namespace sim::afe
