#include "vchip/ll/crc.h"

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

} // namespace

// The LFSR of the Core Specification shifted the other way round, so that data bits go in least
// significant first as they do on air: polynomial 0x00065B reflected is 0xDA6000.
uint32_t crc24(uint32_t init, const uint8_t *pdu, size_t len)
{
    uint32_t state = bitrev24(init & 0xFFFFFF);
    for (size_t i = 0; i < len; i++) {
        for (int b = 0; b < 8; b++) {
            uint32_t fb = (state ^ (pdu[i] >> b)) & 1u;
            state >>= 1;
            if (fb)
                state ^= 0xDA6000u;
        }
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
