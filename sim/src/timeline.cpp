/*
 * Prints trace lines as they occur, each with its time in seconds to the microsecond, so that 2.5
 * s reads "   2.500000".
 */
#include "sim/timeline.h"

namespace sim {

std::string format_time(vchip::Time t)
{
    return vchip::trace::fmt("%4llu.%06llu", static_cast<unsigned long long>(t / vchip::SEC),
                             static_cast<unsigned long long>((t % vchip::SEC) / vchip::US));
}

Timeline::Timeline(std::ostream &out, uint32_t mask) : out_(out)
{
    sink_ = vchip::trace::add_sink(mask, [this](const vchip::trace::Line &l) {
        out_ << format_time(l.t) << "  " << vchip::trace::fmt("%-7s", l.source) << " " << l.text << '\n';
    });
}

Timeline::~Timeline()
{
    // The sink captures this, so it has to go before the object does.
    vchip::trace::remove_sink(sink_);
    out_.flush();
}

} // namespace sim
