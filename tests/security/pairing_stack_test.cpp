// The Security Manager through the stack's message interface: a small application of the test's
// own (a native task in the application's place on the bare probe image) answers the stack's
// pairing requests with features the test chooses, and the simulated central pairs with it
// through the air. Passkey entry, the key-distribution fields, the failures each side detects,
// the SMP timeout and the PDUs the device must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "probe_app.h"
#include "vchip/ble_link.h"
#include "vchip/chip.h"
#include "vchip/kernel.h"

namespace {

using namespace tbtest;
using sim::Bytes;
using sim::PairOptions;

// The octets go least significant first, so 0xC6 is the top one; its two high bits are 11, which
// is what marks a random address as static.
constexpr uint8_t DEVICE_ADDR[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0xC6}; // static random
// The LTK, IRK and CSRK each have their own high nibble and count upwards, so a swapped key or a
// reversed octet order fails the comparisons in KeyDistribution.
constexpr uint8_t DEVICE_LTK[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                    0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
constexpr uint8_t DEVICE_RAND[8] = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr uint16_t DEVICE_EDIV = 0x4321;
constexpr uint8_t DEVICE_IRK[16] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                                    0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};
constexpr uint8_t DEVICE_CSRK[16] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
                                     0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF};
constexpr uint32_t PASSKEY = 123456;

// What the test's application answers.
struct App {
    // Read once, by start(); a later change has no effect on the stack. The other fields are read
    // when the stack asks, so they must be set before the central pairs.
    uint8_t pairing_mode = GAPM_PAIRING_LEGACY | GAPM_PAIRING_SEC_CON;
    bool accept = true;
    // Positional, so the values must keep the order of the stack's struct. These defaults lead to
    // Just Works, since a device with no input or output can neither show nor take a passkey.
    gapc_pairing features{GAP_IO_CAP_NO_INPUT_NO_OUTPUT,
                          GAP_OOB_AUTH_DATA_NOT_PRESENT,
                          GAP_AUTH_REQ_SEC_CON_BOND,
                          16,
                          GAP_KDIST_IDKEY | GAP_KDIST_SIGNKEY,
                          GAP_KDIST_ENCKEY | GAP_KDIST_IDKEY | GAP_KDIST_SIGNKEY,
                          GAP_NO_SEC};
    uint32_t passkey = PASSKEY;
};

class StackPairing : public ProbeApp {
protected:
    // ProbeApp keeps a reference to the array, not a copy, so the address must outlive the
    // fixture; a namespace constant does.
    StackPairing() : ProbeApp(DEVICE_ADDR) {}

    // The stack configured and advertising for the test's application.
    void start() { start_app(app.pairing_mode); }

    // Messages between the stack and a native task stay out of the kernel's log: the
    // application keeps its own.
    struct Heard {
        // Simulated time of arrival, which lets tests compare the order of messages of different
        // kinds.
        vchip::Time t;
        ke_msg_id_t id;
        Bytes param;
    };
    // Every message delivered to the application, in order of arrival. The tests derive requests,
    // reports and failures from it and keep no other record.
    std::vector<Heard> heard;

    std::vector<Heard> heard_of(ke_msg_id_t id) const
    {
        std::vector<Heard> out;
        for (auto &h : heard)
            if (h.id == id)
                out.push_back(h);
        return out;
    }
    // Reads a message as the struct T, which must be trivially copyable. A message shorter than T
    // leaves the remaining fields zero, and a longer one is cut off, so neither reads or writes
    // out of bounds.
    template <typename T>
    static T as(const Heard &h)
    {
        T t{};
        std::memcpy(&t, h.param.data(), std::min(sizeof t, h.param.size()));
        return t;
    }

