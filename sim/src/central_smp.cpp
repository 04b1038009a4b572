// The central's Security Manager: the initiator of LE legacy pairing and LE Secure Connections
// (Just Works and passkey entry), the encryption with the key pairing made, the key distribution,
// and the store of what the device gave, per the central's own identity. Its lines name keys,
// never their bytes.
#include <algorithm>

#include "central_procs.h"
#include "vchip/ll/l2cap.h"
#include "vchip/smp/smp.h"
#include "vchip/trace.h"

namespace sim {

using vchip::trace::fmt;
namespace smp = vchip::smp;
namespace crypto = vchip::crypto;
using smp::Value128;

namespace {

// The SMP timeout of the Core specification. The failure texts below spell out "30 s", so they
// have to change with this value.
constexpr Time SMP_TIMEOUT = 30 * vchip::SEC;
constexpr Time RAW_SMP_WAIT = 2 * vchip::SEC;
// One round for each passkey bit: the largest passkey, 999999, is below 2^20 = 1048576.
constexpr int SC_PASSKEY_ROUNDS = 20;

std::string reason_text(uint8_t reason) { return fmt("%s (0x%02x)", smp::reason_name(reason), reason); }

std::string join(const std::vector<std::string> &names)
{
    std::string out;
    for (auto &n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out.empty() ? "none" : out;
}

// The names of the keys a key-distribution field names.
std::vector<std::string> key_names(uint8_t keys)
{
    std::vector<std::string> n;
    if (keys & smp::KEY_ENC)
        n.insert(n.end(), {"LTK", "EDIV/Rand"});
    if (keys & smp::KEY_ID)
        n.insert(n.end(), {"IRK", "identity address"});
    if (keys & smp::KEY_SIGN)
        n.push_back("CSRK");
    return n;
}

// Clears the bytes from index `size` on and keeps the array at 16 bytes. With a size of 7, bytes 0
// to 6 stay and 7 to 15 become zero; a size of 16 or more changes nothing.
Value128 truncated(Value128 key, uint8_t size)
{
    std::fill(key.begin() + std::min<size_t>(size, key.size()), key.end(), 0);
    return key;
}

// Least significant byte first, the rest zero: 123456 is 0x0001E240, so the value begins 40 E2 01
// 00.
Value128 passkey_value(uint32_t passkey)
{
    Value128 v{};
    for (int i = 0; i < 4; i++)
        v[i] = static_cast<uint8_t>(passkey >> (8 * i));
    return v;
}

} // namespace

// `step` names what the procedure waits for, and smp() accepts only the PDU that step is due.
// Legacy pairing goes from RESPONSE through CONFIRM and RANDOM to ENCRYPTION. Secure Connections
// adds PUBLIC_KEY before CONFIRM and DHKEY_CHECK after RANDOM, and passkey entry there repeats
// CONFIRM and RANDOM for every bit. Both then meet in encryption(), which leads through
// DEVICE_KEYS to DONE.
struct PairProc : Central::Proc {
    enum class Step { RESPONSE, PUBLIC_KEY, CONFIRM, RANDOM, DHKEY_CHECK, ENCRYPTION, DEVICE_KEYS, DONE };

    PairOptions o;
    Step step = Step::RESPONSE;
    // The two feature PDUs byte for byte, code included: c1 and f6 are computed over them, so both
    // sides must use the same bytes.
    Bytes preq, pres;
    smp::PairingFeatures request, response;
    smp::MethodChoice choice;
    smp::KeyDistribution keys;
    uint8_t key_size = 16;
    // Stays zero with Just Works; passkey_ready() puts the passkey here otherwise.
    Value128 tk{};
    Value128 own_random{}, peer_random{}, peer_confirm{};
    crypto::KeyPair own_key;
    crypto::PublicKey peer_key;
    crypto::Value256 dhkey{};
    int round = 0;
    // session_key is what encrypts the link: the short-term key from s1 in legacy pairing, the LTK
    // from f5 in Secure Connections. Only the latter goes into `stored`.
    Value128 session_key{}, mac_key{};
    std::vector<uint8_t> awaited; // the device's key PDUs still to come
    uint64_t last_tag = 0;        // the central's last key PDU
    // Collected during phase 3 and handed to the central's store in one piece by distribute(), so
    // a pairing that fails earlier leaves an existing bond as it was.
    PeerKeys stored;

    explicit PairProc(const PairOptions &opt) : Proc("pair"), o(opt) {}
    bool needs_att() const override { return false; }

