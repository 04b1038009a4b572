#include "vchip/ll/radio.h"

#include "vchip/ll/crc.h"

namespace vchip::ll {
namespace {
Medium *the_medium;
}

void set_medium(Medium *m)
{
    the_medium = m;
}
Medium *medium()
{
    return the_medium;
}

Radio::~Radio()
{
    cancel_timers();
}

EventId Radio::at(Time t, std::function<void()> fn) const
{
    return world_ ? schedule_world_at(t, std::move(fn)) : schedule_at(t, std::move(fn));
}

void Radio::cancel_timers()
{
    if (timeout_event_)
        cancel(timeout_event_);
    if (rx_event_)
        cancel(rx_event_);
    timeout_event_ = rx_event_ = 0;
}

void Radio::stop()
{
    cancel_timers();
    listening_ = false;
    continuous_ = false;
    on_rx_ = nullptr;
    on_timeout_ = nullptr;
    // Scheduled callbacks remember the generation they were created in, so one that belongs to a
    // stopped operation does nothing.
    generation_++;
}

Packet Radio::make_packet(Time start, uint8_t channel, Phy phy, uint32_t aa, uint32_t crc_init, Bytes pdu,
                         Dir dir) const
{
    Packet p;
    p.start = start;
    p.end = p.start + air_time(phy, pdu.size());
    p.channel = channel;
    p.phy = phy;
    p.access_address = aa;
    p.crc_init = crc_init;
    crc24_bytes(crc_init, pdu.data(), pdu.size(), p.crc);
    p.pdu = std::move(pdu);
    p.dir = dir;
    p.from = name_;
    p.sender = this;
    return p;
}

Time Radio::transmit(uint8_t channel, Phy phy, uint32_t aa, uint32_t crc_init, Bytes pdu, Dir dir)
{
    stop();
    Packet p = make_packet(now(), channel, phy, aa, crc_init, std::move(pdu), dir);
    if (the_medium)
        the_medium->transmit(*this, p);
    return p.end;
}

void Radio::record(Time start, uint8_t channel, Phy phy, uint32_t aa, uint32_t crc_init, Bytes pdu, Dir dir)
{
    Packet p = make_packet(start, channel, phy, aa, crc_init, std::move(pdu), dir);
    if (the_medium)
        the_medium->record(*this, p);
}

void Radio::listen(uint8_t channel, Phy phy, uint32_t aa, Time until, RxFn on_rx, TimeoutFn on_timeout)
{
    stop();
    listening_ = true;
    channel_ = channel;
    phy_ = phy;
    aa_ = aa;
    until_ = until;
    on_rx_ = std::move(on_rx);
    on_timeout_ = std::move(on_timeout);
    uint64_t gen = generation_;
    timeout_event_ = at(until, [this, gen] {
        if (gen != generation_)
            return;
        timeout_event_ = 0;
        // The callback is moved out first because stop() clears it, and runs last so that it can
        // start the next operation.
        TimeoutFn fn = std::move(on_timeout_);
        stop();
        if (fn)
            fn();
    });
}

void Radio::listen_continuous(uint8_t channel, uint32_t aa, RxFn on_rx)
{
    stop();
    listening_ = true;
    continuous_ = true;
    channel_ = channel;
    phy_ = Phy::LE_1M;
    aa_ = aa;
    until_ = NEVER;
    on_rx_ = std::move(on_rx);
}

void Radio::incoming(const Packet &p)
{
    if (p.sender == this || !listening_ || rx_event_ || p.channel != channel_ || p.phy != phy_ ||
        p.access_address != aa_ || p.start > until_)
        return;
    if (timeout_event_) {
        cancel(timeout_event_);
        timeout_event_ = 0;
    }
    uint64_t gen = generation_;
    rx_packet_ = p;
    rx_event_ = at(p.end, [this, gen] {
        if (gen != generation_)
            return;
        rx_event_ = 0;
        Packet got = std::move(rx_packet_); // the callback may hear the next packet
        RxFn fn = on_rx_;
        if (!continuous_)
            stop();
        if (fn)
            fn(got);
    });
}

} // namespace vchip::ll
