// The timeline's line: time, source padded to seven, text; written without printf, so checked
// against the printf layout it has always had.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "sim/timeline.h"
#include "vchip/time.h"

namespace {

// The expected text comes from integer division alone: whole seconds, then the microseconds left
// over, with anything below a microsecond cut off, not rounded. So 1234567 us becomes "
// 1.234567".
std::string printf_time(vchip::Time t)
{
    // Twenty digits of seconds, the point, six digits and the terminator need 28 bytes, so even
    // vchip::NEVER fits.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%4llu.%06llu", static_cast<unsigned long long>(t / vchip::SEC),
                  static_cast<unsigned long long>((t % vchip::SEC) / vchip::US));
    return buf;
}

TEST(TimelineFormat, TimesAsPrintfWroteThemFromZeroToTheEndOfTime)
{
    // 9999 s is the last value that fits the four padded columns; 10000 s prints as
    // "10000.000000", one character wider.
    const vchip::Time times[] = {0,
                                 999,                          // below a microsecond
                                 1 * vchip::US,
                                 1234567 * vchip::US,          // 1.234567
                                 9999 * vchip::SEC + 999999 * vchip::US,
                                 10000 * vchip::SEC,           // five digits push the column
                                 86400 * vchip::SEC + 5 * vchip::US,
                                 vchip::NEVER};
    for (vchip::Time t : times)
        EXPECT_EQ(sim::format_time(t), printf_time(t)) << t;
}

TEST(TimelineFormat, LinesPadShortSourcesAndKeepLongOnesWhole)
{
    std::ostringstream out;
    {
        // The timeline lives only in this block, so out is read after its destructor has run.
        sim::Timeline timeline(out, vchip::trace::all);
        vchip::trace::emit(vchip::trace::chip, "ll", "short");
        vchip::trace::emit(vchip::trace::chip, "central", "seven");
        vchip::trace::emit(vchip::trace::chip, "a-central-with-a-very-long-name-of-more-than-48-chars", "long");
    }
    // "ll" gets five spaces of padding and one separator; "central" fills the seven columns and
    // gets the separator alone.
    EXPECT_EQ(out.str(), "   0.000000  ll      short\n"
                         "   0.000000  central seven\n"
                         "   0.000000  a-central-with-a-very-long-name-of-more-than-48-chars long\n");
}

} // namespace
