#pragma once

#include <cstdint>

namespace vchip::adc {

// The conversion result a channel reads (set by tests and scripts).
void set_result(int channel, uint32_t value);
uint32_t result(int channel);

} // namespace vchip::adc
