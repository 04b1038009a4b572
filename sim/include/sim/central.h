// The simulated central: a GAP central and ATT client of our own on the air. It scans, connects,
// exchanges the MTU, discovers services, characteristics and descriptors, reads, writes
// (request, command, prepared), subscribes, collects notifications with their times, asks for
// new connection parameters, PHY and data length, and disconnects; it can also send malformed
// requests. It answers the device's own ATT requests (Exchange MTU; everything else with the
// ATT error a server without a database gives).
//
// Procedures queue up and run one after the other in simulated time; tests start one and run the
// simulator until idle():
//     central.read(0x0012);
//     sim.run_until([&] { return central.idle(); }, 2 * SEC);
//     central.last().value ...
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/air.h"
#include "vchip/att/att.h"
#include "vchip/crypto.h"
#include "vchip/ll/connection.h"

namespace sim {

using vchip::Time;
using Bytes = std::vector<uint8_t>;

using Uuid = vchip::att::Uuid;

// "E5:FF:FF:22:11:94"
bool parse_address(const std::string &text, vchip::ble::Address &out);

struct AdvReport {
    Time t = 0;
    vchip::ble::Address address{};
    uint8_t pdu_type = 0;
    Bytes adv_data;
    bool has_scan_rsp = false;
    Bytes scan_rsp;
    std::string name;
};

struct GattDescriptor {
    uint16_t handle = 0;
    Uuid uuid;
};
struct GattCharacteristic {
    uint16_t decl_handle = 0, value_handle = 0, end_handle = 0;
    uint8_t properties = 0;
    Uuid uuid;
    std::vector<GattDescriptor> descriptors;
};
struct GattService {
    uint16_t start = 0, end = 0;
    Uuid uuid;
    std::vector<GattCharacteristic> characteristics;
};

struct Notification {
    Time t = 0;
    uint16_t handle = 0;
    Bytes value;
    bool indication = false;
};

// What a pairing left the central for one device: the key encryption starts with and the
// device's identity. Keys in air order.
struct PeerKeys {
    std::array<uint8_t, 16> ltk{}; // the device's LTK, or the Secure Connections LTK
    uint16_t ediv = 0;             // zero with Secure Connections
    std::array<uint8_t, 8> rand{};
    uint8_t key_size = 16;
    bool authenticated = false; // paired with protection against a man in the middle
    bool secure_connections = false;
    bool has_ltk = false;
    bool has_irk = false; // the device distributed its IRK and identity address
    std::array<uint8_t, 16> irk{};
    vchip::ble::Address identity{};
    bool has_csrk = false;
    std::array<uint8_t, 16> csrk{};
};

// The central's own identity address, as the key of its stores.
struct IdentityKey {
    std::array<uint8_t, 6> addr{};
    uint8_t type = 0;
    auto operator<=>(const IdentityKey &) const = default;
};
IdentityKey identity_key(const vchip::ble::Address &a);

// How the central pairs: `pair [legacy|sc] [passkey N]`, and the faults a test may make it commit.
struct PairOptions {
    enum class Mode { ANY, LEGACY, SC } mode = Mode::ANY; // ANY: Secure Connections if the device has it
    std::optional<uint32_t> passkey; // KeyboardOnly and this passkey; NoInputNoOutput without one
    uint8_t initiator_keys = 0x06;   // IRK with identity address, CSRK
    uint8_t responder_keys = 0x07;   // LTK with EDIV and Rand, IRK with identity address, CSRK
    // Test hooks
    bool corrupt_confirm = false;      // the central's confirm value does not match its random
    bool corrupt_dhkey_check = false;  // the central's DHKey check value is wrong
    bool silent_after_response = false; // the central stops answering after the Pairing Response
};

struct Result {
    std::string op; // "read", "write", "connect", ...
    bool ok = false;
    uint8_t att_error = 0; // the ATT error code when the server refused
    uint8_t hci_error = 0; // the HCI reason a link procedure failed with
    uint16_t handle = 0;
    Bytes value;      // read value, or the raw response of a raw request
    std::string text; // the line the timeline shows
    Time started = 0, finished = 0;
};

// A key the link is encrypted with: LTK (or STK), EDIV and Rand, air order.
struct LinkKey {
    std::array<uint8_t, 16> ltk{};
    uint16_t ediv = 0;
    std::array<uint8_t, 8> rand{};
};

class Central : public vchip::ll::ConnectionEvents {
public:
    struct Config {
        // The identity: this address, and the keys it hands out when it pairs. A resolvable
        // private address the central uses is made from `irk`.
        vchip::ble::Address address{{0x77, 0x1C, 0xF2, 0xDC, 0x1B, 0x00}, 0}; // 00:1B:DC:F2:1C:77, public
        std::array<uint8_t, 16> irk{0x3A, 0x71, 0x0C, 0xE5, 0x92, 0x4B, 0xD8, 0x06,
                                    0x6F, 0xA3, 0x17, 0xC4, 0x58, 0x2E, 0xB9, 0x40}; // air order
        std::array<uint8_t, 16> csrk{0xC1, 0x5E, 0x08, 0x9B, 0x63, 0xF2, 0x2D, 0x74,
                                     0xA6, 0x1F, 0xE0, 0x35, 0x8C, 0x47, 0xD9, 0x6B}; // air order
        uint16_t interval = 24;                                               // 30 ms
        uint16_t latency = 0;
        uint16_t timeout = 500; // 5 s
        uint16_t mtu = 247;
        uint16_t max_tx_octets = 27;
        uint8_t phys = vchip::ll::PHY_BIT_1M | vchip::ll::PHY_BIT_2M;
        uint8_t sca = 1;
        uint64_t seed = 1;
        const char *name = "central";
        bool pair_on_security_request = false; // else a Security Request gets Pairing Failed
    };
    static constexpr Time ATT_TIMEOUT = 30 * vchip::SEC;
    static constexpr Time CONNECT_TIMEOUT = 10 * vchip::SEC;

