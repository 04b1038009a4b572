// A capture of an encrypted session as tshark reads it: the encryption start procedure decoded,
// and after it the ATT inside the decrypted records, values and all; every CRC of what went in
// the clear still checked, the decrypted records carrying the CRC the air did.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "bond.h"
#include "capture_file.h"
#include "sim/pcap.h"

namespace bondimg {
namespace {

using sim::Bytes;
using tbtest::have_tshark;
using tbtest::lines;
using tbtest::tshark;

class EncryptedCapture : public BondAir {
protected:
    void SetUp() override
    {
        BondAir::SetUp();
        b = bond_of(central_addr(), ADDR_PUBLIC, 5);
        boot_with({{1, b}});
        path = tbtest::temp_path("pcap");
        pcap = std::make_unique<sim::PcapWriter>(*air, path);
        ASSERT_TRUE(pcap->ok()) << pcap->error();
    }
    void TearDown() override
    {
        pcap.reset();
        std::remove(path.c_str());
        BondAir::TearDown();
    }
    // Connects, reads in the clear, encrypts (twice: the second time after a pause), reads the
    // RX descriptor and writes RX over the encrypted link; the file is closed.
    void session()
    {
        connect_and_settle();
        central->read(TB);
        ASSERT_TRUE(run().ok);
        sim::LinkKey k;
        std::copy(b.LTK, b.LTK + GAP_KEY_LEN, k.ltk.begin());
        k.ediv = b.EDIV;
        std::copy(b.RAND, b.RAND + GAP_RAND_NB_LEN, k.rand.begin());
        central->encrypt(k);
        ASSERT_TRUE(run().ok) << central->last().text;
        central->read(static_cast<uint16_t>(S + 1 + CS_IDX_RX_VALUE_USR_DSCP));
        ASSERT_TRUE(run().ok);
        central->encrypt(k);
        ASSERT_TRUE(run().ok) << central->last().text;
        central->write(RX, Bytes{0xC0, 0xFF, 0xEE});
        ASSERT_TRUE(run().ok) << central->last().text;
        sim.run_for(100 * MS);
        ASSERT_TRUE(pcap->close()) << pcap->error();
    }

    BondInfo_Type b;
    std::string path;
    std::unique_ptr<sim::PcapWriter> pcap;
};

TEST_F(EncryptedCapture, TsharkDecodesTheStartProcedureAndTheAttInsideTheDecryptedRecords)
{
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not on PATH (Debian package tshark)";
    session();
    std::set<std::string> ctrl;
    for (auto &l : lines(tshark(path, "-Y btle.control_opcode -T fields -e btle.control_opcode")))
        ctrl.insert(l);
    for (const char *op : {"0x03", "0x04", "0x05", "0x06", "0x0a", "0x0b"})
        EXPECT_TRUE(ctrl.count(op)) << op;

    auto reads = lines(tshark(path, "-Y 'btatt.opcode == 0x0b' -T fields -e btatt.value"));
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1], "52585f56414c5545") << "RX_VALUE, read over the encrypted link";
    auto writes = lines(tshark(path, "-Y 'btatt.opcode == 0x12' -T fields -e btatt.handle -e btatt.value"));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], vchip::trace::fmt("0x%04x\tc0ffee", RX));
    EXPECT_EQ(tshark(path, "-Y 'btatt.opcode == 0x13'").empty(), false) << "the write response too";
    EXPECT_EQ(tshark(path, "-q -z expert").find("Malformed"), std::string::npos);
}

TEST_F(EncryptedCapture, CrcsInTheClearAreCheckedAndDecryptedRecordsAreFlaggedWithoutTheirMic)
{
    session();
    uint32_t linktype = 0;
    std::vector<tbtest::CaptureRecord> recs = tbtest::read_capture(path, linktype);
    tbtest::CrcCheck crc = tbtest::check_crcs(recs);
    EXPECT_EQ(crc.wrong, 0u);
    EXPECT_GT(crc.data, crc.decrypted) << "the clear part is checked";
    EXPECT_GT(crc.decrypted, 8u);
    size_t flagged = 0;
    for (auto &r : recs) {
        if (!(r.flags & 0x0008))
            continue;
        flagged++;
        EXPECT_EQ(r.flags & sim::PcapWriter::FLAGS_DECRYPTED, sim::PcapWriter::FLAGS_DECRYPTED);
        EXPECT_EQ(r.pdu[1] + 2u, r.pdu.size()) << "the length is the plaintext's, no MIC behind it";
    }
    EXPECT_EQ(flagged, crc.decrypted);
    // Nothing in the file holds the key.
    for (auto &r : recs)
        EXPECT_EQ(std::search(r.pdu.begin(), r.pdu.end(), b.LTK, b.LTK + 8), r.pdu.end());
}

} // namespace
} // namespace bondimg
