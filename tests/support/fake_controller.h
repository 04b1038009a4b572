// A stand-in for the link layer below the stack model: it records what the host asks of the
// controller and lets a test play the central (connections, ATT PDUs, procedure outcomes).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "vchip/ble_link.h"
#include "vchip/time.h"

namespace tbtest {

class FakeController : public vchip::ble::Controller {
public:
    struct Sent {
        int link;
        uint16_t cid;
        std::vector<uint8_t> pdu;
        std::function<void(bool)> done;
        bool finished = false;
    };
    struct DataLengthAsk {
        int link;
        uint16_t tx_octets, tx_time;
    };
    struct PhyAsk {
        int link;
        uint8_t tx, rx;
    };
    struct ParamReply {
        int link;
        bool accept;
        uint16_t ce_len_min, ce_len_max;
    };

    ~FakeController() override;
    // Installs this controller (after the chip is powered: a chip reset keeps it).
    void install();

    // ---- what the host asked ----
    std::vector<vchip::ble::AdvParams> advertising_started;
    int advertising_stops = 0;
    bool advertising_on = false;
    std::vector<Sent> sent;
    std::vector<DataLengthAsk> data_length_asks;
    std::vector<PhyAsk> phy_asks;
    std::vector<ParamReply> param_replies;
    std::vector<std::pair<int, uint8_t>> disconnect_asks;
    // Each PDU is acknowledged this long after it was handed over; NEVER leaves it to the test.
    vchip::Time delivery_delay = 1 * vchip::MS;

    // ---- the central's side, called from the test between runs ----
    static vchip::ble::LinkInfo default_link();
    // A central connects; report_advertising_end false leaves out advertising_ended.
    void connect(int link, const vchip::ble::LinkInfo &info = default_link(), bool report_advertising_end = true);
    void drop(int link, uint8_t reason = 0x13);
    void att(int link, const std::vector<uint8_t> &pdu);
    void l2cap(int link, uint16_t cid, const std::vector<uint8_t> &pdu);
    // Acknowledges (or loses) a PDU handed over earlier.
    void finish(size_t index, bool delivered);
    void data_length_changed(int link, const vchip::ble::DataLength &len);
    void phy_updated(int link, uint8_t status, uint8_t tx, uint8_t rx);
    void param_request(int link, const vchip::ble::ConnParams &wanted, uint16_t interval_min, uint16_t interval_max);
    void params_updated(int link, const vchip::ble::ConnParams &now);

    // ATT PDUs sent on a link from index `from` of sent on, and only those with this opcode.
    std::vector<std::vector<uint8_t>> att_sent(int link, size_t from = 0) const;
    std::vector<std::vector<uint8_t>> att_sent_op(int link, uint8_t opcode, size_t from = 0) const;

    // ---- Controller ----
    bool start_advertising(const vchip::ble::AdvParams &p) override;
    void stop_advertising() override;
    bool advertising() const override { return advertising_on; }
    void send_l2cap(int link, uint16_t cid, const std::vector<uint8_t> &payload,
                    std::function<void(bool delivered)> done) override;
    void set_data_length(int link, uint16_t tx_octets, uint16_t tx_time) override;
    void set_phy(int link, uint8_t tx_phys, uint8_t rx_phys) override;
    void reply_param_request(int link, bool accept, uint16_t ce_len_min, uint16_t ce_len_max) override;
    void disconnect(int link, uint8_t reason) override;
    vchip::ble::LinkInfo link(int link) const override;

private:
    vchip::ble::LinkInfo links_[vchip::ble::MAX_LINKS]{};
};

} // namespace tbtest
