/*
 * Reads a pcap file into records and recomputes their CRCs independently of the link layer, with
 * helpers that run tshark and split its output. read_capture splits the bytes into pseudo header
 * flags, access address, PDU and CRC; check_crcs then walks those records in file order, learning
 * each connection's CRCInit from its CONNECT_IND before the data PDUs that need it.
 */
#include "capture_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "harness.h"
#include "vchip/ll/crc.h"
#include "vchip/ll/pdu.h"

namespace tbtest {

bool have_tshark()
{
    std::string out;
    return run_command("command -v tshark", out) == 0;
}

std::string tshark(const std::string &file, const std::string &args)
{
    std::string out;
    // Only what tshark prints on standard output (it warns on standard error when run as root).
    int rc = run_command("tshark -r '" + file + "' " + args + " 2>/dev/null | cat", out);
    EXPECT_EQ(rc, 0) << out;
    return out;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

std::vector<uint8_t> register_crc(uint32_t init, const uint8_t *pdu, size_t n)
{
    uint32_t reg = init & 0xFFFFFF;
    for (size_t i = 0; i < n; i++)
        for (int b = 0; b < 8; b++) {
            uint32_t fb = ((reg >> 23) ^ (pdu[i] >> b)) & 1;
            reg = (reg << 1) & 0xFFFFFF;
            if (fb)
                reg ^= 0x00065B;
        }
    // Position 23 becomes bit 0 of the first byte and position 0 bit 7 of the last. With no data
    // and init 0x555555 the result is AA AA AA.
    std::vector<uint8_t> out(3, 0);
    for (int k = 0; k < 24; k++)
        if (reg & (1u << (23 - k)))
            out[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    return out;
}

std::vector<CaptureRecord> read_capture(const std::string &path, uint32_t &linktype)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<CaptureRecord> out;
    auto u32 = [&](size_t at) {
        return all[at] | all[at + 1] << 8 | all[at + 2] << 16 | static_cast<uint32_t>(all[at + 3]) << 24;
    };
    // A missing or short file gives no records and leaves linktype as the caller set it.
    if (all.size() < 24)
        return out;
    linktype = u32(20);
    size_t at = 24;
    while (at + 16 <= all.size()) {
        uint32_t len = u32(at + 8);
        at += 16;
        // The minimum is 19 bytes: pseudo header 10, access address 4, PDU header 2, CRC 3. A
        // truncated or shorter record ends the reading, and the records before it are kept.
        if (at + len > all.size() || len < 10 + 4 + 2 + 3)
            break;
        CaptureRecord r;
        r.flags = static_cast<uint16_t>(all[at + 8] | all[at + 9] << 8);
        r.aa = u32(at + 10);
        r.pdu.assign(all.begin() + static_cast<long>(at + 14), all.begin() + static_cast<long>(at + len - 3));
        r.crc.assign(all.begin() + static_cast<long>(at + len - 3), all.begin() + static_cast<long>(at + len));
        out.push_back(r);
        at += len;
    }
    return out;
}

CrcCheck check_crcs(const std::vector<CaptureRecord> &records)
{
    CrcCheck c;
    std::map<uint32_t, uint32_t> crc_init; // access address -> CRCInit from its CONNECT_IND
    for (auto &r : records) {
        if (r.aa == vchip::ll::ADV_ACCESS_ADDRESS) {
            c.advertising++;
            if (register_crc(vchip::ll::ADV_CRC_INIT, r.pdu.data(), r.pdu.size()) != r.crc)
                c.wrong++;
            // The 36 bytes are a 2-byte header and 34 of payload. Two 6-byte addresses follow the
            // header, which puts the access address at 14 and CRCInit at 18.
            if ((r.pdu[0] & 0x0F) == vchip::ll::CONNECT_IND && r.pdu.size() == 36)
                crc_init[vchip::ll::get32(&r.pdu[14])] = vchip::ll::get24(&r.pdu[18]);
            continue;
        }
        c.data++;
        if (r.flags & 0x0008) {
            c.decrypted++;
            continue;
        }
        auto init = crc_init.find(r.aa);
        if (init == crc_init.end()) {
            c.before_connect++;
            continue;
        }
        if (register_crc(init->second, r.pdu.data(), r.pdu.size()) != r.crc)
            c.wrong++;
        // Reached only by data PDUs whose CRC was compared; flags 0x0180, for example, give code
        // 3.
        c.directions.insert(static_cast<uint16_t>((r.flags >> 7) & 7));
    }
    return c;
}

} // namespace tbtest
