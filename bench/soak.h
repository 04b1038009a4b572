// The soak run of bench_speed: connect, discover, subscribe, write, disconnect cycles on one image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vchip/time.h"

namespace soak {

struct Report {
    vchip::Time simulated = 0;
    size_t cycles = 0, connected = 0, stuck = 0, faults = 0;
    int resets = 0;
    bool last_cycle_connected = false;
    bool secure = false;
    size_t paired = 0, encrypted = 0; // secure links: pairings, re-encryptions with stored keys
    size_t accepted = 0, delivered = 0, uart_out = 0; // bytes: confirmed writes, of them out, all out
    long rss_early_kb = 0, rss_end_kb = 0;            // max RSS after 10 simulated minutes, at the end
};

// The images the soak knows.
const char *const *images(size_t &count);
// False for an image the soak does not know.
bool run(const char *image, vchip::Time duration, uint64_t seed, Report &out);
bool passed(const Report &r);

} // namespace soak
