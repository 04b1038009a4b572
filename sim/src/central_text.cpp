// Names and texts of the central: UUIDs, addresses, ATT opcodes and errors, properties.
#include <cctype>
#include <cstring>

#include "sim/central.h"
#include "vchip/trace.h"

namespace sim {
namespace {

// The Bluetooth base UUID 00000000-0000-1000-8000-00805F9B34FB, least significant byte first.
const uint8_t BASE_UUID[16] = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80,
                               0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Returns the value of a hex digit in either case, or -1. The cast to unsigned char is needed
// because tolower is undefined for negative values.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

} // namespace

// Puts the short value into the base UUID. The bytes are stored least significant first, so 0xBEC1
// becomes bytes[12] = 0xC1 and bytes[13] = 0xBE.
Uuid Uuid::from16(uint16_t v)
{
    Uuid u;
    std::memcpy(u.bytes, BASE_UUID, 16);
    u.bytes[12] = static_cast<uint8_t>(v);
    u.bytes[13] = static_cast<uint8_t>(v >> 8);
    return u;
}

// ATT carries UUIDs as 2 or 16 bytes, least significant first, which is also the storage order
// here. For another length the result is a default Uuid, with no error reported.
Uuid Uuid::from_wire(const uint8_t *p, size_t len)
{
    if (len == 2)
        return from16(static_cast<uint16_t>(p[0] | p[1] << 8));
    Uuid u;
    if (len == 16)
        std::memcpy(u.bytes, p, 16);
    return u;
}

// Accepts "uuid:" with 4 digits, or the 36-character form with or without the prefix. out is
// written only on success.
bool Uuid::parse(const std::string &text, Uuid &out)
{
    std::string t = text.rfind("uuid:", 0) == 0 ? text.substr(5) : text;
    // The second test insists on the prefix: 9 characters are the 5 of "uuid:" plus 4 digits, so a
    // bare "BEC1" is refused.
    if (t.size() == 4 && text.size() == 9) {
        int v = 0;
        for (char c : t) {
            int d = hex_digit(c);
            if (d < 0)
                return false;
            v = v << 4 | d;
        }
        out = from16(static_cast<uint16_t>(v));
        return true;
    }
    if (t.size() != 36)
        return false;
    uint8_t msb_first[16];
    int n = 0;
    for (size_t i = 0; i < t.size(); i++) {
        // Dashes must stand exactly at these places of the 8-4-4-4-12 form. The groups have even
        // lengths, so a pair of digits never spans a dash.
        bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_here) {
            if (t[i] != '-')
                return false;
            continue;
        }
        // Takes two digits at once; the extra i++ below skips the second one.
        int hi = hex_digit(t[i]), lo = i + 1 < t.size() ? hex_digit(t[i + 1]) : -1;
        if (hi < 0 || lo < 0 || n >= 16)
            return false;
        msb_first[n++] = static_cast<uint8_t>(hi << 4 | lo);
        i++;
    }
    if (n != 16)
        return false;
    // The text starts with the most significant byte, so the order is reversed for storage.
    for (int i = 0; i < 16; i++)
        out.bytes[i] = msb_first[15 - i];
    return true;
}

// Compares all bytes except 12 and 13, which hold the short value.
bool Uuid::is16() const
{
    return !std::memcmp(bytes, BASE_UUID, 12) && bytes[14] == 0 && bytes[15] == 0;
}

// Meaningful only if is16() is true; otherwise it is just two bytes of a long UUID.
uint16_t Uuid::value16() const
{
    return static_cast<uint16_t>(bytes[12] | bytes[13] << 8);
}

// The inverse of from_wire: a UUID on the Bluetooth base is shortened to 2 bytes, also if it was
// given in the long form.
Bytes Uuid::wire() const
{
    if (is16())
        return Bytes{bytes[12], bytes[13]};
    return Bytes(bytes, bytes + 16);
}

// Uuid::parse reads both forms back, so text from a log can be used in a script.
std::string Uuid::text() const
{
    if (is16())
        return vchip::trace::fmt("uuid:%04X", value16());
    std::string s = "uuid:";
    for (int i = 15; i >= 0; i--) {
        s += vchip::trace::fmt("%02x", bytes[i]);
        // i is a byte index counted down from 15, so dashes follow after 4, 6, 8 and 10 bytes.
        if (i == 12 || i == 10 || i == 8 || i == 6)
            s += '-';
    }
    return s;
}

