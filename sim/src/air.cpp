#include "sim/air.h"

#include <algorithm>

#include "vchip/ll/pdu.h"
#include "vchip/trace.h"

namespace sim {

using namespace vchip::ll;
using vchip::trace::fmt;
using vchip::trace::hex;

Air::Air()
{
    set_medium(this);
}

Air::~Air()
{
    // Another Air may have become the medium since; it must not be unset here.
    if (medium() == this)
        set_medium(nullptr);
}

void Air::attach(Station &s)
{
    // Attaching twice keeps one entry, otherwise the station would get each packet twice.
    if (std::find(stations_.begin(), stations_.end(), &s) == stations_.end())
        stations_.push_back(&s);
}

void Air::detach(Station &s)
{
    stations_.erase(std::remove(stations_.begin(), stations_.end(), &s), stations_.end());
}

// Adds to the numbers given before; clear_loss drops them all.
void Air::lose_indices(const std::set<uint64_t> &indices)
{
    lose_indices_.insert(indices.begin(), indices.end());
}

void Air::set_loss_rate(double rate, uint64_t seed)
{
    loss_rate_ = rate;
    // A seed of 0 stands for this constant, so it too gives a repeatable sequence.
    prng_ = seed ? seed : 0x9E3779B97F4A7C15ull;
}

void Air::lose_if(std::function<bool(const Packet &)> rule)
{
    rules_.push_back(std::move(rule));
}

// The packet numbering, the count of lost packets and the random state carry on.
void Air::clear_loss()
{
    lose_indices_.clear();
    loss_rate_ = 0;
    rules_.clear();
}

int Air::add_observer(Observer o)
{
    int id = next_observer_++;
    observers_.emplace(id, std::move(o));
    return id;
}

void Air::remove_observer(int id)
{
    observers_.erase(id);
}

int Air::add_session_source(SessionSource s)
{
    int id = next_session_++;
    sessions_.emplace(id, std::move(s));
    return id;
}

void Air::remove_session_source(int id)
{
    sessions_.erase(id);
}

namespace {

// A resend keeps LLID, SN and the sealed bytes; NESN and MD may have moved on.
bool same_pdu_again(const Bytes &last, const Bytes &now)
{
    constexpr uint8_t KEPT = 0x0B;
    return last.size() == now.size() && (last[0] & KEPT) == (now[0] & KEPT) &&
           std::equal(last.begin() + 1, last.end(), now.begin() + 1);
}

bool same_session(const vchip::crypto::LlSession &a, const vchip::crypto::LlSession &b)
{
    return a.sk == b.sk && a.iv == b.iv;
}

} // namespace

// A link that ended has no session any more: what was followed of it goes, so that a long run of
// connections keeps only the links that are open (a new link has a new access address).
void Air::forget_ended_links()
{
    for (auto it = follow_.begin(); it != follow_.end();)
        it = session(it->first.first) ? std::next(it) : follow_.erase(it);
}

// Encrypted PDUs carry a payload; each new one in a direction takes the next counter, a resend
// (same SN, same bytes) the one it had.
bool Air::decrypt(const Packet &p, Bytes &plain)
{
    if (p.access_address == ADV_ACCESS_ADDRESS || p.pdu.size() < 2 || p.pdu[1] == 0)
        return false;
    std::optional<vchip::crypto::LlSession> s = session(p.access_address);
    if (!s)
        return false;
    const std::pair<uint32_t, int> key{p.access_address, static_cast<int>(p.dir)};
    if (!follow_.count(key))
        forget_ended_links();
    Follow &f = follow_[key];
    if (!same_session(f.session, *s)) {
        f = Follow{};
        f.session = *s;
    }
    if (f.has_last && same_pdu_again(f.last_pdu, p.pdu)) {
        plain = f.last_plain;
        return !plain.empty();
    }
    auto dir = p.dir == Dir::CENTRAL_TO_PERIPHERAL ? vchip::crypto::Direction::CENTRAL_TO_PERIPHERAL
                                                   : vchip::crypto::Direction::PERIPHERAL_TO_CENTRAL;
    // The MIC tells an encrypted PDU from one in the clear (before the start, after a pause).
    bool ok = vchip::crypto::ll_decrypt(f.session, f.counter, dir, p.pdu, plain);
    if (ok)
        f.counter++;
    f.has_last = true;
    f.last_pdu = p.pdu;
    f.last_plain = ok ? plain : Bytes{};
    return ok;
}

const std::vector<uint8_t> *Air::decrypted(const Packet &p) const
{
    return p.index == plain_index_ ? &plain_ : nullptr;
}

std::optional<vchip::crypto::LlSession> Air::session(uint32_t access_address) const
{
    for (auto &[id, source] : sessions_)
        if (auto s = source(access_address))
            return s;
    return std::nullopt;
}

// Call it once a packet, since it advances the random state. Every rule is asked even when the
// loss is already settled, so a rule that counts packets sees them all.
bool Air::decide_loss(const Packet &p)
{
    bool lose = lose_indices_.count(p.index) != 0;
    for (auto &r : rules_)
        if (r(p))
            lose = true;
    if (loss_rate_ > 0) {
        // splitmix64 draws, one per packet whether or not another rule decided.
        prng_ += 0x9E3779B97F4A7C15ull;
        uint64_t z = prng_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The top 53 bits over 2^53 give a value from 0 up to but not including 1: a rate of 0.25
        // loses about a quarter of the packets, a rate of 1 all of them.
        if (static_cast<double>(z >> 11) / static_cast<double>(1ull << 53) < loss_rate_)
            lose = true;
    }
    return lose;
}

bool Air::account(Packet &p)
{
    p.index = next_index_++;
    bool lost = decide_loss(p);
    if (lost)
        lost_++;
    plain_.clear();
    plain_index_ = decrypt(p, plain_) ? p.index : UINT64_MAX;
    trace_packet(p, lost);
    // Observers may detach themselves: walk a copy.
    std::vector<Observer> obs;
    for (auto &[id, o] : observers_)
        obs.push_back(o);
    for (auto &o : obs)
        o(p, lost);
    return lost;
}

bool Air::lossless() const
{
    return loss_rate_ == 0 && lose_indices_.empty() && rules_.empty();
}

void Air::record(Station &, Packet &p)
{
    account(p);
}

// Packets that record() would only number: no observer, no air trace (whose repeat detection
// remembers each sender's last PDU).
bool Air::records_packets() const
{
    return !observers_.empty() || vchip::trace::enabled(vchip::trace::air);
}

bool Air::listened(uint32_t access_address, const Station &except) const
{
    const Station &device = device_station();
    if (&device != &except && device.listens_for(access_address))
        return true;
    for (const Station *s : stations_)
        if (s != &except && s->listens_for(access_address))
            return true;
    return false;
}

void Air::pass_unrecorded(uint64_t packets)
{
    next_index_ += packets;
    plain_.clear();
    plain_index_ = UINT64_MAX;
}

void Air::transmit(Station &from, const Packet &sent)
{
    Packet p = sent;
    if (account(p))
        return;
    // The stations as they are now (one may attach or detach others), the device first; on the
    // stack while they are few, as they always are.
    constexpr size_t FEW = 8;
    Station *few[FEW];
    std::vector<Station *> many;
    Station **targets = few;
    if (stations_.size() + 1 > FEW) {
        many.resize(stations_.size() + 1);
        targets = many.data();
    }
    size_t n = 0;
    Station &device = device_station();
    if (&device != &from && std::find(stations_.begin(), stations_.end(), &device) == stations_.end())
        targets[n++] = &device;
    for (Station *s : stations_)
        targets[n++] = s;
    for (size_t i = 0; i < n; i++)
        if (targets[i] != &from)
            targets[i]->incoming(p);
}

// Each element is a length, a type and a value, and the length counts the type. So 02 01 06 has a
// one-byte value, prints "flags 0x06" and moves on by 3.
std::string describe_ad(const std::vector<uint8_t> &d)
{
    std::string out;
    size_t i = 0;
    auto add = [&out](const std::string &s) { out += out.empty() ? s : ", " + s; };
    while (i < d.size()) {
        uint8_t len = d[i];
        // A zero length ends the data early; what follows is not read.
        if (len == 0)
            break;
        // Checked before type and value are touched: a length of 5 with 4 bytes in all would run
        // past the end.
        if (i + 1 + len > d.size()) {
            add("truncated element");
            break;
        }
        uint8_t type = d[i + 1];
        const uint8_t *v = d.data() + i + 2;
        size_t n = len - 1u;
        switch (type) {
        case 0x01:
            add(fmt("flags 0x%02x", n ? v[0] : 0));
            break;
        case 0x08:
        case 0x09:
            add(std::string(type == 0x09 ? "name \"" : "short name \"") +
                std::string(reinterpret_cast<const char *>(v), n) + "\"");
            break;
        case 0xFF:
            // The identifier is little-endian: bytes 34 12 print as 0x1234.
            if (n >= 2)
                add(fmt("manufacturer 0x%04x data %s", v[0] | v[1] << 8, n > 2 ? hex(v + 2, n - 2).c_str() : "-"));
            else
                add("manufacturer data too short");
            break;
        default:
            add(fmt("AD type 0x%02x: %s", type, hex(v, n).c_str()));
            break;
        }
        i += 1u + len;
    }
    return out.empty() ? "no data" : out;
}

void Air::trace_packet(const Packet &p, bool lost)
{
    if (!vchip::trace::enabled(vchip::trace::air))
        return;
    const char *tail = lost ? "  [lost]" : "";
    if (p.access_address == ADV_ACCESS_ADDRESS) {
        AdvPdu a;
        if (!decode_adv(p.pdu.data(), p.pdu.size(), a)) {
            vchip::trace::emit(
                vchip::trace::air, "air",
                fmt("ch %u malformed advertising PDU %s%s", p.channel, hex(p.pdu.data(), p.pdu.size()).c_str(), tail));
            return;
        }
        vchip::ble::Address first{}, second{};
        pdu_address(a, 0, first);
        bool has_second = pdu_address(a, 1, second);
        auto addr = [](const vchip::ble::Address &x) { return address_text(x) + (x.type ? " (random)" : " (public)"); };
        std::string text = fmt("ch %u %s %s", p.channel, adv_pdu_name(a.type), addr(first).c_str());
        if (has_second)
            text += " -> " + addr(second);
        if (a.type == ADV_IND || a.type == ADV_NONCONN_IND || a.type == ADV_SCAN_IND || a.type == SCAN_RSP) {
            // Advertising repeats every interval on every channel: show it when it changes.
            auto key = std::make_pair(p.sender, a.type);
            auto it = last_adv_.find(key);
            if (!lost && it != last_adv_.end() && it->second == p.pdu)
                return;
            last_adv_[key] = p.pdu;
            std::vector<uint8_t> data(a.payload.begin() + std::min<size_t>(6, a.payload.size()), a.payload.end());
            text += ": " + describe_ad(data) + " [" + hex(data.data(), data.size()) + "]";
            if (a.type != SCAN_RSP)
                text += " (shown once while it repeats)";
        } else if (a.type == CONNECT_IND) {
            last_data_.clear();
            ConnectInd c;
            if (decode_connect_ind(a, c))
                text += fmt(": access address 0x%08x, CRC init 0x%06x, interval %u, latency %u, timeout %u, hop %u",
                            c.access_address, c.crc_init, c.interval, c.latency, c.timeout, c.hop);
        }
        vchip::trace::emit(vchip::trace::air, "air", text + tail);
        return;
    }
    DataHeader h;
    if (!decode_data(p.pdu.data(), p.pdu.size(), h)) {
        vchip::trace::emit(
            vchip::trace::air, "air",
            fmt("ch %u malformed data PDU %s%s", p.channel, hex(p.pdu.data(), p.pdu.size()).c_str(), tail));
        return;
    }
    // A sender that repeats its SN has not seen its PDU acknowledged: this is the same PDU again.
    auto &last = last_data_[p.sender];
    bool again = last.valid && last.sn == h.sn && last.pdu_payload == Bytes(p.pdu.begin() + 2, p.pdu.end());
    last.valid = true;
    last.sn = h.sn;
    last.pdu_payload.assign(p.pdu.begin() + 2, p.pdu.end());
    if (h.length == 0 && h.llid == LLID_CONTINUATION && !lost)
        return; // empty PDUs keep the link alive; the capture has them
    const char *dir = p.dir == Dir::CENTRAL_TO_PERIPHERAL ? "C->P" : "P->C";
    const uint8_t *d = p.pdu.data() + 2;
    std::string what;
    const Bytes *plain = decrypted(p);
    if (plain) // what it carries may be keys being distributed: only its kind and size
        what = fmt("encrypted %s, %zu octet%s", h.llid == LLID_CONTROL ? "control PDU" : "L2CAP", plain->size() - 2,
                   plain->size() == 3 ? "" : "s");
    else if (h.length == 0)
        what = "empty PDU";
    else if (h.llid == LLID_CONTROL)
        what = describe_ctrl(d, h.length);
    else
        what = fmt("L2CAP %s, %u octets: %s", h.llid == LLID_START ? "start" : "continuation", h.length,
                   hex(d, h.length).c_str());
    vchip::trace::emit(vchip::trace::air, "air",
                       fmt("ch %u %s %s SN %u NESN %u%s %s%s%s", p.channel, phy_name(p.phy), dir, h.sn, h.nesn,
                           h.md ? " MD" : "", what.c_str(), again ? "  [again]" : "", tail));
}

} // namespace sim