    void start(Central &c) override
    {
        // With a passkey the central claims a keyboard and asks for MITM protection, which steers
        // the method choice to passkey entry. Without one it claims no input or output, which
        // leads to Just Works.
        request.io_capability = o.passkey ? smp::KEYBOARD_ONLY : smp::NO_INPUT_NO_OUTPUT;
        // Any mode but LEGACY offers Secure Connections; whether falling back to legacy is
        // acceptable is decided once the response is in.
        request.auth_req = static_cast<uint8_t>(smp::AUTH_BONDING | (o.passkey ? smp::AUTH_MITM : 0) |
                                                (o.mode != PairOptions::Mode::LEGACY ? smp::AUTH_SC : 0));
        request.max_key_size = smp::MAX_KEY_SIZE;
        request.initiator_keys = o.initiator_keys;
        request.responder_keys = o.responder_keys;
        preq = smp::pairing_request(request);
        send(c, preq);
    }

    // Sends a PDU that the device must answer and gives it 30 s to do so. PDUs that expect no
    // answer go straight to l2cap_send().
    void send(Central &c, const Bytes &pdu)
    {
        c.l2cap_send(smp::CID_SMP, pdu);
        arm(SMP_TIMEOUT, [this, &c] { fail(c, "SMP timeout: no answer within 30 s; no more SMP on this link"); });
    }

    Value128 random128(Central &c)
    {
        Value128 v{};
        c.smp_random().fill(v.data(), v.size());
        return v;
    }

    // Tells the device why before ending the procedure. Where the device has already failed the
    // pairing or has gone silent, fail() is called alone and nothing is sent.
    void abort(Central &c, uint8_t reason, const std::string &why)
    {
        c.l2cap_send(smp::CID_SMP, smp::pairing_failed(reason));
        fail(c, why + ": Pairing Failed " + reason_text(reason));
    }

    // Returns true when the PDU has been dealt with, an error included. False, once the procedure
    // is finished, lets smp_received() handle it as if no pairing were running.
    bool smp(Central &c, const Bytes &raw) override
    {
        if (finished)
            return false;
        smp::Pdu pdu;
        smp::Check check = smp::parse(raw, pdu);
        if (check != smp::Check::OK) {
            abort(c, smp::refusal_reason(check), "a malformed SMP PDU from the device");
            return true;
        }
        // Looked at before the step, since the device may give up at any point.
        if (pdu.code == smp::PAIRING_FAILED) {
            fail(c, "the device failed the pairing: " + reason_text(pdu.reason));
            return true;
        }
        // Returns before disarm(), so these PDUs neither advance the pairing nor extend the time
        // the due answer has.
        if (pdu.code == smp::SECURITY_REQUEST || pdu.code == smp::KEYPRESS_NOTIFICATION)
            return true; // already pairing
        // The handlers below either end the procedure or arm a new timer, so no step waits without
        // a limit.
        disarm();
        switch (step) {
        case Step::RESPONSE:
            // expect() has already aborted when it returns false; the && only keeps the handler
            // from running after that.
            expect(c, pdu, smp::PAIRING_RESPONSE) && pairing_response(c, pdu, raw);
            break;
        case Step::PUBLIC_KEY:
            expect(c, pdu, smp::PAIRING_PUBLIC_KEY) && public_key(c, pdu.public_key);
            break;
        case Step::CONFIRM:
            if (expect(c, pdu, smp::PAIRING_CONFIRM)) {
                // Kept until the random arrives, because the confirm can be checked only with the
                // random it commits to.
                peer_confirm = pdu.value;
                send_random(c);
            }
            break;
        case Step::RANDOM:
            expect(c, pdu, smp::PAIRING_RANDOM) && peer_random_received(c, pdu.value);
            break;
        case Step::DHKEY_CHECK:
            expect(c, pdu, smp::PAIRING_DHKEY_CHECK) && dhkey_check(c, pdu.value);
            break;
        case Step::DEVICE_KEYS:
            // `awaited` is not empty in this step: when its last entry goes, distribute() moves on
            // to DONE.
            expect(c, pdu, awaited.front()) && device_key(c, pdu);
            break;
        default:
            // Reached in ENCRYPTION and DONE, when the device has no SMP PDU to send.
            abort(c, smp::UNSPECIFIED_REASON, std::string("unexpected ") + smp::code_name(pdu.code));
            break;
        }
        return true;
    }

