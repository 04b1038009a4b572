// The air between the device and the simulated centrals: it carries every packet from its sender
// to the other stations (the chip's radio among them), can lose chosen packets for tests, and
// shows every transmission, lost or not, to its observers (the timeline, capture files).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "vchip/crypto.h"
#include "vchip/ll/radio.h"

namespace sim {

using vchip::ll::Packet;

class Air : public vchip::ll::Medium {
public:
    Air();
    ~Air() override;
    Air(const Air &) = delete;
    Air &operator=(const Air &) = delete;

    void attach(vchip::ll::Station &s);
    void detach(vchip::ll::Station &s);
    void transmit(vchip::ll::Station &from, const Packet &p) override;
    bool lossless() const override;
    void record(vchip::ll::Station &from, Packet &p) override;
    bool records_packets() const override;
    void pass_unrecorded(uint64_t packets) override;
    bool listened(uint32_t access_address, const vchip::ll::Station &except) const override;

    // Loss: a packet is lost when any rule says so. Indices count every transmission on this air
    // from 0; the rate draws from a PRNG with the given seed.
    void lose_indices(const std::set<uint64_t> &indices);
    void set_loss_rate(double rate, uint64_t seed);
    void lose_if(std::function<bool(const Packet &)> rule);
    void clear_loss();

    using Observer = std::function<void(const Packet &p, bool lost)>;
    int add_observer(Observer o);
    void remove_observer(int id);

    // Where a sniffer that knows the keys learns a link's session (SK and IV): the central side
    // of the link registers it. Nothing of it goes into the timeline.
    using SessionSource = std::function<std::optional<vchip::crypto::LlSession>(uint32_t access_address)>;
    int add_session_source(SessionSource s);
    void remove_session_source(int id);
    std::optional<vchip::crypto::LlSession> session(uint32_t access_address) const;
    // While observers see a packet: its decrypted PDU (plaintext length, no MIC) when it was
    // encrypted under the session its link's central reports, else nullptr.
    const std::vector<uint8_t> *decrypted(const Packet &p) const;

    uint64_t transmissions() const { return next_index_; }
    uint64_t lost() const { return lost_; }

private:
    // Numbers the packet and decides, decrypts, traces and shows it to the observers; true when lost.
    bool account(Packet &p);
    void forget_ended_links();
    // What the sniffer follows per link and direction: the session it decrypts with, the next
    // packet counter, and the last PDU, so that a resend is decrypted with the same counter.
    struct Follow {
        vchip::crypto::LlSession session;
        uint64_t counter = 0;
        bool has_last = false;
        std::vector<uint8_t> last_pdu, last_plain;
    };
    bool decrypt(const Packet &p, std::vector<uint8_t> &plain);

    bool decide_loss(const Packet &p);
    void trace_packet(const Packet &p, bool lost);

    std::vector<vchip::ll::Station *> stations_;
    std::set<uint64_t> lose_indices_;
    double loss_rate_ = 0;
    uint64_t prng_ = 0;
    std::vector<std::function<bool(const Packet &)>> rules_;
    std::map<int, Observer> observers_;
    int next_observer_ = 1;
    std::map<int, SessionSource> sessions_;
    int next_session_ = 1;
    std::map<std::pair<uint32_t, int>, Follow> follow_;
    uint64_t plain_index_ = UINT64_MAX; // the packet plain_ belongs to
    std::vector<uint8_t> plain_;
    uint64_t next_index_ = 0;
    uint64_t lost_ = 0;
    // What was last shown per sender and advertising PDU type, to show repeats only once.
    std::map<std::pair<const void *, uint8_t>, vchip::ll::Bytes> last_adv_;
    struct LastData {
        bool valid = false;
        uint8_t sn = 0;
        vchip::ll::Bytes pdu_payload;
    };
    std::map<const void *, LastData> last_data_;
};

// Readable text of the AD structures of advertising data: name, flags, manufacturer data.
std::string describe_ad(const std::vector<uint8_t> &data);

} // namespace sim
