// The capture file as other tools read it: tshark decodes the advertising and every ATT PDU and
// puts fragmented L2CAP frames together; the data channel CRCs, which tshark does not check, are
// checked here with a CRC written from the shift register of the Bluetooth Core Specification.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "air_fixture.h"
#include "sim/pcap.h"

namespace linktest {
namespace {

bool have_tshark()
{
    std::string out;
    return tbtest::run_command("command -v tshark", out) == 0;
}

std::string tshark(const std::string &file, const std::string &args)
{
    std::string out;
    // Only what tshark prints on standard output (it warns on standard error when run as root).
    int rc = tbtest::run_command("tshark -r '" + file + "' " + args + " 2>/dev/null | cat", out);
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

// The Core Specification's CRC register as drawn: position 0 holds the least significant bit of
// CRCInit, data bits go in least significant first, position 23 goes on air first.
Bytes register_crc(uint32_t init, const uint8_t *pdu, size_t n)
{
    uint32_t reg = init & 0xFFFFFF;
    for (size_t i = 0; i < n; i++)
        for (int b = 0; b < 8; b++) {
            uint32_t fb = ((reg >> 23) ^ (pdu[i] >> b)) & 1;
            reg = (reg << 1) & 0xFFFFFF;
            if (fb)
                reg ^= 0x00065B;
        }
    Bytes out(3, 0);
    for (int k = 0; k < 24; k++)
        if (reg & (1u << (23 - k)))
            out[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    return out;
}

struct Record {
    uint32_t aa;
    uint16_t flags;
    Bytes pdu, crc;
};

std::vector<Record> read_capture(const std::string &path, uint32_t &linktype)
{
    std::ifstream f(path, std::ios::binary);
    Bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<Record> out;
    auto u32 = [&](size_t at) {
        return all[at] | all[at + 1] << 8 | all[at + 2] << 16 | static_cast<uint32_t>(all[at + 3]) << 24;
    };
    if (all.size() < 24)
        return out;
    linktype = u32(20);
    size_t at = 24;
    while (at + 16 <= all.size()) {
        uint32_t len = u32(at + 8);
        at += 16;
        if (at + len > all.size() || len < 10 + 4 + 2 + 3)
            break;
        Record r;
        r.flags = static_cast<uint16_t>(all[at + 8] | all[at + 9] << 8);
        r.aa = u32(at + 10);
        r.pdu.assign(all.begin() + static_cast<long>(at + 14), all.begin() + static_cast<long>(at + len - 3));
        r.crc.assign(all.begin() + static_cast<long>(at + len - 3), all.begin() + static_cast<long>(at + len));
        out.push_back(r);
        at += len;
    }
    return out;
}

class Capture : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        path = temp_path("pcap");
        pcap = std::make_unique<sim::PcapWriter>(*air, path);
        ASSERT_TRUE(pcap->ok()) << pcap->error();
    }
    // A session with a fragmented write, a lost PDU and a PHY change, written to the file.
    void session()
    {
        host.data_length_on_connect = 251;
        ASSERT_TRUE(connect());
        central->exchange_mtu(247);
        central->discover();
        central->read(H_TB1);
        central->write(H_LONG, long_value());
        central->subscribe(sim::Uuid::from16(0xBEC1));
        ASSERT_TRUE(run().ok) << central->last().text;
        bool dropped = false;
        air->lose_if([&dropped](const Packet &p) {
            if (dropped || p.dir != vchip::ll::Dir::PERIPHERAL_TO_CENTRAL || !carries(p, {0x1B}))
                return false;
            return dropped = true;
        });
        host.notify(H_TB1, {4, 3, 2, 1});
        vchip::ble::controller()->set_phy(host.link, vchip::ll::PHY_BIT_2M, vchip::ll::PHY_BIT_2M);
        sim.run_for(500 * MS);
        ASSERT_EQ(central->notifications().size(), 1u);
        ASSERT_TRUE(pcap->close()) << pcap->error();
    }
    static Bytes long_value()
    {
        Bytes v(120);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = static_cast<uint8_t>(0xA0 + i);
        return v;
    }

    std::string path;
    std::unique_ptr<sim::PcapWriter> pcap;
};

TEST_F(Capture, TsharkShowsTheAdvertisingNameAndManufacturerData)
{
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not on PATH (Debian package tshark)";
    sim.run_for(200 * MS);
    ASSERT_TRUE(pcap->close());
    std::string out = tshark(path, "-Y 'btle.advertising_header.pdu_type == 0' -T fields -e btle.advertising_address "
                                   "-e btcommon.eir_ad.entry.device_name -e btcommon.eir_ad.entry.company_id "
                                   "-e btcommon.eir_ad.entry.data");
    auto l = lines(out);
    ASSERT_GE(l.size(), 12u);
    for (auto &line : l)
        EXPECT_EQ(line, "e5:ff:ff:22:11:94\tTarnbeacon_UART\t0xffff\t03");
    EXPECT_EQ(tshark(path, "-Y btle.crc.incorrect"), "");
}

TEST_F(Capture, TsharkDecodesEveryAttPduAndReassemblesFragments)
{
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not on PATH (Debian package tshark)";
    session();
    std::set<std::string> opcodes;
    for (auto &l : lines(tshark(path, "-Y btatt -T fields -e btatt.opcode")))
        opcodes.insert(l);
    for (const char *op : {"0x02", "0x03", "0x10", "0x11", "0x08", "0x09", "0x04", "0x05", "0x0a", "0x0b", "0x12",
                           "0x13", "0x01", "0x1b"})
        EXPECT_TRUE(opcodes.count(op)) << op;
    // The 120-byte write went in five fragments of at most 27 octets and comes out whole.
    Bytes v = long_value();
    std::string want = vchip::trace::hex(v.data(), v.size(), "");
    auto writes = lines(tshark(path, "-Y 'btatt.opcode == 0x12 && btatt.handle == 0x000a' -T fields -e btatt.value"));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], want);
    auto notes = lines(tshark(path, "-Y 'btatt.opcode == 0x1b' -T fields -e btatt.handle -e btatt.value"));
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back(), "0x0006\t04030201");
    // Both control procedures the link ran are decoded as such.
    std::string ctrl = tshark(path, "-Y btle.control_opcode -T fields -e btle.control_opcode");
    EXPECT_NE(ctrl.find("0x14"), std::string::npos) << ctrl; // LL_LENGTH_REQ
    EXPECT_NE(ctrl.find("0x18"), std::string::npos) << ctrl; // LL_PHY_UPDATE_IND
}

