// CRC-24 of the Bluetooth LE link layer, over a PDU's header and payload.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vchip::ll {

constexpr uint32_t ADV_CRC_INIT = 0x555555;

// The shift register after the PDU, in the LFSR's own bit order: bits 0..7 are the first CRC
// byte on air. `init` is CRCInit as a number (the CONNECT_IND field read little-endian).
uint32_t crc24(uint32_t init, const uint8_t *pdu, size_t len);
// The three CRC bytes in air order.
void crc24_bytes(uint32_t init, const uint8_t *pdu, size_t len, uint8_t out[3]);

} // namespace vchip::ll
