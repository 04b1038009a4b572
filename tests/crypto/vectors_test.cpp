// The crypto interface against the verified vectors of BLE-VECTORS.md, every value going in and
// coming out in air order.
#include <gtest/gtest.h>

#include "hex.h"
#include "vchip/crypto.h"

namespace {

using namespace cryptotest;
namespace crypto = vchip::crypto;
using crypto::Value128;
using crypto::Value256;
using vchip::ble::Address;

// Takes its argument by value, so the caller's message keeps its order.
Bytes reversed(Bytes b)
{
    std::reverse(b.begin(), b.end());
    return b;
}

// A device address as f5 and f6 print it: the type octet, then the address.
Address address56(const std::string &msb_hex)
{
    Address a{};
    // The first two digits are the type octet. The rest goes through value, which puts the last
    // printed octet first: "01a1a2a3a4a5a6" gives type 1 and an addr that starts with a6 and ends
    // with a1.
    a.type = air_hex(msb_hex.substr(0, 2))[0];
    auto addr = value<6>(msb_hex.substr(2));
    std::copy(addr.begin(), addr.end(), a.addr);
    return a;
}

// AES itself works on the most significant octet first, so e has to turn key, input and result
// around. The input is the random part 708194 padded with zeros, and the last three printed octets
// of the result, 0dfbaa, are the hash that ah is expected to return further down.
TEST(BlockCipher, EIsAes128OnAirOrderValues)
{
    Value128 irk = value<16>("ec0234a357c8ad05341010a60a397d9b");
    EXPECT_EQ(crypto::e(irk, value<16>("00000000000000000000000000708194")),
              value<16>("159d5fb72ebe2311a48c1bdcc40dfbaa"));
}

TEST(BlockCipher, CmacMatchesTheRfcExamples)
{
    Value128 k = value<16>("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes m2 = air_hex("6bc1bee22e409f96e93d7e117393172a");
    // The two messages reach both ways CMAC ends: 16 octets fill one block exactly, while 40
    // octets leave a last block of 8 that has to be padded. The two endings use different subkeys.
    Bytes m3 = air_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411");
    // The interface takes a message as one air-order number: its last octet first.
    EXPECT_EQ(crypto::aes_cmac(k, reversed(m2)), value<16>("070a16b46b4d4144f79bdd9dd04a287c"));
    EXPECT_EQ(crypto::aes_cmac(k, reversed(m3)), value<16>("dfa66747de9ae63030ca32611497c827"));
}

TEST(PrivateAddress, AhAndTheResolvablePrivateAddress)
{
    Value128 irk = value<16>("ec0234a357c8ad05341010a60a397d9b");
    std::array<uint8_t, 3> prand = value<3>("708194");
    EXPECT_EQ(crypto::ah(irk, prand), value<3>("0dfbaa"));

    // The address holds the hash in octets 0 to 2 and the random part in octets 3 to 5: aa fb 0d,
    // then 94 81 70. The top bits of 0x70 are 01, which marks a resolvable private address.
    crypto::Address rpa{};
    ASSERT_TRUE(crypto::make_rpa(irk, prand, rpa));
    EXPECT_EQ(bytes(rpa), air_hex("aafb0d948170"));
    EXPECT_TRUE(crypto::rpa_resolves(rpa, irk));
}

TEST(PrivateAddress, ResolvesOnlyWithItsOwnKeyAndUnchanged)
{
    Value128 irk = value<16>("ec0234a357c8ad05341010a60a397d9b");
    crypto::Address rpa = {0xaa, 0xfb, 0x0d, 0x94, 0x81, 0x70};
    Value128 other = irk;
    other[0] ^= 1;
    EXPECT_FALSE(crypto::rpa_resolves(rpa, other));
    // Bits 0 and 23 are the ends of the hash; 24 and 37 lie in the random part. Bit 37, for
    // example, is octet 4 with mask 0x20. None of them touches the two type bits, so each refusal
    // comes from the hash no longer matching.
    for (int bit : {0, 23, 24, 37}) {
        crypto::Address changed = rpa;
        changed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(crypto::rpa_resolves(changed, irk)) << "bit " << bit;
    }
    // A hash that matches its random part under other top bits is no private address.
    std::array<uint8_t, 3> static_prand = {0x94, 0x81, 0xf0};
    // The hash is computed over the random part with 0xf0 on top, so it does match; the top bits
    // 11 are the one reason left to refuse the address.
    std::array<uint8_t, 3> hash = crypto::ah(irk, static_prand);
    crypto::Address static_addr = {hash[0], hash[1], hash[2], 0x94, 0x81, 0xf0};
    EXPECT_FALSE(crypto::rpa_resolves(static_addr, irk));
    crypto::Address made{};
    // 0xf0 with its two top bits replaced by 01 becomes 0x70, which gives the same random part as
    // in rpa. The hash must be taken after that change, or the result would differ from rpa and
    // not resolve.
    ASSERT_TRUE(crypto::make_rpa(irk, static_prand, made));
    EXPECT_EQ(made, rpa) << "make_rpa sets the two top bits to 01";
}

// The rule looks at the 22 bits below the two type bits. 00 00 40 counts as all zeros although a
// type bit is set, and a single differing bit, as in 01 00 00 or fe ff ff, is enough to be
// accepted.
TEST(PrivateAddress, RandomPartOfAllZerosOrAllOnesIsRefused)
{
    Value128 irk = value<16>("ec0234a357c8ad05341010a60a397d9b");
    crypto::Address rpa{};
    EXPECT_FALSE(crypto::make_rpa(irk, std::array<uint8_t, 3>{0x00, 0x00, 0x40}, rpa));
    EXPECT_FALSE(crypto::make_rpa(irk, std::array<uint8_t, 3>{0xff, 0xff, 0xff}, rpa));
    EXPECT_TRUE(crypto::make_rpa(irk, std::array<uint8_t, 3>{0x01, 0x00, 0x00}, rpa));
    EXPECT_TRUE(crypto::make_rpa(irk, std::array<uint8_t, 3>{0xfe, 0xff, 0xff}, rpa));
}

TEST(LegacyPairing, C1GivesTheConfirmValue)
{
    Value128 tk{};
    Value128 r = value<16>("5783d52156ad6f0e6388274ec6702ee0");
    Bytes preq = air_hex("01010000100707"), pres = air_hex("02030000080005");
    Address ia = address56("01a1a2a3a4a5a6"), ra = address56("00b1b2b3b4b5b6");
    // The spans have a fixed extent of 7, so each vector must hold exactly seven octets; both PDUs
    // are passed whole, opcode included.
    Value128 c = crypto::c1(tk, r, std::span<const uint8_t, 7>(preq.data(), 7), std::span<const uint8_t, 7>(pres.data(), 7),
                            ia, ra);
    EXPECT_EQ(c, value<16>("1e1e3fef878988ead2a74dc5bef13b86"));
    // The same value in transmit order, which pins down that index 0 of a Value128 is the least
    // significant octet.
    EXPECT_EQ(bytes(c), air_hex("863bf1bec54da7d2ea888987ef3f1e1e"));

    // Each input counts: the other address type, the other PDU.
    ia.type = 0;
    EXPECT_NE(crypto::c1(tk, r, std::span<const uint8_t, 7>(preq.data(), 7), std::span<const uint8_t, 7>(pres.data(), 7),
                         ia, ra),
              c);
    // Put back first, so that the swapped PDUs are the one difference from the call that gave c.
    ia.type = 1;
    EXPECT_NE(crypto::c1(tk, r, std::span<const uint8_t, 7>(pres.data(), 7), std::span<const uint8_t, 7>(preq.data(), 7),
                         ia, ra),
              c);
}

// The halves that count are 1122334455667788 of r1 and 99aabbccddeeff00 of r2, which are indexes 0
// to 7 in air order.
TEST(LegacyPairing, S1TakesTheLowHalvesOfBothRandoms)
{
    Value128 tk{};
    Value128 r1 = value<16>("000f0e0d0c0b0a091122334455667788");
    Value128 r2 = value<16>("010203040506070899aabbccddeeff00");
    EXPECT_EQ(crypto::s1(tk, r1, r2), value<16>("9a1fe1f0e8b0f49b5b4216ae796da062"));
    // The high halves do not count.
    r1[15] ^= 0xff;
    // Index 8 is the first octet above the low half, so an s1 that reads one octet too far is
    // caught here; r1[15] covers the far end.
    r2[8] ^= 0x01;
    EXPECT_EQ(crypto::s1(tk, r1, r2), value<16>("9a1fe1f0e8b0f49b5b4216ae796da062"));
}

// Two key pairs and the DH key they share, one hex string per number with the most significant
// octet first.
struct DataSet1 {
    Value256 priv_a = value<32>("3f49f6d4a3c55f3874c9b3e3d2103f504aff607beb40b7995899b8a6cd3c1abd");
    crypto::PublicKey pub_a{value<32>("20b003d2f297be2c5e2c83a7e9f9a5b9eff49111acf4fddbcc0301480e359de6"),
                            value<32>("dc809c49652aeb6d63329abf5a52155c766345c28fed3024741c8ed01589d28b")};
    Value256 priv_b = value<32>("55188b3d32f6bb9a900afcfbeed4e72a59cb9ac2f19d7cfb6b4fdd49f47fc5fd");
    crypto::PublicKey pub_b{value<32>("1ea1f0f01faf1d9609592284f19e4c0047b58afd8615a69f559077b22faaa190"),
                            value<32>("4c55f33e429dad377356703a9ab85160472d1130e28e36765f89aff915b1214a")};
    Value256 dhkey = value<32>("ec0234a357c8ad05341010a60a397d9b99796b13b4f866f1868d34f373bfa698");
};

TEST(P256, PublicKeysFromThePrivateKeysOfDataSet1)
{
    DataSet1 d;
    crypto::PublicKey pub;
    ASSERT_TRUE(crypto::public_key_of(d.priv_a, pub));
    EXPECT_EQ(pub.x, d.pub_a.x);
    // Both coordinates are compared because x alone is not enough: a point and its negative share
    // x and differ in y.
    EXPECT_EQ(pub.y, d.pub_a.y);
    ASSERT_TRUE(crypto::public_key_of(d.priv_b, pub));
    EXPECT_EQ(pub.x, d.pub_b.x);
    EXPECT_EQ(pub.y, d.pub_b.y);
}

// Each side multiplies its own private key with the other's public key, and both must arrive at
// the same point, whose x coordinate is the DH key.
TEST(P256, DhKeyOfDataSet1BothWays)
{
    DataSet1 d;
    Value256 ab{}, ba{};
    ASSERT_TRUE(crypto::dh_key(d.priv_a, d.pub_b, ab));
    ASSERT_TRUE(crypto::dh_key(d.priv_b, d.pub_a, ba));
    EXPECT_EQ(ab, d.dhkey);
    EXPECT_EQ(ba, d.dhkey);
}

TEST(P256, KeysOffTheCurveAreRefused)
{
    DataSet1 d;
    // The unchanged key has to pass, or the refusals below would prove nothing.
    EXPECT_TRUE(crypto::valid_public_key(d.pub_a));
    crypto::PublicKey bent = d.pub_a;
    // For a given x at most two values of y lie on the curve, and this one-bit change gives
    // neither.
    bent.y[0] ^= 1;
    crypto::PublicKey zero{};
    crypto::PublicKey swapped{d.pub_a.y, d.pub_a.x};
    Value256 dh{};
    for (const crypto::PublicKey *k : {&bent, &zero, &swapped}) {
        EXPECT_FALSE(crypto::valid_public_key(*k));
        // dh_key checks the point itself, so a caller that skipped valid_public_key still gets no
        // key from a bad one.
        EXPECT_FALSE(crypto::dh_key(d.priv_b, *k, dh));
    }
    // A private key of zero is no key.
    crypto::PublicKey pub;
    // Zero times the base point is the point at infinity, which has no x and y to return.
    EXPECT_FALSE(crypto::public_key_of(Value256{}, pub));
}

TEST(P256, GeneratedPairsAgreeOnTheDhKey)
{
    // Both pairs are drawn from one generator, so the second draw must move on from the first.
    crypto::Drbg drbg(1, "test");
    crypto::KeyPair a, b;
    ASSERT_TRUE(crypto::generate_key_pair(drbg, a));
    ASSERT_TRUE(crypto::generate_key_pair(drbg, b));
    EXPECT_NE(a.private_key, b.private_key);
    EXPECT_TRUE(crypto::valid_public_key(a.public_key));
    crypto::PublicKey derived;
    // Derives the public key afresh from the private one, which shows that the two halves of a
    // generated pair belong together.
    ASSERT_TRUE(crypto::public_key_of(a.private_key, derived));
    EXPECT_EQ(derived.x, a.public_key.x);
    EXPECT_EQ(derived.y, a.public_key.y);
    Value256 ab{}, ba{};
    ASSERT_TRUE(crypto::dh_key(a.private_key, b.public_key, ab));
    ASSERT_TRUE(crypto::dh_key(b.private_key, a.public_key, ba));
    EXPECT_EQ(ab, ba);
}

TEST(P256, TheSameDrbgSeedGivesTheSamePair)
{
    // Two separate generators with equal seed and label; a single one would give a different pair
    // on its second draw.
    crypto::Drbg d1(5, "pairing"), d2(5, "pairing");
    crypto::KeyPair a, b;
    ASSERT_TRUE(crypto::generate_key_pair(d1, a));
    ASSERT_TRUE(crypto::generate_key_pair(d2, b));
    EXPECT_EQ(a.private_key, b.private_key);
    EXPECT_EQ(a.public_key.x, b.public_key.x);
}

// ---- Secure Connections ----
struct ScVectors {
    Value256 u = value<32>("20b003d2f297be2c5e2c83a7e9f9a5b9eff49111acf4fddbcc0301480e359de6");
    // The same digits as priv_b in DataSet1, not an x coordinate from there. f4 and g2 hash u and
    // v as plain 256-bit numbers, and the expected results hold for exactly these digits.
    Value256 v = value<32>("55188b3d32f6bb9a900afcfbeed4e72a59cb9ac2f19d7cfb6b4fdd49f47fc5fd");
    Value128 n1 = value<16>("d5cb8454d177733effffb2ec712baeab");
    Value128 n2 = value<16>("a6e8e7cc25a75f6e216583f7ff3dc4cf");
    Address a1 = address56("0056123737bfce");
    Address a2 = address56("00a713702dcfc1");
    Value256 dhkey = value<32>("ec0234a357c8ad05341010a60a397d9b99796b13b4f866f1868d34f373bfa698");
};

TEST(SecureConnections, F4ConfirmValue)
{
    ScVectors s;
    EXPECT_EQ(crypto::f4(s.u, s.v, s.n1, 0x00), value<16>("f2c916f107a9bd1cf1eda1bea974872d"));
    // The last argument is hashed along with the rest. It is 0 for Numeric Comparison and Just
    // Works, while passkey entry puts the current passkey bit there with the top bit set, as in
    // 0x81.
    EXPECT_NE(crypto::f4(s.u, s.v, s.n1, 0x81), value<16>("f2c916f107a9bd1cf1eda1bea974872d"));
}

TEST(SecureConnections, F5MacKeyAndLtk)
{
    ScVectors s;
    // One call gives both keys: mac_key feeds the check values of f6, and ltk encrypts the link.
    crypto::F5Keys k = crypto::f5(s.dhkey, s.n1, s.n2, s.a1, s.a2);
    EXPECT_EQ(k.mac_key, value<16>("2965f176a1084a02fd3f6a20ce636e20"));
    EXPECT_EQ(k.ltk, value<16>("6986791169d7cd23980522b594750a38"));
    // The addresses' types count.
    s.a2.type = 1;
    EXPECT_NE(crypto::f5(s.dhkey, s.n1, s.n2, s.a1, s.a2).ltk, k.ltk);
}

TEST(SecureConnections, F6CheckValueTakesTheIoCapabilityOctetsInPduOrder)
{
    ScVectors s;
    // The MAC key that f5 is expected to give above, written out so that f6 is checked even when
    // f5 fails.
    Value128 mac_key = value<16>("2965f176a1084a02fd3f6a20ce636e20");
    Value128 r = value<16>("12a3343bb453bb5408da42d20c2d0fc8");
    // IOcap 010102 (AuthReq 01, OOB 01, IO capability 02) as a pairing PDU carries it.
    std::array<uint8_t, 3> io_cap = {0x02, 0x01, 0x01};
    EXPECT_EQ(crypto::f6(mac_key, s.n1, s.n2, r, io_cap, s.a1, s.a2), value<16>("e3c473989cd0e8c5d26c0b09da958f61"));
}

TEST(SecureConnections, G2NumericComparisonValue)
{
    ScVectors s;
    uint32_t v = crypto::g2(s.u, s.v, s.n1, s.n2);
    EXPECT_EQ(v, 0x2f9ed5bau);
    // The digits shown to the user are the value modulo 1000000: 0x2f9ed5ba is 798938554, which
    // leaves 938554.
    EXPECT_EQ(crypto::comparison_digits(v), 938554u);
}

TEST(SecureConnections, H6AndH7)
{
    Value128 w = value<16>("ec0234a357c8ad05341010a60a397d9b");
    // The two functions take w in different places: h6 uses it as the CMAC key and puts the key ID
    // second, while h7 uses the salt as the key and w as the message.
    EXPECT_EQ(crypto::h6(w, 0x6c656272), value<16>("2d9ae102e76dc91ce8d3a9e280b16399"));
    EXPECT_EQ(crypto::h7(value<16>("000000000000000000000000746d7031"), w),
              value<16>("fb173597c6a3c0ecd2998c2a75a57011"));
}

// ---- Link-layer encryption ----
class LlEncryption : public ::testing::Test {
protected:
    // Runs before each test in the fixture, so every test starts with its own session built from
    // the same two PDUs.
    LlEncryption()
    {
        // The fields as LL_ENC_REQ (opcode, Rand, EDIV, SKDm, IVm) and LL_ENC_RSP (opcode, SKDs,
        // IVs) carry them.
        Bytes req = air_hex("039078563412efcdab74241302f1e0dfcebdac24abdcba");
        Bytes rsp = air_hex("047968574635241302bebaafde");
        // The SKDm starts after 1 opcode octet, 8 of Rand and 2 of EDIV, at offset 11, and IVm
        // follows its 8 octets at 19. In the response the offsets are 1 and 9. The octets are
        // copied unreversed because they are already in air order.
        std::copy_n(req.begin() + 11, 8, skd_m.begin());
        std::copy_n(req.begin() + 19, 4, iv_m.begin());
        std::copy_n(rsp.begin() + 1, 8, skd_s.begin());
        std::copy_n(rsp.begin() + 9, 4, iv_s.begin());
        // The central's half goes first here and in ll_session; both ends must join the halves in
        // the same order to get the same key and IV.
        sk = crypto::session_key(value<16>("4C68384139F574D836BCF34E9DFB01BF"), skd_m, skd_s);
        session = crypto::ll_session(sk, iv_m, iv_s);
    }

    std::array<uint8_t, 8> skd_m{}, skd_s{};
    std::array<uint8_t, 4> iv_m{}, iv_s{};
    Value128 sk{};
    crypto::LlSession session;
};

TEST_F(LlEncryption, SessionKeyFromTheSkdHalves)
{
    EXPECT_EQ(sk, value<16>("99AD1B5226A37E3E058E3B8E27C2C666"));
}

// The nonce is 13 octets: 5 for the counter, lowest octet first, then 4 of IVm and 4 of IVs. The
// counter takes 39 bits, and the top bit of the fifth octet is the direction, set from central to
// peripheral.
TEST_F(LlEncryption, NonceCarriesTheCounterTheDirectionAndTheIv)
{
    EXPECT_EQ(bytes(crypto::ll_nonce(session, 0, crypto::Direction::PERIPHERAL_TO_CENTRAL)),
              air_hex("000000000024abdcbabebaafde"));
    // The largest 39-bit counter fills the fifth octet up to 7f, and the direction bit makes it
    // ff.
    EXPECT_EQ(bytes(crypto::ll_nonce(session, 0x7FFFFFFFFF, crypto::Direction::CENTRAL_TO_PERIPHERAL)),
              air_hex("ffffffffff24abdcbabebaafde"));
    EXPECT_EQ(bytes(crypto::ll_nonce(session, 0x0102030405, crypto::Direction::PERIPHERAL_TO_CENTRAL)),
              air_hex("050403020124abdcbabebaafde"));
}

// One PDU before and after encryption. The name becomes part of the test's name, so it must be
// unique and made of letters, digits or underscores; PrintTo makes failures show it instead of raw
// bytes.
struct LlPacket {
    const char *name;
    uint64_t counter;
    crypto::Direction dir;
    const char *plain; // header and payload as on air
    const char *encrypted;
    friend void PrintTo(const LlPacket &p, std::ostream *os) { *os << p.name; }
};

// Encryption raises the length octet by the 4 octets of the MIC: 01 becomes 05, and 1b (27)
// becomes 1f (31). Each direction counts from 0 on its own, so equal counters occur, and the
// direction bit keeps their nonces apart.
const LlPacket PACKETS[] = {
    {"StartEncRspCentral", 0, crypto::Direction::CENTRAL_TO_PERIPHERAL, "0f0106", "0f059fcda7f448"},
    {"StartEncRspPeripheral", 0, crypto::Direction::PERIPHERAL_TO_CENTRAL, "070106", "0705a34c13a415"},
    {"DataCentral", 1, crypto::Direction::CENTRAL_TO_PERIPHERAL,
     "0e1b1700636465666768696a6b6c6d6e6f707131323334353637383930",
     "0e1f7a70d66415226df26b17839a060405596bd6564f796b5b9ce6ff32f75a6d33"},
    {"DataPeripheral", 1, crypto::Direction::PERIPHERAL_TO_CENTRAL,
     "061b170037363534333231304142434445464748494a4b4c4d4e4f5051",
     "061ff38881e7bd94c9c369b9a66846dd4786aa8c39ce540d0dae3adcdf89b96088"},
};

class LlPackets : public LlEncryption, public ::testing::WithParamInterface<LlPacket> {};

TEST_P(LlPackets, EncryptGivesTheVectorAndDecryptGivesThePlaintext)
{
    const LlPacket &p = GetParam();
    // ll_encrypt takes the PDU with its header and returns it with the length already raised;
    // ll_decrypt takes that form and brings the length back down.
    EXPECT_EQ(crypto::ll_encrypt(session, p.counter, p.dir, air_hex(p.plain)), air_hex(p.encrypted));
    Bytes plain;
    ASSERT_TRUE(crypto::ll_decrypt(session, p.counter, p.dir, air_hex(p.encrypted), plain));
    EXPECT_EQ(plain, air_hex(p.plain));
}

TEST_P(LlPackets, AnyFlippedBitFailsTheMic)
{
    const LlPacket &p = GetParam();
    Bytes enc = air_hex(p.encrypted);
    Bytes plain;
    // Every octet after the length: ciphertext and MIC; and the header bits that count.
    for (size_t i = 2; i < enc.size(); i++) {
        Bytes bad = enc;
        bad[i] ^= 0x10;
        EXPECT_FALSE(crypto::ll_decrypt(session, p.counter, p.dir, bad, plain)) << "octet " << i;
        // A failed call must leave no octets in the output for a caller who ignores the result.
        EXPECT_TRUE(plain.empty());
    }
    Bytes llid = enc;
    // Flips both LLID bits, turning 0f into 0c or 0e into 0d. The LLID is not encrypted but goes
    // into the MIC as additional data.
    llid[0] ^= 0x03;
    EXPECT_FALSE(crypto::ll_decrypt(session, p.counter, p.dir, llid, plain));
    // The wrong counter or direction fails too.
    EXPECT_FALSE(crypto::ll_decrypt(session, p.counter + 1, p.dir, enc, plain));
    // Neither counter nor direction is sent with the PDU. They enter through the nonce alone, so
    // the receiver has to keep a count that matches the sender's.
    crypto::Direction other = p.dir == crypto::Direction::CENTRAL_TO_PERIPHERAL ? crypto::Direction::PERIPHERAL_TO_CENTRAL
                                                                               : crypto::Direction::CENTRAL_TO_PERIPHERAL;
    EXPECT_FALSE(crypto::ll_decrypt(session, p.counter, other, enc, plain));
}

TEST_P(LlPackets, NesnSnAndMdAreNotAuthenticated)
{
    const LlPacket &p = GetParam();
    Bytes enc = air_hex(p.encrypted);
    // These three bits can change when a PDU is sent again, so they are masked out before the MIC
    // is computed.
    enc[0] ^= 0x1C; // NESN, SN, MD
    Bytes plain;
    ASSERT_TRUE(crypto::ll_decrypt(session, p.counter, p.dir, enc, plain));
    Bytes expected = air_hex(p.plain);
    // The header octet comes back as it was received, not in masked form, so the expected
    // plaintext carries the same flipped bits.
    expected[0] ^= 0x1C;
    EXPECT_EQ(plain, expected);
}

// Runs each LlPackets test once per entry of PACKETS and ends its name with the packet's name
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Vectors, LlPackets, ::testing::ValuesIn(PACKETS),
                         [](const ::testing::TestParamInfo<LlPacket> &i) { return std::string(i.param.name); });

// ll_encrypt reports a refusal by returning an empty vector, ll_decrypt by returning false.
TEST_F(LlEncryption, PdusThatCannotBeEncryptedAreRefused)
{
    const auto c_to_p = crypto::Direction::CENTRAL_TO_PERIPHERAL;
    EXPECT_TRUE(crypto::ll_encrypt(session, 0, c_to_p, air_hex("0100")).empty()) << "an empty PDU goes in the clear";
    EXPECT_TRUE(crypto::ll_encrypt(session, 0, c_to_p, air_hex("020201")).empty()) << "length octet too large";
    EXPECT_TRUE(crypto::ll_encrypt(session, 0, c_to_p, air_hex("02")).empty()) << "no length octet";
    // A counter past the maximum is refused and not wrapped, since starting over would use a nonce
    // twice under one key.
    EXPECT_TRUE(crypto::ll_encrypt(session, crypto::PACKET_COUNTER_MAX + 1, c_to_p, air_hex("0f0106")).empty());

    Bytes largest = {0x02, 247};
    // Keeps the two header octets and fills up with 247 payload octets; with the 4 of the MIC that
    // makes 251, the most allowed.
    largest.resize(2 + 247, 0x5A);
    Bytes enc = crypto::ll_encrypt(session, 3, c_to_p, largest);
    ASSERT_EQ(enc.size(), 2u + 251u);
    EXPECT_EQ(enc[1], 251);
    Bytes plain;
    ASSERT_TRUE(crypto::ll_decrypt(session, 3, c_to_p, enc, plain));
    EXPECT_EQ(plain, largest);
    largest.push_back(0x5A);
    // The length octet has to follow the added octet, or the PDU would be refused for a wrong
    // length and not for its size.
    largest[1] = 248;
    EXPECT_TRUE(crypto::ll_encrypt(session, 3, c_to_p, largest).empty()) << "over 251 octets with the MIC";

    // Received PDUs too short to hold a MIC and a payload.
    for (const char *short_pdu : {"0100", "0e0400112233", "0e03001122", "0e"})
        EXPECT_FALSE(crypto::ll_decrypt(session, 0, c_to_p, air_hex(short_pdu), plain)) << short_pdu;
}

TEST(Ccm, RoundTripAndAMicFailure)
{
    Value128 key = value<16>("99AD1B5226A37E3E058E3B8E27C2C666");
    std::array<uint8_t, crypto::CCM_NONCE_SIZE> nonce{};
    nonce[0] = 7;
    Bytes aad = {0x02};
    Bytes msg = air_hex("00112233445566778899");
    // The output goes through plain pointers, so the buffers must have the message's size
    // beforehand; the MIC is kept apart from the ciphertext.
    Bytes cipher(msg.size()), back(msg.size());
    uint8_t mic[crypto::MIC_SIZE];
    crypto::ccm_encrypt(key, nonce, aad, msg, cipher.data(), mic);
    EXPECT_NE(cipher, msg);
    ASSERT_TRUE(crypto::ccm_decrypt(key, nonce, aad, cipher, mic, back.data()));
    EXPECT_EQ(back, msg);
    // Ciphertext and MIC stay intact; a change in the additional data alone must make the check
    // fail.
    aad[0] = 0x03;
    EXPECT_FALSE(crypto::ccm_decrypt(key, nonce, aad, cipher, mic, back.data()));
    // back still held the message from the successful call, so zeros here show that the failed
    // call overwrote it.
    EXPECT_EQ(back, Bytes(msg.size(), 0)) << "no plaintext is left behind";
}

} // namespace
