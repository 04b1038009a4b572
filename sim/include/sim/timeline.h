// Prints the trace as a readable timeline: simulated time, source, text.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "vchip/trace.h"

namespace sim {

std::string format_time(vchip::Time t);

class Timeline {
public:
    Timeline(std::ostream &out, uint32_t mask);
    ~Timeline();
    Timeline(const Timeline &) = delete;
    Timeline &operator=(const Timeline &) = delete;

private:
    std::ostream &out_;
    std::string line_;
    int sink_;
};

// The categories a run prints unless told otherwise.
constexpr uint32_t DEFAULT_TIMELINE = vchip::trace::all & ~vchip::trace::reg & ~vchip::trace::irq;

} // namespace sim
