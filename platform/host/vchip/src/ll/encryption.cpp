// Link encryption of ll::Connection, both roles: the start procedure (LL_ENC_REQ, LL_ENC_RSP,
// LL_START_ENC_REQ, LL_START_ENC_RSP), the pause that comes first on a link already encrypted,
// the sealing of outgoing and the opening of incoming PDUs, and the end of the link on a MIC
// failure.
#include <algorithm>
#include <cstring>

#include "vchip/ll/connection.h"
#include "vchip/random.h"
#include "vchip/trace.h"

namespace vchip::ll {

using crypto::Direction;

namespace {

// The largest payload that still fits the 251 octets once the MIC is on.
constexpr size_t ENCRYPTED_PAYLOAD_MAX = 247;

Direction tx_direction(Role r)
{
    return r == Role::CENTRAL ? Direction::CENTRAL_TO_PERIPHERAL : Direction::PERIPHERAL_TO_CENTRAL;
}

Direction rx_direction(Role r)
{
    return r == Role::CENTRAL ? Direction::PERIPHERAL_TO_CENTRAL : Direction::CENTRAL_TO_PERIPHERAL;
}

} // namespace

size_t Connection::payload_cap() const
{
    return tx_encrypt_ ? std::min<size_t>(tx_limit(), ENCRYPTED_PAYLOAD_MAX) : tx_limit();
}

// ---- Owner's requests ----

void Connection::start_encryption(const uint8_t ltk[16], uint16_t ediv, const uint8_t rand[8])
{
    if (!open_ || role_ != Role::CENTRAL)
        return;
    std::memcpy(ltk_.data(), ltk, ltk_.size());
    enc_req_.ediv = ediv;
    std::memcpy(enc_req_.rand, rand, sizeof enc_req_.rand);
    queue_local(LocalProc{PROC_ENCRYPT, 0, 0, 0, 0});
}

void Connection::reply_encryption(const uint8_t *ltk)
{
    if (!open_ || role_ != Role::PERIPHERAL || enc_ != Enc::KEY_WAIT)
        return;
    if (!ltk) {
        ev_.note("no key for the central's EDIV and Rand: encryption refused");
        bool extended = peer_features_ == 0 || (peer_features_ & FEATURE_EXT_REJECT);
        queue_ctrl(extended ? ctrl_reject_ext(LL_ENC_REQ, ERR_PIN_OR_KEY_MISSING) : ctrl_reject(ERR_PIN_OR_KEY_MISSING));
        enc_ = Enc::OFF;
        data_paused_ = false;
        return;
    }
    std::memcpy(ltk_.data(), ltk, ltk_.size());
    session_ = crypto::ll_session(crypto::session_key(ltk_, enc_req_.skd_m, enc_rsp_.skd_s), enc_req_.iv_m,
                                  enc_rsp_.iv_s);
    enc_ = Enc::STARTING;
    // Sent in the clear; from then on the central's PDUs come encrypted.
    queue_ctrl_built([this] {
        reset_counters();
        rx_decrypt_ = true;
        return ctrl_simple(LL_START_ENC_REQ);
    });
}

// ---- The procedure ----

void Connection::fill_random(uint8_t *out, size_t n)
{
    if (random_)
        random_(out, n);
    else
        random_source(RandomSource::CONTROLLER).fill(out, n);
}

void Connection::start_encrypt_local()
{
    data_paused_ = true;
    if (enc_ == Enc::ON) {
        // A link already encrypted pauses first; the new keys start in the clear.
        enc_ = Enc::PAUSING;
        queue_ctrl(ctrl_simple(LL_PAUSE_ENC_REQ));
        return;
    }
    send_enc_req();
}

void Connection::send_enc_req()
{
    fill_random(enc_req_.skd_m, sizeof enc_req_.skd_m);
    fill_random(enc_req_.iv_m, sizeof enc_req_.iv_m);
    enc_ = Enc::REQUESTED;
    queue_ctrl(ctrl_enc_req(enc_req_));
}

void Connection::encryption_failed(uint8_t error)
{
    data_paused_ = false;
    if (enc_ == Enc::PAUSING) {
        enc_ = Enc::ON; // the pause itself was refused: the old keys stay
    } else {
        enc_ = Enc::OFF;
        tx_encrypt_ = rx_decrypt_ = encrypted_ = false;
        session_.reset();
    }
    ev_.note(trace::fmt("encryption failed: 0x%02x (%s)", error, error_name(error)));
    ev_.encryption_changed(error);
    local_done();
}

void Connection::encryption_on()
{
    enc_ = Enc::ON;
    encrypted_ = true;
    data_paused_ = false;
    ev_.note("encryption on");
    ev_.encryption_changed(0);
}

void Connection::handle_encryption_ctrl(uint8_t op, const uint8_t *d)
{
    bool central = role_ == Role::CENTRAL;
    switch (op) {
    case LL_ENC_REQ:
        if (central)
            break;
        if (enc_ != Enc::OFF) {
            queue_ctrl(ctrl_reject_ext(LL_ENC_REQ, ERR_LL_PROCEDURE_COLLISION));
            break;
        }
        enc_req_ = parse_enc_req(d);
        fill_random(enc_rsp_.skd_s, sizeof enc_rsp_.skd_s);
        fill_random(enc_rsp_.iv_s, sizeof enc_rsp_.iv_s);
        queue_ctrl(ctrl_enc_rsp(enc_rsp_));
        data_paused_ = true;
        enc_ = Enc::KEY_WAIT;
        ev_.encryption_requested(enc_req_.ediv, enc_req_.rand);
        break;
    case LL_ENC_RSP:
        if (!central || enc_ != Enc::REQUESTED)
            break;
        enc_rsp_ = parse_enc_rsp(d);
        session_ = crypto::ll_session(crypto::session_key(ltk_, enc_req_.skd_m, enc_rsp_.skd_s), enc_req_.iv_m,
                                      enc_rsp_.iv_s);
        enc_ = Enc::STARTING;
        break;
    case LL_START_ENC_REQ:
        if (!central || enc_ != Enc::STARTING)
            break;
        reset_counters();
        tx_encrypt_ = rx_decrypt_ = true;
        queue_ctrl(ctrl_simple(LL_START_ENC_RSP));
        break;
    case LL_START_ENC_RSP:
        if (enc_ != Enc::STARTING || !rx_decrypt_)
            break;
        if (central) {
            encryption_on();
            local_done();
        } else {
            tx_encrypt_ = true;
            queue_ctrl(ctrl_simple(LL_START_ENC_RSP));
            encryption_on();
        }
        break;
    case LL_PAUSE_ENC_REQ:
        if (central || enc_ != Enc::ON)
            break;
        data_paused_ = true;
        enc_ = Enc::PAUSING;
        // The answer goes out encrypted; what follows from the central comes in the clear.
        queue_ctrl_built([this] {
            rx_decrypt_ = false;
            return ctrl_simple(LL_PAUSE_ENC_RSP);
        });
        break;
    case LL_PAUSE_ENC_RSP:
        if (enc_ != Enc::PAUSING)
            break;
        if (central) {
            // The central's answer already goes in the clear, as the peripheral now listens.
            tx_encrypt_ = rx_decrypt_ = encrypted_ = false;
            queue_ctrl(ctrl_simple(LL_PAUSE_ENC_RSP));
            send_enc_req();
        } else {
            tx_encrypt_ = encrypted_ = false;
            enc_ = Enc::OFF; // the central's LL_ENC_REQ comes next
        }
        break;
    default:
        break;
    }
}

// ---- Packets ----

void Connection::reset_counters()
{
    tx_counter_ = rx_counter_ = 0;
}

void Connection::seal(TxPdu &t, bool encrypt)
{
    t.encrypt = encrypt && !t.payload.empty();
    if (t.encrypt)
        t.counter = tx_counter_++;
}

Bytes Connection::encode_tx(const DataHeader &h, const TxPdu &t)
{
    Bytes pdu = encode_data(h, t.payload.data(), std::min<size_t>(t.payload.size(), 251));
    if (!t.encrypt || !session_)
        return pdu;
    Bytes sealed = crypto::ll_encrypt(*session_, t.counter, tx_direction(role_), pdu);
    return sealed.empty() ? pdu : sealed;
}

// A new PDU of the peer; false on a MIC failure.
bool Connection::open_rx(const Packet &p, const DataHeader &h, Bytes &plain)
{
    if (!rx_decrypt_ || h.length == 0 || !session_) {
        plain = p.pdu;
        return true;
    }
    if (!crypto::ll_decrypt(*session_, rx_counter_, rx_direction(role_), p.pdu, plain))
        return false;
    rx_counter_++;
    return true;
}

// The PDU did not authenticate: the link ends. Its last word is an LL_TERMINATE_IND with the
// reason, sealed with this side's keys: a peer with other keys fails on it in turn, a peer with
// the same keys reads the reason, so both sides end with 0x3D.
void Connection::mic_failure()
{
    ev_.note(trace::fmt("MIC failure on a PDU of the %s; the link ends", role_ == Role::CENTRAL ? "peripheral" : "central"));
    mic_failed_ = true;
    close_after_tx_ = true;
    close_reason_ = ERR_MIC_FAILURE;
}

Bytes Connection::build_mic_terminate()
{
    TxPdu t;
    t.llid = LLID_CONTROL;
    t.payload = ctrl_terminate(ERR_MIC_FAILURE);
    seal(t, tx_encrypt_);
    DataHeader h;
    h.llid = t.llid;
    h.nesn = nesn_;
    h.sn = sn_;
    return encode_tx(h, t);
}

} // namespace vchip::ll
