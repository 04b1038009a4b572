/*
 * Writes the packets on the air to a pcap file of Bluetooth LE link layer records. The constructor
 * opens the file, writes its header and registers an observer; each packet then passes through
 * write(), which builds the bytes with record() and appends them. The first failure is kept and
 * stops further writing. close() unregisters the observer and the destructor calls it, so the Air
 * must outlive the writer.
 */
#include "sim/pcap.h"

#include <cerrno>
#include <cstring>

namespace sim {
namespace {

void le16(std::vector<uint8_t> &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void le32(std::vector<uint8_t> &b, uint32_t v)
{
    le16(b, static_cast<uint16_t>(v));
    le16(b, static_cast<uint16_t>(v >> 16));
}

// Pseudo-header flags: dewhitened, signal power valid, reference access address valid; the
// direction of data PDUs in bits 7 to 9; LE 2M in bits 14 and 15. "CRC checked" stays clear so
// that the reader checks the CRC itself.
constexpr uint16_t FLAGS = 0x0013;
constexpr int8_t SIGNAL_DBM = -45;
constexpr int8_t NOISE_DBM = -128;

} // namespace

// A given plain replaces the PDU and sets the decrypted flag. The CRC bytes come from the packet
// either way and are not computed anew.
std::vector<uint8_t> PcapWriter::record(const Packet &p, const std::vector<uint8_t> *plain)
{
    std::vector<uint8_t> b;
    b.push_back(vchip::ll::rf_channel(p.channel));
    b.push_back(static_cast<uint8_t>(SIGNAL_DBM));
    b.push_back(static_cast<uint8_t>(NOISE_DBM));
    b.push_back(0); // access address offenses
    le32(b, p.access_address);
    uint16_t flags = FLAGS | static_cast<uint16_t>(static_cast<uint16_t>(p.dir) << 7);
    if (p.phy == vchip::ll::Phy::LE_2M)
        flags |= 1u << 14;
    if (plain)
        flags |= FLAGS_DECRYPTED;
    le16(b, flags);
    le32(b, p.access_address);
    const std::vector<uint8_t> &pdu = plain ? *plain : p.pdu;
    b.insert(b.end(), pdu.begin(), pdu.end());
    b.insert(b.end(), p.crc, p.crc + 3);
    return b;
}

PcapWriter::PcapWriter(Air &air, const std::string &path) : air_(air), path_(path)
{
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        error_ = "cannot write capture file '" + path + "': " + std::strerror(errno);
        // No observer is registered; close() later returns false because error_ is set.
        return;
    }
    std::vector<uint8_t> h;
    le32(h, 0xA1B2C3D4); // microsecond timestamps
    le16(h, 2);
    le16(h, 4);
    le32(h, 0); // time zone
    le32(h, 0); // accuracy
    le32(h, 65535);
    le32(h, LINKTYPE_BLUETOOTH_LE_LL_WITH_PHDR);
    if (std::fwrite(h.data(), 1, h.size(), file_) != h.size()) {
        failed_ = true;
        error_ = "cannot write capture file '" + path + "'";
    }
    // The second argument is ignored, so lost packets are captured too.
    observer_ = air_.add_observer([this](const Packet &p, bool) { write(p); });
}

PcapWriter::~PcapWriter()
{
    close();
}

void PcapWriter::write(const Packet &p)
{
    if (!file_ || failed_)
        return;
    std::vector<uint8_t> rec = record(p, air_.decrypted(p));
    std::vector<uint8_t> h;
    le32(h, static_cast<uint32_t>(p.start / vchip::SEC));
    le32(h, static_cast<uint32_t>((p.start % vchip::SEC) / vchip::US));
    // Captured and original length are equal, as no packet is cut.
    le32(h, static_cast<uint32_t>(rec.size()));
    le32(h, static_cast<uint32_t>(rec.size()));
    if (std::fwrite(h.data(), 1, h.size(), file_) != h.size() ||
        std::fwrite(rec.data(), 1, rec.size(), file_) != rec.size()) {
        failed_ = true;
        error_ = "writing capture file '" + path_ + "' failed";
        return;
    }
    records_++;
}

bool PcapWriter::close()
{
    // Clearing observer_ and file_ lets close() run again from the destructor without harm.
    if (observer_) {
        air_.remove_observer(observer_);
        observer_ = 0;
    }
    if (!file_)
        return !failed_ && error_.empty();
    // Buffered data is written out here, so a full disk may show only now. An earlier error is
    // kept.
    if (std::fclose(file_) != 0 && !failed_) {
        failed_ = true;
        error_ = "closing capture file '" + path_ + "' failed";
    }
    file_ = nullptr;
    return !failed_;
}

} // namespace sim
