// Capture files as other tools read them: tshark on PATH, the records of a pcap file, and a CRC
// written from the shift register of the Bluetooth Core Specification (not the link layer's own),
// so a test can check every CRC in a file, which tshark does not do for data channel PDUs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace tbtest {

bool have_tshark();
// What tshark prints on standard output for `-r file args`; a failing tshark fails the test.
std::string tshark(const std::string &file, const std::string &args);
// The non-empty lines of a text.
std::vector<std::string> lines(const std::string &text);

// The CRC register as drawn: position 0 holds the least significant bit of CRCInit, data bits go
// in least significant first, position 23 goes on air first. The three bytes in air order.
std::vector<uint8_t> register_crc(uint32_t init, const uint8_t *pdu, size_t n);

struct CaptureRecord {
    uint32_t aa;
    uint16_t flags;
    std::vector<uint8_t> pdu, crc;
};
// The records of a pcap file with the Bluetooth LE pseudo header; `linktype` from its header.
std::vector<CaptureRecord> read_capture(const std::string &path, uint32_t &linktype);

struct CrcCheck {
    size_t advertising = 0, data = 0;
    size_t wrong = 0;            // records whose CRC is not the one for their channel
    size_t before_connect = 0;   // data PDUs on an access address no CONNECT_IND gave
    size_t decrypted = 0;        // decrypted records: their CRC is that of the ciphertext, not checked
    std::set<uint16_t> directions; // direction codes of the data PDUs (flags bits 7..9)
};
// Checks every record: advertising PDUs against 0x555555, data PDUs against the CRCInit of the
// CONNECT_IND that gave their access address. Decrypted records are counted, not checked: the
// CRC they carry is the one of the encrypted PDU on air.
CrcCheck check_crcs(const std::vector<CaptureRecord> &records);

} // namespace tbtest
