// Command-line options of the air, the capture and the simulated central.
#pragma once

#include <vector>

#include "sim/cli.h"

namespace sim {

std::vector<CliOption> central_options();

} // namespace sim
