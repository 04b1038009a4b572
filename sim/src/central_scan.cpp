// The central's scanner and initiator: active scanning with scan requests, the reports of what
// it found, and the CONNECT_IND that opens a link.
#include <algorithm>
#include <cstring>

#include "central_procs.h"
#include "vchip/crypto.h"
#include "vchip/ll/crc.h"
#include "vchip/trace.h"

namespace sim {

using namespace vchip::ll;
using vchip::trace::fmt;

namespace {

// Finds advertisers, asks them for scan responses and opens a link by answering an advertisement
// with a CONNECT_IND. ScanProc and ConnectProc start and stop the scanner, and on_adv_packet()
// keeps one report per address and hands the packets it accepts to the current procedure. The
// channel hop, the delayed SCAN_REQ and the delayed CONNECT_IND share scan_timer_, so one of them
// at most is pending. A callback may stop the scan, so the code after it checks scanning_ again
// before it touches the radio. When the CONNECT_IND is sent, conn_ takes over the link.
constexpr Time SCAN_WINDOW = 100 * vchip::MS;
constexpr Time SCAN_FIRST_LIMIT = 5 * vchip::SEC;

} // namespace

// A duration of zero ends the scan at the first found() call, with SCAN_FIRST_LIMIT as the bound;
// another duration runs in full, however many devices turn up.
struct ScanProc : Central::Proc {
    Time duration;
    std::optional<vchip::ble::Address> own;
    ScanProc(Time d, std::optional<vchip::ble::Address> o) : Proc("scan"), duration(d), own(o) {}
    bool needs_link() const override { return false; }
    void start(Central &c) override
    {
        // Scan requests carry own_, so this address stays in use for later scans until own_ is set
        // again.
        if (own)
            c.own_ = *own;
        // Clearing both ties the count, and the device a later connect picks, to this scan alone.
        c.reports_.clear();
        c.last_found_.reset();
        c.active_scan_ = true;
        c.start_scanning();
        arm(duration ? duration : SCAN_FIRST_LIMIT, [this, &c] { end(c); });
    }
    void found(Central &c, const AdvReport &) override
    {
        if (!duration)
            end(c);
    }
    void end(Central &c)
    {
        c.active_scan_ = false;
        c.stop_scanning();
        // A device that never answers the scan request gets a report but no found() call, so a
        // scan for the first device can last 5 s and still end with "1 device found".
        if (c.reports_.empty())
            fail(c, "no device found");
        else
            done(c, true, fmt("%zu device%s found", c.reports_.size(), c.reports_.size() == 1 ? "" : "s"));
    }
};

struct ConnectProc : Central::Proc {
    std::optional<vchip::ble::Address> own, peer;
    bool initiated = false;
    ConnectProc(std::optional<vchip::ble::Address> o, std::optional<vchip::ble::Address> p)
        : Proc("connect"), own(o), peer(p)
    {
    }
    bool needs_link() const override { return false; }
    void start(Central &c) override
    {
        if (c.conn_) {
            fail(c, "already connected");
            return;
        }
        // Without a given peer, the first ADV_IND sender since last_found_ was reset is the
        // target; if there is none, the first one heard now.
        if (!peer && c.last_found_)
            peer = c.last_found_;
        c.start_scanning();
        arm(Central::CONNECT_TIMEOUT, [this, &c] {
            c.stop_scanning();
            fail(c, peer ? "no connectable advertising from " + addr_text(*peer) + " within 10 s"
                         : std::string("no connectable advertising within 10 s"));
        });
    }
    void adv(Central &c, const Packet &p, const AdvPdu &a) override
    {
        if (initiated || a.type != ADV_IND)
            return;
        vchip::ble::Address from{};
        pdu_address(a, 0, from);
        // The type is part of the identity: the same six bytes as a public and as a random address
        // are two devices.
        if (peer && (peer->type != from.type || std::memcmp(peer->addr, from.addr, 6)))
            return;
        initiated = true;
        peer = from;
        c.initiate(p, from, own ? *own : c.config_.address);
        // The 10 s limit covers the search only; left armed, it could fail an attempt whose
        // CONNECT_IND is already on its way.
        disarm();
        // Six connection events without an answer end the attempt (the link reports it).
    }
    void established(Central &c) override
    {
        const vchip::ll::Connection *l = c.conn_.get();
        vchip::ble::ConnParams pr = l->params();
        // Intervals count 1.25 ms and timeouts 10 ms: interval 24 prints as 30.00 ms, timeout 72
        // as 720 ms.
        done(c, true,
             fmt("connected to %s as %s, interval %u (%.2f ms), latency %u, timeout %u ms", addr_text(*peer).c_str(),
                 addr_text(c.own_).c_str(), pr.interval, pr.interval * 1.25, pr.latency, pr.timeout * 10u));
    }
    void closed(Central &c, uint8_t reason) override
    {
        fail(c, fmt("no connection (reason 0x%02x, %s)", reason, error_name(reason)));
    }
};

// ---- Procedure entry points ----

void Central::scan(Time duration, std::optional<vchip::ble::Address> own)
{
    enqueue(std::make_unique<ScanProc>(duration, own));
}

// Draws 24 random bits at a time until make_rpa() accepts them, then marks the result as a random
// address. A device that knows config_.irk can resolve it.
vchip::ble::Address Central::fresh_private_address()
{
    vchip::crypto::Address rpa{};
    for (;;) {
        uint64_t r = random();
        const uint8_t prand[3] = {uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16)};
        if (vchip::crypto::make_rpa(config_.irk, std::span<const uint8_t, 3>(prand, 3), rpa))
            break;
    }
    vchip::ble::Address a{};
    std::copy(rpa.begin(), rpa.end(), a.addr);
    a.type = 1;
    return a;
}

