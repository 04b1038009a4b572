// The chip's random sources: one deterministic DRBG per purpose, each seeded at power-on from the
// run's seed and its own label, so that one purpose's draws never shift another's and the same
// seed gives the same run. A chip reset does not restart them: after a reset the chip draws new
// numbers, as a real chip's source gives.
#pragma once

#include <cstdint>

#include "vchip/crypto.h"

namespace vchip {

// The seed of every random source from the next power-on on (until set again); 1 by default.
void set_random_seed(uint64_t seed);
uint64_t random_seed();

enum class RandomSource {
    FIRMWARE,   // Sys_RNG_Fill: the firmware's key material ("firmware")
    HOST,       // the stack model's pairing: randoms, key pairs, distributed keys ("host")
    CONTROLLER, // the link layer's own: SKD and IV halves of encryption ("controller")
};
const char *random_source_label(RandomSource s);
crypto::Drbg &random_source(RandomSource s);

} // namespace vchip
