// A stand-in for the stack's host in link-layer tests: it advertises, records what the link
// layer reports, and serves a small fixed GATT database over ATT.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vchip/ble_link.h"
#include "vchip/time.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;

// Handles of the database.
enum : uint16_t {
    H_GAP = 0x0001,
    H_NAME_DECL = 0x0002,
    H_NAME = 0x0003,
    H_CUSTOM = 0x0004,
    H_TB1_DECL = 0x0005,
    H_TB1 = 0x0006,
    H_TB1_CCCD = 0x0007,
    H_TB1_DESC = 0x0008,
    H_LONG_DECL = 0x0009,
    H_LONG = 0x000A,
    H_BATT = 0x000B,
    H_LEVEL_DECL = 0x000C,
    H_LEVEL = 0x000D,
    H_LEVEL_CCCD = 0x000E,
};

// The advertising the sensor images send: Flags, the complete local name and the manufacturer
// element, with the manufacturer element again as scan response.
vchip::ble::AdvParams sensor_advertising();

class FakeHost : public vchip::ble::Host {
public:
    struct Event {
        vchip::Time t;
        std::string what;
    };

    FakeHost();
    ~FakeHost() override;

    void install();
    bool start_advertising(const vchip::ble::AdvParams &p = sensor_advertising());
    void notify(uint16_t handle, const Bytes &value);
    void request_mtu(uint16_t mtu);
    void send_att(const Bytes &pdu);

    // What to do with the central's parameter requests.
    bool accept_params = true;
    // Asked for on every connection, when set.
    uint16_t data_length_on_connect = 0;
    uint8_t phy_on_connect = 0;
    bool readvertise = true;
    // Answers no ATT request (a server that hangs).
    bool mute = false;

    std::vector<Event> events;
    int link = -1;
    bool connected_now = false;
    vchip::ble::LinkInfo connected_info{};
    std::vector<uint8_t> disconnect_reasons;
    std::vector<vchip::ble::DataLength> lengths;
    std::vector<vchip::ble::ConnParams> params;
    std::vector<std::pair<uint8_t, uint8_t>> phys;
    std::vector<Bytes> att_in;     // every ATT PDU the central sent, in order
    std::vector<bool> notify_done; // outcome of each notify()
    uint16_t mtu = 23;
    Bytes long_value; // value of H_LONG
    Bytes tb1_value{1, 2, 3, 4};
    uint16_t tb1_cccd = 0;
    std::vector<std::pair<uint16_t, Bytes>> writes; // accepted writes, by handle

    bool saw(const std::string &what) const;

    // Host
    void advertising_ended(bool by_connection) override;
    void connected(int link, const vchip::ble::LinkInfo &info) override;
    void disconnected(int link, uint8_t reason) override;
    void l2cap_received(int link, uint16_t cid, const std::vector<uint8_t> &payload) override;
    void data_length_changed(int link, const vchip::ble::DataLength &len) override;
    void phy_updated(int link, uint8_t status, uint8_t tx_phy, uint8_t rx_phy) override;
    void param_request(int link, const vchip::ble::ConnParams &wanted, uint16_t interval_min,
                       uint16_t interval_max) override;
    void params_updated(int link, const vchip::ble::ConnParams &now) override;

private:
    struct Attr {
        uint16_t handle;
        Bytes type; // 2 or 16 bytes
        Bytes *value;
        Bytes fixed;
        bool readable, writable;
    };
    void note(const std::string &what);
    void serve(const Bytes &pdu);
    std::vector<Attr> attributes();
    Bytes tb1_cccd_bytes;
    Bytes name{'P', 'r', 'o', 'b', 'e'};
    Bytes level{87};
    Bytes level_cccd{0, 0};
    std::vector<std::tuple<uint16_t, uint16_t, Bytes>> prepared;
    vchip::ble::AdvParams adv{};
};

} // namespace linktest
