// The chip's random source for the firmware's key material. Placeholder until the DRBG-based
// source lands: deterministic, not cryptographically strong.
#include <cstdint>

#include "kestrel.h"
#include "vchip/chip.h"

namespace {
uint64_t state = 0x54424E31u;

void reset()
{
    if (vchip::resetting_from_power_on())
        state = 0x54424E31u;
}

vchip::Component component(15, "random source", reset);
} // namespace

extern "C" uint32_t Sys_RNG_Fill(uint8_t *buffer, uint32_t length)
{
    vchip::cpu_sync();
    for (uint32_t i = 0; i < length; i++) {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        buffer[i] = static_cast<uint8_t>(z ^ (z >> 31));
    }
    vchip::cpu_sync();
    return 0;
}
