/*
 * Takes the link layer's place below the host, without any radio. Tests call it to raise link
 * events, which it passes up through host(), while requests coming down from the host are only
 * recorded for the test to inspect and answer. An outgoing packet stays in sent with its callback
 * until a scheduled delivery, finish or drop completes it, and the finished flag makes sure that
 * happens once. install must come first, so that the host's requests arrive here.
 */
#include "fake_controller.h"

#include "vchip/chip.h"

namespace tbtest {

using namespace vchip;
using namespace vchip::ble;

FakeController::~FakeController()
{
    // Another controller may have been installed since; that one must stay in place.
    if (controller() == this)
        set_controller(nullptr);
}

void FakeController::install() { set_controller(this); }

LinkInfo FakeController::default_link()
{
    LinkInfo info{};
    info.connected = true;
    info.handle = 0;
    info.peer = Address{{0x01, 0x02, 0x03, 0x04, 0x05, 0xC6}, 1};
    info.clock_accuracy = 0;
    info.params = ConnParams{24, 0, 400};
    // 27 octets plus 14 bytes of framing are 41 bytes, which take 328 us at 1 Mbit/s.
    info.length = DataLength{27, 328, 27, 328};
    info.tx_phy = 1;
    info.rx_phy = 1;
    return info;
}

void FakeController::connect(int link, const LinkInfo &info, bool report_advertising_end)
{
    Internal in;
    links_[link] = info;
    // Set whatever the caller's info says, and stored before the host is told, so that a call to
    // link() from inside its callback sees the new connection.
    links_[link].connected = true;
    // Cleared first, so the host can start advertising again from within the callbacks below.
    advertising_on = false;
    if (report_advertising_end)
        host()->advertising_ended(true);
    host()->connected(link, links_[link]);
}

void FakeController::drop(int link, uint8_t reason)
{
    Internal in;
    links_[link].connected = false;
    for (auto &s : sent)
        if (s.link == link && !s.finished) {
            // Marked before the callback runs, so a delivery already scheduled for this packet
            // finds it finished and does nothing. The host hears of the disconnection only after
            // its open packets have failed.
            s.finished = true;
            if (s.done)
                s.done(false);
        }
    host()->disconnected(link, reason);
}

// Channel 4 is the fixed L2CAP channel of the Attribute Protocol.
void FakeController::att(int link, const std::vector<uint8_t> &pdu) { l2cap(link, 4, pdu); }

void FakeController::l2cap(int link, uint16_t cid, const std::vector<uint8_t> &pdu)
{
    Internal in;
    host()->l2cap_received(link, cid, pdu);
}

void FakeController::finish(size_t index, bool delivered)
{
    Internal in;
    // at() throws on an index that was never sent; finishing the same packet twice has no effect.
    Sent &s = sent.at(index);
    if (s.finished)
        return;
    s.finished = true;
    if (s.done)
        s.done(delivered);
}

void FakeController::data_length_changed(int link, const DataLength &len)
{
    Internal in;
    // Stored before the host is notified, so link() already returns the new lengths during the
    // callback.
    links_[link].length = len;
    host()->data_length_changed(link, len);
}

void FakeController::phy_updated(int link, uint8_t status, uint8_t tx, uint8_t rx)
{
    Internal in;
    host()->phy_updated(link, status, tx, rx);
}

void FakeController::param_request(int link, const ConnParams &wanted, uint16_t interval_min, uint16_t interval_max)
{
    Internal in;
    host()->param_request(link, wanted, interval_min, interval_max);
}

void FakeController::params_updated(int link, const ConnParams &now)
{
    Internal in;
    links_[link].params = now;
    host()->params_updated(link, now);
}

// The start index counts packets of all links and channels, so a test can note sent.size() before
// a step and pass it here to see only what came after.
std::vector<std::vector<uint8_t>> FakeController::att_sent(int link, size_t from) const
{
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = from; i < sent.size(); i++)
        if (sent[i].link == link && sent[i].cid == 4)
            out.push_back(sent[i].pdu);
    return out;
}

std::vector<std::vector<uint8_t>> FakeController::att_sent_op(int link, uint8_t opcode, size_t from) const
{
    std::vector<std::vector<uint8_t>> out;
    // The filter on from is applied by att_sent; here empty PDUs are skipped before the opcode
    // byte is read.
    for (auto &p : att_sent(link, from))
        if (!p.empty() && p[0] == opcode)
            out.push_back(p);
    return out;
}

bool FakeController::start_advertising(const AdvParams &p)
{
    // A refused start is not recorded, so advertising_started lists only those that took effect.
    if (advertising_on)
        return false;
    advertising_on = true;
    advertising_started.push_back(p);
    return true;
}

void FakeController::stop_advertising()
{
    advertising_on = false;
    // Counts each call, even one made while advertising was already off.
    advertising_stops++;
}

void FakeController::send_l2cap(int link, uint16_t cid, const std::vector<uint8_t> &payload,
                                std::function<void(bool delivered)> done)
{
    // The scheduled lambda keeps the index and not a reference, so it finds its entry even after
    // more packets have been added.
    size_t index = sent.size();
    sent.push_back({link, cid, payload, std::move(done)});
    // With NEVER nothing is scheduled, and the packet stays open until the test calls finish or
    // drop.
    if (delivery_delay != NEVER)
        schedule_in(delivery_delay, [this, index] {
            Sent &s = sent[index];
            if (!s.finished) {
                s.finished = true;
                // The link is looked at when the delay is over, not when the packet was sent, so a
                // packet whose link has gone is reported as undelivered.
                if (s.done)
                    s.done(links_[s.link].connected);
            }
        });
}

void FakeController::set_data_length(int link, uint16_t tx_octets, uint16_t tx_time)
{
    // Recorded only: the link keeps its lengths until the test calls data_length_changed.
    data_length_asks.push_back({link, tx_octets, tx_time});
}

void FakeController::set_phy(int link, uint8_t tx_phys, uint8_t rx_phys) { phy_asks.push_back({link, tx_phys, rx_phys}); }

void FakeController::reply_param_request(int link, bool accept, uint16_t ce_len_min, uint16_t ce_len_max)
{
    param_replies.push_back({link, accept, ce_len_min, ce_len_max});
}

// The link stays up after this request; the test has to call drop to end it and let the host know.
void FakeController::disconnect(int link, uint8_t reason) { disconnect_asks.push_back({link, reason}); }

LinkInfo FakeController::link(int link) const { return links_[link]; }

} // namespace tbtest