    // Logs first and answers second, so the log also holds messages that get no answer. Only the
    // connection and bond requests are answered, and the answer goes to the task that sent the
    // request.
    void on_message(const vchip::kernel::Message &m) override
    {
        heard.push_back({sim.now(), m.id, Bytes(m.param, m.param + m.len)});
        if (m.id == GAPC_CONNECTION_REQ_IND) {
            gapc_connection_cfm cfm{};
            send_from_app(GAPC_CONNECTION_CFM, m.src, cfm);
        } else if (m.id == GAPC_BOND_REQ_IND) {
            gapc_bond_req_ind req{};
            std::memcpy(&req, m.param, std::min<size_t>(m.len, sizeof req));
            send_from_app(GAPC_BOND_CFM, m.src, answer(req));
        }
    }

    // Builds the confirmation from a zeroed struct, so what a case does not set is zero. It
    // changes no state: the same request gets the same answer as long as app is unchanged.
    gapc_bond_cfm answer(const gapc_bond_req_ind &req) const
    {
        gapc_bond_cfm cfm{};
        // A pairing request is answered with the response code, while a key exchange is answered
        // with its own code. The explicit uint8_t keeps both arms of the conditional the same
        // type.
        cfm.request = req.request == GAPC_PAIRING_REQ ? uint8_t{GAPC_PAIRING_RSP} : req.request;
        // Key requests are always granted; app.accept can refuse only the pairing itself, below.
        cfm.accept = 1;
        switch (req.request) {
        case GAPC_PAIRING_REQ:
            cfm.accept = app.accept;
            cfm.data.pairing_feat = app.features;
            break;
        case GAPC_TK_EXCH:
            // The passkey goes into the TK least significant octet first: 123456 is 0x1E240,
            // giving 40 E2 01 00. The other twelve octets stay zero from the initialisation above.
            for (int i = 0; i < 4; i++)
                cfm.data.tk.key[i] = static_cast<uint8_t>(app.passkey >> (8 * i));
            break;
        case GAPC_LTK_EXCH:
            std::memcpy(cfm.data.ltk.ltk.key, DEVICE_LTK, 16);
            std::memcpy(cfm.data.ltk.randnb.nb, DEVICE_RAND, 8);
            cfm.data.ltk.ediv = DEVICE_EDIV;
            cfm.data.ltk.key_size = 16;
            break;
        case GAPC_IRK_EXCH:
            // The identity is the IRK together with the address the device advertises with, so the
            // address type has to say random as well.
            std::memcpy(cfm.data.irk.irk.key, DEVICE_IRK, 16);
            std::memcpy(cfm.data.irk.addr.addr.addr, DEVICE_ADDR, 6);
            cfm.data.irk.addr.addr_type = ADDR_RAND;
            break;
        case GAPC_CSRK_EXCH:
            std::memcpy(cfm.data.csrk.key, DEVICE_CSRK, 16);
            break;
        }
        return cfm;
    }

    // The stack's requests to the application and its reports, as (kind) in order.
    std::vector<uint8_t> requests() const
    {
        // Includes the initial pairing request, so a complete list starts with GAPC_PAIRING_REQ.
        std::vector<uint8_t> out;
        for (auto &e : heard_of(GAPC_BOND_REQ_IND))
            out.push_back(as<gapc_bond_req_ind>(e).request);
        return out;
    }
    std::vector<gapc_bond_ind> reports() const
    {
        std::vector<gapc_bond_ind> out;
        for (auto &e : heard_of(GAPC_BOND_IND))
            out.push_back(as<gapc_bond_ind>(e));
        return out;
    }
    std::vector<uint8_t> report_kinds() const
    {
        std::vector<uint8_t> out;
        for (auto &r : reports())
            out.push_back(r.info);
        return out;
    }
    // The reason of the one failure report, or nullopt.
    std::optional<uint8_t> failure() const
    {
        // Looks at the last report only. A test that needs the failure to be the sole report
        // checks the size of reports() itself.
        auto r = reports();
        if (r.empty() || r.back().info != GAPC_PAIRING_FAILED)
            return std::nullopt;
        return r.back().data.reason;
    }

    App app;
};

