// The device's link layer: advertising events with scan and connect requests, and up to
// MAX_LINKS connections in the peripheral role. It is part of the chip: its timers are chip
// events and a chip reset ends every link without a word to the central, which then runs into its
// supervision timeout.
//
// What the link layer tells the host goes through the BLE receive interrupt: a report pends the
// line, the platform's handler posts the queued reports as stack work, and Kernel_Schedule hands
// them to the host. Masked interrupts or a handler that busy-waits hold the host off, as on the
// chip.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>
#include <map>
#include <memory>

#include "kestrel.h"
#include "vchip/ble_link.h"
#include "vchip/chip.h"
#include "vchip/crypto.h"
#include "vchip/irq.h"
#include "vchip/kernel.h"
#include "vchip/ll/connection.h"
#include "vchip/ll/crc.h"
#include "vchip/trace.h"

namespace vchip::ll {
namespace {

using ble::Address;

// Advertising intervals count in this unit: an interval_min of 0x20 is 32 * 625 us = 20 ms.
constexpr Time ADV_UNIT = 625 * US;
constexpr Time ADV_DELAY_MAX = 10 * MS;
// After each advertising PDU the advertiser listens this long for a request to start.
constexpr Time ADV_LISTEN = T_IFS + 30 * US;
// Must not be zero: the xorshift in random() maps a zero state to zero, and every advDelay would
// then be 0. A reset returns to this seed, so the draws repeat from there.
constexpr uint64_t PRNG_SEED = 0x7a3c51e9d2b8f046ull;

// The type counts as well as the six bytes: a public and a random address with equal bytes are
// different devices.
bool same_address(const Address &a, const Address &b)
{
    return a.type == b.type && !std::memcmp(a.addr, b.addr, 6);
}

// Why a CONNECT_IND's parameters cannot make a link, or nullptr.
const char *connect_problem(const ConnectInd &c)
{
    // The checks run in order and the first that fails supplies the text; the caller traces it and
    // goes on advertising.
    if (const char *p = link_params_problem(c.interval, c.latency, c.timeout, c.win_size, c.win_offset))
        return p;
    if (c.hop < 5 || c.hop > 16)
        return "hop increment outside 5 to 16";
    if (!usable_channel_map(c.channel_map))
        return "fewer than two data channels";
    if (!valid_access_address(c.access_address))
        return "access address";
    return nullptr;
}

class LinkLayer;

// One connection slot. It owns the radio and the Connection, receives the Connection's events and
// turns them into reports for the host. Events arrive while the Connection is running, so none of
// them calls the host directly.
struct Link : ConnectionEvents {
    LinkLayer *ll = nullptr;
    int index = 0;
    // Set when a CONNECT_IND is accepted and cleared by release(), not by closed(). Between the
    // two the slot cannot be given to a new central, although conn() already treats the link as
    // gone.
    bool used = false;
    // Declared before conn because the Connection is built on a reference to this radio. Members
    // are destroyed in reverse order, so the Connection goes first.
    std::unique_ptr<Radio> radio;
    std::unique_ptr<Connection> conn;
    ble::LinkInfo info{};
    // Completion callbacks of send_l2cap, keyed by the tag the Connection returned. sent() takes
    // an entry out; release() and reset() drop what is left without calling it.
    std::map<uint64_t, std::function<void(bool)>> pending;

    void established() override;
    void received(uint16_t cid, const Bytes &payload) override;
    void sent(uint64_t tag, bool delivered) override;
    void data_length_changed(const ble::DataLength &now) override;
    void phy_changed(uint8_t status, Phy tx, Phy rx) override;
    void params_updated(const ble::ConnParams &now) override;
    void param_request(const ConnParamReq &req) override;
    void encryption_requested(uint16_t ediv, const uint8_t rand[8]) override;
    void encryption_changed(uint8_t status) override;
    void closed(uint8_t reason) override;
    void note(const std::string &text) override;
};

// Hands what the world sends to the advertiser and to every link.
class DeviceStation : public Station {
public:
    explicit DeviceStation(LinkLayer &ll) : ll_(ll) {}
    void incoming(const Packet &p) override;

private:
    LinkLayer &ll_;
};

class LinkLayer : public ble::Controller {
public:
    // The station only stores the reference, so it can be given this object before the other
    // members are built.
    LinkLayer() : station(*this), adv_radio("device", false)
    {
        for (int i = 0; i < ble::MAX_LINKS; i++) {
            links[i].ll = this;
            links[i].index = i;
        }
    }

