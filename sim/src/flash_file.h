// The chip's flash kept in a file across runs (--flash FILE), and the bonds subcommand that shows
// the bond records in such a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/cli.h"

namespace sim {

CliOption flash_file_option();
CliSubcommand bonds_subcommand();

// A flash file holds the NVR2 sector as it lies in the chip, 2048 bytes.
enum class FlashFile { LOADED, MISSING, BAD };
FlashFile read_flash_file(const std::string &path, std::vector<uint8_t> &content, std::string &error);
// Replaces the file as a whole: a failed or interrupted save leaves the old file as it was.
bool write_flash_file(const std::string &path, const std::vector<uint8_t> &content, std::string &error);

} // namespace sim
