// The interrupt controller and the core's masks.
#pragma once

#include <cstdint>

namespace vchip::irq {

using Handler = void (*)();

constexpr int LINES = 96;

void bind(int line, Handler handler); // the platform's own handlers (SPI driver, stack)
void bind_firmware_vectors();         // the image's handlers, by their vector names
const char *vector_name(int line);
void pend(int line);
bool enabled(int line);
bool pending(int line);
bool in_handler();
uint32_t primask();
uint32_t faultmask();
void set_primask(uint32_t v);
void set_faultmask(uint32_t v);
bool any_enabled();
// Runs pending, enabled interrupts while the masks allow; never nests.
void serve();

} // namespace vchip::irq
