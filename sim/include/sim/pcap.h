// Capture of the air in pcap format, link type 256 (Bluetooth LE link layer with its pseudo
// header), which Wireshark and tshark decode down to ATT.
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

    // The record bytes of one packet (pseudo header, access address, PDU, CRC).
    static std::vector<uint8_t> record(const Packet &p);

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