    // ---- Controller ----
    bool start_advertising(const ble::AdvParams &p) override;
    void stop_advertising() override;
    bool advertising() const override { return adv_on; }
    void send_l2cap(int link, uint16_t cid, const std::vector<uint8_t> &payload,
                    std::function<void(bool delivered)> done) override;
    void set_data_length(int link, uint16_t tx_octets, uint16_t tx_time) override;
    void set_phy(int link, uint8_t tx_phys, uint8_t rx_phys) override;
    void reply_param_request(int link, bool accept, uint16_t ce_len_min, uint16_t ce_len_max) override;
    void disconnect(int link, uint8_t reason) override;
    void reply_encryption(int link, const uint8_t *ltk) override;
    ble::LinkInfo link(int link) const override;
    void set_accept_list(const std::vector<Address> &list) override;
    void set_resolving_list(const std::vector<ble::ResolvingEntry> &list) override;

    void reset();
    void report(std::function<void()> fn);
    void deliver_reports();
    void release(int index);
    Connection *conn(int index);

    DeviceStation station;
    Radio adv_radio;
    Link links[ble::MAX_LINKS];
    std::vector<Address> accept_list;
    std::vector<ble::ResolvingEntry> resolving_list;
    std::vector<std::function<void()>> reports;
    std::vector<std::function<void()>> spare_reports; // an emptied batch's room, lent to the next

private:
    void adv_event();
    bool skip_unheard_adv_events();
    void adv_channel(int slot);
    void adv_next_channel(int slot);
    void adv_received(int slot, const Packet &p);
    void accept_connection(const ConnectInd &c, Time end);
    bool on_accept_list(const Address &a) const;
    bool resolve(const Address &a, Address &identity) const;
    bool passes_filter(const Address &a, uint8_t policy_bit, const char *what) const;
    uint64_t random();

