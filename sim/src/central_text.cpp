// Texts of the central's timeline lines: bytes, addresses, advertised names and ATT errors; and
// the addresses scripts give.
#include <cctype>

#include "central_procs.h"
#include "vchip/trace.h"

namespace sim {
namespace {

// Gives 0 to 15, or -1 for anything else. The cast to unsigned char is needed because tolower() is
// undefined for negative values.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

constexpr uint8_t AD_SHORT_NAME = 0x08, AD_COMPLETE_NAME = 0x09;

} // namespace

bool parse_address(const std::string &text, vchip::ble::Address &out)
{
    if (text.size() != 17)
        return false;
    for (int i = 0; i < 6; i++) {
        size_t at = static_cast<size_t>(i) * 3;
        int hi = hex_digit(text[at]), lo = hex_digit(text[at + 1]);
        // The last pair has no colon after it.
        if (hi < 0 || lo < 0 || (i < 5 && text[at + 2] != ':'))
            return false;
        // Text has the most significant byte first, the array has it last: in "C0:11:22:33:44:55",
        // C0 goes to addr[5] and 55 to addr[0]. The type is not set here.
        out.addr[5 - i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::string bytes_text(const Bytes &b)
{
    return b.empty() ? "(empty)" : vchip::trace::hex(b.data(), b.size());
}

std::string addr_text(const vchip::ble::Address &a)
{
    return vchip::ll::address_text(a) + (a.type ? " (random)" : " (public)");
}

std::string ad_name(const Bytes &d)
{
    size_t i = 0;
    // A zero length ends the data early; what follows is padding.
    while (i + 1 < d.size() && d[i]) {
        size_t len = d[i];
        if (i + 1 + len > d.size())
            break;
        // The length counts the type byte, so 03 09 41 42 gives the two characters "AB". The first
        // name wins, short or complete.
        if (d[i + 1] == AD_COMPLETE_NAME || d[i + 1] == AD_SHORT_NAME)
            return std::string(reinterpret_cast<const char *>(&d[i + 2]), len - 1);
        i += 1 + len;
    }
    return {};
}

std::string att_error_text(uint8_t code)
{
    return vchip::trace::fmt("error 0x%02x (%s)", code, att::error_name(code));
}

} // namespace sim
