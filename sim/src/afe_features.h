// The simulator's features for the sensor boards: the VCD trace of the pads and the script
// command that sets front-end registers.
#pragma once

#include "sim/cli.h"
#include "sim/script.h"

namespace sim {

CliOption vcd_option();      // --vcd FILE
BoardCommand afe_command(); // afe CHIP REG VALUE

} // namespace sim