    bool expect(Central &c, const smp::Pdu &pdu, uint8_t code)
    {
        if (pdu.code == code)
            return true;
        abort(c, smp::UNSPECIFIED_REASON,
              fmt("%s where %s was due", smp::code_name(pdu.code), smp::code_name(code)));
        return false;
    }

    // ---- Phase 1 ----
    bool pairing_response(Central &c, const smp::Pdu &pdu, const Bytes &raw)
    {
        response = pdu.features;
        pres = raw;
        choice = smp::choose_method(request, response);
        keys = smp::negotiate_keys(request, response);
        // The smaller of the two offers counts: 16 from the central and 10 from the device give a
        // 10-byte key.
        key_size = std::min(request.max_key_size, response.max_key_size);
        if (key_size < smp::MIN_KEY_SIZE) {
            abort(c, smp::ENCRYPTION_KEY_SIZE, "the device's key size is too small");
            return false;
        }
        // Only mode SC insists; in the other modes a device without Secure Connections is paired
        // the legacy way.
        if (o.mode == PairOptions::Mode::SC && !choice.secure_connections) {
            abort(c, smp::AUTHENTICATION_REQUIREMENTS, "the device does not pair with Secure Connections");
            return false;
        }
        // Comes before any phase 2 PDU, as the confirm values already need tk or the passkey bits.
        if (!passkey_ready(c))
            return false;
        c.emit(fmt("pairing (%s, %s)", choice.secure_connections ? "Secure Connections" : "legacy",
                   smp::method_name(choice.method)));
        if (o.silent_after_response) {
            // The test's central falls silent; the timers tell.
            arm(SMP_TIMEOUT, [this, &c] { fail(c, "SMP timeout: no answer within 30 s; no more SMP on this link"); });
            return true;
        }
        if (choice.secure_connections) {
            // Made only when Secure Connections was chosen. The private half later gives the DH
            // key, and the x coordinate goes into the f4 confirm values.
            if (!crypto::generate_key_pair(c.smp_random(), own_key)) {
                abort(c, smp::UNSPECIFIED_REASON, "no key pair");
                return false;
            }
            step = Step::PUBLIC_KEY;
            send(c, smp::pairing_public_key(own_key.public_key));
        } else {
            send_confirm(c);
        }
        return true;
    }

    // Checks that the chosen method is one the central can carry out and loads tk for it. On false
    // the pairing has been aborted already.
    bool passkey_ready(Central &c)
    {
        if (choice.method == smp::Method::JUST_WORKS)
            return true;
        bool passkey_method = choice.method == smp::Method::PASSKEY_INITIATOR_DISPLAYS ||
                              choice.method == smp::Method::PASSKEY_RESPONDER_DISPLAYS ||
                              choice.method == smp::Method::PASSKEY_BOTH_INPUT;
        if (!passkey_method) {
            abort(c, smp::PAIRING_NOT_SUPPORTED, std::string("the central cannot do ") + smp::method_name(choice.method));
            return false;
        }
        // z() dereferences the passkey without a test of its own and relies on this one.
        if (!o.passkey) {
            abort(c, smp::PASSKEY_ENTRY_FAILED, "passkey entry wanted and no passkey given");
            return false;
        }
        tk = passkey_value(*o.passkey);
        return true;
    }

    // ---- Phase 2 ----
    Value128 legacy_confirm(Central &c, const Value128 &r) const
    {
        // Computes either side's confirm: `r` is the central's random when sending and the
        // device's when checking. Everything else is the same for both, with the initiator's
        // address before the responder's.
        return crypto::c1(tk, r, std::span<const uint8_t, 7>(preq.data(), 7), std::span<const uint8_t, 7>(pres.data(), 7),
                          c.own_, c.peer_);
    }
    // The last input of f4: zero with Just Works, otherwise 0x80 plus the passkey bit of this
    // round, lowest bit first. For 123456 (0x1E240), round 0 gives 0x80 and round 6 gives 0x81.
    uint8_t z() const
    {
        return choice.method == smp::Method::JUST_WORKS ? 0 : static_cast<uint8_t>(0x80 | ((*o.passkey >> round) & 1));
    }

    // Draws a fresh random on each call: once in legacy pairing, once a round in Secure
    // Connections passkey entry. own_random must stay untouched until send_random() has revealed
    // it and the device's value has been checked.
    void send_confirm(Central &c)
    {
        own_random = random128(c);
        // f4 takes the sender's x coordinate first; peer_random_received() swaps the two to check
        // the device's value.
        Value128 confirm = choice.secure_connections ? crypto::f4(own_key.public_key.x, peer_key.x, own_random, z())
                                                     : legacy_confirm(c, own_random);
        // One flipped bit is enough to make the device's own check of the confirm fail.
        if (o.corrupt_confirm)
            confirm[0] ^= 0x01;
        step = Step::CONFIRM;
        send(c, smp::pairing_confirm(confirm));
    }

