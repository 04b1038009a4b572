// What each fuzzing harness does with one input. libFuzzer calls these through fuzz/entry.cpp;
// the regression tests replay saved inputs through them in the ordinary build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

int link_input(const uint8_t *data, size_t size);   // PDUs of a connection
int adv_input(const uint8_t *data, size_t size);    // PDUs on the advertising channels
int l2cap_input(const uint8_t *data, size_t size);  // L2CAP payloads: ATT, SMP, signalling
int script_input(const uint8_t *data, size_t size); // central scripts
int flash_input(const uint8_t *data, size_t size);  // flash files and the bonds subcommand
int cli_input(const uint8_t *data, size_t size);    // the simulator's command line

} // namespace fuzz