// With no passkey given the field stays empty, which is different from passkey 0.
PairOptions options(PairOptions::Mode mode, std::optional<uint32_t> passkey = {})
{
    PairOptions o;
    o.mode = mode;
    o.passkey = passkey;
    return o;
}

// ---- Passkey entry ----

struct PasskeyCase {
    const char *name;
    PairOptions::Mode mode;
    // What the central types; the device shows PASSKEY in each case, so any other value must fail.
    uint32_t central_enters;
    bool ok;
};

class Passkey : public StackPairing, public ::testing::WithParamInterface<PasskeyCase> {};

TEST_P(Passkey, TheDeviceShowsThePasskeyAndTheCentralTypesIt)
{
    const PasskeyCase &c = GetParam();
    // A display on the device and MITM in the request are both needed: without either one the
    // pairing would fall back to Just Works and no passkey would be asked for. The Secure
    // Connections bit is added just for that mode.
    app.features.iocap = GAP_IO_CAP_DISPLAY_ONLY;
    app.features.auth = GAP_AUTH_REQ_MITM_BOND | (c.mode == PairOptions::Mode::SC ? GAP_AUTH_SEC_CON : 0);
    start();
    central->pair(options(c.mode, c.central_enters));
    const sim::Result &r = run();

    auto req = heard_of(GAPC_BOND_REQ_IND);
    // Stops the test before req[1] is read. The first request is for the pairing features and the
    // second for the passkey.
    ASSERT_GE(req.size(), 2u);
    auto tk = as<gapc_bond_req_ind>(req[1]);
    EXPECT_EQ(tk.request, GAPC_TK_EXCH);
    EXPECT_EQ(tk.data.tk_type, GAP_TK_DISPLAY);
    if (c.ok) {
        ASSERT_TRUE(r.ok) << r.text;
        ASSERT_NE(central->keys(), nullptr);
        EXPECT_TRUE(central->keys()->authenticated);
        ASSERT_FALSE(reports().empty());
        EXPECT_EQ(reports().back().info, GAPC_PAIRING_SUCCEED);
        // A mask rather than a comparison, because the bonding and Secure Connections bits may be
        // set beside the MITM bit.
        EXPECT_TRUE(reports().back().data.auth & GAP_AUTH_REQ_MITM_NO_BOND);
    } else {
        // The mismatch has to reach both ends: the central's text, the device's report with the
        // same reason, and no keys kept by the central.
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.text.find("confirm value failed (0x04)"), std::string::npos) << r.text;
        EXPECT_EQ(failure(), 0x04);
        EXPECT_EQ(central->keys(), nullptr);
    }
}

