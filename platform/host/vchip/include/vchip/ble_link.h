// The boundary inside the virtual chip's BLE stack between the host part (GAP, GATT, the
// profiles, L2CAP channels) and the controller (the link layer on the radio), in the spirit of
// HCI. The host model talks to whatever controller is installed and the controller reports to
// whatever host is installed, so either side can be replaced by a fake in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vchip::ble {

constexpr int MAX_LINKS = 5;

struct Address {
    uint8_t addr[6]; // least significant byte first
    uint8_t type;    // 0 public, 1 random
};

enum class AdvType { CONNECTABLE_UNDIRECTED, SCANNABLE_UNDIRECTED, NON_CONNECTABLE };

// What the controller's filter lists hold at most; the stack refuses a command that would
// overflow them. The firmware may load 20 bonds in one command.
constexpr size_t ACCEPT_LIST_CAPACITY = 32;
constexpr size_t RESOLVING_LIST_CAPACITY = 32;

// A peer's identity and the IRK its resolvable private addresses are made with (air order).
struct ResolvingEntry {
    Address identity;
    uint8_t peer_irk[16];
};

struct AdvParams {
    AdvType type;
    uint16_t interval_min; // units of 0.625 ms
    uint16_t interval_max;
    uint8_t channel_map; // bit 0 = channel 37, 1 = 38, 2 = 39
    uint8_t filter_policy;
    Address own;
    std::vector<uint8_t> adv_data; // complete AdvData as sent on air (Flags included), at most 31 bytes
    std::vector<uint8_t> scan_rsp; // at most 31 bytes
};

struct ConnParams {
    uint16_t interval; // units of 1.25 ms
    uint16_t latency;
    uint16_t timeout; // units of 10 ms
};

struct DataLength {
    uint16_t max_tx_octets, max_tx_time, max_rx_octets, max_rx_time;
};

struct LinkInfo {
    bool connected;
    uint16_t handle;
    Address peer;
    uint8_t clock_accuracy;
    ConnParams params;
    DataLength length;
    uint8_t tx_phy, rx_phy; // 1 = LE 1M, 2 = LE 2M
};

// The controller: implemented by the link-layer model.
class Controller {
public:
    virtual ~Controller() = default;
    virtual bool start_advertising(const AdvParams &p) = 0; // false while already advertising
    virtual void stop_advertising() = 0;
    virtual bool advertising() const = 0;
    // Sends one L2CAP PDU (basic frame payload on a channel); done(true) once the peer has
    // acknowledged its last fragment, done(false) when the link went first.
    virtual void send_l2cap(int link, uint16_t cid, const std::vector<uint8_t> &payload,
                            std::function<void(bool delivered)> done) = 0;
    // Starts the data length procedure; the host hears of the outcome through data_length_changed.
    virtual void set_data_length(int link, uint16_t tx_octets, uint16_t tx_time) = 0;
    // Starts the PHY update procedure; phy_updated reports the outcome.
    virtual void set_phy(int link, uint8_t tx_phys, uint8_t rx_phys) = 0;
    // Answers the central's connection parameter request.
    virtual void reply_param_request(int link, bool accept, uint16_t ce_len_min, uint16_t ce_len_max) = 0;
    virtual void disconnect(int link, uint8_t reason) = 0;
    virtual LinkInfo link(int link) const = 0;
    // Answers Host::encryption_requested with the key (air order), or nullptr when there is none.
    virtual void reply_encryption(int link, const uint8_t *ltk) { (void)link, (void)ltk; }
    // The filter accept (white) list that advertising filter policies 1 to 3 consult.
    virtual void set_accept_list(const std::vector<Address> &list) { (void)list; }
    // The resolving list: a resolvable private address that one of its IRKs resolves counts as
    // that entry's identity when the accept list is consulted.
    virtual void set_resolving_list(const std::vector<ResolvingEntry> &list) { (void)list; }
};

// The host: implemented by the stack model.
class Host {
public:
    virtual ~Host() = default;
    virtual void advertising_ended(bool by_connection) = 0;
    virtual void connected(int link, const LinkInfo &info) = 0;
    virtual void disconnected(int link, uint8_t reason) = 0;
    virtual void l2cap_received(int link, uint16_t cid, const std::vector<uint8_t> &payload) = 0;
    virtual void data_length_changed(int link, const DataLength &len) = 0;
    virtual void phy_updated(int link, uint8_t status, uint8_t tx_phy, uint8_t rx_phy) = 0;
    virtual void param_request(int link, const ConnParams &wanted, uint16_t interval_min, uint16_t interval_max) = 0;
    virtual void params_updated(int link, const ConnParams &now) = 0;
    // The central asks to encrypt the link with the key that EDIV and Rand name.
    virtual void encryption_requested(int link, uint16_t ediv, const uint8_t rand[8]) { (void)link, (void)ediv, (void)rand; }
    // The encryption procedure ended: status 0 with the link encrypted, or the error.
    virtual void encryption_changed(int link, uint8_t status) { (void)link, (void)status; }
};

void set_controller(Controller *c);
Controller *controller();
void set_host(Host *h);
Host *host();

} // namespace vchip::ble