    bool adv_on = false;
    ble::AdvParams adv{};
    uint8_t adv_type = ADV_IND;
    // Only the first adv_count entries are valid, in ascending channel order. The slot passed
    // between the advertising methods is an index into this array.
    uint8_t adv_channels[3] = {};
    int adv_count = 0;
    Time adv_event_start = 0;
    // 0 means that no advertising timer is pending, which is also the case while the radio
    // listens. Each handler clears it on entry so that stop_advertising() never cancels an event
    // that has already run.
    EventId adv_timer = 0;
    uint64_t prng = PRNG_SEED;
};

LinkLayer &the_ll()
{
    // Built on first use and kept for the life of the process. A chip reset therefore has to clear
    // its state through reset(); it never gets a fresh object.
    static LinkLayer l;
    return l;
}

std::string link_prefix(int i)
{
    return trace::fmt("link %d: ", i);
}

void DeviceStation::incoming(const Packet &p)
{
    // The advertiser and the links have separate radios, and each is offered every packet. Nothing
    // is sorted out here by channel or access address.
    ll_.adv_radio.incoming(p);
    for (auto &l : ll_.links)
        if (l.used && l.radio)
            l.radio->incoming(p);
}

uint64_t LinkLayer::random()
{
    // xorshift64*: deterministic from the chip's fixed seed.
    prng ^= prng >> 12;
    prng ^= prng << 25;
    prng ^= prng >> 27;
    // The multiplication shapes only the returned value. The stored state stays the plain xorshift
    // result, which the next draw continues from.
    return prng * 0x2545F4914F6CDD1Dull;
}

void LinkLayer::reset()
{
    adv_radio.stop();
    for (auto &l : links) {
        // abort() comes before the objects are destroyed, and the Connection goes before the radio
        // it refers to.
        if (l.conn)
            l.conn->abort();
        l.conn.reset();
        l.radio.reset();
        l.used = false;
        l.pending.clear();
        l.info = ble::LinkInfo{};
    }
    adv_on = false;
    adv = ble::AdvParams{};
    adv_timer = 0;
    accept_list.clear();
    resolving_list.clear();
    // Reports not yet delivered belong to the time before the reset, and their links no longer
    // exist, so the host never sees them.
    reports.clear();
    prng = PRNG_SEED;
}

// ---- Reports to the host ----

void ble_rx_interrupt()
{
    Internal in;
    LinkLayer &ll = the_ll();
    if (!ll.reports.empty())
        kernel::post_stack_work([] { the_ll().deliver_reports(); });
}

void LinkLayer::report(std::function<void()> fn)
{
    // Queue first, then pend: the interrupt handler posts no work when it finds the queue empty,
    // so a report added after the interrupt would wait for the next one.
    reports.push_back(std::move(fn));
    irq::pend(BLE_RX_IRQn);
}

void LinkLayer::deliver_reports()
{
    // Reports queued while these run wait for the next interrupt.
    std::vector<std::function<void()>> batch;
    // The batch is detached before anything runs because a report may lead the host to queue
    // another, for example send_l2cap on a closed link. Appending to the vector being iterated
    // could move its elements. If an earlier delivery has already emptied the queue, the batch is
    // empty and nothing happens.
    batch.swap(reports);
    reports.swap(spare_reports);
    for (auto &fn : batch)
        fn();
    // clear() destroys the callbacks but keeps the vector's room. The swap below puts that room in
    // spare_reports if it is the larger, so two buffers take turns and steady traffic needs no new
    // allocation for the queue.
    batch.clear();
    if (spare_reports.capacity() < batch.capacity())
        spare_reports.swap(batch);
}

// ---- Advertising ----

bool LinkLayer::start_advertising(const ble::AdvParams &p)
{
    // Parameters cannot be changed while advertising runs: the caller has to stop first. This
    // refusal leaves no trace line, unlike the parameter checks below.
    if (adv_on)
        return false;
    const char *problem = nullptr;
    if (p.adv_data.size() > 31)
        problem = "advertising data longer than 31 bytes";
    else if (p.scan_rsp.size() > 31)
        problem = "scan response longer than 31 bytes";
    else if (!(p.channel_map & 7))
        problem = "no advertising channel in the map";
    else if (p.interval_min < 0x20 || p.interval_min > p.interval_max || p.interval_max > 0x4000)
        problem = "advertising interval outside 20 ms to 10.24 s";
    if (problem) {
        trace::emit(trace::stack, "ll", std::string("advertising refused: ") + problem);
        return false;
    }
    adv = p;
    adv_type = p.type == ble::AdvType::CONNECTABLE_UNDIRECTED ? ADV_IND
               : p.type == ble::AdvType::SCANNABLE_UNDIRECTED ? ADV_SCAN_IND
                                                              : ADV_NONCONN_IND;
    // Packs the enabled channels to the front. A channel_map of 5 (bits 0 and 2) gives channels 37
    // and 39 with adv_count 2, so slot 1 is then channel 39. The check above guarantees at least
    // one entry.
    adv_count = 0;
    for (int ch = 0; ch < 3; ch++)
        if (p.channel_map & (1 << ch))
            adv_channels[adv_count++] = static_cast<uint8_t>(37 + ch);
    adv_on = true;
    std::string chans;
    for (int i = 0; i < adv_count; i++)
        chans += trace::fmt(" %u", adv_channels[i]);
    trace::emit(trace::stack, "ll",
                trace::fmt("advertising %s from %s (%s) every %.3f ms + 0-10 ms on channels%s, filter policy %u",
                           adv_pdu_name(adv_type), address_text(p.own).c_str(), p.own.type ? "random" : "public",
                           p.interval_min * 0.625, chans.c_str(), p.filter_policy));
    adv_event_start = now();
    // The first event is scheduled for the current time instead of being called, so the caller
    // gets its return value before any PDU goes out.
    adv_timer = schedule_at(adv_event_start, [this] { adv_event(); });
    return true;
}

// The host gets no advertising_ended report for a stop it asked for; that report comes only from
// accept_connection().
void LinkLayer::stop_advertising()
{
    if (!adv_on)
        return;
    adv_on = false;
    // No timer is pending while the radio listens after a PDU; stopping the radio below covers
    // that phase. The adv_on checks in the handlers catch whatever still arrives.
    if (adv_timer)
        cancel(adv_timer);
    adv_timer = 0;
    adv_radio.stop();
    trace::emit(trace::stack, "ll", "advertising stopped");
}

void LinkLayer::adv_event()
{
    adv_timer = 0;
    if (!adv_on)
        return;
    adv_event_start = now();
    if (!skip_unheard_adv_events())
        adv_channel(0);
}

// While nothing on the air listens for advertising and nothing records it, the advertising
// events that end before anything else in the world acts are only counted on the air, each with
// its advDelay drawn in turn (the draws are the advertiser's own), and the event after them is
// scheduled where it would have been.
bool LinkLayer::skip_unheard_adv_events()
{
    // Without a medium nobody is there to hear.
    Medium *m = medium();
    // Each condition needs the real PDUs: a lossy medium, a medium that records packets, or a
    // listener on the advertising access address other than this device's own station.
    if (m && (!m->lossless() || m->records_packets() || m->listened(ADV_ACCESS_ADDRESS, station)))
        return false;
    // The horizon is the earlier of the chip's own quiet time and the next scheduled event. Up to
    // there nothing can start listening or stop the advertiser, so the result of the skipped
    // events is known in advance.
    const Time horizon = std::min(chip_quiet_until(), next_event_time());
    const Time air = air_time(Phy::LE_1M, make_adv_with_data(adv_type, adv.own, adv.adv_data).size());
    // Non-connectable advertising does not listen after its PDUs, so its channels follow each
    // other directly. This has to match the timing of adv_channel().
    const Time per_channel = adv_type == ADV_NONCONN_IND ? air : air + ADV_LISTEN;
    const Time span = adv_count * per_channel; // to the last channel's end, where advDelay is drawn
    Time start = adv_event_start;
    uint64_t events = 0;
    // Strictly less: an event that would end exactly at the horizon is sent for real, since
    // something else acts at that moment.
    while (start + span < horizon) {
        // The same expression as in adv_next_channel(), drawn once per event, so skipped and
        // transmitted events use up the same random sequence. The remainder is 0 to 1000, which
        // gives 0 to 10 ms in steps of 10 us.
        Time delay = random() % (ADV_DELAY_MAX / (10 * US) + 1) * (10 * US);
        start += adv.interval_min * ADV_UNIT + delay;
        events++;
    }
    // Nothing was drawn or changed in this case, so adv_event() can carry on with the real event
    // as if this had not been tried.
    if (events == 0)
        return false;
    // The medium counts PDUs, not events: 5 skipped events on 3 channels add 15.
    if (m)
        m->pass_unrecorded(events * static_cast<uint64_t>(adv_count));
    adv_event_start = start;
    // The start may lie beyond the horizon, as only the events before it had to fit. adv_event()
    // then decides afresh whether it can skip again.
    adv_timer = schedule_at(start, [this] { adv_event(); });
    return true;
}

void LinkLayer::adv_channel(int slot)
{
    if (!adv_on)
        return;
    uint8_t ch = adv_channels[slot];
    // Returns when the PDU ends on the air; the listening time or the move to the next channel
    // counts from there.
    Time end = adv_radio.transmit(ch, Phy::LE_1M, ADV_ACCESS_ADDRESS, ADV_CRC_INIT,
                                  make_adv_with_data(adv_type, adv.own, adv.adv_data), Dir::ADVERTISING);
    if (adv_type == ADV_NONCONN_IND) {
        adv_timer = schedule_at(end, [this, slot] { adv_next_channel(slot); });
        return;
    }
    // A packet goes to adv_received(), silence until the deadline to adv_next_channel(). Both get
    // the slot so that they know where the event stands.
    adv_radio.listen(
        ch, Phy::LE_1M, ADV_ACCESS_ADDRESS, end + ADV_LISTEN, [this, slot](const Packet &p) { adv_received(slot, p); },
        [this, slot] { adv_next_channel(slot); });
}

void LinkLayer::adv_next_channel(int slot)
{
    adv_timer = 0;
    if (!adv_on)
        return;
    // With three channels, slots 0 and 1 move on to the next channel and slot 2 ends the event.
    if (slot + 1 < adv_count) {
        adv_channel(slot + 1);
        return;
    }
    // advDelay keeps two advertisers from colliding for good.
    Time delay = random() % (ADV_DELAY_MAX / (10 * US) + 1) * (10 * US);
    // Counted from the start of this event, so listening and scan responses do not stretch the
    // period. An interval_min of 160 with a delay of 3 ms puts the next start 103 ms after this
    // one.
    Time next = adv_event_start + adv.interval_min * ADV_UNIT + delay;
    adv_timer = schedule_at(next, [this] { adv_event(); });
}

std::string addresses_text(const std::vector<Address> &list)
{
    // An empty list gives an empty string, so the trace line ends after the count. Otherwise the
    // first entry is led in by a colon and the others by commas.
    std::string out;
    for (auto &a : list)
        out += (out.empty() ? ": " : ", ") + address_text(a) + (a.type ? " (random)" : " (public)");
    return out;
}

void LinkLayer::set_accept_list(const std::vector<Address> &list)
{
    accept_list = list;
    trace::emit(trace::stack, "ll", trace::fmt("white list holds %zu", list.size()) + addresses_text(list));
}

void LinkLayer::set_resolving_list(const std::vector<ble::ResolvingEntry> &list)
{
    resolving_list = list;
    std::vector<Address> identities;
    for (auto &e : list)
        identities.push_back(e.identity);
    // Identities only: the keys stay out of the timeline.
    trace::emit(trace::stack, "ll",
                trace::fmt("resolving list holds %zu", list.size()) + addresses_text(identities));
}

bool is_resolvable(const Address &a)
{
    // addr[5] is the most significant byte, and a random address whose top two bits are 01 is a
    // resolvable private one. 0x5C passes, as 0x5C & 0xC0 is 0x40; 0xC3 gives 0xC0, a static
    // address, and does not.
    return a.type == 1 && (a.addr[5] & 0xC0) == 0x40;
}

// The identity of a resolvable private address, found through the resolving list.
bool LinkLayer::resolve(const Address &a, Address &identity) const
{
    // Leaves without a trace line, so "not resolved" appears only for an address that was really
    // tried against the keys. On false, identity is left untouched.
    if (!is_resolvable(a) || resolving_list.empty())
        return false;
    for (auto &e : resolving_list) {
        if (crypto::rpa_resolves(crypto::InAddr(a.addr, 6), crypto::In128(e.peer_irk, 16))) {
            identity = e.identity;
            trace::emit(trace::stack, "ll",
                        "address " + address_text(a) + " resolved to " + address_text(identity) +
                            (identity.type ? " (random)" : " (public)"));
            return true;
        }
    }
    trace::emit(trace::stack, "ll", "address " + address_text(a) + " not resolved");
    return false;
}

bool LinkLayer::on_accept_list(const Address &a) const
{
    // The address as sent is compared first, which avoids the key search for a listed device.
    // Resolving alone is not enough: the identity found must itself be on the accept list.
    for (auto &e : accept_list)
        if (same_address(e, a))
            return true;
    Address identity{};
    return resolve(a, identity) && std::any_of(accept_list.begin(), accept_list.end(),
                                               [&](const Address &e) { return same_address(e, identity); });
}

// Whether the advertising filter policy lets this request through; a dropped one gets no answer.
bool LinkLayer::passes_filter(const Address &a, uint8_t policy_bit, const char *what) const
{
    // Callers pass bit 1 for scan requests and bit 2 for connection requests, so policy 3 filters
    // both and policy 0 neither. With the bit clear the lists are not consulted.
    if (!(adv.filter_policy & policy_bit) || on_accept_list(a))
        return true;
    trace::emit(trace::stack, "ll",
                trace::fmt("%s from %s (%s) dropped: filter policy %u", what, address_text(a).c_str(),
                           a.type ? "random" : "public", adv.filter_policy));
    return false;
}

void LinkLayer::adv_received(int slot, const Packet &p)
{
    AdvPdu pdu;
    Address first{}, target{};
    // Address 1 of the PDU is the target and address 0 the sender. A PDU that does not decode or
    // is meant for another advertiser counts as silence, and the event moves on.
    if (!decode_adv(p.pdu.data(), p.pdu.size(), pdu) || !pdu_address(pdu, 1, target) ||
        !same_address(target, adv.own) || !pdu_address(pdu, 0, first)) {
        adv_next_channel(slot);
        return;
    }
    // A SCAN_REQ payload is exactly two six-byte addresses. One that the filter drops falls
    // through to the end of the function and advertising continues on the next channel.
    if (pdu.type == SCAN_REQ && pdu.payload.size() == 12 && passes_filter(first, 1, "SCAN_REQ")) {
        // Copied because p is only a reference and the response is sent later. The response must
        // go out on the channel the request came in on, one T_IFS after its end.
        uint8_t ch = p.channel;
        adv_timer = schedule_at(p.end + T_IFS, [this, slot, ch] {
            adv_timer = 0;
            if (!adv_on)
                return;
            Time end = adv_radio.transmit(ch, Phy::LE_1M, ADV_ACCESS_ADDRESS, ADV_CRC_INIT,
                                          make_adv_with_data(SCAN_RSP, adv.own, adv.scan_rsp), Dir::ADVERTISING);
            adv_timer = schedule_at(end, [this, slot] { adv_next_channel(slot); });
        });
        return;
    }
    ConnectInd c;
    // Only ADV_IND invites connections. The filter is asked last, so its "dropped" line appears
    // only for a request that decoded and could have been accepted.
    if (pdu.type == CONNECT_IND && adv_type == ADV_IND && decode_connect_ind(pdu, c) &&
        passes_filter(first, 2, "CONNECT_IND")) {
        const char *problem = connect_problem(c);
        if (problem) {
            trace::emit(trace::stack, "ll", std::string("CONNECT_IND ignored: ") + problem);
        } else {
            // accept_connection() settles what happens to advertising itself, also when no slot is
            // free, so adv_next_channel() must not run after it.
            accept_connection(c, p.end);
            return;
        }
    }
    adv_next_channel(slot);
}

void LinkLayer::accept_connection(const ConnectInd &c, Time end)
{
    int index = -1;
    for (int i = 0; i < ble::MAX_LINKS && index < 0; i++)
        if (!links[i].used)
            index = i;
    if (index < 0) {
        trace::emit(trace::stack, "ll", "CONNECT_IND ignored: every link is in use");
        // Naming the last slot ends this event early: the remaining channels are skipped and the
        // next event is scheduled as usual.
        adv_next_channel(adv_count - 1);
        return;
    }
    adv_on = false;
    adv_radio.stop();
    // Queued before the connected report below. Reports run in order, so the host learns that
    // advertising has ended before it hears of the new link.
    report([] {
        if (ble::Host *h = ble::host())
            h->advertising_ended(true);
    });

    Link &l = links[index];
    l.used = true;
    l.pending.clear();
    l.radio = std::make_unique<Radio>("device", false);
    ConnectionSetup s;
    s.role = Role::PERIPHERAL;
    s.ind = c;
    s.connect_ind_end = end;
    // The Connection works on the slot's radio and reports its events to the slot itself, so both
    // must stay in place until it is destroyed.
    l.conn = std::make_unique<Connection>(*l.radio, l, s);
    l.info = ble::LinkInfo{};
    l.info.connected = true;
    l.info.handle = static_cast<uint16_t>(index);
    l.info.peer = c.init_a;
    l.info.clock_accuracy = c.sca;
    l.info.params = l.conn->params();
    l.info.length = l.conn->length();
    // A link starts on LE 1M, the PHY that carried the CONNECT_IND.
    l.info.tx_phy = l.info.rx_phy = 1;
    trace::emit(trace::stack, "ll",
                link_prefix(index) +
                    trace::fmt("connected to %s (%s), interval %u (%.2f ms), latency %u, timeout %u ms, "
                               "access address 0x%08x, hop %u, %d channels",
                               address_text(c.init_a).c_str(), c.init_a.type ? "random" : "public", c.interval,
                               c.interval * 1.25, c.latency, c.timeout * 10u, c.access_address, c.hop,
                               __builtin_popcountll(c.channel_map)));
    l.conn->start();
    // A copy, so that the host sees the link as it was when it connected, even if it changes
    // before the report is delivered.
    ble::LinkInfo info = l.info;
    report([index, info] {
        if (ble::Host *h = ble::host())
            h->connected(index, info);
    });
}

// ---- Links ----

Connection *LinkLayer::conn(int index)
{
    // The tests build on each other: the range check protects the array access, and open() needs a
    // Connection. A link that has closed but is not yet released gives nullptr, which turns the
    // requests below into no-ops.
    if (index < 0 || index >= ble::MAX_LINKS || !links[index].used || !links[index].conn || !links[index].conn->open())
        return nullptr;
    return links[index].conn.get();
}

void LinkLayer::release(int index)
{
    Link &l = links[index];
    // The Connection goes before the radio it refers to. used is cleared last of the three, when
    // the slot is really empty.
    l.conn.reset();
    l.radio.reset();
    l.used = false;
    l.pending.clear();
}

void LinkLayer::send_l2cap(int link, uint16_t cid, const std::vector<uint8_t> &payload,
                           std::function<void(bool delivered)> done)
{
    Connection *c = conn(link);
    if (!c) {
        // Even this immediate failure goes through the report queue, so done never runs inside the
        // caller's own send_l2cap().
        if (done)
            report([done] { done(false); });
        return;
    }
    uint64_t tag = c->send_l2cap(cid, payload);
    // Filed only if there is a callback; for other payloads sent() finds no entry and ignores the
    // tag.
    if (done)
        links[link].pending[tag] = std::move(done);
}

void LinkLayer::set_data_length(int link, uint16_t tx_octets, uint16_t tx_time)
{
    if (Connection *c = conn(link))
        c->set_data_length(tx_octets, tx_time);
}

void LinkLayer::set_phy(int link, uint8_t tx_phys, uint8_t rx_phys)
{
    if (Connection *c = conn(link))
        c->set_phy(tx_phys, rx_phys);
}

void LinkLayer::reply_param_request(int link, bool accept, uint16_t, uint16_t)
{
    if (Connection *c = conn(link))
        c->reply_param_request(accept);
}

void LinkLayer::disconnect(int link, uint8_t reason)
{
    // This only starts the termination. The slot becomes free later, when closed() has been called
    // and its release event has run.
    if (Connection *c = conn(link))
        c->terminate(reason);
}

void LinkLayer::reply_encryption(int link, const uint8_t *ltk)
{
    // A null ltk refuses: the Connection rejects the request and resumes its data unencrypted. It
    // ignores a reply unless it is waiting for a key.
    if (Connection *c = conn(link))
        c->reply_encryption(ltk);
}

ble::LinkInfo LinkLayer::link(int link) const
{
    if (link < 0 || link >= ble::MAX_LINKS || !links[link].used || !links[link].conn || !links[link].conn->open())
        return ble::LinkInfo{};
    const Link &l = links[link];
    ble::LinkInfo info = l.info;
    // Parameters, data length and PHYs are read from the Connection, so they are current even when
    // the stored info is older. Peer, handle and clock accuracy come from the copy made at
    // connection.
    info.params = l.conn->params();
    info.length = l.conn->length();
    info.tx_phy = static_cast<uint8_t>(l.conn->tx_phy());
    info.rx_phy = static_cast<uint8_t>(l.conn->rx_phy());
    return info;
}

void Link::established()
{
    note("first packet of the central received");
}

void Link::received(uint16_t cid, const Bytes &payload)
{
    // The report captures copies, not the Link or the payload reference: by the time it runs, the
    // slot may have been released or given to another central.
    int i = index;
    ll->report([i, cid, payload] {
        if (ble::Host *h = ble::host())
            h->l2cap_received(i, cid, payload);
    });
}

void Link::sent(uint64_t tag, bool delivered)
{
    auto it = pending.find(tag);
    if (it == pending.end())
        return;
    // The entry is removed before the report is queued, so each callback is reported at most once,
    // and it no longer depends on the slot staying alive.
    std::function<void(bool)> done = std::move(it->second);
    pending.erase(it);
    ll->report([done, delivered] { done(delivered); });
}

void Link::data_length_changed(const ble::DataLength &now)
{
    info.length = now;
    int i = index;
    ll->report([i, now] {
        if (ble::Host *h = ble::host())
            h->data_length_changed(i, now);
    });
}

void Link::phy_changed(uint8_t status, Phy tx, Phy rx)
{
    info.tx_phy = static_cast<uint8_t>(tx);
    info.rx_phy = static_cast<uint8_t>(rx);
    int i = index;
    ll->report([i, status, tx, rx] {
        if (ble::Host *h = ble::host())
            h->phy_updated(i, status, static_cast<uint8_t>(tx), static_cast<uint8_t>(rx));
    });
}

void Link::params_updated(const ble::ConnParams &now)
{
    info.params = now;
    int i = index;
    ll->report([i, now] {
        if (ble::Host *h = ble::host())
            h->params_updated(i, now);
    });
}

void Link::param_request(const ConnParamReq &req)
{
    note(trace::fmt("the central asks for interval %u-%u, latency %u, timeout %u", req.interval_min, req.interval_max,
                    req.latency, req.timeout));
    if (!ble::host()) {
        // Nobody to ask: a controller without a host takes what the central wants.
        conn->reply_param_request(true);
        return;
    }
    int i = index;
    // The lower bound stands in as the wanted interval, with the full range alongside. A request
    // for 24-40 reaches the host as wanted interval 24, lo 24 and hi 40.
    ble::ConnParams wanted{req.interval_min, req.latency, req.timeout};
    uint16_t lo = req.interval_min, hi = req.interval_max;
    ll->report([i, wanted, lo, hi] {
        if (ble::Host *h = ble::host())
            h->param_request(i, wanted, lo, hi);
    });
}

void Link::encryption_requested(uint16_t ediv, const uint8_t rand[8])
{
    if (!ble::host()) {
        conn->reply_encryption(nullptr); // no host, no keys
        return;
    }
    int i = index;
    // rand is a pointer into the Connection's request, so the eight bytes are copied for the
    // report that runs later.
    std::array<uint8_t, 8> r;
    std::copy(rand, rand + 8, r.begin());
    ll->report([i, ediv, r] {
        if (ble::Host *h = ble::host())
            h->encryption_requested(i, ediv, r.data());
    });
}

void Link::encryption_changed(uint8_t status)
{
    int i = index;
    // A status of 0 means encryption is on; otherwise it is the error code the procedure failed
    // with.
    ll->report([i, status] {
        if (ble::Host *h = ble::host())
            h->encryption_changed(i, status);
    });
}

void Link::closed(uint8_t reason)
{
    trace::emit(trace::stack, "ll",
                link_prefix(index) + trace::fmt("disconnected, reason 0x%02x (%s)", reason, error_name(reason)));
    int i = index;
    // Queued before the release event can free the slot, so the host hears of this disconnection
    // before a new link with the same index.
    ll->report([i, reason] {
        if (ble::Host *h = ble::host())
            h->disconnected(i, reason);
    });
    // The connection is still on the stack of this call: it goes in an event of its own.
    LinkLayer *owner = ll;
    schedule_in(0, [owner, i] { owner->release(i); });
}

void Link::note(const std::string &text)
{
    trace::emit(trace::stack, "ll", link_prefix(index) + text);
}

void reset_component()
{
    LinkLayer &ll = the_ll();
    // The state is cleared before the controller is handed to the host side and the interrupt
    // bound, so neither meets links or reports from before the reset.
    ll.reset();
    ble::set_controller(&ll);
    irq::bind(BLE_RX_IRQn, ble_rx_interrupt);
}

Component component(70, "link layer", reset_component);

} // namespace

Station &device_station()
{
    return the_ll().station;
}

} // namespace vchip::ll