void Central::connect(std::optional<vchip::ble::Address> own, std::optional<vchip::ble::Address> peer)
{
    enqueue(std::make_unique<ConnectProc>(own, peer));
}

// ---- Scanning and initiating ----

void Central::start_scanning()
{
    if (scanning_)
        return;
    scanning_ = true;
    scan_slot_ = 0;
    scan_channel();
}

void Central::stop_scanning()
{
    scanning_ = false;
    if (scan_timer_)
        vchip::cancel(scan_timer_);
    scan_timer_ = 0;
    scan_radio_.stop();
}

// Listens on 37, 38 and 39 in turn, 100 ms each. It also resumes listening after a scan request,
// on the same channel with a fresh window, since scan_slot_ moves only when the timer fires.
void Central::scan_channel()
{
    if (!scanning_)
        return;
    scan_radio_.listen_continuous(static_cast<uint8_t>(37 + scan_slot_), ADV_ACCESS_ADDRESS,
                                  [this](const Packet &p) { on_adv_packet(p); });
    if (scan_timer_)
        vchip::cancel(scan_timer_);
    scan_timer_ = vchip::schedule_world_in(SCAN_WINDOW, [this] {
        scan_timer_ = 0;
        scan_slot_ = (scan_slot_ + 1) % 3;
        scan_channel();
    });
}

void Central::on_adv_packet(const Packet &p)
{
    AdvPdu a;
    vchip::ble::Address from{};
    if (!decode_adv(p.pdu.data(), p.pdu.size(), a) || !pdu_address(a, 0, from))
        return;
    if (a.type != ADV_IND && a.type != ADV_NONCONN_IND && a.type != ADV_SCAN_IND && a.type != ADV_DIRECT_IND)
        return;
    AdvReport *r = nullptr;
    for (auto &x : reports_)
        if (x.address.type == from.type && !std::memcmp(x.address.addr, from.addr, 6))
            r = &x;
    bool fresh = r == nullptr;
    if (fresh) {
        reports_.push_back(AdvReport{});
        r = &reports_.back();
        r->address = from;
    }
    r->t = p.end;
    r->pdu_type = a.type;
    // The payload starts with the six-byte advertiser address; the minimum keeps the start of the
    // copy within a shorter payload.
    r->adv_data.assign(a.payload.begin() + std::min<size_t>(6, a.payload.size()), a.payload.end());
    r->name = ad_name(r->adv_data);
    if (a.type == ADV_IND && !last_found_)
        last_found_ = from;
    if (current_)
        current_->adv(*this, p, a);
    // adv() may have called initiate(), which stops the scan and puts the CONNECT_IND in
    // scan_timer_. Going on would cancel that event.
    if (!scanning_)
        return;
    // One scan response per device is enough, so each report is announced once.
    if (!active_scan_ || r->has_scan_rsp)
        return;
    if (a.type == ADV_NONCONN_IND) {
        // This type takes no scan request, so it is reported at its first packet instead of when a
        // response arrives.
        if (fresh) {
            r->has_scan_rsp = false;
            emit(fmt("found %s %s: %s [%s]", addr_text(from).c_str(), adv_pdu_name(a.type),
                     describe_ad(r->adv_data).c_str(), bytes_text(r->adv_data).c_str()));
            if (current_)
                current_->found(*this, *r);
        }
        return;
    }
    if (a.type != ADV_IND && a.type != ADV_SCAN_IND)
        return;
    // Active scanning: ask for the scan response T_IFS after the advertising PDU.
    uint8_t ch = p.channel;
    // The channel hop must not fall into the exchange, so its timer gives way to the request;
    // after_scan_request() starts the hopping again whether or not an answer comes.
    scan_radio_.stop();
    if (scan_timer_)
        vchip::cancel(scan_timer_);
    scan_timer_ = scan_radio_.at(p.end + T_IFS, [this, ch, from] {
        scan_timer_ = 0;
        Time end = scan_radio_.transmit(ch, Phy::LE_1M, ADV_ACCESS_ADDRESS, ADV_CRC_INIT, make_scan_req(own_, from),
                                        Dir::ADVERTISING);
        after_scan_request(ch, from, end);
    });
}