    // Derives the DH key at once, which also validates the device's key. Who commits next depends
    // on the method: with Just Works only the device sends a confirm, with passkey entry the
    // central starts each round.
    bool public_key(Central &c, const crypto::PublicKey &key)
    {
        if (!crypto::dh_key(own_key.private_key, key, dhkey)) {
            abort(c, smp::DHKEY_CHECK_FAILED, "the device's public key is not on the curve");
            return false;
        }
        peer_key = key;
        if (choice.method == smp::Method::JUST_WORKS) {
            // send_random() sends this value as soon as the device's confirm is in.
            own_random = random128(c);
            step = Step::CONFIRM; // the device's commitment comes first
            arm(SMP_TIMEOUT, [this, &c] { fail(c, "SMP timeout: no answer within 30 s; no more SMP on this link"); });
        } else {
            send_confirm(c);
        }
        return true;
    }

    // Called only once peer_confirm is held: the device is bound to its random before it learns
    // the central's.
    void send_random(Central &c)
    {
        step = Step::RANDOM;
        send(c, smp::pairing_random(own_random));
    }

    // Recomputes the device's confirm from the random it has now revealed. It must run before
    // `round` is advanced, since z() has to give the bit the confirm was made with.
    bool peer_random_received(Central &c, const Value128 &r)
    {
        Value128 expected = choice.secure_connections ? crypto::f4(peer_key.x, own_key.public_key.x, r, z())
                                                      : legacy_confirm(c, r);
        if (expected != peer_confirm) {
            abort(c, smp::CONFIRM_VALUE_FAILED, "the device's confirm does not match its random");
            return false;
        }
        if (!choice.secure_connections) {
            // s1 takes the responder's random first, then the initiator's. The other order would
            // give a key the device does not have, and encryption would fail.
            session_key = truncated(crypto::s1(tk, r, own_random), key_size);
            start_encryption(c);
            return true;
        }
        // Rounds run from 0 to 19. The twentieth good random raises `round` to 20, which ends the
        // loop and falls through to the DHKey check.
        if (choice.method != smp::Method::JUST_WORKS) {
            // Passkey rounds keep one nonce pair per bit; the last pair goes into f5 and f6.
            if (++round < SC_PASSKEY_ROUNDS) {
                send_confirm(c);
                return true;
            }
        }
        peer_random = r;
        send_dhkey_check(c);
        return true;
    }

    // f6's r: the passkey with passkey entry, zero with Just Works.
    Value128 r_value() const { return choice.method == smp::Method::JUST_WORKS ? Value128{} : tk; }

    // f5 turns the DH key, both randoms and both addresses into the LTK and the MAC key. Only the
    // LTK is cut to the negotiated size; f6 needs the MAC key whole.
    void send_dhkey_check(Central &c)
    {
        crypto::F5Keys k = crypto::f5(dhkey, own_random, peer_random, c.own_, c.peer_);
        session_key = truncated(k.ltk, key_size);
        mac_key = k.mac_key;
        // The three bytes after the code byte are the IO capability, the OOB flag and AuthReq, the
        // part of the features that f6 covers.
        Value128 ea = crypto::f6(mac_key, own_random, peer_random, r_value(),
                                 std::span<const uint8_t, 3>(preq.data() + 1, 3), c.own_, c.peer_);
        if (o.corrupt_dhkey_check)
            ea[0] ^= 0x01;
        step = Step::DHKEY_CHECK;
        send(c, smp::pairing_dhkey_check(ea));
    }

    // The mirror of send_dhkey_check(): randoms and addresses change places and the features come
    // from the device's response. A match shows that both sides derived the same MAC key and saw
    // the same features.
    bool dhkey_check(Central &c, const Value128 &eb)
    {
        Value128 expected = crypto::f6(mac_key, peer_random, own_random, r_value(),
                                       std::span<const uint8_t, 3>(pres.data() + 1, 3), c.peer_, c.own_);
        if (expected != eb) {
            abort(c, smp::DHKEY_CHECK_FAILED, "the device's DHKey check does not match");
            return false;
        }
        start_encryption(c);
        return true;
    }

