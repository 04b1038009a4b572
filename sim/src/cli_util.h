// Parsing helpers of the simulator's command line and scripts.
#pragma once

#include <cstdint>
#include <string>

#include "vchip/time.h"

namespace sim {

// "2", "0.5", "1.25": a positive decimal number of seconds, at most nanosecond precision.
bool parse_seconds(const std::string &text, vchip::Time &out);
// Decimal or 0x-prefixed hexadecimal, within [0, max].
bool parse_number(const std::string &text, uint64_t max, uint64_t &out);

} // namespace sim
