// The chip's sixteen digital pads: configuration words, levels, and what drives them.
#pragma once

#include <cstdint>
#include <functional>

namespace vchip::pads {

constexpr int COUNT = 16;

// PULL_UP is a resistor on the board: the pad reads high unless the chip drives it.
enum class Drive { NONE, LOW, HIGH, PULL_UP };

// The board's side of a pad (a button, a sensor's output); survives chip resets.
void set_external(int pad, Drive d);
Drive external(int pad);
// A peripheral's output signal, shown on every pad whose mode selects that function.
void set_function_output(uint32_t mode, int level);
int level(int pad);
uint32_t config(int pad);
bool driven_by_chip(int pad);

// Called on every level change of any pad (internal context).
using Listener = std::function<void(int pad, int level)>;
int add_listener(Listener l);
// A listener of the chip's own peripherals: it does not count as someone watching the pads.
int add_chip_listener(Listener l);
// A board model that needs every change in its order but not at its exact time, and reports
// nothing from the clock and data edges of a bus word (see spi.h: set_word_check).
int add_order_listener(Listener l);
void remove_listener(int id);
// Whether a level change of a pad showing `mode` could be seen at all: a pad trace, a listener
// outside the chip, or a pad interrupt. Peripherals skip the edges nobody can see.
bool function_observed(uint32_t mode);
// Whether a bus's clock and data edges (pads showing either mode, and the input pad) could be
// seen at their times: a pad trace of them, a listener other than the chip's and order
// listeners, or a pad interrupt on them.
bool bus_edges_timed(uint32_t clock_mode, uint32_t data_mode, int input_pad);
// Called before any pad changes or is read, so that a peripheral that shifts a word's edges in
// one go brings them up to date first (the SPI instances).
void set_catch_up(void (*fn)());

const char *pad_name(int pad); // "DIO6"

// A pad that carries a serial bus's bits: its level changes stay out of the pad trace (the bus
// traces its frames, and a VCD shows the bits). Cleared by every chip reset.
void set_bus_pad(int pad, bool on);

} // namespace vchip::pads