    // Both kinds of session key are used with EDIV and Rand zero; nonzero values belong to an LTK
    // distributed in legacy pairing.
    void start_encryption(Central &c)
    {
        step = Step::ENCRYPTION;
        const uint8_t zero_rand[8] = {};
        c.conn_->start_encryption(session_key.data(), 0, zero_rand);
        arm(SMP_TIMEOUT, [this, &c] { fail(c, "encryption did not start within 30 s"); });
    }

    // ---- Phase 3 ----
    void encryption(Central &c, uint8_t status) override
    {
        // Encryption events that this pairing did not ask for, or that come after its end, are
        // left alone.
        if (step != Step::ENCRYPTION || finished)
            return;
        disarm();
        if (status) {
            fail(c, fmt("encryption failed: 0x%02x (%s)", status, vchip::ll::error_name(status)));
            return;
        }
        stored.key_size = key_size;
        stored.authenticated = smp::authenticated(choice.method);
        stored.secure_connections = choice.secure_connections;
        // The legacy session key serves this link only. There the LTK to keep comes from the
        // device in ENCRYPTION_INFORMATION, if that key was negotiated.
        if (choice.secure_connections) {
            stored.ltk = session_key;
            stored.has_ltk = true;
        }
        awaited = smp::key_codes(keys.responder);
        // Set before the call below, because distribute() puts the step at DONE and that must not
        // be overwritten.
        step = Step::DEVICE_KEYS;
        if (awaited.empty())
            return distribute(c);
        arm(SMP_TIMEOUT, [this, &c] { fail(c, "SMP timeout: the device's keys did not come within 30 s"); });
    }

    bool device_key(Central &c, const smp::Pdu &pdu)
    {
        // expect() has matched the PDU with the front entry, so that is the one to remove. Keys
        // out of order never get here.
        awaited.erase(awaited.begin());
        switch (pdu.code) {
        case smp::ENCRYPTION_INFORMATION:
            stored.ltk = pdu.value;
            stored.has_ltk = true;
            break;
        case smp::CENTRAL_IDENTIFICATION:
            stored.ediv = pdu.central_id.ediv;
            stored.rand = pdu.central_id.rand;
            break;
        case smp::IDENTITY_INFORMATION:
            stored.irk = pdu.value;
            break;
        case smp::IDENTITY_ADDRESS_INFORMATION:
            stored.identity = pdu.identity_address;
            // Set with the address and not with the IRK before it: an IRK is of use only with the
            // identity it resolves to.
            stored.has_irk = true;
            break;
        case smp::SIGNING_INFORMATION:
            stored.csrk = pdu.value;
            stored.has_csrk = true;
            break;
        default:
            break;
        }
        if (awaited.empty()) {
            c.emit("keys received: " + join(key_names(keys.responder)));
            distribute(c);
        } else {
            // Each key PDU gets its own 30 s.
            arm(SMP_TIMEOUT, [this, &c] { fail(c, "SMP timeout: the device's keys did not come within 30 s"); });
        }
        return true;
    }

    // The central's keys follow the device's.
    void distribute(Central &c)
    {
        // Zero stands for nothing sent. Each group overwrites the tag, so it ends up as that of
        // the last PDU.
        uint64_t tag = 0;
        if (keys.initiator & smp::KEY_ENC) {
            // The central is never the peripheral; a random key serves no link but fills the field.
            smp::CentralIdentification id;
            c.l2cap_send(smp::CID_SMP, smp::encryption_information(random128(c)));
            tag = c.l2cap_send(smp::CID_SMP, smp::central_identification(id));
        }
        if (keys.initiator & smp::KEY_ID) {
            c.l2cap_send(smp::CID_SMP, smp::identity_information(c.config_.irk));
            tag = c.l2cap_send(smp::CID_SMP, smp::identity_address_information(c.config_.address));
        }
        if (keys.initiator & smp::KEY_SIGN)
            tag = c.l2cap_send(smp::CID_SMP, smp::signing_information(c.config_.csrk));
        if (keys.initiator)
            c.emit("keys distributed: " + join(key_names(keys.initiator)));
        // Filed under the central's own identity address, before the delivery of the central's
        // keys is known.
        c.store_keys(c.config_.address, stored);
        step = Step::DONE;
        last_tag = tag;
        // With no keys to send there is no delivery to wait for, and sent() would never end the
        // procedure.
        if (!tag)
            return finish(c);
        arm(SMP_TIMEOUT, [this, &c] { fail(c, "the central's keys were not delivered within 30 s"); });
    }
    // Ends once the device has the central's last key: the pairing is then complete on both sides.
    void sent(Central &c, uint64_t tag, bool ok) override
    {
        // Earlier key PDUs report here too; only the last one's tag completes the pairing.
        if (step != Step::DONE || tag != last_tag || finished)
            return;
        if (!ok)
            return fail(c, "the central's keys were not delivered");
        finish(c);
    }

