// The firmware's C heap (malloc and free are redirected here): a bounded heap whose exhaustion
// tests can force.
#pragma once

#include <cstddef>

namespace vchip::heap {

constexpr size_t DEFAULT_LIMIT = 4096;
constexpr size_t BLOCK_OVERHEAD = 8;

void set_limit(size_t bytes);
size_t limit();
size_t in_use();
size_t blocks();
// The next n allocations fail (return NULL), whatever the room.
void fail_next(int n);

} // namespace vchip::heap
