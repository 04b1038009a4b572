// The UART: 8N1 frames at the rate of its divider, a transmitter with one holding word behind
// its shift register, a receiver that samples the pad DIO UART_SRC selects, and the request line
// that paces DMA channels in DMA mode.
//
// Registers (UART_BASE): CTRL bit 0 enable, bit 1 DMA mode; TX_DATA (low byte sent); RX_DATA
// (reading it takes the byte); STATUS bit 0 a received byte waits, bit 1 the holding word is
// full, bit 2 a frame is on the line, bit 3 receive overrun, bit 4 framing error (bits 3 and 4
// stay until written 1); SPEED_CTRL the bit time in 1/256 system clock cycles.
#pragma once

#include <cstdint>
#include <vector>

#include "vchip/time.h"

namespace vchip::uart {

constexpr uint32_t STATUS_RX_FULL = 1u << 0;
constexpr uint32_t STATUS_TX_FULL = 1u << 1;
constexpr uint32_t STATUS_TX_BUSY = 1u << 2;
constexpr uint32_t STATUS_RX_OVERRUN = 1u << 3;
constexpr uint32_t STATUS_RX_FRAME_ERROR = 1u << 4;

struct LineByte {
    Time t; // start of the frame (transmit) or time of the stop bit's sample (receive)
    uint8_t byte;
};

// Every byte the transmitter has put on the line, since power-on (chip resets keep it, as a
// terminal on the line would).
const std::vector<LineByte> &tx_log();
void clear_tx_log();
// Every byte the receiver has taken in, since power-on.
const std::vector<LineByte> &rx_log();
// Both logs fill only while kept (tests and --uart-out ask for it); a long run keeps nothing.
void keep_logs(bool on);
// True while a frame is on the line or a word waits in the holding register.
bool tx_busy();

// The board's side of a serial line into a pad: frames the bytes onto the pad at the board's
// rate, 8N1, back to back and after whatever that pad is still being sent. The pad idles high.
constexpr uint32_t BOARD_BAUD = 115200;
void board_send(int pad, const std::vector<uint8_t> &bytes);
// When the board's line into that pad goes idle again.
Time board_idle_at(int pad);
// Bytes sent into that pad whose frames have not started on the line yet.
size_t board_waiting(int pad);

} // namespace vchip::uart
