// The bridge boards' outside world in the simulator: what leaves the UART, the battery voltage on
// the ADC and bytes arriving on the UART's receive line.
#pragma once

#include <vector>

#include "sim/cli.h"
#include "sim/script.h"

namespace sim {

// The pad the bridge boards wire their serial input to.
constexpr int BRIDGE_UART_RX_PAD = 4;
// The most bytes one uart-rx command sends.
constexpr size_t UART_RX_MAX_BYTES = 4096;
// The most bytes that may wait on the line (about 5.7 s of it): a line that would queue more is
// not sent, so a script cannot pile up bytes faster than the line carries them.
constexpr size_t UART_RX_MAX_WAITING = 16 * UART_RX_MAX_BYTES;

std::vector<CliOption> board_io_options();
std::vector<BoardCommand> board_io_commands();

} // namespace sim
