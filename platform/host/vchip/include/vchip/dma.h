// The DMA controller: eight channels that move words between bus addresses (registers or RAM),
// paced by the request lines of the peripherals at their ends.
//
// Configuration word (CTRL0) as this chip lays it out:
//   bit 0       ENABLE (also at its bit-band alias): set starts the channel, the channel clears it
//               itself at the end of a linear transfer
//   bit 1       ADDR_MODE: 1 linear (stop after the length), 0 circular (wrap and go on)
//   bit 2, 3    SRC_ADDR_INC, DEST_ADDR_INC: step the address by the word size after each word
//   bits 4..5   TRANSFER_TYPE: 0 memory to memory, 1 memory to peripheral, 2 peripheral to memory,
//               3 peripheral to peripheral; a peripheral end waits for its request line
//   bits 6..7   priority (not modelled: channels are served in number order)
//   bits 9..11  SRC_SELECT, bits 12..14 DEST_SELECT: the request line of that end (4 = UART)
//   bits 16..17 SRC_WORD_SIZE, bits 18..19 DEST_WORD_SIZE: 0 byte, 1 halfword, 2 word
//   bit 21      COUNTER_INT_ENABLE: interrupt when the words of this pass reach the counter value
//   bit 22      COMPLETE_INT_ENABLE: interrupt at the end of each pass
// CTRL1: TRANSFER_LENGTH_SHORT in bits 0..15 (read live, so it can be raised while running),
// COUNTER_INT_VALUE_SHORT in bits 16..31. STATUS: event flags in bits 8..12 (complete, counter,
// started, disabled, bus error), each cleared by writing 1. Channel n interrupts on DMA0_IRQn + n
// (channels 0 to 3).
#pragma once

#include <cstdint>
#include <functional>

namespace vchip::dma {

constexpr int CHANNELS = 8;

// Request lines (the SRC_SELECT / DEST_SELECT values).
constexpr uint32_t REQ_UART = 4;

constexpr uint32_t STATUS_COMPLETE = 1u << 8;
constexpr uint32_t STATUS_COUNTER = 1u << 9;
constexpr uint32_t STATUS_STARTED = 1u << 10;
constexpr uint32_t STATUS_DISABLED = 1u << 11;
constexpr uint32_t STATUS_BUS_ERROR = 1u << 12;

// A peripheral's side of its request line: whether it can take a word now (to_peripheral) or
// has one to give (from the peripheral).
using Ready = std::function<bool(bool to_peripheral)>;
void set_peer(uint32_t request_line, Ready ready);
// A peripheral's readiness changed: the channels waiting on it move what they now can.
void request_changed();

bool channel_running(int ch);
uint32_t words_moved(int ch); // in the current pass

// Test hook: called after every access of a DMA register (internal context), for tests that act
// at a precise point of the firmware's sequence. Cleared at power-on.
using AccessObserver = std::function<void(uint32_t word_addr, bool write)>;
void set_access_observer(AccessObserver observer);

} // namespace vchip::dma
