#include "sim/timeline.h"

#include <cstring>

namespace sim {
namespace {

// "   1.234567": the seconds right-aligned in four places (more when they need it), the
// microseconds in six; returns the length written into out (at least 27 bytes).
size_t put_time(char *out, vchip::Time t)
{
    char digits[20];
    int n = 0;
    unsigned long long sec = t / vchip::SEC;
    do {
        digits[n++] = static_cast<char>('0' + sec % 10);
        sec /= 10;
    } while (sec);
    size_t len = 0;
    for (int i = n; i < 4; i++)
        out[len++] = ' ';
    while (n)
        out[len++] = digits[--n];
    out[len++] = '.';
    unsigned long long us = (t % vchip::SEC) / vchip::US;
    for (int i = 5; i >= 0; i--) {
        out[len + static_cast<size_t>(i)] = static_cast<char>('0' + us % 10);
        us /= 10;
    }
    return len + 6;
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
    vchip::trace::remove_sink(sink_);
    out_.flush();
}

} // namespace sim
