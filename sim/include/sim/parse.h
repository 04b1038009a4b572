// Parsing helpers of the simulator's command line and scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vchip/time.h"

namespace sim {

// "2", "0.5", "1.25": a positive decimal number of seconds, at most nanosecond precision.
bool parse_seconds(const std::string &text, vchip::Time &out);
// Decimal or 0x-prefixed hexadecimal, within [0, max].
bool parse_number(const std::string &text, uint64_t max, uint64_t &out);
// Pairs of hex digits ("0102ff"); false on an odd count or a non-hex character.
bool parse_hex_bytes(const std::string &text, std::vector<uint8_t> &out);
// Splits a line into words at blanks.
std::vector<std::string> split_words(const std::string &line);

} // namespace sim
