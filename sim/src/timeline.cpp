#include "sim/timeline.h"

#include <cstring>

namespace sim {
namespace {

// Writes v in decimal, at least `width` characters, padded on the left with `pad`.
void put_number(std::string &out, unsigned long long v, int width, char pad)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = n; i < width; i++)
        out += pad;
    while (n)
        out += digits[--n];
}

// "   1.234567": the seconds right-aligned in four places, the microseconds in six.
void put_time(std::string &out, vchip::Time t)
{
    put_number(out, t / vchip::SEC, 4, ' ');
    out += '.';
    put_number(out, (t % vchip::SEC) / vchip::US, 6, '0');
}

} // namespace

std::string format_time(vchip::Time t)
{
    std::string out;
    put_time(out, t);
    return out;
}

// Each line is put together in one buffer and written at once.
Timeline::Timeline(std::ostream &out, uint32_t mask) : out_(out)
{
    sink_ = vchip::trace::add_sink(mask, [this](const vchip::trace::Line &l) {
        std::string &line = line_;
        line.clear();
        put_time(line, l.t);
        line += "  ";
        size_t source = std::strlen(l.source);
        line.append(l.source, source);
        if (source < 7)
            line.append(7 - source, ' ');
        line += ' ';
        line += l.text;
        line += '\n';
        out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    });
}

Timeline::~Timeline()
{
    vchip::trace::remove_sink(sink_);
    out_.flush();
}

} // namespace sim