    explicit Central(Air &air);
    Central(Air &air, const Config &config);
    ~Central() override;
    Central(const Central &) = delete;
    Central &operator=(const Central &) = delete;

    // ---- Procedures ----
    // Without a duration: until the first device has answered with its scan response (at most 5 s).
    // Scan requests go out from `own` when given, else from the address the central used last.
    void scan(Time duration = 0, std::optional<vchip::ble::Address> own = {});
    // Connects to `peer`, or to the device the last scan found, or to the first connectable
    // advertiser; `own` is the central's address for this connection (the configured one if not given).
    void connect(std::optional<vchip::ble::Address> own = {}, std::optional<vchip::ble::Address> peer = {});
    // A fresh resolvable private address made from config().irk, its random part drawn from the
    // central's seeded generator (so a run repeats it).
    vchip::ble::Address fresh_private_address();
    // Sets the MTU the central offers; when connected, exchanges it.
    void exchange_mtu(uint16_t mtu);
    void discover();
    void read(uint16_t handle);
    void read(const Uuid &uuid);                     // Read Using Characteristic UUID
    void write(uint16_t handle, const Bytes &value); // a long write when the value does not fit the MTU
    void write(const Uuid &uuid, const Bytes &value);
    void write_command(uint16_t handle, const Bytes &value);
    void write_command(const Uuid &uuid, const Bytes &value);
    void prepare_write(uint16_t handle, uint16_t offset, const Bytes &value);
    void execute_write(bool commit = true);
    void subscribe(const Uuid &characteristic, bool enable = true);
    void update_params(uint16_t interval_min, uint16_t interval_max, uint16_t latency, uint16_t timeout);
    void set_phy(uint8_t tx_phys, uint8_t rx_phys);
    void set_data_length(uint16_t tx_octets);
    void disconnect();
    // Raw ATT PDU (for hostile tests): with expect_response, the next ATT response or error is its
    // result; otherwise it completes once the link layer delivered it.
    void send_att(const Bytes &pdu, bool expect_response);
    // A raw LL control PDU or data PDU, for tests of the device's link layer.
    void send_ll_control(const Bytes &opcode_and_data);
    // Pairs as a bonding initiator, encrypts the link with the key pairing made, takes the
    // device's keys and gives its own; the keys are stored per Config.address.
    void pair(const PairOptions &options = {});
    // A raw SMP PDU (for hostile tests): its result holds the device's next SMP PDU, if one comes
    // within 2 s.
    void send_smp(const Bytes &pdu);
    // Starts (or restarts) encryption of the link with this key.
    void encrypt(const LinkKey &key);
    // The same with the key stored for the central's identity (when the procedure starts); fails
    // when there is none.
    void encrypt();
    // Drops the keys stored for the central's identity.
    void forget();
    // The identity address of the following connections (Config.address): keys are stored per
    // identity, so another identity has none of the first one's.
    void set_identity(const vchip::ble::Address &identity);
    // Moves the link to these data channels at an instant (the channel map update procedure).
    void update_channel_map(uint64_t map);
    // An L2CAP frame as given on any channel, at once (for hostile tests); false when not connected.
    bool send_l2cap_raw(uint16_t cid, const Bytes &payload) { return l2cap_send(cid, payload) != 0; }
    // A data PDU of LLID 1 or 2 without L2CAP framing, or any PDU header and all, at once (fuzzing).
    void send_raw_data(uint8_t llid, const Bytes &payload)
    {
        if (conn_)
            conn_->send_raw_data(llid, payload);
    }
    void send_raw_pdu(const Bytes &header_and_payload)
    {
        if (conn_)
            conn_->send_raw_pdu(header_and_payload);
    }

    // ---- Load ----
    // Hands Write Commands straight to the link, outside the procedure queue, so that it carries
    // them back to back, as many in a connection event as the event has room for (a procedure
    // waits for each command's acknowledgement). Nothing is sent, and false returned, when not
    // connected or when a value does not fit the MTU.
    bool stream_write_commands(uint16_t handle, const std::vector<Bytes> &values);
    // L2CAP frames handed to the link and not yet sent whole.
    size_t frames_waiting() const;
    // Procedures queued, the running one included.
    size_t pending() const { return queue_.size() + (current_ ? 1 : 0); }