// Short UUIDs are stored expanded, so uuid:BEC1 equals its 36-character spelling.
bool Uuid::operator==(const Uuid &o) const
{
    return !std::memcmp(bytes, o.bytes, 16);
}

// Expects six hex pairs with colons, 17 characters in all. It does not set the address type, and
// on failure out may be partly filled.
bool parse_address(const std::string &text, vchip::ble::Address &out)
{
    if (text.size() != 17)
        return false;
    for (int i = 0; i < 6; i++) {
        size_t at = static_cast<size_t>(i) * 3;
        int hi = hex_digit(text[at]), lo = hex_digit(text[at + 1]);
        // The last pair has no colon after it, hence the test for i < 5.
        if (hi < 0 || lo < 0 || (i < 5 && text[at + 2] != ':'))
            return false;
        // The text is most significant byte first and addr least: for 00:1B:DC:F2:1C:77, addr[5]
        // is 0x00 and addr[0] is 0x77.
        out.addr[5 - i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

const char *att_error_name(uint8_t code)
{
    switch (code) {
    case 0x01:
        return "invalid handle";
    case 0x02:
        return "read not permitted";
    case 0x03:
        return "write not permitted";
    case 0x04:
        return "invalid PDU";
    case 0x05:
        return "insufficient authentication";
    case 0x06:
        return "request not supported";
    case 0x07:
        return "invalid offset";
    case 0x08:
        return "insufficient authorization";
    case 0x09:
        return "prepare queue full";
    case 0x0A:
        return "attribute not found";
    case 0x0B:
        return "attribute not long";
    case 0x0C:
        return "insufficient encryption key size";
    case 0x0D:
        return "invalid attribute value length";
    case 0x0E:
        return "unlikely error";
    case 0x0F:
        return "insufficient encryption";
    case 0x10:
        return "unsupported group type";
    case 0x11:
        return "insufficient resources";
    default:
        // Codes without a name of their own are told apart by range: 0x80 to 0x9F come from the
        // application, 0xE0 and up from profiles. Others, such as 0xA0, are a plain "error".
        return code >= 0x80 && code <= 0x9F ? "application error" : (code >= 0xE0 ? "profile error" : "error");
    }
}

const char *att_opcode_name(uint8_t op)
{
    switch (op) {
    case 0x01:
        return "Error Response";
    case 0x02:
        return "Exchange MTU Request";
    case 0x03:
        return "Exchange MTU Response";
    case 0x04:
        return "Find Information Request";
    case 0x05:
        return "Find Information Response";
    case 0x06:
        return "Find By Type Value Request";
    case 0x07:
        return "Find By Type Value Response";
    case 0x08:
        return "Read By Type Request";
    case 0x09:
        return "Read By Type Response";
    case 0x0A:
        return "Read Request";
    case 0x0B:
        return "Read Response";
    case 0x0C:
        return "Read Blob Request";
    case 0x0D:
        return "Read Blob Response";
    case 0x0E:
        return "Read Multiple Request";
    case 0x0F:
        return "Read Multiple Response";
    case 0x10:
        return "Read By Group Type Request";
    case 0x11:
        return "Read By Group Type Response";
    case 0x12:
        return "Write Request";
    case 0x13:
        return "Write Response";
    case 0x16:
        return "Prepare Write Request";
    case 0x17:
        return "Prepare Write Response";
    case 0x18:
        return "Execute Write Request";
    case 0x19:
        return "Execute Write Response";
    case 0x1B:
        return "Handle Value Notification";
    case 0x1D:
        return "Handle Value Indication";
    case 0x1E:
        return "Handle Value Confirmation";
    case 0x20:
        return "Read Multiple Variable Request";
    case 0x21:
        return "Read Multiple Variable Response";
    case 0x23:
        return "Multiple Handle Value Notification";
    case 0x52:
        return "Write Command";
    case 0xD2:
        return "Signed Write Command";
    default:
        return "ATT PDU";
    }
}

// names follows the bit order of the characteristic properties, so the index is the bit number:
// 0x12 has bits 1 and 4 and gives "read,notify".
std::string properties_text(uint8_t p)
{
    static const char *const names[8] = {"broadcast", "read",     "write-without-response", "write",
                                         "notify",    "indicate", "signed-write",           "extended"};
    std::string s;
    for (int i = 0; i < 8; i++)
        if (p & (1u << i))
            s += s.empty() ? names[i] : std::string(",") + names[i];
    return s.empty() ? "none" : s;
}

} // namespace sim
