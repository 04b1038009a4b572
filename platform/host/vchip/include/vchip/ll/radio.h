// The radio side of the link layer: packets on air, the medium that carries them between
// stations, and a half-duplex radio with receive windows that both link layers use.
//
// The medium is the world's (the simulator's air, with loss and capture); the chip's own radio
// is a station the medium delivers to. Without a medium, transmissions go nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vchip/ll/pdu.h"
#include "vchip/time.h"

namespace vchip::ll {

// Who sent a packet, in the direction codes of the capture format.
enum class Dir : uint8_t { ADVERTISING = 0, CENTRAL_TO_PERIPHERAL = 2, PERIPHERAL_TO_CENTRAL = 3 };

struct Packet {
    uint64_t index = 0; // running number on the medium
    Time start = 0, end = 0;
    uint8_t channel = 0; // channel index, 0..39
    Phy phy = Phy::LE_1M;
    uint32_t access_address = ADV_ACCESS_ADDRESS;
    uint32_t crc_init = 0x555555;
    Bytes pdu; // header and payload
    uint8_t crc[3] = {0, 0, 0};
    Dir dir = Dir::ADVERTISING;
    const char *from = "";
    const void *sender = nullptr; // the radio that sent it; it does not hear itself
};

class Station {
public:
    virtual ~Station() = default;
    // A packet starts on air now (its end time is in it); a station that listens on its channel
    // and access address receives it at its end.
    virtual void incoming(const Packet &p) = 0;
    // Whether it may take in a packet with this access address now (unknown: yes).
    virtual bool listens_for(uint32_t access_address) const
    {
        (void)access_address;
        return true;
    }
};

class Medium {
public:
    virtual ~Medium() = default;
    virtual void transmit(Station &from, const Packet &p) = 0;
    // True while every packet reaches every listener: links may then exchange empty PDUs in bulk.
    virtual bool lossless() const { return false; }
    // A packet that was on air and that its receiver took in bulk: numbered, captured and traced
    // as transmit() does, not delivered. Asked for only while lossless().
    virtual void record(Station &from, Packet &p)
    {
        (void)from;
        (void)p;
    }
    // Whether record() keeps or shows anything; when not, such packets are only counted.
    virtual bool records_packets() const { return true; }
    virtual void pass_unrecorded(uint64_t packets) { (void)packets; }
    // Whether a station other than `except` may take in a packet with this access address now.
    virtual bool listened(uint32_t access_address, const Station &except) const
    {
        (void)access_address;
        (void)except;
        return true;
    }
};

void set_medium(Medium *m);
Medium *medium();
// The chip's radio, to which a medium delivers what the world sends.
Station &device_station();

// A radio that sends and listens; its timers are chip events or world events, by who owns it.
// A station may hand what it hears to several radios (advertising and each link has its own).
class Radio : public Station {
public:
    using RxFn = std::function<void(const Packet &)>;
    using TimeoutFn = std::function<void()>;

    Radio(const char *name, bool world) : name_(name), world_(world) {}
    ~Radio() override;

    // Starts a packet now; returns its end. Listening stops.
    Time transmit(uint8_t channel, Phy phy, uint32_t aa, uint32_t crc_init, Bytes pdu, Dir dir);
    // The packet the radio sent at `start` while its receiver was taken in bulk: only recorded on
    // the medium.
    void record(Time start, uint8_t channel, Phy phy, uint32_t aa, uint32_t crc_init, Bytes pdu, Dir dir);
    // Receives the first packet on the channel with the access address that starts at or before
    // `until`: on_rx at its end. on_timeout at `until` when none started.
    void listen(uint8_t channel, Phy phy, uint32_t aa, Time until, RxFn on_rx, TimeoutFn on_timeout);
    // Keeps receiving on the channel until stopped (scanning): every packet goes to on_rx.
    void listen_continuous(uint8_t channel, uint32_t aa, RxFn on_rx);
    // Stops listening and forgets a reception in progress.
    void stop();
    bool listening() const { return listening_; }
    bool receiving() const { return rx_event_ != 0; }
    // While listening: what for, and the event that ends the window.
    uint8_t channel() const { return channel_; }
    uint32_t access_address() const { return aa_; }
    EventId window_end_event() const { return timeout_event_; }

    void incoming(const Packet &p) override;
    bool listens_for(uint32_t access_address) const override { return listening_ && aa_ == access_address; }

    // A timer of the radio's owner, a chip or a world event.
    EventId at(Time t, std::function<void()> fn) const;
    const char *name() const { return name_; }

private:
    void cancel_timers();
    Packet make_packet(Time start, uint8_t channel, Phy phy, uint32_t aa, uint32_t crc_init, Bytes pdu, Dir dir) const;

    const char *name_;
    bool world_;
    bool listening_ = false;
    bool continuous_ = false;
    uint8_t channel_ = 0;
    Phy phy_ = Phy::LE_1M;
    uint32_t aa_ = 0;
    Time until_ = 0;
    RxFn on_rx_;
    TimeoutFn on_timeout_;
    EventId timeout_event_ = 0;
    EventId rx_event_ = 0;
    Packet rx_packet_; // the packet rx_event_ delivers, kept here so the event's callback stays small
    uint64_t generation_ = 0;
};

} // namespace vchip::ll