    void finish(Central &c)
    {
        done(c, true,
             fmt("paired (%s, %s), key size %u; received: %s; distributed: %s",
                 choice.secure_connections ? "Secure Connections" : "legacy", smp::method_name(choice.method), key_size,
                 join(key_names(keys.responder)).c_str(), join(key_names(keys.initiator)).c_str()));
    }
};

// Sends one SMP PDU as given and keeps the device's next one.
struct RawSmpProc : Central::Proc {
    Bytes pdu;
    explicit RawSmpProc(Bytes p) : Proc("smp-raw"), pdu(std::move(p)) {}
    bool needs_att() const override { return false; }
    void start(Central &c) override
    {
        c.l2cap_send(smp::CID_SMP, pdu);
        // Silence is a valid outcome here, so the procedure succeeds either way and only its text
        // differs.
        arm(RAW_SMP_WAIT, [this, &c] { done(c, true, "sent; no SMP answer"); });
    }
    bool smp(Central &c, const Bytes &answer) override
    {
        // Takes whatever PDU comes next, a Security Request included, and hands its bytes on with
        // the result.
        done(c, true, "answer: " + smp::describe(answer), 0, answer);
        return true;
    }
};

// The address type is part of the key, as the same six bytes can be a public or a random address.
IdentityKey identity_key(const vchip::ble::Address &a)
{
    IdentityKey k;
    std::copy(a.addr, a.addr + 6, k.addr.begin());
    k.type = a.type;
    return k;
}

// Null when this identity has no bond. The pointer leads into bonds_, so it must not be used after
// forget_keys() for that identity.
const PeerKeys *Central::keys(const vchip::ble::Address &own_identity) const
{
    auto it = bonds_.find(identity_key(own_identity));
    return it == bonds_.end() ? nullptr : &it->second;
}

// Replaces the whole bond: a key the new pairing did not bring does not survive from the old one.
void Central::store_keys(const vchip::ble::Address &own_identity, const PeerKeys &k)
{
    bonds_[identity_key(own_identity)] = k;
}

void Central::forget_keys(const vchip::ble::Address &own_identity) { bonds_.erase(identity_key(own_identity)); }

// Created on first use from the configured seed, so the same seed and the same order of draws
// repeat the same values. A seed changed later has no effect.
vchip::crypto::Drbg &Central::smp_random()
{
    if (!smp_random_)
        smp_random_ = std::make_unique<vchip::crypto::Drbg>(config_.seed, "central smp");
    return *smp_random_;
}

void Central::pair(const PairOptions &options) { enqueue(std::make_unique<PairProc>(options)); }

void Central::send_smp(const Bytes &pdu) { enqueue(std::make_unique<RawSmpProc>(pdu)); }

// The running procedure sees the PDU first. What it does not take is either a request from the
// device, answered below, or is dropped without a reply.
void Central::smp_received(const Bytes &p)
{
    // The code byte is read below, so there must be one.
    if (p.empty())
        return;
    if (current_ && current_->smp(*this, p))
        return;
    if (p[0] == smp::SECURITY_REQUEST && config_.pair_on_security_request) {
        emit("SMP Security Request: the central pairs");
        // Goes ahead of the procedures already queued, with default options and thus not those of
        // an earlier pair().
        queue_.push_front(std::make_unique<PairProc>(PairOptions{}));
        // A start is scheduled only when no procedure runs and none is pending; a second event
        // would call start_next() twice.
        if (!current_ && !start_event_)
            start_event_ = vchip::schedule_world_at(vchip::now(), [this] { start_next(); });
        return;
    }
    // The central is only ever the initiator, so a Pairing Request from the device is refused
    // whatever the configuration.
    if (p[0] == smp::PAIRING_REQUEST || p[0] == smp::SECURITY_REQUEST) {
        l2cap_send(smp::CID_SMP, smp::pairing_failed(smp::PAIRING_NOT_SUPPORTED));
        emit(fmt("SMP %s answered with Pairing Failed (pairing not supported)", smp::code_name(p[0])));
    }
}

} // namespace sim
