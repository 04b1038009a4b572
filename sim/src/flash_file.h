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
// Why a save of the file would fail before it is tried (its directory, its name); empty when
// none is known.
std::string why_flash_file_cannot_be_saved(const std::string &path);
// Replaces the file as a whole: a failed or interrupted save leaves the old file as it was, and
// no copy of the sector beside it (SIGINT, SIGTERM and SIGHUP remove it; the next save removes
// what a SIGKILL left). Through a link, the file the link names is replaced or created.
bool write_flash_file(const std::string &path, const std::vector<uint8_t> &content, std::string &error);
// The same save for any file that holds keys; `what` names it in errors ("flash file").
bool replace_key_file(const std::string &path, const std::vector<uint8_t> &content, const std::string &what,
                      std::string &error);

} // namespace sim
