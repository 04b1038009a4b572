// The Security Manager, responder role: LE legacy pairing and LE Secure Connections, Just Works
// and passkey entry, then the key distribution once the central encrypted the link. The
// application decides through GAPC_BOND_REQ_IND / GAPC_BOND_CFM and hears the outcome through
// GAPC_BOND_IND. Key material never reaches the trace: only names of keys and PDUs.
#include <algorithm>
#include <cstring>
#include <optional>

#include "stack_model.h"
#include "vchip/random.h"
#include "vchip/smp/smp.h"
#include "vchip/trace.h"

namespace vchip::stack {
namespace {

using smp::Bytes;
using smp::Value128;

// Runs one pairing state machine per link. PDUs from the central enter through smp_received, the
// application's answers through smp_bond_cfm, and encryption results through
// smp_encryption_changed; all act on the link's entry in pairings, whose phase decides what is
// accepted next. Phase 1 settles features and method, phase 2 produces a session key, and after
// encryption the device's keys go out before the central's are taken in. Failures return the entry
// to idle and are reported to the application. A timer is restarted as the exchange advances, and
// its expiry bars further SMP until the link closes.
constexpr Time SMP_TIMEOUT = 30 * SEC;
// One round per passkey bit: the largest passkey, 999999, is below 2^20 = 1048576, so 20 bits
// cover it.
constexpr int SC_PASSKEY_ROUNDS = 20;

// IDLE means no pairing. Several phases wait for the application instead of the central, and the
// TK may still be missing in CONFIRM or SC_CONFIRM.
enum class Phase {
    IDLE,
    FEATURES,       // the application's pairing features
    CONFIRM,        // legacy: the central's confirm
    RANDOM,         // legacy: the central's random
    PUBLIC_KEY,     // SC: the central's public key
    SC_CONFIRM,     // SC passkey: the central's confirm of this round
    SC_RANDOM,      // SC: the central's nonce
    DHKEY_CHECK,    // SC: the central's DHKey check
    ENCRYPTION,     // the central encrypts with the key phase 2 made
    DEVICE_KEYS,    // the application hands out the device's keys
    CENTRAL_KEYS,   // the central sends its keys
};

// Assigning a fresh Pairing{} is how the state is reset, so every default here must be the idle
// value. That assignment also forgets the timer id, which is why end() cancels the timer first.
struct Pairing {
    Phase phase = Phase::IDLE;
    bool dead = false; // the SMP timeout passed: nothing more on this link
    EventId timer = 0;

    // The feature PDUs exactly as received and sent, code octet included. The confirm and check
    // functions compute over these octets, so they must not be rebuilt from the parsed features.
    Bytes preq, pres;
    smp::PairingFeatures request, response;
    smp::MethodChoice choice;
    uint8_t key_size = 16;
    uint8_t sec_req = GAP_NO_SEC;
    smp::KeyDistribution keys;

    // Empty until the application answers or Just Works sets it to zero. An empty value is
    // different from a zero one, since 000000 is a valid passkey.
    std::optional<Value128> tk; // legacy TK, or the SC passkey as a number
    std::optional<Value128> peer_confirm;
    Value128 own_random{}, peer_random{};
    Value128 session_key{}; // STK or the SC LTK

    crypto::KeyPair own_key;
    crypto::PublicKey peer_key;
    crypto::Value256 dhkey{};
    int round = 0; // SC passkey rounds done

