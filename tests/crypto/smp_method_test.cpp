// The pairing method both sides' features give, and the keys each side then distributes.
#include <gtest/gtest.h>

#include "vchip/smp/smp.h"

namespace {

namespace smp = vchip::smp;
using smp::Method;

constexpr Method JW = Method::JUST_WORKS;
constexpr Method NC = Method::NUMERIC_COMPARISON;
// The side that does not show the passkey types it in. With BOTH_TYPE neither side shows one, and
// the user enters the same number on both.
constexpr Method INIT_SHOWS = Method::PASSKEY_INITIATOR_DISPLAYS;
constexpr Method RESP_SHOWS = Method::PASSKEY_RESPONDER_DISPLAYS;
constexpr Method BOTH_TYPE = Method::PASSKEY_BOTH_INPUT;

// Sets just the fields the method choice is tested on; the key masks keep whatever PairingFeatures
// gives them. choose_method takes the initiator's side first, so swapping the two arguments can
// change who shows the passkey.
smp::PairingFeatures side(uint8_t io, uint8_t auth_req, bool oob = false)
{
    smp::PairingFeatures f;
    f.io_capability = io;
    f.auth_req = auth_req;
    f.oob = oob;
    return f;
}

// One pair of IO capabilities with the method expected from each kind of pairing. The two columns
// differ in four rows, those where both sides are DISPLAY_YES_NO or KEYBOARD_DISPLAY: Secure
// Connections can then compare numbers, while legacy pairing has no such method and falls back to
// a passkey or Just Works.
struct IoCase {
    uint8_t initiator, responder;
    Method legacy, sc;
};

// Initiator by initiator: what each responder gives it with MITM asked for.
const IoCase IO_CASES[] = {
    {smp::DISPLAY_ONLY, smp::DISPLAY_ONLY, JW, JW},
    {smp::DISPLAY_ONLY, smp::DISPLAY_YES_NO, JW, JW},
    {smp::DISPLAY_ONLY, smp::KEYBOARD_ONLY, INIT_SHOWS, INIT_SHOWS},
    {smp::DISPLAY_ONLY, smp::NO_INPUT_NO_OUTPUT, JW, JW},
    {smp::DISPLAY_ONLY, smp::KEYBOARD_DISPLAY, INIT_SHOWS, INIT_SHOWS},

    {smp::DISPLAY_YES_NO, smp::DISPLAY_ONLY, JW, JW},
    {smp::DISPLAY_YES_NO, smp::DISPLAY_YES_NO, JW, NC},
    {smp::DISPLAY_YES_NO, smp::KEYBOARD_ONLY, INIT_SHOWS, INIT_SHOWS},
    {smp::DISPLAY_YES_NO, smp::NO_INPUT_NO_OUTPUT, JW, JW},
    {smp::DISPLAY_YES_NO, smp::KEYBOARD_DISPLAY, INIT_SHOWS, NC},

    {smp::KEYBOARD_ONLY, smp::DISPLAY_ONLY, RESP_SHOWS, RESP_SHOWS},
    {smp::KEYBOARD_ONLY, smp::DISPLAY_YES_NO, RESP_SHOWS, RESP_SHOWS},
    {smp::KEYBOARD_ONLY, smp::KEYBOARD_ONLY, BOTH_TYPE, BOTH_TYPE},
    {smp::KEYBOARD_ONLY, smp::NO_INPUT_NO_OUTPUT, JW, JW},
    {smp::KEYBOARD_ONLY, smp::KEYBOARD_DISPLAY, RESP_SHOWS, RESP_SHOWS},

    {smp::NO_INPUT_NO_OUTPUT, smp::DISPLAY_ONLY, JW, JW},
    {smp::NO_INPUT_NO_OUTPUT, smp::DISPLAY_YES_NO, JW, JW},
    {smp::NO_INPUT_NO_OUTPUT, smp::KEYBOARD_ONLY, JW, JW},
    {smp::NO_INPUT_NO_OUTPUT, smp::NO_INPUT_NO_OUTPUT, JW, JW},
    {smp::NO_INPUT_NO_OUTPUT, smp::KEYBOARD_DISPLAY, JW, JW},

    {smp::KEYBOARD_DISPLAY, smp::DISPLAY_ONLY, RESP_SHOWS, RESP_SHOWS},
    {smp::KEYBOARD_DISPLAY, smp::DISPLAY_YES_NO, RESP_SHOWS, NC},
    {smp::KEYBOARD_DISPLAY, smp::KEYBOARD_ONLY, INIT_SHOWS, INIT_SHOWS},
    {smp::KEYBOARD_DISPLAY, smp::NO_INPUT_NO_OUTPUT, JW, JW},
    {smp::KEYBOARD_DISPLAY, smp::KEYBOARD_DISPLAY, INIT_SHOWS, NC},
};

// Runs each row through three MITM combinations, each once as legacy and once with Secure
// Connections. The combination without MITM is left to FLAG_CASES, because the IO capabilities do
// not decide the method there.
TEST(PairingMethod, EveryIoCapabilityPairLegacyAndSecureConnections)
{
    for (const IoCase &c : IO_CASES) {
        // The expectations sit inside two loops, so without this trace a failure would not say
        // which pair it belongs to.
        SCOPED_TRACE(std::string(smp::io_capability_name(c.initiator)) + " initiator, " +
                     smp::io_capability_name(c.responder) + " responder");
        // MITM asked by either side is enough.
        for (auto [init_mitm, resp_mitm] : {std::pair{true, true}, {true, false}, {false, true}}) {
            // Just the MITM bit at this point, which makes the first call legacy pairing; AUTH_SC
            // is added for the second.
            uint8_t ia = init_mitm ? smp::AUTH_MITM : 0, ra = resp_mitm ? smp::AUTH_MITM : 0;
            smp::MethodChoice legacy = smp::choose_method(side(c.initiator, ia), side(c.responder, ra));
            EXPECT_EQ(legacy.method, c.legacy) << smp::method_name(legacy.method);
            EXPECT_FALSE(legacy.secure_connections);
            smp::MethodChoice sc =
                smp::choose_method(side(c.initiator, ia | smp::AUTH_SC), side(c.responder, ra | smp::AUTH_SC));
            EXPECT_EQ(sc.method, c.sc) << smp::method_name(sc.method);
            EXPECT_TRUE(sc.secure_connections);
        }
    }
}

// Holds whole feature sets, as these rows vary the OOB flag and AUTH_SC on each side separately,
// which IoCase cannot express.
struct FlagCase {
    const char *what;
    smp::PairingFeatures request, response;
    Method method;
    bool sc;
};

const uint8_t MITM = smp::AUTH_MITM, SC = smp::AUTH_SC;
// Several rows are built so that a wrong rule changes the answer. KEYBOARD_DISPLAY with
// DISPLAY_YES_NO and AUTH_SC from the initiator alone must give RESP_SHOWS, where Secure
// Connections would give NC. Legacy pairing needs the OOB flag from both sides, Secure Connections
// from either one, and OOB is chosen even when neither side asks for MITM.
const FlagCase FLAG_CASES[] = {
    {"no MITM on either side is Just Works whatever the IO",
     side(smp::KEYBOARD_DISPLAY, 0), side(smp::KEYBOARD_DISPLAY, 0), JW, false},
    {"no MITM with Secure Connections too", side(smp::KEYBOARD_DISPLAY, SC), side(smp::DISPLAY_YES_NO, SC), JW, true},
    {"legacy: both OOB flags", side(smp::NO_INPUT_NO_OUTPUT, 0, true), side(smp::NO_INPUT_NO_OUTPUT, 0, true),
     Method::OOB, false},
    {"legacy: the initiator's OOB flag alone is not enough",
     side(smp::KEYBOARD_ONLY, MITM, true), side(smp::DISPLAY_ONLY, 0), RESP_SHOWS, false},
    {"legacy: the responder's OOB flag alone, no MITM", side(smp::KEYBOARD_ONLY, 0), side(smp::DISPLAY_ONLY, 0, true),
     JW, false},
    {"SC: the initiator's OOB flag", side(smp::NO_INPUT_NO_OUTPUT, SC, true), side(smp::NO_INPUT_NO_OUTPUT, SC),
     Method::OOB, true},
    {"SC: the responder's OOB flag", side(smp::KEYBOARD_DISPLAY, SC | MITM), side(smp::KEYBOARD_DISPLAY, SC, true),
     Method::OOB, true},
    {"one side without SC pairs legacy", side(smp::KEYBOARD_DISPLAY, SC | MITM), side(smp::DISPLAY_YES_NO, MITM),
     RESP_SHOWS, false},
    {"one side without SC: one OOB flag is not enough", side(smp::DISPLAY_YES_NO, SC | MITM, true),
     side(smp::DISPLAY_YES_NO, MITM), JW, false},
    {"a reserved IO capability counts as NoInputNoOutput", side(0x05, MITM | SC), side(smp::KEYBOARD_DISPLAY, SC), JW,
     true},
};

TEST(PairingMethod, OobFlagsMitmBitsAndSecureConnectionsSupport)
{
    for (const FlagCase &c : FLAG_CASES) {
        smp::MethodChoice m = smp::choose_method(c.request, c.response);
        EXPECT_EQ(m.method, c.method) << c.what << ": " << smp::method_name(m.method);
        // Checked on its own because the method does not tell the kind of pairing: Just Works and
        // OOB come up in both.
        EXPECT_EQ(m.secure_connections, c.sc) << c.what;
    }
}

TEST(PairingMethod, OnlyJustWorksIsUnauthenticated)
{
    EXPECT_FALSE(smp::authenticated(JW));
    for (Method m : {INIT_SHOWS, RESP_SHOWS, BOTH_TYPE, NC, Method::OOB})
        EXPECT_TRUE(smp::authenticated(m)) << smp::method_name(m);
}

// Leaves the IO capability and the OOB flag alone; the key tests vary the two key masks and the
// AuthReq bits.
smp::PairingFeatures keys(uint8_t auth_req, uint8_t initiator, uint8_t responder)
{
    smp::PairingFeatures f;
    f.auth_req = auth_req;
    f.initiator_keys = initiator;
    f.responder_keys = responder;
    return f;
}

TEST(KeyDistribution, WhatBothPdusNameWithoutLinkKeys)
{
    const uint8_t ALL = smp::KEY_ENC | smp::KEY_ID | smp::KEY_SIGN | smp::KEY_LINK;
    // The response takes SIGN from the initiator and adds it for itself, which the request did not
    // ask for: only what both name is sent.
    smp::KeyDistribution d = smp::negotiate_keys(keys(smp::AUTH_BONDING, ALL, smp::KEY_ENC | smp::KEY_ID),
                                                 keys(smp::AUTH_BONDING, smp::KEY_ENC | smp::KEY_ID | smp::KEY_LINK, ALL));
    // The initiator's masks share ENC, ID and LINK, yet LINK is not in the result: it has to be
    // dropped after the two masks are combined. The responder's masks share just ENC and ID.
    EXPECT_EQ(d.initiator, smp::KEY_ENC | smp::KEY_ID);
    EXPECT_EQ(d.responder, smp::KEY_ENC | smp::KEY_ID);
}

TEST(KeyDistribution, SecureConnectionsDistributesNoLtk)
{
    const uint8_t ENC_ID = smp::KEY_ENC | smp::KEY_ID;
    const uint8_t BOND_SC = smp::AUTH_BONDING | smp::AUTH_SC;
    smp::KeyDistribution sc = smp::negotiate_keys(keys(BOND_SC, ENC_ID, ENC_ID), keys(BOND_SC, ENC_ID, ENC_ID));
    // Both PDUs name ENC and ID for each side, but under Secure Connections both devices compute
    // the LTK themselves, so ENC is taken out and ID is left.
    EXPECT_EQ(sc.initiator, smp::KEY_ID);
    EXPECT_EQ(sc.responder, smp::KEY_ID);
    // With one side on legacy pairing the LTK is distributed.
    smp::KeyDistribution legacy =
        smp::negotiate_keys(keys(BOND_SC, ENC_ID, ENC_ID), keys(smp::AUTH_BONDING, ENC_ID, ENC_ID));
    EXPECT_EQ(legacy.initiator, ENC_ID);
    EXPECT_EQ(legacy.responder, ENC_ID);
}

// The argument is a bit mask and carries no order, so the sequence comes from key_codes itself:
// encryption first, then identity, then signing. ENC and ID each stand for two PDUs, SIGN for one.
TEST(KeyDistribution, KeyPdusInTheOrderASideSendsThem)
{
    using C = std::vector<uint8_t>;
    // The parentheses around the expected vector keep the macro from splitting it at the commas
    // inside the braces.
    EXPECT_EQ(smp::key_codes(smp::KEY_SIGN | smp::KEY_ID | smp::KEY_ENC),
              (C{smp::ENCRYPTION_INFORMATION, smp::CENTRAL_IDENTIFICATION, smp::IDENTITY_INFORMATION,
                 smp::IDENTITY_ADDRESS_INFORMATION, smp::SIGNING_INFORMATION}));
    // LINK adds no PDU of its own, so a mask with SIGN and LINK yields the signing PDU alone.
    EXPECT_EQ(smp::key_codes(smp::KEY_SIGN | smp::KEY_LINK), (C{smp::SIGNING_INFORMATION}));
    EXPECT_TRUE(smp::key_codes(0).empty());
}

} // namespace