TEST_F(Capture, EveryCrcIsRightForTheChannelItWasSentOn)
{
    session();
    uint32_t linktype = 0;
    std::vector<Record> recs = read_capture(path, linktype);
    EXPECT_EQ(linktype, sim::LINKTYPE_BLUETOOTH_LE_LL_WITH_PHDR);
    ASSERT_GT(recs.size(), 50u);
    // The register as drawn agrees with the advertising vector first.
    Bytes vector_pdu{0x40, 0x09, 0xaa, 0xfb, 0x0d, 0x94, 0x81, 0x70, 0x02, 0x01, 0x06};
    ASSERT_EQ(register_crc(0x555555, vector_pdu.data(), vector_pdu.size()), (Bytes{0x27, 0xd9, 0xa5}));
    std::map<uint32_t, uint32_t> crc_init; // access address -> CRCInit from its CONNECT_IND
    size_t data_pdus = 0, directions = 0;
    std::set<uint16_t> dirs;
    for (auto &r : recs) {
        if (r.aa == vchip::ll::ADV_ACCESS_ADDRESS) {
            EXPECT_EQ(register_crc(0x555555, r.pdu.data(), r.pdu.size()), r.crc);
            if ((r.pdu[0] & 0x0F) == vchip::ll::CONNECT_IND && r.pdu.size() == 36)
                crc_init[vchip::ll::get32(&r.pdu[14])] = vchip::ll::get24(&r.pdu[18]);
            continue;
        }
        ASSERT_TRUE(crc_init.count(r.aa)) << "data PDU before its CONNECT_IND";
        EXPECT_EQ(register_crc(crc_init[r.aa], r.pdu.data(), r.pdu.size()), r.crc);
        dirs.insert(static_cast<uint16_t>((r.flags >> 7) & 7));
        data_pdus++;
    }
    directions = dirs.size();
    EXPECT_GT(data_pdus, 40u);
    EXPECT_EQ(directions, 2u);
    EXPECT_EQ(*dirs.begin(), 2);
}

TEST(PcapWriter, AnUnwritablePathIsAClearError)
{
    sim::Air air;
    sim::PcapWriter w(air, "/nonexistent-dir/capture.pcap");
    EXPECT_FALSE(w.ok());
    EXPECT_NE(w.error().find("/nonexistent-dir/capture.pcap"), std::string::npos) << w.error();
}

} // namespace
} // namespace linktest
