#include "vchip/ll/crc.h"

#include <cstdint>
#include <cstring>

namespace vchip::ll {
namespace {

uint32_t bitrev24(uint32_t v)
{
    uint32_t r = 0;
    for (int i = 0; i < 24; i++)
        if (v & (1u << i))
            r |= 1u << (23 - i);
    return r;
}

// The LFSR of the Core Specification shifted the other way round, so that data bits go in least
// significant first as they do on air: polynomial 0x00065B reflected is 0xDA6000. A byte at a
// time through a table of the register's eight shifts; the tests check it against the bit loop.
constexpr uint32_t POLY_REFLECTED = 0xDA6000u;

struct Table {
    uint32_t v[256];
    constexpr Table() : v()
    {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t state = i;
            for (int b = 0; b < 8; b++)
                state = (state >> 1) ^ ((state & 1u) ? POLY_REFLECTED : 0u);
            v[i] = state;
        }
    }
};

constexpr Table TABLE;

// Advertising sends the same PDU on every channel and at every interval: the last short PDU's
// CRC is kept.
struct Last {
    uint32_t init = 0, crc = 0;
    size_t len = SIZE_MAX;
    uint8_t pdu[64];
};

Last last;

} // namespace

uint32_t crc24(uint32_t init, const uint8_t *pdu, size_t len)
{
    bool short_pdu = len <= sizeof last.pdu;
    if (short_pdu && len == last.len && init == last.init && std::memcmp(pdu, last.pdu, len) == 0)
        return last.crc;
    uint32_t state = bitrev24(init & 0xFFFFFF);
    for (size_t i = 0; i < len; i++)
        state = (state >> 8) ^ TABLE.v[(state ^ pdu[i]) & 0xFFu];
    if (short_pdu) {
        last.init = init;
        last.len = len;
        last.crc = state;
        if (len)
            std::memcpy(last.pdu, pdu, len);
    }
    return state;
}

void crc24_bytes(uint32_t init, const uint8_t *pdu, size_t len, uint8_t out[3])
{
    uint32_t s = crc24(init, pdu, len);
    out[0] = static_cast<uint8_t>(s);
    out[1] = static_cast<uint8_t>(s >> 8);
    out[2] = static_cast<uint8_t>(s >> 16);
}

} // namespace vchip::ll
