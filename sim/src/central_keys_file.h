// The central's stored keys kept in a file across runs (--central-keys FILE), as a phone keeps
// its bonds: what `pair` stored per identity is there for `encrypt` in the next run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/central.h"

namespace sim {

using CentralKeys = std::map<IdentityKey, PeerKeys>;

enum class KeysFile { LOADED, MISSING, BAD };
KeysFile read_central_keys(const std::string &path, CentralKeys &keys, std::string &error);
std::vector<uint8_t> encode_central_keys(const CentralKeys &keys);
// False with the error for content that is not such a file.
bool decode_central_keys(const std::vector<uint8_t> &content, CentralKeys &keys, std::string &error);

} // namespace sim
