// The link-layer library both sides share: CRC, PDU layouts, channel selection, air times and
// L2CAP reassembly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vchip/ll/channel.h"
#include "vchip/ll/crc.h"
#include "vchip/ll/l2cap.h"
#include "vchip/ll/pdu.h"

namespace {

using namespace vchip::ll;

// Checks the link-layer library against fixed bytes: from_hex turns a hex string into the PDU an
// encoder must give, and several tests then decode the same bytes back into fields. The CRC is
// checked twice, against one known packet and against a plain bit-by-bit register. The reassembly
// test takes its cases from a table and feeds each case's fragments in order to one Reassembler,
// which carries the partial frame from call to call.
Bytes from_hex(const std::string &h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

TEST(Crc24, MatchesTheAdvertisingVector)
{
    // ADV_IND from a resolvable private address with the Flags element (BLE-VECTORS.md).
    Bytes pdu = from_hex("4009aafb0d948170020106");
    uint8_t crc[3];
    crc24_bytes(ADV_CRC_INIT, pdu.data(), pdu.size(), crc);
    EXPECT_EQ(Bytes(crc, crc + 3), from_hex("27d9a5"));
    // One bit more in the PDU gives another CRC.
    pdu[2] ^= 1;
    crc24_bytes(ADV_CRC_INIT, pdu.data(), pdu.size(), crc);
    EXPECT_NE(Bytes(crc, crc + 3), from_hex("27d9a5"));
}

// The register shifted one bit at a time, as the air sends them: the byte-wise CRC must agree.
uint32_t crc24_bit_by_bit(uint32_t init, const Bytes &pdu)
{
    // The register shifts right, so the init value goes in mirrored: bit 0 lands in bit 23. For
    // example 0x123456 becomes 0x6A2C48.
    uint32_t state = 0;
    for (int i = 0; i < 24; i++)
        if (init & (1u << i))
            state |= 1u << (23 - i);
    for (uint8_t byte : pdu)
        for (int b = 0; b < 8; b++) {
            // Octets go in lowest bit first. The mask below is the CRC-24 polynomial 0x00065B
            // mirrored in 24 bits, to match the right shift.
            uint32_t fb = (state ^ (byte >> b)) & 1u;
            state >>= 1;
            if (fb)
                state ^= 0xDA6000u;
        }
    return state;
}

TEST(Crc24, AgreesWithTheBitByBitRegisterForEveryLengthAndInit)
{
    const uint32_t inits[] = {ADV_CRC_INIT, 0x000000, 0xFFFFFF, 0x8EEC67, 0x123456};
    Bytes pdu;
    uint32_t x = 0x9E3779B9u;
    // 257 is a two-octet header with a payload of 255. The octet is appended after the checks, so
    // the first round covers an empty PDU, where the result is just the mirrored init value.
    for (size_t len = 0; len <= 257; len++) {
        for (uint32_t init : inits)
            ASSERT_EQ(crc24(init, pdu.data(), pdu.size()), crc24_bit_by_bit(init, pdu))
                << "length " << len << ", init " << std::hex << init;
        // The fixed seed gives the same octets on every run; the top byte is used because the low
        // bits of such a generator repeat quickly.
        x = x * 1664525u + 1013904223u;
        pdu.push_back(static_cast<uint8_t>(x >> 24));
    }
}

TEST(AdvertisingPdus, AdvIndCarriesTheRandomAddressAndTheData)
{
    vchip::ble::Address own{{0x94, 0x11, 0x22, 0xFF, 0xFF, 0xE5}, 1};
    Bytes data = from_hex("020106");
    Bytes pdu = make_adv_with_data(ADV_IND, own, data);
    // 0x40 is type 0 with TxAdd set for a random address; length 9 is six address octets, lowest
    // first, and three of data.
    EXPECT_EQ(pdu, from_hex("4009941122ffffe5020106"));
    AdvPdu back;
    ASSERT_TRUE(decode_adv(pdu.data(), pdu.size(), back));
    EXPECT_EQ(back.type, ADV_IND);
    EXPECT_TRUE(back.tx_add);
    // A length field that disagrees with the bytes is refused.
    pdu[1]++;
    EXPECT_FALSE(decode_adv(pdu.data(), pdu.size(), back));
}

TEST(AdvertisingPdus, ScanRequestAndConnectIndLayouts)
{
    vchip::ble::Address central{{0x77, 0x1C, 0xF2, 0xDC, 0x1B, 0x00}, 0};
    vchip::ble::Address device{{0x94, 0x11, 0x22, 0xFF, 0xFF, 0xE5}, 1};
    // 0x83 is type 3 with RxAdd set, because the device's address is random, and TxAdd clear for
    // the public central.
    EXPECT_EQ(make_scan_req(central, device), from_hex("830c771cf2dc1b00941122ffffe5"));

    ConnectInd c;
    c.init_a = central;
    c.adv_a = device;
    c.access_address = 0x50654C29;
    c.crc_init = 0x123456;
    c.win_size = 2;
    c.win_offset = 3;
    c.interval = 24;
    c.latency = 1;
    c.timeout = 500;
    c.channel_map = 0x1FFFFFFFFEull;
    c.hop = 9;
    c.sca = 5;
    // Numbers go out lowest octet first, so 0x50654C29 becomes 29 4c 65 50. The last octet packs
    // two fields, sca 5 above the five bits of hop 9: 0xA0 | 0x09 = 0xA9.
    Bytes pdu = encode_connect_ind(c);
    EXPECT_EQ(pdu, from_hex("8522"
                            "771cf2dc1b00"
                            "941122ffffe5"
                            "294c6550"
                            "563412"
                            "02"
                            "0300"
                            "1800"
                            "0100"
                            "f401"
                            "feffffff1f"
                            "a9"));
    AdvPdu a;
    ConnectInd back;
    ASSERT_TRUE(decode_adv(pdu.data(), pdu.size(), a));
    ASSERT_TRUE(decode_connect_ind(a, back));
    EXPECT_EQ(back.access_address, c.access_address);
    EXPECT_EQ(back.crc_init, c.crc_init);
    EXPECT_EQ(back.channel_map, c.channel_map);
    EXPECT_EQ(back.hop, 9);
    EXPECT_EQ(back.sca, 5);
    // The address types are not in the payload; they travel as TxAdd and RxAdd in the header octet
    // 0x85.
    EXPECT_EQ(back.init_a.type, 0);
    EXPECT_EQ(back.adv_a.type, 1);
}

TEST(ChannelSelection1, RemapsUnusedChannelsOntoTheUsedOnes)
{
    // Only the even channels are used; hop 7 gives the unmapped channels 7 14 21 28 35 5 12 19,
    // and an odd (unused) one k goes to used[k mod 19] = 2 (k mod 19).
    uint64_t even = 0;
    for (int ch = 0; ch < 37; ch += 2)
        even |= 1ull << ch;
    ChannelSelector s(even, 7);
    std::vector<int> got;
    // Each step adds the hop to the unmapped channel, not to the one returned: 21 is unused and
    // gives 4, yet the next is 21 + 7 = 28.
    for (int i = 0; i < 8; i++)
        got.push_back(s.next());
    EXPECT_EQ(got, (std::vector<int>{14, 14, 4, 28, 32, 10, 12, 0}));

    ChannelSelector all(ALL_DATA_CHANNELS, 5);
    got.clear();
    for (int i = 0; i < 9; i++)
        got.push_back(all.next());
    EXPECT_EQ(got, (std::vector<int>{5, 10, 15, 20, 25, 30, 35, 3, 8}));
}

TEST(AirTime, PerPhyAndTheTimeLimitsOfTheDataLength)
{
    // Preamble, access address and CRC add 8 octets at 1M: (8 + 29) * 8 = 296 us. At 2M the
    // preamble is one octet longer and an octet takes 4 us: (9 + 29) * 4 = 152 us.
    EXPECT_EQ(air_time(Phy::LE_1M, 2 + 27), 296 * vchip::US);
    EXPECT_EQ(air_time(Phy::LE_2M, 2 + 27), 152 * vchip::US);
    EXPECT_EQ(air_time(Phy::LE_1M, 2 + 251), 2088 * vchip::US);
    EXPECT_EQ(air_time(Phy::LE_1M, 2 + 0), 80 * vchip::US);
    // The limits count a MIC: 328 us and 2120 us are 27 and 251 octets at 1M; 328 us is 67 at 2M.
    EXPECT_EQ(octets_for_time(Phy::LE_1M, 328), 27);
    EXPECT_EQ(octets_for_time(Phy::LE_1M, 2120), 251);
    EXPECT_EQ(octets_for_time(Phy::LE_2M, 328), 67);
    // 2120 / 4 - 15 = 515 octets would fit, so the cap of 251 decides here; for 328 us the same
    // sum gives 82 - 15 = 67.
    EXPECT_EQ(octets_for_time(Phy::LE_2M, 2120), 251);
    EXPECT_EQ(time_for_octets(Phy::LE_1M, 251), 2120);
    EXPECT_EQ(rf_channel(37), 0);
    EXPECT_EQ(rf_channel(38), 12);
    EXPECT_EQ(rf_channel(39), 39);
    // Data channels skip RF channel 12, which advertising channel 38 uses, so 10 goes to 11 but 11
    // goes to 13.
    EXPECT_EQ(rf_channel(10), 11);
    EXPECT_EQ(rf_channel(11), 13);
}

TEST(AccessAddress, TheCoreRulesRejectTheBadOnes)
{
    struct Case {
        uint32_t aa;
        bool ok;
    } cases[] = {
        {0x8E89BED6, false}, // the advertising access address
        {0x8E89BFD6, false}, // one bit away from it
        {0xC3C3C3C3, false}, // four equal octets
        {0x807F807F, false}, // more than six equal bits in a row
        {0x55AA55AA, false}, // more than 24 transitions
        {0x0C9A4E35, false}, // fewer than two transitions in the top six bits
        {0x50654C29, true},  {0xAF9A7C2E, true},
    };
    for (auto &c : cases)
        EXPECT_EQ(valid_access_address(c.aa), c.ok) << std::hex << c.aa;
}

TEST(ControlPdus, EncodeAndDecodeWithTheirLengths)
{
    LengthPdu l{251, 2120, 27, 328};
    Bytes b = ctrl_length(LL_LENGTH_REQ, l);
    EXPECT_EQ(b, from_hex("14fb0048081b004801"));
    // The expected length leaves out the opcode, hence the minus one here and the plus one when
    // parsing.
    EXPECT_EQ(static_cast<int>(b.size()) - 1, ctrl_data_length(LL_LENGTH_REQ));
    LengthPdu back = parse_length(b.data() + 1);
    EXPECT_EQ(back.max_rx_octets, 251);
    EXPECT_EQ(back.max_tx_time, 328);

    Bytes u = ctrl_phy_update(PhyUpdateInd{PHY_BIT_2M, PHY_BIT_2M, 0x1234});
    EXPECT_EQ(u, from_hex("1802023412"));
    ConnUpdateInd cu{1, 0, 12, 0, 200, 77};
    EXPECT_EQ(ctrl_conn_update(cu), from_hex("00"
                                             "01"
                                             "0000"
                                             "0c00"
                                             "0000"
                                             "c800"
                                             "4d00"));
    ConnParamReq r;
    r.interval_min = 6;
    r.interval_max = 12;
    r.timeout = 300;
    Bytes req = ctrl_conn_param(LL_CONNECTION_PARAM_REQ, r);
    ASSERT_EQ(static_cast<int>(req.size()) - 1, ctrl_data_length(LL_CONNECTION_PARAM_REQ));
    EXPECT_EQ(parse_conn_param(req.data() + 1).interval_max, 12);
    EXPECT_EQ(ctrl_data_length(0x3F), -1);
}

TEST(DataHeader, BitsOfLlidNesnSnAndMd)
{
    DataHeader h;
    h.llid = LLID_START;
    h.nesn = 1;
    h.sn = 0;
    h.md = 1;
    uint8_t payload[3] = {1, 2, 3};
    Bytes b = encode_data(h, payload, 3);
    // 0x16 is LLID 2, NESN 1 << 2 and MD 1 << 4. NESN and SN differ, so a swap of the two would
    // show.
    EXPECT_EQ(b, from_hex("1603010203"));
    DataHeader back;
    ASSERT_TRUE(decode_data(b.data(), b.size(), back));
    EXPECT_EQ(back.llid, LLID_START);
    EXPECT_EQ(back.nesn, 1);
    EXPECT_EQ(back.sn, 0);
    EXPECT_EQ(back.md, 1);
}

struct Fragment {
    uint8_t llid;
    std::string hex;
};
struct ReassemblyCase {
    const char *name;
    std::vector<Fragment> fragments;
    int complete;     // frames that come out
    bool error;       // an error is reported on the way
    std::string last; // the last frame's payload
};

class L2capReassembly : public ::testing::TestWithParam<ReassemblyCase> {};

TEST_P(L2capReassembly, PutsFragmentsTogetherOrSaysWhyNot)
{
    Reassembler r;
    int complete = 0;
    bool error = false;
    Bytes last;
    for (auto &f : GetParam().fragments) {
        Bytes b = from_hex(f.hex);
        uint16_t cid = 0;
        Bytes payload;
        std::string why;
        if (r.feed(f.llid, b.data(), b.size(), cid, payload, why) == Reassembler::COMPLETE) {
            complete++;
            last = payload;
            EXPECT_EQ(cid, 4);
        }
        // Checked outside the COMPLETE branch because one feed can do both: the new start
        // 010004000b reports the dropped frame and completes its own.
        if (!why.empty())
            error = true;
    }
    EXPECT_EQ(complete, GetParam().complete);
    EXPECT_EQ(error, GetParam().error);
    EXPECT_EQ(last, from_hex(GetParam().last));
}

// Each frame opens with a two-octet length and a two-octet channel, lowest octet first. In
// StartAndContinuations the length is 5, met by 12, 07 00, an empty fragment and 01 02.
INSTANTIATE_TEST_SUITE_P(
    Cases, L2capReassembly,
    ::testing::Values(
        ReassemblyCase{"OnePdu", {{2, "030004000a0300"}}, 1, false, "0a0300"},
        ReassemblyCase{
            "StartAndContinuations", {{2, "0500040012"}, {1, "0700"}, {1, ""}, {1, "0102"}}, 1, false, "1207000102"},
        ReassemblyCase{"HeaderSplitAcrossFragments", {{2, "0200"}, {1, "0400"}, {1, "aabb"}}, 1, false, "aabb"},
        ReassemblyCase{"ContinuationWithoutStart", {{1, "0102"}}, 0, true, ""},
        ReassemblyCase{"NewStartDropsTheUnfinishedFrame", {{2, "0500040012"}, {2, "010004000b"}}, 1, true, "0b"},
        ReassemblyCase{"MoreBytesThanTheFrameHolds", {{2, "01000400"}, {1, "1234"}}, 0, true, ""}),
    [](const ::testing::TestParamInfo<ReassemblyCase> &i) { return std::string(i.param.name); });

TEST(L2capFrame, LengthAndChannelInFront)
{
    EXPECT_EQ(l2cap_frame(CID_ATT, {0x0a, 0x03, 0x00}), from_hex("030004000a0300"));
}

} // namespace