    std::vector<uint8_t> device_codes; // the device's key PDUs still to request from the app
    std::vector<uint8_t> central_codes; // the central's key PDUs still to come
    // Held between two PDUs: the IRK arrives before the identity address, and the application gets
    // both in one indication.
    Value128 central_irk{};
};

Pairing pairings[ble::MAX_LINKS];

ke_task_id_t gapc_of(int link) { return KE_BUILD_ID(TASK_GAPC, link); }

void note(int link, const std::string &what)
{
    trace::emit(trace::stack, "stack", trace::fmt("GAPC[%d]: ", link) + what);
}

ble::Address own_address()
{
    const gapm_set_dev_config_cmd &c = host().config.cmd;
    ble::Address a{};
    std::memcpy(a.addr, c.addr.addr, BD_ADDR_LEN);
    // The type takes part in the pairing computations, in legacy_confirm and sc_dhkey_check, so it
    // must agree with the address the central sees or the checks on the two sides differ.
    a.type = (c.addr_type & GAPM_CFG_ADDR_PRIVATE) ? ADDR_RAND : ADDR_PUBLIC;
    return a;
}

ble::Address central_address(int link) { return host().links[link].info.peer; }

Value128 random128()
{
    Value128 v{};
    random_source(RandomSource::HOST).fill(v.data(), v.size());
    return v;
}

// A key shortened to the negotiated size: its most significant octets are zero.
Value128 truncated(Value128 key, uint8_t size)
{
    // Octet 0 is the least significant, so zeroing starts at index size: a size of 7 keeps octets
    // 0 to 6 and clears 7 to 15. The min keeps the start within the array.
    std::fill(key.begin() + std::min<size_t>(size, key.size()), key.end(), 0);
    return key;
}

void send(int link, const Bytes &pdu)
{
    note(link, "SMP out: " + smp::describe(pdu));
    if (ble::controller())
        ble::controller()->send_l2cap(link, smp::CID_SMP, pdu, [](bool) {});
}

// Asks the application for one decision or key; the answer arrives later in smp_bond_cfm. The
// meaning of data depends on the request: authentication flags, the kind of TK exchange, the key
// size for an LTK, or 0.
void bond_req(int link, uint8_t request, uint8_t data)
{
    auto *ind = kernel::alloc<gapc_bond_req_ind>(GAPC_BOND_REQ_IND, host().links[link].app_task, gapc_of(link));
    ind->request = request;
    ind->data.auth_req = data; // one octet whichever member the request uses
    ke_msg_send(ind);
}

// Allocates an indication and leaves its data to the caller, who must fill in the member that
// belongs to info and then send it.
gapc_bond_ind *bond_ind(int link, uint8_t info)
{
    auto *ind = kernel::alloc<gapc_bond_ind>(GAPC_BOND_IND, host().links[link].app_task, gapc_of(link));
    ind->info = info;
    return ind;
}

// Returns the link to idle, wiping keys and nonces. The dead mark alone survives, because a
// timeout bars SMP for the rest of the link and not just for this pairing.
void end(Pairing &p)
{
    cancel(p.timer);
    bool dead = p.dead;
    p = Pairing{};
    p.dead = dead;
}

void report_failure(int link, uint8_t reason)
{
    auto *ind = bond_ind(link, GAPC_PAIRING_FAILED);
    ind->data.reason = reason;
    ke_msg_send(ind);
}

// Ends the pairing; with an SMP reason the central hears it too.
void fail(int link, Pairing &p, uint8_t reason, bool tell_central = true)
{
    note(link, trace::fmt("pairing failed: %s (0x%02x)", smp::reason_name(reason), reason));
    if (tell_central)
        send(link, smp::pairing_failed(reason));
    // From here on p is idle and its contents are gone, which is why callers return straight after
    // fail().
    end(p);
    report_failure(link, reason);
}

// Gives the peer, or the application, a full SMP_TIMEOUT for the next step. The previous timer is
// cancelled first so that a single one runs per link.
void restart_timer(int link, Pairing &p)
{
    cancel(p.timer);
    p.timer = link_timer(link, SMP_TIMEOUT, [link](Link &) {
        Pairing &q = pairings[link];
        // This timer has already fired, so its id is dropped before end() would cancel it. dead is
        // set before end() as well, since end() carries that value over. No Pairing Failed goes to
        // the central.
        q.timer = 0;
        note(link, "pairing failed: SMP timeout; no more SMP on this link");
        q.dead = true;
        end(q);
        report_failure(link, GAP_ERR_TIMEOUT);
    });
}

// Builds the authentication flags from the negotiated outcome rather than from what either side
// asked for. Bonding needs both sides to have requested it; the MITM flag follows the method
// actually chosen.
uint8_t gap_auth(const Pairing &p)
{
    uint8_t auth = p.request.bonding() && p.response.bonding() ? GAP_AUTH_REQ_NO_MITM_BOND : 0;
    if (smp::authenticated(p.choice.method))
        auth |= GAP_AUTH_REQ_MITM_NO_BOND;
    if (p.choice.secure_connections)
        auth |= GAP_AUTH_SEC_CON;
    return auth;
}

// ---- Phase 1 ----
void pairing_request(int link, Pairing &p, const smp::Pdu &pdu, std::span<const uint8_t> raw)
{
    const gapm_set_dev_config_cmd &cfg = host().config.cmd;
    // This refusal, like the key size one below, comes before a pairing starts: the central gets a
    // Pairing Failed and the application hears nothing.
    if (!host().config.configured || cfg.pairing_mode == GAPM_PAIRING_DISABLE) {
        note(link, "pairing request refused: pairing is disabled");
        send(link, smp::pairing_failed(smp::PAIRING_NOT_SUPPORTED));
        return;
    }
    // A central whose encryption never started may begin again; any other phase is mid-exchange.
    if (p.phase != Phase::IDLE && p.phase != Phase::ENCRYPTION)
        return fail(link, p, smp::UNSPECIFIED_REASON);
    if (p.phase == Phase::ENCRYPTION) {
        note(link, "a new pairing replaces the one that waited for encryption");
        // The application is still waiting for the outcome of the earlier pairing, so it gets a
        // failure for that one before the new request is presented.
        end(p);
        report_failure(link, smp::UNSPECIFIED_REASON);
    }
    if (pdu.features.max_key_size < smp::MIN_KEY_SIZE || pdu.features.max_key_size > smp::MAX_KEY_SIZE) {
        note(link, "pairing request with a key size out of range");
        send(link, smp::pairing_failed(smp::INVALID_PARAMETERS));
        return;
    }
    // The phase is idle here on either path, so no timer is running that this assignment could
    // lose.
    p = Pairing{};
    p.preq.assign(raw.begin(), raw.end());
    p.request = pdu.features;
    p.phase = Phase::FEATURES;
    note(link, "pairing started");
    restart_timer(link, p);
    bond_req(link, GAPC_PAIRING_REQ, pdu.features.auth_req);
}

void send_confirm_if_ready(int link, Pairing &p);
void ask_device_key(int link, Pairing &p);

// Turns the application's features into the Pairing Response, picks the method and moves to phase
// 2. Requirements are checked before the response is sent, so a pairing that cannot meet them ends
// without one.
void features_cfm(int link, Pairing &p, const gapc_bond_cfm &cfm)
{
    if (!cfm.accept) {
        note(link, "the application refused the pairing");
        return fail(link, p, smp::PAIRING_NOT_SUPPORTED);
    }
    const gapc_pairing &f = cfm.data.pairing_feat;
    if (f.key_size < smp::MIN_KEY_SIZE || f.key_size > smp::MAX_KEY_SIZE)
        return fail(link, p, smp::UNSPECIFIED_REASON);
    // When the host configuration does not allow Secure Connections, the flag is masked out of the
    // response even if the application set it, and choose_method then sees a device without it.
    bool sc_allowed = host().config.cmd.pairing_mode & GAPM_PAIRING_SEC_CON;
    p.response.io_capability = f.iocap;
    p.response.oob = f.oob == GAP_OOB_AUTH_DATA_PRESENT;
    p.response.auth_req = static_cast<uint8_t>(f.auth & (smp::AUTH_BONDING_FLAGS | smp::AUTH_MITM |
                                                         (sc_allowed ? smp::AUTH_SC : 0)));
    p.response.max_key_size = f.key_size;
    // Only keys that both sides offer remain: a request of 0x07 against an application mask of
    // 0x03 gives 0x03.
    p.response.initiator_keys = p.request.initiator_keys & f.ikey_dist;
    p.response.responder_keys = p.request.responder_keys & f.rkey_dist;
    p.sec_req = f.sec_req;
    // The smaller maximum wins: 16 from the central and 7 from the application give a 7-octet key.
    // Both were range-checked earlier.
    p.key_size = std::min(p.request.max_key_size, f.key_size);
    p.choice = smp::choose_method(p.request, p.response);
    p.keys = smp::negotiate_keys(p.request, p.response);

    // Compares the level the application demands with the method really available. Just Works, for
    // instance, does not satisfy a demand for an authenticated pairing.
    bool needs_auth = p.sec_req == GAP_SEC1_AUTH_PAIR_ENC || p.sec_req == GAP_SEC2_AUTH_DATA_SGN;
    if ((needs_auth && !smp::authenticated(p.choice.method)) ||
        (p.sec_req == GAP_SEC1_SEC_CON_PAIR_ENC && !p.choice.secure_connections)) {
        note(link, "the pairing cannot reach the security the application asks for");
        return fail(link, p, smp::AUTHENTICATION_REQUIREMENTS);
    }
    if (p.choice.method == smp::Method::OOB)
        return fail(link, p, smp::OOB_NOT_AVAILABLE);
    if (p.choice.method == smp::Method::NUMERIC_COMPARISON)
        return fail(link, p, smp::PAIRING_NOT_SUPPORTED); // no message asks the application to compare

    p.pres = smp::pairing_response(p.response);
    send(link, p.pres);
    note(link, trace::fmt("pairing method: %s, %s", p.choice.secure_connections ? "LE Secure Connections" : "LE legacy",
                          smp::method_name(p.choice.method)));
    restart_timer(link, p);
    if (p.choice.method == smp::Method::JUST_WORKS) {
        // An all-zero TK is what legacy Just Works prescribes. Having it set also makes
        // smp_bond_cfm turn away a GAPC_TK_EXCH that nobody asked for.
        p.tk = Value128{};
    } else {
        // The passkey is shown on one side and typed on the other; the request tells the
        // application which of the two is its part.
        bool device_displays = p.choice.method == smp::Method::PASSKEY_RESPONDER_DISPLAYS;
        bond_req(link, GAPC_TK_EXCH, device_displays ? GAP_TK_DISPLAY : GAP_TK_KEY_ENTRY);
    }
    p.phase = p.choice.secure_connections ? Phase::PUBLIC_KEY : Phase::CONFIRM;
}

// Takes the passkey from the application. It may arrive before or after the central's confirm, so
// sending is left to send_confirm_if_ready.
void tk_cfm(int link, Pairing &p, const gapc_bond_cfm &cfm)
{
    if (!cfm.accept)
        return fail(link, p, smp::PASSKEY_ENTRY_FAILED);
    Value128 tk{};
    std::memcpy(tk.data(), cfm.data.tk.key, tk.size());
    // The passkey is a little-endian number in the 16-octet TK: 123456 is 0x01E240 and arrives as
    // 40 E2 01 00 followed by zeros. Values above six digits, or with later octets set, are
    // refused.
    uint32_t passkey = tk[0] | tk[1] << 8 | tk[2] << 16 | uint32_t(tk[3]) << 24;
    if (passkey > 999999 || std::any_of(tk.begin() + 4, tk.end(), [](uint8_t b) { return b != 0; }))
        return fail(link, p, smp::PASSKEY_ENTRY_FAILED);
    p.tk = tk;
    send_confirm_if_ready(link, p);
}

// ---- Phase 2, LE legacy ----
Value128 legacy_confirm(const Pairing &p, int link, const Value128 &r)
{
    return crypto::c1(*p.tk, r, std::span<const uint8_t, 7>(p.preq.data(), 7),
                      std::span<const uint8_t, 7>(p.pres.data(), 7), central_address(link), own_address());
}

// SC passkey: the bit of this round, as f4's z.
uint8_t passkey_bit(const Pairing &p)
{
    uint32_t passkey = (*p.tk)[0] | (*p.tk)[1] << 8 | (*p.tk)[2] << 16 | uint32_t((*p.tk)[3]) << 24;
    // Bit 7 is set in every passkey round and bit 0 carries the passkey bit, lowest first. For
    // passkey 123456, round 0 gives 0x80 and round 6 gives 0x81.
    return static_cast<uint8_t>(0x80 | ((passkey >> p.round) & 1));
}

Value128 sc_own_confirm(const Pairing &p)
{
    // Just Works has no passkey and uses z = 0. The device's key comes first in f4 because the
    // device is the one committing; sc_random swaps the keys to check the central.
    uint8_t z = p.choice.method == smp::Method::JUST_WORKS ? 0 : passkey_bit(p);
    return crypto::f4(p.own_key.public_key.x, p.peer_key.x, p.own_random, z);
}

// The device answers a confirm once it has both the central's confirm and the TK.
void send_confirm_if_ready(int link, Pairing &p)
{
    if (!p.tk || !p.peer_confirm)
        return;
    // Called both when a confirm arrives and when the TK does; the phase then prevents a second
    // confirm, as it moves on right after sending. In other phases nothing is sent.
    if (p.phase == Phase::CONFIRM) {
        p.own_random = random128();
        send(link, smp::pairing_confirm(legacy_confirm(p, link, p.own_random)));
        p.phase = Phase::RANDOM;
    } else if (p.phase == Phase::SC_CONFIRM) {
        // Each passkey round gets a new nonce, since revealing the old one in the previous round
        // ends its use as a commitment.
        p.own_random = random128();
        send(link, smp::pairing_confirm(sc_own_confirm(p)));
        p.phase = Phase::SC_RANDOM;
    }
}

uint8_t gap_auth(const Pairing &p);

// Ends phase 2 in both variants. The key is shortened to the negotiated size and becomes available
// through smp_pairing_key, which answers only in the ENCRYPTION phase.
void wait_encryption(int link, Pairing &p, const Value128 &key)
{
    p.session_key = truncated(key, p.key_size);
    // What the link's security will be once the central encrypts with this key.
    Link &l = host().links[link];
    l.ltk_present = true;
    l.key_auth = gap_auth(p);
    l.key_size = p.key_size;
    p.phase = Phase::ENCRYPTION;
    note(link, "pairing phase 2 done; waiting for the central to encrypt");
}

void legacy_random(int link, Pairing &p, const Value128 &mrand)
{
    // The central's commitment is checked before the device reveals its own random. The phase
    // guarantees that the TK and the confirm are present, so both can be dereferenced.
    if (legacy_confirm(p, link, mrand) != *p.peer_confirm)
        return fail(link, p, smp::CONFIRM_VALUE_FAILED);
    send(link, smp::pairing_random(p.own_random));
    wait_encryption(link, p, crypto::s1(*p.tk, p.own_random, mrand));
}

// ---- Phase 2, LE Secure Connections ----
void sc_public_key(int link, Pairing &p, const crypto::PublicKey &key)
{
    // The central's key is validated before it is used for the shared secret, and a new key pair
    // is made for every pairing. If any of the three steps fails, no public key is sent.
    if (!crypto::valid_public_key(key) || !crypto::generate_key_pair(random_source(RandomSource::HOST), p.own_key) ||
        !crypto::dh_key(p.own_key.private_key, key, p.dhkey))
        return fail(link, p, smp::DHKEY_CHECK_FAILED);
    p.peer_key = key;
    send(link, smp::pairing_public_key(p.own_key.public_key));
    if (p.choice.method == smp::Method::JUST_WORKS) {
        // Just Works: the responder commits to its nonce without waiting for a confirm.
        p.own_random = random128();
        send(link, smp::pairing_confirm(sc_own_confirm(p)));
        p.phase = Phase::SC_RANDOM;
    } else {
        p.phase = Phase::SC_CONFIRM;
        send_confirm_if_ready(link, p);
    }
}

void sc_random(int link, Pairing &p, const Value128 &na)
{
    // Passkey entry has a commitment from the central to verify in each round. In Just Works the
    // central sends none, so peer_confirm is empty and must not be read.
    if (p.choice.method != smp::Method::JUST_WORKS) {
        Value128 expected = crypto::f4(p.peer_key.x, p.own_key.public_key.x, na, passkey_bit(p));
        if (expected != *p.peer_confirm)
            return fail(link, p, smp::CONFIRM_VALUE_FAILED);
    }
    // Overwritten in each round, so the nonces of the last round are the ones sc_dhkey_check feeds
    // into f5 and f6.
    p.peer_random = na;
    send(link, smp::pairing_random(p.own_random));
    // The round number advances after its bit was used in the check above. Rounds run from 0 to
    // 19; after the last one round is 20 and the exchange moves on to the DHKey check.
    if (p.choice.method != smp::Method::JUST_WORKS && ++p.round < SC_PASSKEY_ROUNDS) {
        // Dropped so that the next round's answer depends on a new confirm from the central.
        p.peer_confirm.reset();
        p.phase = Phase::SC_CONFIRM;
        return;
    }
    p.phase = Phase::DHKEY_CHECK;
}

// Derives the MAC key and LTK from the shared secret, verifies the central's check value and
// replies with the device's. A mismatch ends the pairing before the device's own value is sent.
void sc_dhkey_check(int link, Pairing &p, const Value128 &ea)
{
    ble::Address a = central_address(link), b = own_address();
    crypto::F5Keys k = crypto::f5(p.dhkey, p.peer_random, p.own_random, a, b);
    // The passkey enters the check as the full 16-octet number; for Just Works it is zero.
    Value128 r = p.choice.method == smp::Method::JUST_WORKS ? Value128{} : *p.tk;
    // Skips the code octet: the three octets that follow are the IO capability, the OOB flag and
    // the authentication requirements.
    auto io_a = std::span<const uint8_t, 3>(p.preq.data() + 1, 3);
    auto io_b = std::span<const uint8_t, 3>(p.pres.data() + 1, 3);
    if (crypto::f6(k.mac_key, p.peer_random, p.own_random, r, io_a, a, b) != ea)
        return fail(link, p, smp::DHKEY_CHECK_FAILED);
    // The same function seen from the other side: nonces and addresses trade places and the
    // device's own capabilities are used.
    send(link, smp::pairing_dhkey_check(crypto::f6(k.mac_key, p.own_random, p.peer_random, r, io_b, b, a)));
    wait_encryption(link, p, k.ltk);
}

// ---- Phase 3 ----
void succeed(int link, Pairing &p)
{
    note(link, "pairing succeeded");
    auto *ind = bond_ind(link, GAPC_PAIRING_SUCCEED);
    // Read before end(), which wipes the features and the method this value is computed from.
    ind->data.auth = gap_auth(p);
    end(p);
    ke_msg_send(ind);
}

void expect_central_keys(int link, Pairing &p)
{
    // If the central has no keys to send the pairing is complete here, so a pairing without any
    // key distribution succeeds as soon as the link is encrypted.
    if (p.central_codes.empty())
        return succeed(link, p);
    p.phase = Phase::CENTRAL_KEYS;
}

// The device's keys go out in the order of their bits, one application request per key.
void ask_device_key(int link, Pairing &p)
{
    // The device's keys go first; only when none is left does the turn pass to the central.
    if (p.device_codes.empty())
        return expect_central_keys(link, p);
    p.phase = Phase::DEVICE_KEYS;
    switch (p.device_codes.front()) {
    case smp::ENCRYPTION_INFORMATION:
        return bond_req(link, GAPC_LTK_EXCH, p.key_size);
    case smp::IDENTITY_INFORMATION:
        return bond_req(link, GAPC_IRK_EXCH, 0);
    default:
        return bond_req(link, GAPC_CSRK_EXCH, 0);
    }
}

// Sends the key the application supplied and asks for the next one. The confirmation must name the
// key at the front of device_codes; another request, or a refusal, ends the pairing.
void device_key_cfm(int link, Pairing &p, const gapc_bond_cfm &cfm)
{
    uint8_t code = p.device_codes.front();
    uint8_t wanted = code == smp::ENCRYPTION_INFORMATION ? GAPC_LTK_EXCH
                     : code == smp::IDENTITY_INFORMATION ? GAPC_IRK_EXCH
                                                         : GAPC_CSRK_EXCH;
    if (cfm.request != wanted || !cfm.accept) {
        note(link, "the application gave no key for the distribution");
        return fail(link, p, smp::UNSPECIFIED_REASON);
    }
    if (code == smp::ENCRYPTION_INFORMATION) {
        smp::CentralIdentification id;
        id.ediv = cfm.data.ltk.ediv;
        std::memcpy(id.rand.data(), cfm.data.ltk.randnb.nb, id.rand.size());
        Value128 ltk{};
        std::memcpy(ltk.data(), cfm.data.ltk.ltk.key, ltk.size());
        // The LTK is sent shortened to the negotiated size, followed by EDIV and Rand, which the
        // central later presents to identify it.
        send(link, smp::encryption_information(truncated(ltk, p.key_size)));
        send(link, smp::central_identification(id));
        // One application answer covers two PDUs, so two codes are removed. This relies on
        // key_codes listing the encryption and identity PDUs as pairs.
        p.device_codes.erase(p.device_codes.begin(), p.device_codes.begin() + 2);
    } else if (code == smp::IDENTITY_INFORMATION) {
        ble::Address identity{};
        std::memcpy(identity.addr, cfm.data.irk.addr.addr.addr, BD_ADDR_LEN);
        identity.type = cfm.data.irk.addr.addr_type;
        send(link, smp::identity_information(std::span<const uint8_t, 16>(cfm.data.irk.irk.key, 16)));
        send(link, smp::identity_address_information(identity));
        p.device_codes.erase(p.device_codes.begin(), p.device_codes.begin() + 2);
    } else {
        send(link, smp::signing_information(std::span<const uint8_t, 16>(cfm.data.csrk.key, 16)));
        p.device_codes.erase(p.device_codes.begin());
    }
    restart_timer(link, p);
    ask_device_key(link, p);
}

void central_key(int link, Pairing &p, const smp::Pdu &pdu)
{
    // The central's PDUs must come in exactly the negotiated order; one that is skipped, repeated
    // or was not agreed fails the pairing.
    if (p.central_codes.empty() || pdu.code != p.central_codes.front())
        return fail(link, p, smp::UNSPECIFIED_REASON);
    p.central_codes.erase(p.central_codes.begin());
    switch (pdu.code) {
    case smp::ENCRYPTION_INFORMATION:
    case smp::CENTRAL_IDENTIFICATION:
        // The central's own LTK serves only links where the device is the central: kept out of
        // GAPC_LTK_EXCH, which names the key this link re-encrypts with.
        note(link, std::string("central's key received: ") + smp::code_name(pdu.code));
        break;
    case smp::IDENTITY_INFORMATION:
        p.central_irk = pdu.value;
        note(link, "central's key received: IRK");
        break;
    case smp::IDENTITY_ADDRESS_INFORMATION: {
        auto *ind = bond_ind(link, GAPC_IRK_EXCH);
        // Uses the IRK stored by the preceding Identity Information. The order check above makes
        // sure it came first.
        std::memcpy(ind->data.irk.irk.key, p.central_irk.data(), GAP_KEY_LEN);
        std::memcpy(ind->data.irk.addr.addr.addr, pdu.identity_address.addr, BD_ADDR_LEN);
        ind->data.irk.addr.addr_type = pdu.identity_address.type;
        ke_msg_send(ind);
        note(link, "central's key received: identity address");
        break;
    }
    case smp::SIGNING_INFORMATION: {
        auto *ind = bond_ind(link, GAPC_CSRK_EXCH);
        std::memcpy(ind->data.csrk.key, pdu.value.data(), GAP_KEY_LEN);
        ke_msg_send(ind);
        note(link, "central's key received: CSRK");
        break;
    }
    default:
        break;
    }
    restart_timer(link, p);
    // succeed() also cancels the timer that was just restarted, so none is left running after the
    // last key.
    if (p.central_codes.empty())
        succeed(link, p);
}

void start_distribution(int link, Pairing &p)
{
    note(link, "link encrypted; key distribution");
    // With Secure Connections both sides computed the same LTK, so it is reported to the
    // application now. In legacy pairing the session key is an STK and is not reported; a lasting
    // LTK comes from the distribution.
    if (p.choice.secure_connections) {
        auto *ind = bond_ind(link, GAPC_LTK_EXCH);
        std::memcpy(ind->data.ltk.ltk.key, p.session_key.data(), GAP_KEY_LEN);
        ind->data.ltk.key_size = p.key_size;
        ke_msg_send(ind);
    }
    p.device_codes = smp::key_codes(p.keys.responder);
    p.central_codes = smp::key_codes(p.keys.initiator);
    restart_timer(link, p);
    ask_device_key(link, p);
}

// Which phase expects which PDU; anything else fails the pairing.
bool expected_in(Phase phase, uint8_t code)
{
    switch (code) {
    case smp::PAIRING_CONFIRM:
        return phase == Phase::CONFIRM || phase == Phase::SC_CONFIRM;
    case smp::PAIRING_RANDOM:
        return phase == Phase::RANDOM || phase == Phase::SC_RANDOM;
    case smp::PAIRING_PUBLIC_KEY:
        return phase == Phase::PUBLIC_KEY;
    case smp::PAIRING_DHKEY_CHECK:
        return phase == Phase::DHKEY_CHECK;
    default:
        return phase == Phase::CENTRAL_KEYS && code >= smp::ENCRYPTION_INFORMATION &&
               code <= smp::SIGNING_INFORMATION;
    }
}

void pairing_pdu(int link, Pairing &p, const smp::Pdu &pdu)
{
    // Checking the phase here lets the handlers below assume that the values of earlier steps
    // exist.
    if (!expected_in(p.phase, pdu.code)) {
        note(link, std::string("unexpected ") + smp::code_name(pdu.code));
        return fail(link, p, smp::UNSPECIFIED_REASON);
    }
    // Restarted before dispatch, so a handler that ends the pairing still cancels the new timer
    // through end().
    restart_timer(link, p);
    switch (pdu.code) {
    case smp::PAIRING_CONFIRM:
        p.peer_confirm = pdu.value;
        return send_confirm_if_ready(link, p);
    case smp::PAIRING_RANDOM:
        return p.phase == Phase::RANDOM ? legacy_random(link, p, pdu.value) : sc_random(link, p, pdu.value);
    case smp::PAIRING_PUBLIC_KEY:
        return sc_public_key(link, p, pdu.public_key);
    case smp::PAIRING_DHKEY_CHECK:
        return sc_dhkey_check(link, p, pdu.value);
    default:
        return central_key(link, p, pdu);
    }
}

} // namespace

// Entry point for SMP data from the central. Refusals depend on the phase: during a pairing they
// go through fail(), which also informs the application, while an idle link only sends Pairing
// Failed.
void smp_received(int link, const std::vector<uint8_t> &raw)
{
    Pairing &p = pairings[link];
    if (p.dead)
        return note(link, "SMP PDU dropped: the pairing timed out on this link");
    note(link, "SMP in: " + smp::describe(raw));
    smp::Pdu pdu;
    smp::Check check = smp::parse(raw, pdu);
    if (check == smp::Check::EMPTY)
        return;
    if (check != smp::Check::OK) {
        uint8_t reason = smp::refusal_reason(check);
        if (p.phase != Phase::IDLE)
            return fail(link, p, reason);
        return send(link, smp::pairing_failed(reason));
    }
    switch (pdu.code) {
    case smp::PAIRING_REQUEST:
        return pairing_request(link, p, pdu, raw);
    case smp::PAIRING_FAILED:
        // A failure with no pairing running is ignored. Otherwise the state is cleared and the
        // reason passed to the application, without a Pairing Failed in return.
        if (p.phase == Phase::IDLE)
            return;
        note(link, trace::fmt("the central ended the pairing: %s (0x%02x)", smp::reason_name(pdu.reason), pdu.reason));
        end(p);
        return report_failure(link, pdu.reason);
    case smp::PAIRING_RESPONSE:
    case smp::SECURITY_REQUEST:
        // Commands a central never sends to a peripheral.
        if (p.phase != Phase::IDLE)
            return fail(link, p, smp::COMMAND_NOT_SUPPORTED);
        return send(link, smp::pairing_failed(smp::COMMAND_NOT_SUPPORTED));
    case smp::KEYPRESS_NOTIFICATION:
        return; // the device shows nothing of the central's typing
    default:
        if (p.phase == Phase::IDLE)
            return send(link, smp::pairing_failed(smp::UNSPECIFIED_REASON));
        return pairing_pdu(link, p, pdu);
    }
}

// Routes the application's answer by request and phase together, so a late or repeated
// confirmation is only traced.
void smp_bond_cfm(int link, const kernel::Message &m)
{
    Pairing &p = pairings[link];
    gapc_bond_cfm cfm{};
    // The rest of the structure stays zero if the message is short, so a missing accept reads as a
    // refusal.
    std::memcpy(&cfm, m.param, std::min<size_t>(m.len, sizeof cfm));
    if (cfm.request == GAPC_PAIRING_RSP && p.phase == Phase::FEATURES)
        return features_cfm(link, p, cfm);
    // The test for a missing TK lets one answer through and keeps a second from replacing a
    // passkey already in use.
    if (cfm.request == GAPC_TK_EXCH && p.phase != Phase::IDLE && !p.tk)
        return tk_cfm(link, p, cfm);
    if (p.phase == Phase::DEVICE_KEYS)
        return device_key_cfm(link, p, cfm);
    note(link, "GAPC_BOND_CFM that no pairing waits for");
}

// Supplies the STK or Secure Connections LTK while the link waits to be encrypted. Returns false
// in other phases and leaves key untouched, so a key from an ended pairing is not handed out.
bool smp_pairing_key(int link, uint8_t key[16])
{
    if (!link_at(link) || pairings[link].phase != Phase::ENCRYPTION)
        return false;
    Pairing &p = pairings[link];
    std::memcpy(key, p.session_key.data(), 16);
    return true;
}

void smp_encryption_changed(int link, uint8_t status)
{
    if (!link_at(link))
        return;
    Pairing &p = pairings[link];
    // Encryption changes outside this phase, such as a bonded central encrypting with a stored
    // key, have nothing to do with pairing.
    if (p.phase != Phase::ENCRYPTION)
        return;
    if (status != 0) {
        note(link, trace::fmt("pairing failed: encryption failed, status 0x%02x", status));
        // The central gets no Pairing Failed in this case; only the application is told.
        end(p);
        return report_failure(link, smp::UNSPECIFIED_REASON);
    }
    start_distribution(link, p);
}

bool smp_pairing_active(int link)
{
    return link_at(link) && pairings[link].phase != Phase::IDLE;
}

// Clears everything, including the dead mark that end() preserves, so the next connection on this
// index can pair again. The application hears of it only if a pairing was running and report is
// set.
void smp_link_closed(int link, bool report)
{
    if (!link_at(link))
        return;
    Pairing &p = pairings[link];
    // Captured before the reset, which puts the phase back to idle.
    bool active = p.phase != Phase::IDLE;
    cancel(p.timer);
    p = Pairing{};
    if (active && report) {
        note(link, "pairing failed: the link went");
        report_failure(link, GAP_ERR_DISCONNECTED);
    }
}

} // namespace vchip::stack
