#include "sim/timeline.h"

#include <cstring>

namespace sim {
namespace {

constexpr char PAIRS[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                        "8081828384858687888990919293949596979899";

// The seconds column with its point, "   1.": lines come in time order, so it is put together
// once per simulated second.
struct SecondsColumn {
    unsigned long long sec = ~0ull;
    char text[24];
    size_t len = 0;
};

const SecondsColumn &seconds_column(unsigned long long sec)
{
    static SecondsColumn c;
    if (c.sec == sec)
        return c;
    char digits[20];
    int n = 0;
    unsigned long long rest = sec;
    do {
        digits[n++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest);
    size_t len = 0;
    for (int i = n; i < 4; i++)
        c.text[len++] = ' ';
    while (n)
        c.text[len++] = digits[--n];
    c.text[len++] = '.';
    c.len = len;
    c.sec = sec;
    return c;
}

// "   1.234567": the seconds right-aligned in four places (more when they need it), the
// microseconds in six; returns the length written into out (at least 27 bytes).
size_t put_time(char *out, vchip::Time t)
{
    const SecondsColumn &c = seconds_column(t / vchip::SEC);
    std::memcpy(out, c.text, c.len);
    char *us_out = out + c.len;
    unsigned us = static_cast<unsigned>((t % vchip::SEC) / vchip::US);
    for (int i = 2; i >= 0; i--) {
        std::memcpy(us_out + 2 * i, PAIRS + 2 * (us % 100), 2);
        us /= 100;
    }
    return c.len + 6;
}

} // namespace

std::string format_time(vchip::Time t)
{
    char buf[32];
    return std::string(buf, put_time(buf, t));
}

// Each line is put together in one buffer and written at once.
Timeline::Timeline(std::ostream &out, uint32_t mask) : out_(out)
{
    sink_ = vchip::trace::add_sink(mask, [this](const vchip::trace::Line &l) {
        std::string &line = line_;
        char head[96]; // the time (27 at most), two spaces and a source of up to 48
        size_t len = put_time(head, l.t);
        head[len++] = ' ';
        head[len++] = ' ';
        size_t source = std::strlen(l.source);
        if (source <= 48) {
            std::memcpy(head + len, l.source, source);
            len += source;
            for (; source < 7; source++)
                head[len++] = ' ';
            line.assign(head, len);
        } else {
            line.assign(head, len);
            line.append(l.source, source);
        }
        line += ' ';
        line += l.text;
        line += '\n';
        out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    });
}

Timeline::~Timeline()
{
    // The sink captures this, so it has to go before the object does.
    vchip::trace::remove_sink(sink_);
    out_.flush();
}

} // namespace sim
