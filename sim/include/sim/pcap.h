// Capture of the air in pcap format, link type 256 (Bluetooth LE link layer with its pseudo
// header), which Wireshark and tshark decode down to ATT. On an encrypted link it writes what a
// sniffer that knows the keys shows: the decrypted PDU with its plaintext length and without the
// MIC, flagged decrypted with the MIC checked and valid, and the CRC the air carried. A PDU it
// cannot decrypt (no keys, other keys) goes in as it was on air.
#pragma once

#include <cstdio>
#include <string>

#include "sim/air.h"

namespace sim {

constexpr uint32_t LINKTYPE_BLUETOOTH_LE_LL_WITH_PHDR = 256;

class PcapWriter {
public:
    PcapWriter(Air &air, const std::string &path);
    ~PcapWriter();
    PcapWriter(const PcapWriter &) = delete;
    PcapWriter &operator=(const PcapWriter &) = delete;

    bool ok() const { return file_ != nullptr && !failed_; }
    const std::string &error() const { return error_; }
    uint64_t records() const { return records_; }
    // Flushes and closes; false when something could not be written.
    bool close();

    // Pseudo-header flags of a decrypted record: decrypted, MIC checked, MIC valid.
    static constexpr uint16_t FLAGS_DECRYPTED = 0x0008 | 0x1000 | 0x2000;

    // The record bytes of one packet (pseudo header, access address, PDU, CRC); with `plain`,
    // the decrypted PDU in the packet's place.
    static std::vector<uint8_t> record(const Packet &p, const std::vector<uint8_t> *plain = nullptr);

private:
    void write(const Packet &p);

    Air &air_;
    std::string path_;
    std::FILE *file_ = nullptr;
    int observer_ = 0;
    bool failed_ = false;
    std::string error_;
    uint64_t records_ = 0;
};

} // namespace sim
