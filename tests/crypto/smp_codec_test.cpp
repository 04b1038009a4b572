// The SMP codec: PDU layouts both ways, the length table that refuses malformed PDUs, and trace
// lines that never show a key.
#include <gtest/gtest.h>

#include <string>

#include "hex.h"
#include "vchip/smp/smp.h"

namespace {

using namespace cryptotest;
namespace smp = vchip::smp;

// A failed parse is reported but does not stop the caller, which then goes on with whatever p
// holds.
smp::Pdu parsed(const Bytes &pdu)
{
    smp::Pdu p;
    EXPECT_EQ(smp::parse(pdu, p), smp::Check::OK) << smp::describe(pdu);
    return p;
}

TEST(SmpPairingPdus, RequestAndResponseAreTheOnesC1Takes)
{
    smp::PairingFeatures req{smp::DISPLAY_YES_NO, false, 0x00, 16, 0x07, 0x07};
    smp::PairingFeatures rsp{smp::NO_INPUT_NO_OUTPUT, false, 0x00, 8, 0x00, 0x05};
    // After the code octet the fields go out in the order of the struct: IO capability, OOB,
    // AuthReq, maximum key size, initiator keys, responder keys. The key size 16 is the 10 in the
    // request, and 8 is the 08 in the response.
    EXPECT_EQ(smp::pairing_request(req), air_hex("01010000100707"));
    EXPECT_EQ(smp::pairing_response(rsp), air_hex("02030000080005"));
}

TEST(SmpPairingPdus, FeaturesComeBackWithTheirAuthReqBits)
{
    // All five AuthReq bits are set, 0x01, 0x04, 0x08, 0x10 and 0x20, which add up to the 3d in
    // the PDU. The two key sets differ, 03 and 06, so swapping them would show.
    smp::PairingFeatures f{smp::KEYBOARD_DISPLAY, true,
                           smp::AUTH_BONDING | smp::AUTH_MITM | smp::AUTH_SC | smp::AUTH_KEYPRESS | smp::AUTH_CT2, 7,
                           smp::KEY_ENC | smp::KEY_ID, smp::KEY_ID | smp::KEY_SIGN};
    Bytes pdu = smp::pairing_response(f);
    EXPECT_EQ(pdu, air_hex("0204013d070306"));
    smp::Pdu p = parsed(pdu);
    EXPECT_EQ(p.code, smp::PAIRING_RESPONSE);
    // Building the PDU again from the parsed features compares every field at once.
    EXPECT_EQ(smp::pairing_response(p.features), pdu);
    EXPECT_TRUE(p.features.bonding());
    EXPECT_TRUE(p.features.mitm());
    EXPECT_TRUE(p.features.sc());

    // Bonding is the flag value 01, not any bit of the two.
    for (uint8_t flags : {0x00, 0x02, 0x03}) {
        smp::PairingFeatures other = f;
        other.auth_req = flags;
        // Only the low two bits count for bonding, and they must equal 01: 0x03 has the lowest bit
        // set and still means no bonding. The MITM and SC bits are clear in all three values.
        EXPECT_FALSE(other.bonding()) << int(flags);
        EXPECT_FALSE(other.mitm());
        EXPECT_FALSE(other.sc());
    }
}

TEST(SmpKeyPdus, LayoutsAsOnAir)
{
    // EDIV and Rand as the LL_ENC_REQ vector carries them.
    smp::CentralIdentification id{0x2474, {0x90, 0x78, 0x56, 0x34, 0x12, 0xef, 0xcd, 0xab}};
    // EDIV goes out least significant octet first, 0x2474 as 74 24, while Rand is already held in
    // air order and is copied as it stands.
    EXPECT_EQ(smp::central_identification(id), air_hex("0774249078563412efcdab"));
    vchip::ble::Address central{{0x77, 0x1C, 0xF2, 0xDC, 0x1B, 0x00}, 0};
    // The address type comes before the six address octets, although the struct holds it after
    // them.
    EXPECT_EQ(smp::identity_address_information(central), air_hex("0900771cf2dc1b00"));

    // X then Y, each least significant octet first.
    vchip::crypto::PublicKey pub{value<32>("20b003d2f297be2c5e2c83a7e9f9a5b9eff49111acf4fddbcc0301480e359de6"),
                                 value<32>("dc809c49652aeb6d63329abf5a52155c766345c28fed3024741c8ed01589d28b")};
    Bytes pk = smp::pairing_public_key(pub);
    // Code, X and Y take 1 + 32 + 32 octets, so X lies at 1 to 32 and Y at 33 to 64. The size is
    // asserted because the checks below index up to 64.
    ASSERT_EQ(pk.size(), 65u);
    EXPECT_EQ(pk[0], smp::PAIRING_PUBLIC_KEY);
    // value<32> turns the printed number round, so X starts with its last printed octet, e6, and
    // ends with its first, 20.
    EXPECT_EQ(pk[1], 0xe6);
    EXPECT_EQ(pk[32], 0x20);
    EXPECT_EQ(pk[33], 0x8b);
    EXPECT_EQ(pk[64], 0xdc);
}

// Every builder's PDU parses back to the fields it was built from.
TEST(SmpPdus, EveryPduRoundTrips)
{
    // The sixteen octets all differ, so a reversed or shifted value cannot pass.
    vchip::crypto::Value128 v = value<16>("0102030405060708090a0b0c0d0e0f10");
    smp::CentralIdentification id{0xBEEF, {1, 2, 3, 4, 5, 6, 7, 8}};
    vchip::ble::Address addr{{1, 2, 3, 4, 5, 0xC6}, 1};
    vchip::crypto::PublicKey pub;
    // X holds 00 to 1f and Y holds 80 to 9f; with no octet in common, exchanged halves would be
    // noticed.
    for (size_t i = 0; i < 32; i++) {
        pub.x[i] = static_cast<uint8_t>(i);
        pub.y[i] = static_cast<uint8_t>(0x80 + i);
    }
    struct Case {
        Bytes pdu;
        uint8_t code;
    };
    // These six PDUs have one layout, a code and a 16-octet value, and parse into the same field,
    // so the code is what tells them apart. The PDUs with fields of their own follow the loop.
    const Case cases[] = {
        {smp::pairing_confirm(v), smp::PAIRING_CONFIRM},
        {smp::pairing_random(v), smp::PAIRING_RANDOM},
        {smp::encryption_information(v), smp::ENCRYPTION_INFORMATION},
        {smp::identity_information(v), smp::IDENTITY_INFORMATION},
        {smp::signing_information(v), smp::SIGNING_INFORMATION},
        {smp::pairing_dhkey_check(v), smp::PAIRING_DHKEY_CHECK},
    };
    for (const Case &c : cases) {
        smp::Pdu p = parsed(c.pdu);
        EXPECT_EQ(p.code, c.code);
        EXPECT_EQ(p.value, v) << smp::code_name(c.code);
        EXPECT_EQ(c.pdu[1], v[0]) << "the value goes in air order";
    }

    EXPECT_EQ(parsed(smp::pairing_failed(smp::DHKEY_CHECK_FAILED)).reason, smp::DHKEY_CHECK_FAILED);
    EXPECT_EQ(parsed(smp::security_request(smp::AUTH_BONDING | smp::AUTH_MITM)).auth_req,
              smp::AUTH_BONDING | smp::AUTH_MITM);
    EXPECT_EQ(parsed(smp::keypress_notification(smp::PASSKEY_DIGIT_ERASED)).keypress, smp::PASSKEY_DIGIT_ERASED);
    smp::Pdu p = parsed(smp::central_identification(id));
    EXPECT_EQ(p.central_id.ediv, 0xBEEF);
    EXPECT_EQ(p.central_id.rand, id.rand);
    p = parsed(smp::identity_address_information(addr));
    // The address is a plain array, which would be compared by pointer; the copies into Bytes
    // compare the octets.
    EXPECT_EQ(Bytes(p.identity_address.addr, p.identity_address.addr + 6), Bytes(addr.addr, addr.addr + 6));
    EXPECT_EQ(p.identity_address.type, 1);
    p = parsed(smp::pairing_public_key(pub));
    EXPECT_EQ(p.public_key.x, pub.x);
    EXPECT_EQ(p.public_key.y, pub.y);
}

TEST(SmpReceiveTable, EveryCodeHasItsExactLength)
{
    // Indexed by code; entry 0 is only a filler, as the loop starts at 1. Lengths include the code
    // octet: 17 is a 16-octet value, 65 a public key.
    const size_t lengths[] = {0, 7, 7, 17, 17, 2, 17, 11, 17, 8, 17, 2, 65, 17, 2};
    for (uint8_t code = 0x01; code <= 0x0E; code++) {
        SCOPED_TRACE(smp::code_name(code));
        size_t n = lengths[code];
        EXPECT_EQ(smp::pdu_length(code), n);
        // Zeros are enough for the body: parse() checks the code and the length here and accepts
        // even a maximum key size of 0.
        Bytes pdu(n, 0);
        pdu[0] = code;
        smp::Pdu p;
        EXPECT_EQ(smp::parse(pdu, p), smp::Check::OK);
        Bytes longer = pdu;
        longer.push_back(0);
        EXPECT_EQ(smp::parse(longer, p), smp::Check::WRONG_LENGTH);
        // The shortest PDUs have two octets, so one octet less still leaves the code, and the
        // answer is WRONG_LENGTH, not EMPTY.
        EXPECT_EQ(smp::parse(std::span<const uint8_t>(pdu.data(), n - 1), p), smp::Check::WRONG_LENGTH);
    }
}

TEST(SmpReceiveTable, UnknownCodesAndEmptyPdusAreRefusedWithTheirReasons)
{
    smp::Pdu p;
    // 0x00 and 0x0F lie just outside the known range of 0x01 to 0x0E. A pdu_length() of 0 stands
    // for an unknown code, which no real PDU can have, since the code itself counts as one octet.
    for (uint8_t code : {0x00, 0x0F, 0x20, 0xFF}) {
        EXPECT_EQ(smp::pdu_length(code), 0u);
        EXPECT_EQ(smp::parse(Bytes{code, 0, 0}, p), smp::Check::UNKNOWN_CODE) << int(code);
    }
    EXPECT_EQ(smp::parse(Bytes{}, p), smp::Check::EMPTY);
    // Maps a failed check to the reason code for a Pairing Failed; a wrong length and an empty PDU
    // share one reason.
    EXPECT_EQ(smp::refusal_reason(smp::Check::UNKNOWN_CODE), smp::COMMAND_NOT_SUPPORTED);
    EXPECT_EQ(smp::refusal_reason(smp::Check::WRONG_LENGTH), smp::INVALID_PARAMETERS);
    EXPECT_EQ(smp::refusal_reason(smp::Check::EMPTY), smp::INVALID_PARAMETERS);
}

TEST(SmpNames, CodesReasonsAndIoCapabilities)
{
    EXPECT_STREQ(smp::code_name(smp::PAIRING_REQUEST), "Pairing Request");
    EXPECT_STREQ(smp::code_name(smp::KEYPRESS_NOTIFICATION), "Keypress Notification");
    // "?" is the answer for a number without a name, so the loops below can find a missing entry
    // by comparing with it.
    EXPECT_STREQ(smp::code_name(0x0F), "?");
    for (uint8_t code = 0x01; code <= 0x0E; code++)
        EXPECT_STRNE(smp::code_name(code), "?") << int(code);
    for (uint8_t reason = 0x01; reason <= 0x0E; reason++)
        EXPECT_STRNE(smp::reason_name(reason), "?") << int(reason);
    EXPECT_STREQ(smp::reason_name(0x00), "?");
    EXPECT_STREQ(smp::reason_name(0x0F), "?");
    EXPECT_STREQ(smp::io_capability_name(smp::KEYBOARD_DISPLAY), "KeyboardDisplay");
    EXPECT_STREQ(smp::io_capability_name(5), "reserved");
}

TEST(SmpDescribe, FieldsByNameAndKeysOnlyByLength)
{
    // The 3d octet is spelt out bit by bit, 10 is the key size 16, and each 07 names three keys.
    EXPECT_EQ(smp::describe(air_hex("0104003d100707")),
              "Pairing Request: io KeyboardDisplay, oob no, auth bonding|mitm|sc|keypress|ct2, max key 16, "
              "initiator keys enc|id|sign, responder keys enc|id|sign");
    // Reserved values show as they are; a reserved OOB flag is no OOB data.
    EXPECT_EQ(smp::describe(air_hex("0200c0c2100f00")),
              "Pairing Response: io DisplayOnly, oob no, auth bonding flags 2|0xc0, max key 16, "
              "initiator keys enc|id|sign|link, responder keys none");
    EXPECT_EQ(smp::describe(smp::pairing_failed(smp::CONFIRM_VALUE_FAILED)),
              "Pairing Failed: 0x04 (confirm value failed)");
    // The address is printed most significant octet first, the reverse of its order in the PDU.
    EXPECT_EQ(smp::describe(air_hex("0900771cf2dc1b00")), "Identity Address Information: 00:1B:DC:F2:1C:77 (public)");
    EXPECT_EQ(smp::describe(smp::security_request(smp::AUTH_BONDING)), "Security Request: auth bonding");
    EXPECT_EQ(smp::describe(smp::keypress_notification(smp::PASSKEY_ENTRY_COMPLETED)),
              "Keypress Notification: entry completed");
    EXPECT_EQ(smp::describe(air_hex("0f0102")), "SMP code 0x0f (unknown), 3 octets");
    // The code is known but the length is wrong, so no field is shown, only the octets received
    // and expected, both counting the code.
    EXPECT_EQ(smp::describe(air_hex("0401")), "Pairing Random: wrong length, 2 octets (17 expected)");
    EXPECT_EQ(smp::describe(Bytes{}), "SMP: empty PDU");

    // Keys and randoms: a value of 0x5a octets never shows.
    vchip::crypto::Value128 secret;
    secret.fill(0x5a);
    vchip::crypto::PublicKey pub;
    pub.x.fill(0x5a);
    pub.y.fill(0x5a);
    smp::CentralIdentification id{0x5a5a, {0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a}};
    struct Case {
        Bytes pdu;
        const char *text;
    };
    // The counts in these texts leave out the code octet: 16 of 17, 10 of 11 for EDIV and Rand, 64
    // of 65 for the public key.
    const Case cases[] = {
        {smp::pairing_confirm(secret), "Pairing Confirm: confirm value (16 octets)"},
        {smp::pairing_random(secret), "Pairing Random: random (16 octets)"},
        {smp::encryption_information(secret), "Encryption Information: LTK (16 octets)"},
        {smp::central_identification(id), "Central Identification: EDIV and Rand (10 octets)"},
        {smp::identity_information(secret), "Identity Information: IRK (16 octets)"},
        {smp::signing_information(secret), "Signing Information: CSRK (16 octets)"},
        {smp::pairing_public_key(pub), "Pairing Public Key: X and Y (64 octets)"},
        {smp::pairing_dhkey_check(secret), "Pairing DHKey Check: check value (16 octets)"},
    };
    // The whole line is compared, so a value added anywhere in it would fail the test.
    for (const Case &c : cases)
        EXPECT_EQ(smp::describe(c.pdu), c.text);
}

} // namespace