// Legacy pairing puts the whole passkey into one confirm value, so 123457 fails there at once.
// Secure Connections checks one bit a round from bit 0 upwards; flipping bit 19 gives 123456 +
// 524288 = 647744, still a valid six-digit passkey. The lambda supplies the test names, which must
// be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Methods, Passkey,
    ::testing::Values(PasskeyCase{"Legacy", PairOptions::Mode::LEGACY, PASSKEY, true},
                      PasskeyCase{"SecureConnections", PairOptions::Mode::SC, PASSKEY, true},
                      PasskeyCase{"LegacyWrongDigit", PairOptions::Mode::LEGACY, PASSKEY + 1, false},
                      // Differs only in bit 19: the last of the twenty rounds catches it.
                      PasskeyCase{"SecureConnectionsWrongHighBit", PairOptions::Mode::SC, PASSKEY ^ (1u << 19), false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Key distribution ----

struct KeysCase {
    const char *name;
    PairOptions::Mode mode;
    // Bit masks: 1 for the encryption key, 2 for the identity, 4 for the signing key. The device
    // is the responder, so rkeys are those it sends and ikeys those it accepts from the central.
    uint8_t device_rkeys, device_ikeys;    // what the application allows
    std::vector<uint8_t> requests;          // the stack's requests after the pairing request
    std::vector<uint8_t> reports;           // the stack's reports, success last
};

class KeyDistribution : public StackPairing, public ::testing::WithParamInterface<KeysCase> {};

TEST_P(KeyDistribution, TheDeviceSendsItsKeysFirstThenHearsTheCentrals)
{
    const KeysCase &c = GetParam();
    app.features.rkey_dist = c.device_rkeys;
    app.features.ikey_dist = c.device_ikeys;
    start();
    central->pair(options(c.mode));
    const sim::Result &r = run();
    ASSERT_TRUE(r.ok) << r.text;
    // The central's result can be ready before the device's last reports have reached the
    // application, so the simulation runs on before they are counted.
    sim.run_for(50 * MS);

    // The pairing request is common to all rows and is put in front here, so a row lists just the
    // key requests that follow it.
    std::vector<uint8_t> expected_requests{GAPC_PAIRING_REQ};
    expected_requests.insert(expected_requests.end(), c.requests.begin(), c.requests.end());
    EXPECT_EQ(requests(), expected_requests);
    EXPECT_EQ(report_kinds(), c.reports);
    // The device's last key request comes before the first key of the central.
    auto req = heard_of(GAPC_BOND_REQ_IND);
    auto ind = heard_of(GAPC_BOND_IND);
    if (!c.requests.empty() && ind.size() > 1) {
        EXPECT_LT(req.back().t, ind.back().t);
    }

    const sim::PeerKeys *k = central->keys();
    ASSERT_NE(k, nullptr);
    // An LTK is sent over the air only in legacy pairing and only if the encryption bit is set. In
    // Secure Connections both sides compute it, so the central has one whatever the mask says, but
    // it is not DEVICE_LTK and its octets are not compared.
    bool legacy_ltk = c.device_rkeys & GAP_KDIST_ENCKEY && c.mode == PairOptions::Mode::LEGACY;
    EXPECT_EQ(k->has_ltk, legacy_ltk || c.mode == PairOptions::Mode::SC);
    if (legacy_ltk) {
        EXPECT_EQ(Bytes(k->ltk.begin(), k->ltk.end()), Bytes(DEVICE_LTK, DEVICE_LTK + 16));
        EXPECT_EQ(k->ediv, DEVICE_EDIV);
        EXPECT_EQ(Bytes(k->rand.begin(), k->rand.end()), Bytes(DEVICE_RAND, DEVICE_RAND + 8));
    }
    // The cast matters: the masked value is 2 when the bit is set, and comparing true with 2 would
    // fail.
    EXPECT_EQ(k->has_irk, bool(c.device_rkeys & GAP_KDIST_IDKEY));
    if (k->has_irk) {
        EXPECT_EQ(Bytes(k->irk.begin(), k->irk.end()), Bytes(DEVICE_IRK, DEVICE_IRK + 16));
    }
    // Only the presence of the CSRK is checked here, not its octets.
    EXPECT_EQ(k->has_csrk, bool(c.device_rkeys & GAP_KDIST_SIGNKEY));
}

// In LegacyAll, 0x07 makes the stack ask for LTK, IRK and CSRK, while 0x06 lets the central send
// IRK and CSRK, so two key reports precede the success. In SecureConnectionsAll the encryption bit
// of 0x07 leads to no request.
INSTANTIATE_TEST_SUITE_P(
    Fields, KeyDistribution,
    ::testing::Values(
        KeysCase{"LegacyAll", PairOptions::Mode::LEGACY, 0x07, 0x06, {GAPC_LTK_EXCH, GAPC_IRK_EXCH, GAPC_CSRK_EXCH},
                 {GAPC_IRK_EXCH, GAPC_CSRK_EXCH, GAPC_PAIRING_SUCCEED}},
        KeysCase{"LegacySigningOnlyBothWays", PairOptions::Mode::LEGACY, 0x04, 0x04, {GAPC_CSRK_EXCH},
                 {GAPC_CSRK_EXCH, GAPC_PAIRING_SUCCEED}},
        KeysCase{"LegacyDeviceIdentityCentralNothing", PairOptions::Mode::LEGACY, 0x02, 0x00, {GAPC_IRK_EXCH},
                 {GAPC_PAIRING_SUCCEED}},
        KeysCase{"LegacyDeviceNothingCentralIdentity", PairOptions::Mode::LEGACY, 0x00, 0x02, {},
                 {GAPC_IRK_EXCH, GAPC_PAIRING_SUCCEED}},
        // With Secure Connections the LTK comes from the pairing: reported, never requested.
        KeysCase{"SecureConnectionsAll", PairOptions::Mode::SC, 0x07, 0x06, {GAPC_IRK_EXCH, GAPC_CSRK_EXCH},
                 {GAPC_LTK_EXCH, GAPC_IRK_EXCH, GAPC_CSRK_EXCH, GAPC_PAIRING_SUCCEED}},
        KeysCase{"SecureConnectionsNone", PairOptions::Mode::SC, 0x00, 0x00, {},
                 {GAPC_LTK_EXCH, GAPC_PAIRING_SUCCEED}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Failures ----

struct FailureCase {
    const char *name;
    // Changes both sides before anything starts: the application's answers and the central's
    // options.
    std::function<void(App &, PairOptions &)> set_up;
    uint8_t reason;            // in the device's report
    const char *central_text;  // in the central's result
    // False when the stack refuses by itself; the application must then have heard neither a
    // request nor a report, and the reason shows only in the central's text.
    bool asked;                // the application heard of the pairing
};

class Failure : public StackPairing, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, EndsThePairingOnBothSidesWithItsReason)
{
    const FailureCase &c = GetParam();
    PairOptions o;
    // Has to come before start(), which hands pairing_mode to the stack.
    c.set_up(app, o);
    start();
    central->pair(o);
    const sim::Result &r = run();
    sim.run_for(50 * MS);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.text.find(c.central_text), std::string::npos) << r.text;
    EXPECT_EQ(central->keys(), nullptr);
    if (c.asked) {
        EXPECT_EQ(failure(), c.reason);
        EXPECT_EQ(reports().size(), 1u) << "nothing but the failure is reported";
    } else {
        EXPECT_TRUE(heard_of(GAPC_BOND_REQ_IND).empty());
        EXPECT_TRUE(heard_of(GAPC_BOND_IND).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, Failure,
    ::testing::Values(
        FailureCase{"ApplicationRefuses", [](App &a, PairOptions &) { a.accept = false; }, 0x05,
                    "pairing not supported (0x05)", true},
        FailureCase{"PairingDisabled", [](App &a, PairOptions &) { a.pairing_mode = GAPM_PAIRING_DISABLE; }, 0x05,
                    "pairing not supported (0x05)", false},
        FailureCase{"CentralWantsSecureConnectionsTheDeviceHasNot",
                    [](App &a, PairOptions &o) {
                        // The central insists on Secure Connections while the device is configured
                        // for legacy only; the next row turns this round, with the application
                        // demanding it of a legacy central.
                        a.pairing_mode = GAPM_PAIRING_LEGACY;
                        o.mode = PairOptions::Mode::SC;
                    },
                    0x03, "authentication requirements (0x03)", true},
        FailureCase{"ApplicationWantsSecureConnectionsTheCentralHasNot",
                    [](App &a, PairOptions &o) {
                        a.features.sec_req = GAP_SEC1_SEC_CON_PAIR_ENC;
                        o.mode = PairOptions::Mode::LEGACY;
                    },
                    0x03, "authentication requirements (0x03)", true},
        FailureCase{"LegacyWrongConfirm",
                    [](App &, PairOptions &o) {
                        o.mode = PairOptions::Mode::LEGACY;
                        o.corrupt_confirm = true;
                    },
                    0x04, "confirm value failed (0x04)", true},
        FailureCase{"SecureConnectionsWrongConfirm",
                    [](App &a, PairOptions &o) {
                        // Passkey entry is needed here. In Secure Connections with Just Works only
                        // the responder sends a confirm value, so the central would have none to
                        // corrupt.
                        a.features.iocap = GAP_IO_CAP_DISPLAY_ONLY;
                        a.features.auth = GAP_AUTH_REQ_MITM_BOND | GAP_AUTH_SEC_CON;
                        o.mode = PairOptions::Mode::SC;
                        o.passkey = PASSKEY;
                        o.corrupt_confirm = true;
                    },
                    0x04, "confirm value failed (0x04)", true},
        FailureCase{"WrongDhkeyCheck",
                    [](App &, PairOptions &o) {
                        // Just Works is enough for this row, because the DHKey check ends every
                        // Secure Connections pairing whatever the method.
                        o.mode = PairOptions::Mode::SC;
                        o.corrupt_dhkey_check = true;
                    },
                    0x0B, "DHKey check failed (0x0b)", true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StackPairing, WithoutSecureConnectionsConfiguredTheDevicePairsLegacy)
{
    app.pairing_mode = GAPM_PAIRING_LEGACY;
    start();
    central->pair();
    const sim::Result &r = run();
    ASSERT_TRUE(r.ok) << r.text;
    ASSERT_NE(central->keys(), nullptr);
    // The application's features still ask for Secure Connections, but the stack's configuration
    // decides, and the pairing succeeds as legacy instead of failing.
    EXPECT_FALSE(central->keys()->secure_connections);
    ASSERT_FALSE(reports().empty());
    EXPECT_EQ(reports().back().data.auth, GAP_AUTH_REQ_NO_MITM_BOND);
}

// ---- The SMP timeout ----

TEST_F(StackPairing, ACentralThatFallsSilentTimesOutAndTheLinkTakesNoMoreSmp)
{
    start();
    PairOptions o;
    // The central stops after the Pairing Response, so the application has been asked once and the
    // device is left waiting for the next PDU.
    o.silent_after_response = true;
    central->pair(o);
    // One second short of the 30 s that SMP allows between PDUs; the run() below then carries the
    // simulation past the limit.
    sim.run_for(29 * SEC);
    EXPECT_TRUE(heard_of(GAPC_BOND_IND).empty()) << "no failure before 30 s";
    const sim::Result &r = run();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.text.find("SMP timeout"), std::string::npos) << r.text;
    EXPECT_EQ(failure(), GAP_ERR_TIMEOUT);

    // A new pairing request on the same link goes unanswered; the link itself stays up.
    central->send_smp(Bytes{0x01, 0x03, 0x00, 0x01, 0x10, 0x06, 0x07});
    EXPECT_EQ(run().text, "smp-raw: sent; no SMP answer");
    EXPECT_TRUE(central->connected());
    // Still just the request of the first pairing: the second one did not reach the application.
    EXPECT_EQ(heard_of(GAPC_BOND_REQ_IND).size(), 1u);
}

// ---- PDUs the device refuses ----

struct RawCase {
    const char *name;
    Bytes pdu;
    uint8_t reason; // of the Pairing Failed that answers
};

class Refused : public StackPairing, public ::testing::WithParamInterface<RawCase> {};

// Sends one raw PDU on a fresh link with no pairing under way. The answer must be exactly two
// octets, the Pairing Failed code 0x05 and the reason.
TEST_P(Refused, IsAnsweredWithPairingFailed)
{
    start();
    central->send_smp(GetParam().pdu);
    const sim::Result &r = run();
    EXPECT_EQ(r.value, (Bytes{0x05, GetParam().reason})) << r.text;
    EXPECT_TRUE(heard_of(GAPC_BOND_IND).empty());
}

// A Pairing Request has seven octets, so six is one too few; the fifth octet is the largest key
// size, and 6 is below the minimum of 7. Bytes(17, 0x04) is the Pairing Random code followed by
// sixteen octets of value.
INSTANTIATE_TEST_SUITE_P(
    Pdus, Refused,
    ::testing::Values(RawCase{"UnknownCode", {0x1F, 0x00}, 0x07},
                      RawCase{"SecurityRequestFromTheCentral", {0x0B, 0x01}, 0x07},
                      RawCase{"PairingRequestOneOctetShort", {0x01, 0x03, 0x00, 0x01, 0x10, 0x06}, 0x0A},
                      RawCase{"KeySizeBelowSeven", {0x01, 0x03, 0x00, 0x01, 0x06, 0x06, 0x07}, 0x0A},
                      RawCase{"RandomWithoutAPairing", Bytes(17, 0x04), 0x08}),
    [](const auto &info) { return std::string(info.param.name); });

// A point off the curve would let the central learn the device's private key bit by bit.
TEST_F(StackPairing, APublicKeyOffTheCurveFailsTheDhkeyCheck)
{
    start();
    central->send_smp(Bytes{0x01, 0x03, 0x00, 0x09, 0x10, 0x00, 0x00}); // SC, bonding, no keys
    // 0x02 is the Pairing Response: the device must have entered the pairing before a public key
    // means anything to it. at() throws if no answer came, instead of reading past the end.
    EXPECT_EQ(run().value.at(0), 0x02) << central->last().text;
    // One octet of code, then X and Y of 32 octets each, least significant first, so indexes 1 and
    // 33 are their lowest octets. On P-256 the point (1, 1) would need 1 = 1 - 3 + b, so b = 3,
    // which is not the curve's b.
    Bytes key(65, 0);
    key[0] = 0x0C;
    key[1] = 1;  // X = 1
    key[33] = 1; // Y = 1
    central->send_smp(key);
    EXPECT_EQ(run().value, (Bytes{0x05, 0x0B})) << central->last().text;
    EXPECT_EQ(failure(), 0x0B);
}

// The device asks for security; the stack model has no command for it, so the test sends the
// Security Request on the device's SMP channel itself.
struct SecurityRequestCase {
    const char *name;
    bool central_pairs;
};

class SecurityRequest : public StackPairing, public ::testing::WithParamInterface<SecurityRequestCase> {};

TEST_P(SecurityRequest, TheCentralPairsOnlyWhenConfiguredTo)
{
    start();
    // Set once the link is up but before the request is sent, which is when the central has to
    // decide.
    central->config().pair_on_security_request = GetParam().central_pairs;
    {
        vchip::Internal in;
        vchip::ble::controller()->send_l2cap(0, 6, {0x0B, 0x01}, [](bool) {});
    }
    // The central was given no command whose result could be awaited, so the test lets time pass
    // for a pairing and then settles.
    sim.run_for(2 * SEC);
    ASSERT_TRUE(settle());
    if (GetParam().central_pairs) {
        EXPECT_TRUE(central->last().ok) << central->last().text;
        EXPECT_NE(central->keys(), nullptr);
        ASSERT_FALSE(reports().empty());
        EXPECT_EQ(reports().back().info, GAPC_PAIRING_SUCCEED);
    } else {
        // A central that declines sends no Pairing Request, so the application is not asked
        // either.
        EXPECT_EQ(central->keys(), nullptr);
        EXPECT_TRUE(requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Central, SecurityRequest,
                         ::testing::Values(SecurityRequestCase{"Pairs", true}, SecurityRequestCase{"Refuses", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StackPairing, ALinkThatGoesMidPairingIsReportedAsDisconnected)
{
    start();
    PairOptions o;
    o.silent_after_response = true;
    central->pair(o);
    // Lets the pairing reach the point where the central falls silent, so the link is lost in the
    // middle of it.
    sim.run_for(1 * SEC);
    central.reset(); // the central vanishes; the device's supervision timeout ends the link
    // Long enough for the supervision timeout, yet 1 + 10 = 11 s stays well under the 30 s of the
    // SMP timeout, which would give a different reason. The central is gone, so nothing below may
    // use it.
    sim.run_for(10 * SEC);
    EXPECT_EQ(failure(), GAP_ERR_DISCONNECTED);
    EXPECT_EQ(reports().size(), 1u);
}

} // namespace