    bool idle() const { return !current_ && queue_.empty(); }
    bool connected() const { return conn_ && conn_->open() && established_; }
    // Every result and notification, while kept (tests ask for it, for every central); otherwise
    // only the last result, so that a long run keeps nothing.
    static void keep_history(bool on);
    const std::vector<Result> &results() const { return results_; }
    const Result &last() const;
    const std::vector<Notification> &notifications() const { return notifications_; }
    void clear_notifications() { notifications_.clear(); }
    const std::vector<AdvReport> &reports() const { return reports_; }
    const std::vector<GattService> &database() const { return services_; }
    const GattCharacteristic *find_characteristic(const Uuid &uuid) const;
    uint16_t mtu() const { return att_mtu_; }
    const vchip::ll::Connection *link() const { return conn_.get(); }
    // Reasons of the disconnections this central saw, in order.
    const std::vector<uint8_t> &disconnections() const { return disconnections_; }
    Config &config() { return config_; }

    // ---- Keys ----
    // What pairing stored, per the central's own identity address (Config.address when it paired).
    // Another identity has none of them.
    const PeerKeys *keys(const vchip::ble::Address &own_identity) const;
    const PeerKeys *keys() const { return keys(config_.address); }
    void store_keys(const vchip::ble::Address &own_identity, const PeerKeys &k);
    void forget_keys(const vchip::ble::Address &own_identity);

    struct Proc;

private:
    friend struct ScanProc;
    friend struct ConnectProc;
    friend struct MtuProc;
    friend struct DiscoverProc;
    friend struct ReadProc;
    friend struct WriteProc;
    friend struct LinkProc;
    friend struct RawAttProc;
    friend struct PairProc;
    friend struct RawSmpProc;
    friend struct EncryptProc;
    friend struct IdentityProc;

    // ConnectionEvents
    void established() override;
    void received(uint16_t cid, const Bytes &payload) override;
    void sent(uint64_t tag, bool delivered) override;
    void data_length_changed(const vchip::ble::DataLength &now) override;
    void phy_changed(uint8_t status, vchip::ll::Phy tx, vchip::ll::Phy rx) override;
    void params_updated(const vchip::ble::ConnParams &now) override;
    void procedure_failed(uint8_t opcode, uint8_t error) override;
    void encryption_changed(uint8_t status) override;
    void closed(uint8_t reason) override;
    void note(const std::string &text) override;

    void enqueue(std::unique_ptr<Proc> p);
    void start_next();
    void finish(Result r);
    void emit(const std::string &text) const;
    void emit_att(bool out, const Bytes &pdu) const;

    // Scanning and connecting
    void start_scanning();
    void stop_scanning();
    void scan_channel();
    void on_adv_packet(const Packet &p);
    void after_scan_request(uint8_t channel, const vchip::ble::Address &adv, Time end);
    void initiate(const Packet &adv_packet, const vchip::ble::Address &peer, const vchip::ble::Address &own);
    uint64_t random();

    // ATT
    void att_send(const Bytes &pdu);
    uint64_t l2cap_send(uint16_t cid, const Bytes &payload);
    void att_received(const Bytes &pdu);
    void att_server(const Bytes &pdu);
    void signaling_received(const Bytes &pdu);
    void smp_received(const Bytes &pdu);
    vchip::crypto::Drbg &smp_random();

    Air &air_;
    Config config_;
    vchip::ll::Radio scan_radio_;
    vchip::ll::Radio link_radio_;
    std::unique_ptr<vchip::ll::Connection> conn_;
    std::vector<std::unique_ptr<vchip::ll::Connection>> closed_links_;
    bool established_ = false;
    bool scanning_ = false;
    bool active_scan_ = false;
    vchip::ble::Address own_{};
    vchip::ble::Address peer_{}; // the device of the current connection, as it advertised
    vchip::EventId cleanup_event_ = 0;
    Time started_ = 0;
    std::unique_ptr<Proc> retired_;
    int scan_slot_ = 0;
    vchip::EventId scan_timer_ = 0;
    uint64_t prng_;
    std::optional<vchip::ble::Address> last_found_;
    std::vector<AdvReport> reports_;

    uint16_t att_mtu_ = vchip::att::MTU_MIN;
    bool att_dead_ = false;
    bool mtu_requested_ = false;
    std::vector<GattService> services_;
    bool discovered_ = false;
    std::vector<Notification> notifications_;
    std::vector<uint8_t> disconnections_;
    uint8_t signaling_id_ = 1;

    std::deque<std::unique_ptr<Proc>> queue_;
    std::unique_ptr<Proc> current_;
    vchip::EventId start_event_ = 0;
    std::vector<Result> results_;
    int session_source_ = 0;

    std::map<IdentityKey, PeerKeys> bonds_;
    std::unique_ptr<vchip::crypto::Drbg> smp_random_; // the central's pairing randoms and key pairs
};

} // namespace sim
