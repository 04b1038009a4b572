// The central's side of the link: the link layer's events handed to the running procedure, and
// the procedures of the link layer (connection parameters, PHY, data length, termination, raw
// control PDUs).
#include "central_procs.h"
#include "vchip/trace.h"

namespace sim {

using namespace vchip::ll;
using vchip::now;
using vchip::trace::fmt;

namespace {

constexpr Time LINK_PROCEDURE_LIMIT = 45 * vchip::SEC;

} // namespace

// Procedures of the link layer rather than ATT.
struct LinkProc : Central::Proc {
    enum Kind { PARAMS, PHY, LENGTH, DISCONNECT, CONTROL } kind;
    uint16_t a = 0, b = 0, c_ = 0, d = 0;
    Bytes raw;
    LinkProc(Kind k, const char *name) : Proc(name), kind(k) {}
    bool needs_att() const override { return false; }
    void start(Central &c) override
    {
        vchip::ll::Connection &l = *c.conn_;
        switch (kind) {
        case PARAMS:
            l.request_params(a, b, c_, d);
            break;
        case PHY:
            l.set_phy(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
            break;
        case LENGTH:
            l.set_data_length(a, time_for_octets(Phy::LE_1M, a));
            break;
        case DISCONNECT:
            l.terminate(ERR_REMOTE_USER_TERMINATED);
            break;
        case CONTROL:
            l.send_control(raw);
            done(c, true, describe_ctrl(raw.data(), raw.size()) + " queued");
            return;
        }
        arm(LINK_PROCEDURE_LIMIT, [this, &c] { fail(c, "no outcome within 45 s"); });
    }
    void params(Central &c, const vchip::ble::ConnParams &p) override
    {
        if (kind == PARAMS)
            done(c, true,
                 fmt("interval %u (%.2f ms), latency %u, timeout %u ms", p.interval, p.interval * 1.25, p.latency,
                     p.timeout * 10u));
    }
    void phy(Central &c, uint8_t status, Phy tx, Phy rx) override
    {
        if (kind != PHY)
            return;
        if (status)
            fail(c, fmt("refused: 0x%02x (%s)", status, error_name(status)));
        else
            done(c, true, fmt("tx %s, rx %s", phy_name(tx), phy_name(rx)));
    }
    void length(Central &c, const vchip::ble::DataLength &l) override
    {
        if (kind == LENGTH)
            done(c, true,
                 fmt("out %u octets/%u us, in %u octets/%u us", l.max_tx_octets, l.max_tx_time, l.max_rx_octets,
                     l.max_rx_time));
    }
    void failed(Central &c, uint8_t opcode, uint8_t error) override
    {
        if (kind == PARAMS || kind == LENGTH)
            fail(c, fmt("%s refused: 0x%02x (%s)", ctrl_name(opcode), error, error_name(error)));
    }
    void closed(Central &c, uint8_t reason) override
    {
        if (kind == DISCONNECT)
            done(c, true, fmt("link closed (0x%02x, %s)", reason, error_name(reason)));
        else
            Proc::closed(c, reason);
    }
};

// ---- Procedure entry points ----

void Central::update_params(uint16_t interval_min, uint16_t interval_max, uint16_t latency, uint16_t timeout)
{
    auto p = std::make_unique<LinkProc>(LinkProc::PARAMS, "update-params");
    p->a = interval_min;
    p->b = interval_max;
    p->c_ = latency;
    p->d = timeout;
    enqueue(std::move(p));
}

void Central::set_phy(uint8_t tx_phys, uint8_t rx_phys)
{
    auto p = std::make_unique<LinkProc>(LinkProc::PHY, "phy");
    p->a = tx_phys;
    p->b = rx_phys;
    enqueue(std::move(p));
}

void Central::set_data_length(uint16_t tx_octets)
{
    auto p = std::make_unique<LinkProc>(LinkProc::LENGTH, "data-length");
    p->a = tx_octets;
    enqueue(std::move(p));
}

void Central::disconnect()
{
    enqueue(std::make_unique<LinkProc>(LinkProc::DISCONNECT, "disconnect"));
}

void Central::send_ll_control(const Bytes &b)
{
    auto p = std::make_unique<LinkProc>(LinkProc::CONTROL, "ll-control");
    p->raw = b;
    enqueue(std::move(p));
}

void Central::update_channel_map(uint64_t map)
{
    if (conn_)
        conn_->update_channel_map(map);
}

// ---- Link events ----

void Central::established()
{
    established_ = true;
    if (current_)
        current_->established(*this);
}

void Central::sent(uint64_t tag, bool delivered)
{
    if (current_)
        current_->sent(*this, tag, delivered);
}

void Central::data_length_changed(const vchip::ble::DataLength &now)
{
    if (current_)
        current_->length(*this, now);
}

void Central::phy_changed(uint8_t status, Phy tx, Phy rx)
{
    if (current_)
        current_->phy(*this, status, tx, rx);
}

void Central::params_updated(const vchip::ble::ConnParams &p)
{
    if (current_)
        current_->params(*this, p);
}

void Central::procedure_failed(uint8_t opcode, uint8_t error)
{
    if (current_)
        current_->failed(*this, opcode, error);
}

void Central::closed(uint8_t reason)
{
    disconnections_.push_back(reason);
    bool was = established_;
    established_ = false;
    emit(
        fmt("%s, reason 0x%02x (%s)", was ? "disconnected" : "connection not established", reason, error_name(reason)));
    // The connection is on the stack of this call: it goes later.
    closed_links_.push_back(std::move(conn_));
    if (!cleanup_event_)
        cleanup_event_ = vchip::schedule_world_at(now(), [this] {
            cleanup_event_ = 0;
            closed_links_.clear();
        });
    if (current_)
        current_->closed(*this, reason);
}

void Central::note(const std::string &text)
{
    emit("link: " + text);
}

} // namespace sim
