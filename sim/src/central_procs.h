// Internals that the simulated central's files share: the procedure base from which each job's
// procedures derive, the procedures one job starts for another, and the texts of its lines.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sim/central.h"
#include "vchip/att/att.h"
#include "vchip/ll/pdu.h"

namespace sim {

// Whether centrals keep every result and notification (Central::keep_history).
extern bool history_kept;

namespace att = vchip::att;

// A procedure of the queue: it starts in its turn, hears the link's events while it runs and
// ends with one result.
struct Central::Proc {
    std::string op;
    bool awaiting_att = false;
    bool finished = false;
    uint8_t hci_error = 0; // goes into the result
    vchip::EventId timer = 0;

    explicit Proc(std::string name) : op(std::move(name)) {}
    virtual ~Proc() { disarm(); }
    virtual bool needs_link() const { return true; }
    // Refused once the ATT bearer timed out, when it needs the link.
    virtual bool needs_att() const { return true; }
    virtual bool needs_database() const { return false; }
    virtual void start(Central &c) = 0;
    // The answer to the request() it sent.
    virtual void att_response(Central &c, const Bytes &pdu) { (void)c, (void)pdu; }
    virtual void adv(Central &c, const Packet &p, const vchip::ll::AdvPdu &a) { (void)c, (void)p, (void)a; }
    virtual void found(Central &c, const AdvReport &r) { (void)c, (void)r; }
    virtual void established(Central &c) { (void)c; }
    virtual void sent(Central &c, uint64_t tag, bool ok) { (void)c, (void)tag, (void)ok; }
    virtual void length(Central &c, const vchip::ble::DataLength &l) { (void)c, (void)l; }
    virtual void phy(Central &c, uint8_t status, vchip::ll::Phy tx, vchip::ll::Phy rx)
    {
        (void)c, (void)status, (void)tx, (void)rx;
    }
    virtual void params(Central &c, const vchip::ble::ConnParams &p) { (void)c, (void)p; }
    virtual void failed(Central &c, uint8_t opcode, uint8_t error) { (void)c, (void)opcode, (void)error; }
    // The link's encryption procedure ended: 0 with the link encrypted, or the error.
    virtual void encryption(Central &c, uint8_t status) { (void)c, (void)status; }
    // An SMP PDU from the device; false when the procedure does not take it.
    virtual bool smp(Central &c, const Bytes &pdu) { (void)c, (void)pdu; return false; }
    virtual void closed(Central &c, uint8_t reason);

    // One timer per procedure: arming it again replaces the last.
    void arm(Time dt, std::function<void()> fn);
    void disarm();
    // Sends an ATT request; its answer comes to att_response(), or the ATT timeout ends the
    // procedure.
    void request(Central &c, const Bytes &pdu);
    void done(Central &c, bool ok, const std::string &text, uint16_t handle = 0, const Bytes &value = {},
              uint8_t att_err = 0);
    void fail(Central &c, const std::string &text, uint16_t handle = 0, uint8_t att_err = 0);
};

// Procedures that need the database queue a discovery first.
std::unique_ptr<Central::Proc> make_discover_proc();

// ---- Texts of the central's lines ----
std::string bytes_text(const Bytes &b);                // "01 02 ff", or "(empty)"
std::string addr_text(const vchip::ble::Address &a);   // "E5:FF:FF:22:11:94 (random)"
std::string ad_name(const Bytes &adv_data);            // the local name an advertiser gives, or ""
std::string att_error_text(uint8_t code);              // "error 0x0a (attribute not found)"

} // namespace sim
