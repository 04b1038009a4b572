#include "vchip/ll/connection.h"

#include <algorithm>
#include <vector>

#include "vchip/chip.h"
#include "vchip/trace.h"

namespace vchip::ll {
namespace {

constexpr Time UNIT = 1250 * US; // interval and window unit
constexpr Time TIMEOUT_UNIT = 10 * MS;

// The upper bound is applied last, so it wins if a peer sends a range whose minimum is above its
// maximum.
uint16_t clamp16(uint16_t v, uint16_t lo, uint16_t hi)
{
    return std::min(std::max(v, lo), hi);
}

uint8_t proc_opcode(int proc, Role role)
{
    switch (proc) {
    case 1:
        return LL_LENGTH_REQ;
    case 2:
        return LL_PHY_REQ;
    case 3:
        return LL_CONNECTION_PARAM_REQ;
    case 4:
        return LL_CONNECTION_UPDATE_IND;
    case 5:
        return role == Role::CENTRAL ? LL_FEATURE_REQ : LL_PERIPHERAL_FEATURE_REQ;
    case 6:
        return LL_VERSION_IND;
    case 8:
        return LL_ENC_REQ;
    default:
        return 0xFF;
    }
}

// Open links: a central's side finds its peer's here to exchange empty events in bulk. Never
// destroyed: the chip's static link layer still closes its links while the process exits.
std::vector<Connection *> &open_links()
{
    static std::vector<Connection *> &links = *new std::vector<Connection *>();
    return links;
}

} // namespace

Connection::Connection(Radio &radio, ConnectionEvents &events, const ConnectionSetup &s)
    : radio_(radio), ev_(events), role_(s.role), who_(s.role == Role::CENTRAL ? "central" : "peripheral"),
      aa_(s.ind.access_address), crc_init_(s.ind.crc_init), csa_(s.ind.channel_map, s.ind.hop),
      interval_(s.ind.interval), latency_(s.ind.latency), timeout_(s.ind.timeout), features_(s.features),
      version_(s.version), phys_(s.phys ? s.phys : PHY_BIT_1M), local_tx_octets_(clamp16(s.max_tx_octets, 27, 251)),
      local_tx_time_(clamp16(s.max_tx_time, 328, 2120)), local_rx_octets_(clamp16(s.max_rx_octets, 27, 251)),
      local_rx_time_(clamp16(s.max_rx_time, 328, 2120))
{
    random_ = s.random;
    anchor_ = s.connect_ind_end + UNIT + s.ind.win_offset * UNIT;
    listen_extra_ = s.ind.win_size * UNIT;
    last_rx_ = s.connect_ind_end;
}

Connection::~Connection()
{
    abort();
}

void Connection::start()
{
    open_ = true;
    counter_ = 0;
    open_links().push_back(this);
    schedule_event();
}

void Connection::abort()
{
    open_ = false;
    std::erase(open_links(), this);
    if (event_timer_)
        cancel(event_timer_);
    if (proc_timer_)
        cancel(proc_timer_);
    event_timer_ = proc_timer_ = 0;
    radio_.stop();
    ctrl_q_.clear();
    data_q_.clear();
    raw_pdus_.clear();
    unacked_.reset();
}

// ---- Connection events ----

void Connection::schedule_event()
{
    // The peripheral opens its receiver early by the widening, in case the two clocks have drifted
    // apart.
    Time t = role_ == Role::CENTRAL ? anchor_ : anchor_ - WINDOW_WIDENING;
    event_timer_ = radio_.at(t, [this] {
        event_timer_ = 0;
        begin_event();
    });
}

void Connection::begin_event()
{
    channel_ = csa_.next();
    anchor_synced_ = false;
    if (role_ == Role::CENTRAL) {
        if (!skip_empty_events())
            central_transmit();
        return;
    }
    radio_.listen(
        channel_, rx_phy_, aa_, anchor_ + WINDOW_WIDENING + listen_extra_,
        [this](const Packet &p) { peripheral_received(p); }, [this] { close_event(); });
}

// Takes in a packet of the event; false when the event or the link ended with it.
bool Connection::take(const Packet &p, bool &peer_md)
{
    // A malformed packet ends the event but not the link. If the link itself was closed, there is
    // no event left to close and open_ gives the false.
    if (!handle_rx(p, peer_md)) {
        close_event();
        return false;
    }
    return open_;
}

// Sends the next PDU; false when the link ends with it, because it acknowledges the peer's
// LL_TERMINATE_IND.
bool Connection::transmit_next(Dir dir, bool &md, Time &end)
{
    Bytes pdu = build_next(md);
    end = radio_.transmit(channel_, tx_phy_, aa_, crc_init_, std::move(pdu), dir);
    if (!close_after_tx_)
        return true;
    // Waits for the end of the transmission, so the acknowledgement is on the air before finish()
    // stops the radio.
    event_timer_ = radio_.at(end, [this] {
        event_timer_ = 0;
        finish(close_reason_);
    });
    return false;
}

void Connection::central_transmit()
{
    bool md = false;
    Time end = 0;
    if (!transmit_next(Dir::CENTRAL_TO_PERIPHERAL, md, end))
        return;
    radio_.listen(
        channel_, rx_phy_, aa_, end + T_IFS + WINDOW_WIDENING,
        [this, md](const Packet &p) {
            bool peer_md = false;
            if (!take(p, peer_md))
                return;
            // The event goes on while either side said it has more; data that came up since
            // waits for the next event.
            bool more = close_after_tx_ || peer_md || md;
            // Allows for a full-size PDU in both directions, since the length of the next ones is
            // not known yet. The exchange must end at least T_IFS before the next anchor,
            // otherwise the remaining data waits. The acknowledgement of a terminate goes out
            // regardless of the time left.
            Time next = p.end + T_IFS;
            Time exchange_end = next + max_airtime(tx_phy_, tx_limit()) + T_IFS + max_airtime(rx_phy_, rx_limit());
            if (more && (close_after_tx_ || exchange_end + T_IFS < anchor_ + interval_ * UNIT)) {
                event_timer_ = radio_.at(next, [this] {
                    event_timer_ = 0;
                    central_transmit();
                });
            } else {
                close_event();
            }
        },
        [this] { close_event(); });
}

void Connection::peripheral_received(const Packet &p)
{
    // The first packet of an event replaces the predicted anchor with the real one, so clock drift
    // does not add up from event to event. Later packets in the same event must not move it.
    if (!anchor_synced_) {
        anchor_ = p.start;
        anchor_synced_ = true;
        listen_extra_ = 0;
    }
    bool peer_md = false;
    if (!take(p, peer_md))
        return;
    event_timer_ = radio_.at(p.end + T_IFS, [this, peer_md] {
        event_timer_ = 0;
        peripheral_transmit(peer_md);
    });
}

void Connection::peripheral_transmit(bool peer_md)
{
    bool md = false;
    Time end = 0;
    if (!transmit_next(Dir::PERIPHERAL_TO_CENTRAL, md, end))
        return;
    // Keeps listening if either side announced more data; the central decides by the same two
    // flags.
    if (md || peer_md) {
        radio_.listen(
            channel_, rx_phy_, aa_, end + T_IFS + WINDOW_WIDENING, [this](const Packet &p) { peripheral_received(p); },
            [this] { close_event(); });
    } else {
        event_timer_ = radio_.at(end, [this] {
            event_timer_ = 0;
            close_event();
        });
    }
}

void Connection::close_event()
{
    radio_.stop();
    if (!open_)
        return;
    // Supervision is checked as events close, with the timeout in units of 10 ms: 400 means 4 s
    // without a valid packet. If we were already terminating, the owner gets the local reason and
    // not a timeout.
    if (established_) {
        if (now() - last_rx_ > timeout_ * TIMEOUT_UNIT) {
            finish(closing_ ? local_terminate_reason_ : static_cast<uint8_t>(ERR_CONNECTION_TIMEOUT));
            return;
        }
    } else if (counter_ >= 5) {
        // The counter starts at 0, so this is the sixth event in a row without a single valid
        // packet.
        finish(ERR_FAILED_TO_ESTABLISH);
        return;
    }
    Time next = anchor_ + interval_ * UNIT;
    counter_++;
    listen_extra_ = 0;
    anchor_ = next;
    // Has to follow the new counter and anchor, because an instant names the event about to be
    // scheduled and an update may shift its anchor.
    apply_instants();
    if (!open_)
        return;
    schedule_event();
}

// ---- Empty events in bulk ----

// Nothing to send, nothing awaited, nothing changing at an instant: the events would carry empty
// PDUs only.
bool Connection::quiet() const
{
    const bool empty_unacked = !unacked_ || (unacked_->llid == LLID_CONTINUATION && unacked_->tag == 0 &&
                                             !unacked_->terminate && !unacked_->encrypt);
    return open_ && established_ && idle() && empty_unacked && raw_pdus_.empty() && !data_paused_ && !closing_ &&
           !close_after_tx_ && !mic_failed_ && listen_extra_ == 0;
}

// The peripheral's side of this central's link, when it waits for this event's first packet on
// the same channel and timing and has nothing to say either.
Connection *Connection::quiet_peer() const
{
    for (Connection *c : open_links()) {
        if (c == this || c->role_ != Role::PERIPHERAL || c->aa_ != aa_)
            continue;
        const Radio &r = c->radio_;
        bool in_step = c->counter_ == counter_ && c->anchor_ == anchor_ && c->interval_ == interval_ &&
                       c->crc_init_ == crc_init_ && c->csa_.map() == csa_.map() && c->rx_phy_ == tx_phy_ &&
                       c->tx_phy_ == rx_phy_ && c->event_timer_ == 0;
        bool waiting = r.listening() && !r.receiving() && r.channel() == channel_ && r.access_address() == aa_;
        return in_step && waiting && c->quiet() ? c : nullptr;
    }
    return nullptr;
}

// While neither side has anything to say and the air loses every packet to no one, the events
// that end before anything else in the world acts (a timer, an interrupt, a script line, the
// run's end) carry empty PDUs only. They are exchanged here in one go, packet for packet as the
// events would have (counters, SN/NESN, channels, supervision), and recorded on the air; the
// event after them is scheduled as usual.
bool Connection::skip_empty_events()
{
    Medium *m = medium();
    if (!quiet() || !m || !m->lossless())
        return false;
    Connection *peer = quiet_peer();
    if (!peer)
        return false;
    const Time horizon = std::min(chip_quiet_until(), next_event_time_except(peer->radio_.window_end_event()));
    const Time span = air_time(tx_phy_, 2) + T_IFS + air_time(rx_phy_, 2);
    const Time step = interval_ * UNIT;
    if (anchor_ + span >= horizon)
        return false;
    const uint64_t events = (horizon - 1 - anchor_ - span) / step + 1;
    const bool record = m->records_packets();
    peer->radio_.stop();
    for (uint64_t k = 0; k < events; k++) {
        if (k > 0) {
            peer->channel_ = peer->csa_.next();
            channel_ = csa_.next();
        }
        exchange_empty(*peer, record);
        close_bulk_event();
        peer->close_bulk_event();
    }
    if (!record)
        m->pass_unrecorded(2 * events);
    schedule_event();
    peer->schedule_event();
    return true;
}

// One event's two empty PDUs, as central_transmit and peripheral_received would exchange them;
// put on the air's record only when someone keeps or shows it.
void Connection::exchange_empty(Connection &peer, bool record)
{
    bool md = false;
    take_next_pdu();
    const DataHeader out = tx_header(md);
    const Time out_end = anchor_ + air_time(tx_phy_, 2);
    if (record)
        radio_.record(anchor_, channel_, tx_phy_, aa_, crc_init_, encode_tx(out, *unacked_),
                      Dir::CENTRAL_TO_PERIPHERAL);
    peer.anchor_ = anchor_;
    peer.anchor_synced_ = true;
    peer.take_empty(out, out_end);
    peer.take_next_pdu();
    const DataHeader back = peer.tx_header(md);
    const Time back_start = out_end + T_IFS;
    if (record)
        peer.radio_.record(back_start, peer.channel_, peer.tx_phy_, aa_, crc_init_, peer.encode_tx(back, *peer.unacked_),
                           Dir::PERIPHERAL_TO_CENTRAL);
    take_empty(back, back_start + air_time(peer.tx_phy_, 2));
}

// handle_rx for the peer's empty PDU that ended at `end`: nothing in it to open or hand on.
void Connection::take_empty(const DataHeader &h, Time end)
{
    last_rx_ = end;
    take_ack(h);
    if (h.sn == nesn_)
        nesn_ ^= 1;
}

// close_event's bookkeeping of an event taken in bulk; quiet() ruled out anything due at an instant.
void Connection::close_bulk_event()
{
    counter_++;
    listen_extra_ = 0;
    anchor_ += interval_ * UNIT;
}

// Changes that take effect at the event whose counter is their instant.
void Connection::apply_instants()
{
    if (pending_update_ && pending_update_->instant == counter_) {
        PendingUpdate u = *pending_update_;
        pending_update_.reset();
        anchor_ += u.ind.win_offset * UNIT;
        listen_extra_ = u.ind.win_size * UNIT;
        interval_ = u.ind.interval;
        latency_ = u.ind.latency;
        timeout_ = u.ind.timeout;
        last_rx_ = now(); // the supervision timer starts again at the instant
        ev_.note(trace::fmt("parameters from event %u: interval %u (%.2f ms), latency %u, timeout %u ms", counter_,
                            interval_, interval_ * 1.25, latency_, timeout_ * 10u));
        ev_.params_updated(params());
        if (u.local)
            local_done();
    }
    if (pending_map_ && pending_map_->instant == counter_) {
        csa_.set_map(pending_map_->map);
        pending_map_.reset();
        ev_.note(trace::fmt("channel map from event %u: %d channels", counter_, csa_.used_count()));
    }
    if (pending_phy_ && pending_phy_->instant == counter_) {
        PendingPhy u = *pending_phy_;
        pending_phy_.reset();
        auto pick = [](uint8_t bit, Phy now) { return bit ? (bit & PHY_BIT_2M ? Phy::LE_2M : Phy::LE_1M) : now; };
        if (role_ == Role::CENTRAL) {
            tx_phy_ = pick(u.c_to_p, tx_phy_);
            rx_phy_ = pick(u.p_to_c, rx_phy_);
        } else {
            rx_phy_ = pick(u.c_to_p, rx_phy_);
            tx_phy_ = pick(u.p_to_c, tx_phy_);
        }
        ev_.note(trace::fmt("PHY from event %u: tx %s, rx %s (up to %u octets out, %u in)", counter_, phy_name(tx_phy_),
                            phy_name(rx_phy_), tx_limit(), rx_limit()));
        ev_.phy_changed(0, tx_phy_, rx_phy_);
        if (u.local)
            local_done();
    }
}

// Ends the link because the peer sent what cannot run it: LL_TERMINATE_IND with the reason,
// which the owner hears too, and nothing of the faulty PDU applied.
void Connection::end_for_peer_fault(uint8_t reason)
{
    if (!open_ || closing_)
        return;
    terminate(reason);
    local_terminate_reason_ = reason;
}

// Closes the link and reports it once; further calls return at the open_ test. The tags are
// collected before abort() empties the queues, and the callbacks come after it, so requests made
// from inside them find the link closed. Each unfinished frame is reported as not sent, then
// closed() comes last.
void Connection::finish(uint8_t reason)
{
    if (!open_)
        return;
    std::vector<uint64_t> lost;
    if (unacked_ && unacked_->tag)
        lost.push_back(unacked_->tag);
    for (auto &f : data_q_)
        if (f.tag)
            lost.push_back(f.tag);
    abort();
    for (uint64_t tag : lost)
        ev_.sent(tag, false);
    ev_.closed(reason);
}

// ---- Packets ----

Time Connection::max_airtime(Phy phy, uint16_t octets) const
{
    return air_time(phy, 2u + octets + (encrypted_ ? crypto::MIC_SIZE : 0u));
}

Bytes Connection::build_next(bool &md)
{
    if (mic_failed_) {
        md = false;
        return build_mic_terminate();
    }
    if (!raw_pdus_.empty()) {
        Bytes b = std::move(raw_pdus_.front());
        raw_pdus_.pop_front();
        md = true;
        return b;
    }
    take_next_pdu();
    return encode_tx(tx_header(md), *unacked_);
}

// The PDU to send next, when none waits for its acknowledgement: control first, then data.
void Connection::take_next_pdu()
{
    if (unacked_)
        return;
    TxPdu t;
    // A control PDU that switches encryption applies from the PDU after it.
    bool encrypt = tx_encrypt_;
    if (!ctrl_q_.empty()) {
        CtrlItem c = std::move(ctrl_q_.front());
        ctrl_q_.pop_front();
        t.llid = LLID_CONTROL;
        t.payload = c.build ? c.build() : std::move(c.bytes);
        t.terminate = !t.payload.empty() && t.payload[0] == LL_TERMINATE_IND && closing_;
    } else if (!data_q_.empty() && !data_paused_) {
        Frame &f = data_q_.front();
        if (f.raw) {
            t.llid = f.raw_llid;
            t.payload = std::move(f.bytes);
            data_q_.pop_front();
        } else {
            size_t n = std::min<size_t>(f.bytes.size() - f.offset, payload_cap());
            t.llid = f.offset == 0 ? LLID_START : LLID_CONTINUATION;
            t.payload.assign(f.bytes.begin() + static_cast<long>(f.offset),
                             f.bytes.begin() + static_cast<long>(f.offset + n));
            f.offset += n;
            if (f.offset >= f.bytes.size()) {
                t.tag = f.tag;
                data_q_.pop_front();
            }
        }
    }
    seal(t, encrypt);
    unacked_ = std::move(t);
}

// The header of the PDU that waits for its acknowledgement.
DataHeader Connection::tx_header(bool &md) const
{
    md = !ctrl_q_.empty() || (!data_q_.empty() && !data_paused_);
    DataHeader h;
    h.llid = unacked_->llid;
    h.nesn = nesn_;
    h.sn = sn_;
    h.md = md;
    h.length = static_cast<uint8_t>(std::min<size_t>(unacked_->payload.size(), 251));
    return h;
}

bool Connection::handle_rx(const Packet &p, bool &peer_md)
{
    DataHeader h;
    if (!decode_data(p.pdu.data(), p.pdu.size(), h)) {
        ev_.note("malformed data channel PDU ignored");
        return false;
    }
    last_rx_ = now();
    if (!established_) {
        established_ = true;
        ev_.established();
        if (!open_)
            return true;
    }
    peer_md = h.md;
    if (!take_ack(h))
        return true;
    if (h.sn == nesn_) {
        Bytes plain;
        if (!open_rx(p, h, plain)) {
            mic_failure();
            return true;
        }
        nesn_ ^= 1;
        const uint8_t *d = plain.data() + 2;
        size_t n = plain.size() - 2;
        if (h.llid == LLID_CONTROL)
            handle_ctrl(d, n);
        else
            handle_data(h.llid, d, n);
    }
    // else: a PDU we already have, sent again because our acknowledgement was lost.
    return true;
}

// Takes in what the peer's header acknowledges; false when the link ended with it.
bool Connection::take_ack(const DataHeader &h)
{
    if (h.nesn == sn_)
        return true;
    // The peer acknowledged our last PDU: the next one is new.
    sn_ ^= 1;
    if (unacked_) {
        TxPdu done = std::move(*unacked_);
        unacked_.reset();
        on_acked(done);
    }
    return open_;
}

void Connection::on_acked(const TxPdu &p)
{
    if (p.terminate) {
        finish(local_terminate_reason_);
        return;
    }
    if (p.tag)
        ev_.sent(p.tag, true);
}

void Connection::handle_data(uint8_t llid, const uint8_t *d, size_t n)
{
    // An oversized PDU is noted but still processed.
    if (n > rx_limit())
        ev_.note(trace::fmt("received a PDU of %zu octets, more than the %u in force", n, rx_limit()));
    // This is the empty PDU that keeps an event going, with nothing in it for the reassembler.
    if (n == 0 && llid == LLID_CONTINUATION)
        return;
    uint16_t cid = 0;
    Bytes payload;
    std::string error;
    Reassembler::Result r = rx_.feed(llid, d, n, cid, payload, error);
    if (!error.empty())
        ev_.note("L2CAP: " + error);
    if (r == Reassembler::COMPLETE)
        ev_.received(cid, payload);
}

// ---- Control procedures ----

void Connection::queue_ctrl(Bytes b)
{
    ctrl_q_.push_back(CtrlItem{std::move(b), nullptr});
}
// For PDUs with an instant: the builder is called by build_next() when the PDU reaches the head of
// the queue, not when it is queued.
void Connection::queue_ctrl_built(std::function<Bytes()> build)
{
    ctrl_q_.push_back(CtrlItem{{}, std::move(build)});
}

bool Connection::instant_ok(uint16_t instant) const
{
    // The subtraction wraps at 16 bits, so instants work across the counter's overflow: counter
    // 65530 and instant 4 are 10 apart. Counter 100 and instant 95 give 65531, which counts as
    // passed. The current event is refused too, as its instants have already been applied.
    uint16_t ahead = static_cast<uint16_t>(instant - counter_);
    return ahead != 0 && ahead < 32767;
}

uint8_t Connection::choose_phy(uint8_t bits) const
{
    if (bits & PHY_BIT_2M)
        return PHY_BIT_2M;
    if (bits & PHY_BIT_1M)
        return PHY_BIT_1M;
    return 0;
}

// report forces the callback even if nothing changed, so that a request of the owner gets an
// answer.
void Connection::recompute_length(bool report)
{
    ble::DataLength now = length();
    bool changed = now.max_tx_octets != reported_.max_tx_octets || now.max_tx_time != reported_.max_tx_time ||
                   now.max_rx_octets != reported_.max_rx_octets || now.max_rx_time != reported_.max_rx_time;
    reported_ = now;
    if (changed)
        ev_.note(trace::fmt("data length: out %u octets/%u us, in %u octets/%u us", now.max_tx_octets, now.max_tx_time,
                            now.max_rx_octets, now.max_rx_time));
    if (changed || report)
        ev_.data_length_changed(now);
}

// What we send is bounded by what the peer can receive, and the other way round: 251 octets here
// against 27 there give 27.
ble::DataLength Connection::length() const
{
    return ble::DataLength{
        std::min(local_tx_octets_, peer_rx_octets_), std::max(std::min(local_tx_time_, peer_rx_time_), uint16_t{328}),
        std::min(local_rx_octets_, peer_tx_octets_), std::max(std::min(local_rx_time_, peer_tx_time_), uint16_t{328})};
}

// The time limit is converted at the current PHY, so this value can change with the PHY while the
// data length stays the same.
uint16_t Connection::tx_limit() const
{
    ble::DataLength l = length();
    return std::min(l.max_tx_octets, octets_for_time(tx_phy_, l.max_tx_time));
}

uint16_t Connection::rx_limit() const
{
    ble::DataLength l = length();
    return std::min(l.max_rx_octets, octets_for_time(rx_phy_, l.max_rx_time));
}

// Called as central, which makes the decision. Each direction takes the best PHY that its sender
// and receiver share. local tells whether our own procedure waits for the outcome; then the
// owner's preferences replace the general ones.
void Connection::send_phy_update(uint8_t peer_tx, uint8_t peer_rx, bool local)
{
    uint8_t my_tx = phys_, my_rx = phys_;
    if (local && active_ == PROC_PHY) {
        my_tx = static_cast<uint8_t>(active_args_.a);
        my_rx = static_cast<uint8_t>(active_args_.b);
    }
    uint8_t c_to_p = choose_phy(my_tx & peer_rx), p_to_c = choose_phy(peer_tx & my_rx);
    // A PHY already in use becomes 0, meaning no change in that direction.
    if (c_to_p == phy_bit(tx_phy_))
        c_to_p = 0;
    if (p_to_c == phy_bit(rx_phy_))
        p_to_c = 0;
    if (!c_to_p && !p_to_c) {
        // With nothing to change there is no instant to wait for, so a procedure of ours ends
        // here.
        queue_ctrl(ctrl_phy_update(PhyUpdateInd{}));
        if (local) {
            ev_.phy_changed(0, tx_phy_, rx_phy_);
            local_done();
        }
        return;
    }
    queue_ctrl_built([this, c_to_p, p_to_c, local] {
        // The distance includes the latency, so a peripheral that skips events still hears the PDU
        // before the instant. pending_phy_ is set along with it and holds the same instant that
        // goes to the peer.
        uint16_t instant = static_cast<uint16_t>(counter_ + INSTANT_DISTANCE + latency_);
        pending_phy_ = PendingPhy{instant, c_to_p, p_to_c, local};
        return ctrl_phy_update(PhyUpdateInd{c_to_p, p_to_c, instant});
    });
}

void Connection::send_conn_update(uint16_t interval, uint16_t latency, uint16_t timeout, bool local)
{
    queue_ctrl_built([this, interval, latency, timeout, local] {
        ConnUpdateInd u;
        u.win_size = 1;
        u.win_offset = 0;
        u.interval = interval;
        u.latency = latency;
        u.timeout = timeout;
        u.instant = static_cast<uint16_t>(counter_ + INSTANT_DISTANCE + latency_);
        // local makes apply_instants() finish our procedure once the new parameters are in force.
        pending_update_ = PendingUpdate{u.instant, u, local};
        return ctrl_conn_update(u);
    });
}

void Connection::take_conn_update(const uint8_t *d)
{
    ConnUpdateInd u = parse_conn_update(d);
    if (const char *why = link_params_problem(u.interval, u.latency, u.timeout, u.win_size, u.win_offset)) {
        ev_.note(trace::fmt("connection update refused: %s", why));
        end_for_peer_fault(ERR_INVALID_LL_PARAMETERS);
        return;
    }
    if (!instant_ok(u.instant)) {
        ev_.note(trace::fmt("connection update instant %u has passed (event %u)", u.instant, counter_));
        finish(ERR_INSTANT_PASSED);
        return;
    }
    pending_update_ = PendingUpdate{u.instant, u, active_ == PROC_PARAM};
}

void Connection::take_channel_map(const uint8_t *d)
{
    uint16_t instant = 0;
    uint64_t map = parse_channel_map(d, instant);
    if (!usable_channel_map(map)) {
        ev_.note("channel map refused: fewer than two data channels");
        end_for_peer_fault(ERR_INVALID_LL_PARAMETERS);
        return;
    }
    if (!instant_ok(instant)) {
        ev_.note(trace::fmt("channel map instant %u has passed (event %u)", instant, counter_));
        finish(ERR_INSTANT_PASSED);
        return;
    }
    pending_map_ = PendingMap{instant, map & ALL_DATA_CHANNELS};
}

// A local procedure whose parameters cannot run a link ends at once, as the peer would refuse it.
void Connection::refuse_local(uint8_t opcode)
{
    if (proc_timer_)
        cancel(proc_timer_);
    proc_timer_ = radio_.at(now(), [this, opcode] {
        proc_timer_ = 0;
        ev_.procedure_failed(opcode, ERR_INVALID_LL_PARAMETERS);
        local_done();
    });
}

void Connection::handle_ctrl(const uint8_t *p, size_t n)
{
    if (n == 0)
        return;
    uint8_t op = p[0];
    int want = ctrl_data_length(op);
    if (want < 0) {
        queue_ctrl(ctrl_unknown_rsp(op));
        return;
    }
    if (n - 1 != static_cast<size_t>(want)) {
        // Not applied; answered as an opcode this side does not know, so that the peer's
        // procedure ends instead of waiting for its timeout.
        ev_.note(trace::fmt("%s with %zu bytes of data (%d expected) refused", ctrl_name(op), n - 1, want));
        queue_ctrl(ctrl_unknown_rsp(op));
        return;
    }
    const uint8_t *d = p + 1;
    bool central = role_ == Role::CENTRAL;
    switch (op) {
    case LL_LENGTH_REQ:
    case LL_LENGTH_RSP: {
        if (op == LL_LENGTH_RSP && active_ != PROC_LENGTH)
            break;
        LengthPdu l = parse_length(d);
        peer_rx_octets_ = clamp16(l.max_rx_octets, 27, 251);
        peer_rx_time_ = clamp16(l.max_rx_time, 328, 17040);
        peer_tx_octets_ = clamp16(l.max_tx_octets, 27, 251);
        peer_tx_time_ = clamp16(l.max_tx_time, 328, 17040);
        if (op == LL_LENGTH_REQ)
            queue_ctrl(ctrl_length(LL_LENGTH_RSP,
                                   LengthPdu{local_rx_octets_, local_rx_time_, local_tx_octets_, local_tx_time_}));
        // A request of the peer that crosses ours answers ours as well.
        bool ours = active_ == PROC_LENGTH;
        recompute_length(ours);
        if (ours)
            local_done();
        break;
    }
    case LL_PHY_REQ: {
        PhyPrefs pr = parse_phy(d);
        if (central && active_ == PROC_PHY)
            queue_ctrl(ctrl_reject_ext(LL_PHY_REQ, ERR_LL_PROCEDURE_COLLISION)); // ours goes on
        else if (central)
            send_phy_update(pr.tx_phys, pr.rx_phys, false);
        else
            queue_ctrl(ctrl_phy(LL_PHY_RSP, PhyPrefs{phys_, phys_}));
        break;
    }
    case LL_PHY_RSP:
        if (central && active_ == PROC_PHY && !pending_phy_) {
            PhyPrefs pr = parse_phy(d);
            send_phy_update(pr.tx_phys, pr.rx_phys, true);
        }
        break;
    case LL_PHY_UPDATE_IND: {
        if (central)
            break;
        PhyUpdateInd u = parse_phy_update(d);
        bool local = active_ == PROC_PHY;
        if (!u.c_to_p && !u.p_to_c) {
            if (local) {
                ev_.phy_changed(0, tx_phy_, rx_phy_);
                local_done();
            }
            break;
        }
        if (!instant_ok(u.instant)) {
            ev_.note(trace::fmt("PHY update instant %u has passed (event %u)", u.instant, counter_));
            finish(ERR_INSTANT_PASSED);
            return;
        }
        pending_phy_ = PendingPhy{u.instant, u.c_to_p, u.p_to_c, local};
        break;
    }
    case LL_CONNECTION_PARAM_REQ: {
        ConnParamReq r = parse_conn_param(d);
        if (const char *why = param_request_problem(r.interval_min, r.interval_max, r.latency, r.timeout)) {
            ev_.note(trace::fmt("%s refused: %s", ctrl_name(op), why));
            queue_ctrl(ctrl_reject_ext(LL_CONNECTION_PARAM_REQ, ERR_INVALID_LL_PARAMETERS));
        } else if (central && active_ == PROC_PARAM) {
            queue_ctrl(ctrl_reject_ext(LL_CONNECTION_PARAM_REQ, ERR_LL_PROCEDURE_COLLISION));
        } else if (central) {
            uint16_t interval = clamp16(interval_, r.interval_min, r.interval_max);
            send_conn_update(interval, r.latency, r.timeout, false);
        } else {
            remote_param_req_ = r;
            remote_param_pending_ = true;
            ev_.param_request(r);
        }
        break;
    }
    case LL_CONNECTION_PARAM_RSP:
        if (central && active_ == PROC_PARAM && !pending_update_) {
            ConnParamReq r = parse_conn_param(d);
            if (param_request_problem(r.interval_min, r.interval_max, r.latency, r.timeout)) {
                queue_ctrl(ctrl_reject_ext(LL_CONNECTION_PARAM_REQ, ERR_INVALID_LL_PARAMETERS));
                ev_.procedure_failed(LL_CONNECTION_PARAM_REQ, ERR_INVALID_LL_PARAMETERS);
                local_done();
                break;
            }
            uint16_t interval = clamp16(active_args_.a, r.interval_min, r.interval_max);
            send_conn_update(interval, r.latency, r.timeout, true);
        }
        break;
    case LL_CONNECTION_UPDATE_IND:
        if (!central)
            take_conn_update(d);
        break;
    case LL_CHANNEL_MAP_IND:
        if (!central)
            take_channel_map(d);
        break;
    case LL_TERMINATE_IND:
        // Our next PDU acknowledges it; the link ends after it.
        close_after_tx_ = true;
        close_reason_ = d[0];
        break;
    case LL_FEATURE_REQ:
    case LL_PERIPHERAL_FEATURE_REQ:
        peer_features_ = 0;
        for (int i = 0; i < 8; i++)
            peer_features_ |= static_cast<uint64_t>(d[i]) << (8 * i);
        queue_ctrl(ctrl_features(LL_FEATURE_RSP, features_));
        break;
    case LL_FEATURE_RSP:
        peer_features_ = 0;
        for (int i = 0; i < 8; i++)
            peer_features_ |= static_cast<uint64_t>(d[i]) << (8 * i);
        if (active_ == PROC_FEATURE)
            local_done();
        break;
    case LL_VERSION_IND:
        if (!version_sent_) {
            version_sent_ = true;
            queue_ctrl(ctrl_version(version_));
        }
        if (active_ == PROC_VERSION)
            local_done();
        break;
    case LL_ENC_REQ:
    case LL_ENC_RSP:
    case LL_START_ENC_REQ:
    case LL_START_ENC_RSP:
    case LL_PAUSE_ENC_REQ:
    case LL_PAUSE_ENC_RSP:
        handle_encryption_ctrl(op, d);
        break;
    case LL_PING_REQ:
        queue_ctrl(ctrl_simple(LL_PING_RSP));
        break;
    case LL_PING_RSP:
        break;
    case LL_UNKNOWN_RSP:
    case LL_REJECT_EXT_IND:
    case LL_REJECT_IND: {
        uint8_t rejected = op == LL_REJECT_IND ? 0xFF : d[0];
        uint8_t error = op == LL_UNKNOWN_RSP ? static_cast<uint8_t>(ERR_UNSUPPORTED_REMOTE_FEATURE)
                                             : (op == LL_REJECT_IND ? d[0] : d[1]);
        if (active_ == PROC_NONE)
            break;
        uint8_t mine = proc_opcode(active_, role_);
        bool pause_refused = active_ == PROC_ENCRYPT && rejected == LL_PAUSE_ENC_REQ;
        if (op != LL_REJECT_IND && rejected != mine && !pause_refused)
            break;
        if (active_ == PROC_ENCRYPT) {
            encryption_failed(error);
            break;
        }
        if (active_ == PROC_PARAM && op == LL_UNKNOWN_RSP && central) {
            // The peripheral does not know the request procedure: update directly.
            send_conn_update(active_args_.a, active_args_.c, active_args_.d, true);
            break;
        }
        ev_.procedure_failed(mine, error);
        if (active_ == PROC_PHY)
            ev_.phy_changed(error, tx_phy_, rx_phy_);
        local_done();
        break;
    }
    default:
        queue_ctrl(ctrl_unknown_rsp(op));
        break;
    }
}

void Connection::queue_local(LocalProc p)
{
    if (!open_)
        return;
    local_q_.push_back(p);
    pump_procedures();
}

// Starts the next waiting procedure if none is active; called when one is added and when one ends.
// After terminate() nothing new starts.
void Connection::pump_procedures()
{
    if (active_ != PROC_NONE || local_q_.empty() || !open_ || closing_)
        return;
    LocalProc p = local_q_.front();
    local_q_.pop_front();
    // State and timer are set up before start_local(), because that may finish at once through
    // local_done(), which clears them again and comes back here for the next entry.
    active_ = p.kind;
    active_args_ = p;
    proc_timer_ = radio_.at(now() + PROCEDURE_TIMEOUT, [this] {
        proc_timer_ = 0;
        ev_.note(trace::fmt("no answer to %s within 40 s", ctrl_name(proc_opcode(active_, role_))));
        finish(ERR_LL_RESPONSE_TIMEOUT);
    });
    start_local(p);
}

void Connection::start_local(const LocalProc &p)
{
    switch (p.kind) {
    case PROC_LENGTH:
        local_tx_octets_ = p.a;
        local_tx_time_ = p.b;
        queue_ctrl(
            ctrl_length(LL_LENGTH_REQ, LengthPdu{local_rx_octets_, local_rx_time_, local_tx_octets_, local_tx_time_}));
        break;
    case PROC_PHY:
        queue_ctrl(ctrl_phy(LL_PHY_REQ, PhyPrefs{static_cast<uint8_t>(p.a), static_cast<uint8_t>(p.b)}));
        break;
    case PROC_PARAM: {
        if (param_request_problem(p.a, p.b, p.c, p.d))
            return refuse_local(LL_CONNECTION_PARAM_REQ);
        ConnParamReq r;
        r.interval_min = p.a;
        r.interval_max = p.b;
        r.latency = p.c;
        r.timeout = p.d;
        r.ref_event = counter_;
        queue_ctrl(ctrl_conn_param(LL_CONNECTION_PARAM_REQ, r));
        break;
    }
    case PROC_UPDATE:
        if (link_params_problem(p.a, p.c, p.d, 1, 0))
            return refuse_local(LL_CONNECTION_UPDATE_IND);
        send_conn_update(p.a, p.c, p.d, true);
        break;
    case PROC_FEATURE:
        queue_ctrl(ctrl_features(role_ == Role::CENTRAL ? LL_FEATURE_REQ : LL_PERIPHERAL_FEATURE_REQ, features_));
        break;
    case PROC_ENCRYPT:
        start_encrypt_local();
        break;
    case PROC_VERSION:
        if (version_sent_) {
            local_done();
            return;
        }
        version_sent_ = true;
        queue_ctrl(ctrl_version(version_));
        break;
    default:
        local_done();
        break;
    }
}

void Connection::local_done()
{
    if (proc_timer_)
        cancel(proc_timer_);
    proc_timer_ = 0;
    active_ = PROC_NONE;
    pump_procedures();
}

// ---- Owner's requests ----

uint64_t Connection::send_l2cap(uint16_t cid, const Bytes &payload)
{
    // 0 stands for no tag. Any other value comes back through sent(), with true when the last
    // fragment is acknowledged or false if the link ends first.
    if (!open_)
        return 0;
    Frame f;
    f.bytes = l2cap_frame(cid, payload);
    f.tag = next_tag_++;
    data_q_.push_back(std::move(f));
    return data_q_.back().tag;
}

void Connection::send_control(const Bytes &b)
{
    if (open_ && !b.empty())
        queue_ctrl(b);
}

// Goes out as one PDU without L2CAP framing or fragmentation; build_next() cuts it at 251 octets.
// It has no tag, so the owner gets no sent() for it.
void Connection::send_raw_data(uint8_t llid, const Bytes &payload)
{
    if (!open_)
        return;
    Frame f;
    f.raw = true;
    f.raw_llid = llid;
    f.bytes = payload;
    data_q_.push_back(std::move(f));
}

void Connection::send_raw_pdu(const Bytes &b)
{
    if (open_ && b.size() >= 2)
        raw_pdus_.push_back(b);
}

void Connection::set_data_length(uint16_t tx_octets, uint16_t tx_time)
{
    queue_local(LocalProc{PROC_LENGTH, clamp16(tx_octets, 27, 251), clamp16(tx_time, 328, 2120), 0, 0});
}

void Connection::set_phy(uint8_t tx_phys, uint8_t rx_phys)
{
    // PHYs we do not support are removed, and if none remain all supported ones are offered:
    // asking for 2M with only 1M supported requests 1M.
    tx_phys &= phys_;
    rx_phys &= phys_;
    queue_local(LocalProc{PROC_PHY, tx_phys ? tx_phys : phys_, rx_phys ? rx_phys : phys_, 0, 0});
}

void Connection::request_params(uint16_t interval_min, uint16_t interval_max, uint16_t latency, uint16_t timeout)
{
    // Zero features also means that none have been received yet. The request is tried in that
    // case, and a central falls back to a direct update if the peer answers that it does not know
    // it.
    bool peer_knows = peer_features_ == 0 || (peer_features_ & FEATURE_CONN_PARAM_REQ);
    Proc kind = (role_ == Role::CENTRAL && !peer_knows) ? PROC_UPDATE : PROC_PARAM;
    queue_local(LocalProc{kind, interval_min, interval_max, latency, timeout});
}

void Connection::update_params(uint16_t interval, uint16_t latency, uint16_t timeout)
{
    if (role_ == Role::CENTRAL)
        queue_local(LocalProc{PROC_UPDATE, interval, interval, latency, timeout});
}

void Connection::update_channel_map(uint64_t map)
{
    if (!open_ || role_ != Role::CENTRAL || !usable_channel_map(map))
        return;
    queue_ctrl_built([this, map] {
        uint16_t instant = static_cast<uint16_t>(counter_ + INSTANT_DISTANCE + latency_);
        pending_map_ = PendingMap{instant, map & ALL_DATA_CHANNELS};
        return ctrl_channel_map(map, instant);
    });
}

void Connection::exchange_features()
{
    queue_local(LocalProc{PROC_FEATURE, 0, 0, 0, 0});
}
void Connection::exchange_version()
{
    queue_local(LocalProc{PROC_VERSION, 0, 0, 0, 0});
}

void Connection::terminate(uint8_t reason)
{
    if (!open_ || closing_)
        return;
    // Stops new procedures and lets build_next() recognise our terminate PDU. reason is what the
    // peer is told; our owner gets ERR_LOCAL_HOST_TERMINATED, whether the acknowledgement comes or
    // supervision runs out.
    closing_ = true;
    local_terminate_reason_ = ERR_LOCAL_HOST_TERMINATED;
    // Goes ahead of queued control PDUs, though a PDU still waiting for its acknowledgement is
    // finished first.
    ctrl_q_.push_front(CtrlItem{ctrl_terminate(reason), nullptr});
}

void Connection::reply_param_request(bool accept)
{
    if (!open_ || !remote_param_pending_)
        return;
    // Cleared at once, so one request gets a single answer. Accepting sends the peer's own values
    // back.
    remote_param_pending_ = false;
    if (accept)
        queue_ctrl(ctrl_conn_param(LL_CONNECTION_PARAM_RSP, *remote_param_req_));
    else
        queue_ctrl(ctrl_reject_ext(LL_CONNECTION_PARAM_REQ, ERR_UNACCEPTABLE_CONN_PARAMS));
}

bool Connection::idle() const
{
    return ctrl_q_.empty() && data_q_.empty() && (!unacked_ || unacked_->payload.empty()) && active_ == PROC_NONE &&
           local_q_.empty() && !pending_phy_ && !pending_update_ && !pending_map_ && !remote_param_pending_ &&
           (enc_ == Enc::OFF || enc_ == Enc::ON);
}

} // namespace vchip::ll