void Central::after_scan_request(uint8_t channel, const vchip::ble::Address &adv, Time end)
{
    // The deadline is the T_IFS after the request's end plus the allowed clock drift, so a silent
    // device costs little of the scan.
    scan_radio_.listen(
        channel, Phy::LE_1M, ADV_ACCESS_ADDRESS, end + T_IFS + Connection::WINDOW_WIDENING,
        [this, adv](const Packet &p) {
            AdvPdu a;
            vchip::ble::Address from{};
            if (decode_adv(p.pdu.data(), p.pdu.size(), a) && a.type == SCAN_RSP && pdu_address(a, 0, from) &&
                from.type == adv.type && !std::memcmp(from.addr, adv.addr, 6)) {
                for (auto &r : reports_) {
                    if (r.address.type != adv.type || std::memcmp(r.address.addr, adv.addr, 6) || r.has_scan_rsp)
                        continue;
                    r.has_scan_rsp = true;
                    r.scan_rsp.assign(a.payload.begin() + 6, a.payload.end());
                    emit(fmt("found %s %s: %s [%s]; scan response: %s [%s]", addr_text(adv).c_str(),
                             adv_pdu_name(r.pdu_type), describe_ad(r.adv_data).c_str(), bytes_text(r.adv_data).c_str(),
                             describe_ad(r.scan_rsp).c_str(), bytes_text(r.scan_rsp).c_str()));
                    // found() may end the scan and a new one clears reports_, so it gets a copy,
                    // and the break leaves the loop without touching the vector again.
                    AdvReport copy = r;
                    if (current_)
                        current_->found(*this, copy);
                    break;
                }
            }
            if (scanning_)
                scan_channel();
        },
        [this] {
            if (scanning_)
                scan_channel();
        });
}

void Central::initiate(const Packet &adv_packet, const vchip::ble::Address &peer, const vchip::ble::Address &own)
{
    // This must come first: it cancels whatever scan_timer_ holds before the CONNECT_IND is stored
    // there.
    stop_scanning();
    ConnectInd c;
    c.init_a = own;
    c.adv_a = peer;
    do
        c.access_address = static_cast<uint32_t>(random());
    while (!valid_access_address(c.access_address));
    c.crc_init = static_cast<uint32_t>(random()) & 0xFFFFFF;
    c.win_size = 1;
    c.win_offset = 0;
    c.interval = config_.interval;
    c.latency = config_.latency;
    c.timeout = config_.timeout;
    c.channel_map = ALL_DATA_CHANNELS;
    // Gives 5 to 16, the range the link layer allows for the hop increment.
    c.hop = static_cast<uint8_t>(5 + random() % 12);
    c.sca = config_.sca;
    own_ = own;
    peer_ = peer;
    uint8_t ch = adv_packet.channel;
    // The advertiser listens on the channel it just used, T_IFS after its packet, so both channel
    // and time come from that packet.
    scan_timer_ = scan_radio_.at(adv_packet.end + T_IFS, [this, c, ch] {
        scan_timer_ = 0;
        Time end = scan_radio_.transmit(ch, Phy::LE_1M, ADV_ACCESS_ADDRESS, ADV_CRC_INIT, encode_connect_ind(c),
                                        Dir::ADVERTISING);
        ConnectionSetup s;
        s.role = Role::CENTRAL;
        s.ind = c;
        s.connect_ind_end = end;
        s.max_tx_octets = config_.max_tx_octets;
        s.max_tx_time = time_for_octets(Phy::LE_1M, config_.max_tx_octets);
        s.phys = config_.phys;
        s.random = [this](uint8_t *out, size_t n) {
            for (size_t i = 0; i < n; i++)
                out[i] = static_cast<uint8_t>(random());
        };
        // The MTU, a timed-out bearer and the discovered services belong to one link; kept over,
        // they would give this device another one's handles.
        established_ = false;
        att_mtu_ = att::MTU_MIN;
        att_dead_ = false;
        mtu_requested_ = false;
        services_.clear();
        discovered_ = false;
        conn_ = std::make_unique<Connection>(link_radio_, *this, s);
        conn_->start();
    });
}

} // namespace sim
