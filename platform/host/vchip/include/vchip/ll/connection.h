// One side of a Bluetooth LE connection, central or peripheral: connection events at the
// interval with the central sending first, acknowledgement by SN/NESN (an unacknowledged PDU is
// sent again), L2CAP fragmentation and reassembly within the data length and PHY in force, and
// the LL control procedures (data length, PHY, connection parameters, features, version,
// termination). The device's link layer and the simulated central both run their links on it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "vchip/ble_link.h"
#include "vchip/crypto.h"
#include "vchip/ll/channel.h"
#include "vchip/ll/l2cap.h"
#include "vchip/ll/pdu.h"
#include "vchip/ll/radio.h"

namespace vchip::ll {

enum class Role { CENTRAL, PERIPHERAL };

// What a connection tells its owner. Everything runs in the owner's event context.
class ConnectionEvents {
public:
    virtual ~ConnectionEvents() = default;
    // The first packet of the peer arrived.
    virtual void established() {}
    virtual void received(uint16_t cid, const Bytes &payload) = 0;
    // The last fragment of the L2CAP frame with this tag was acknowledged (true), or the link
    // went before (false).
    virtual void sent(uint64_t tag, bool delivered) = 0;
    virtual void data_length_changed(const ble::DataLength &now) { (void)now; }
    virtual void phy_changed(uint8_t status, Phy tx, Phy rx) { (void)status, (void)tx, (void)rx; }
    virtual void params_updated(const ble::ConnParams &now) { (void)now; }
    // Peripheral: the central asks for new parameters; the owner answers with reply_param_request.
    virtual void param_request(const ConnParamReq &req) { (void)req; }
    // A procedure this side started ended without the outcome it asked for (rejected, unknown to
    // the peer): the opcode it started with and the error.
    virtual void procedure_failed(uint8_t opcode, uint8_t error) { (void)opcode, (void)error; }
    // Peripheral: the central asks to encrypt with the key that EDIV and Rand name; the owner
    // answers with reply_encryption.
    virtual void encryption_requested(uint16_t ediv, const uint8_t rand[8]) { (void)ediv, (void)rand; }
    // Both roles: the encryption procedure ended, status 0 with the link encrypted, or the error.
    virtual void encryption_changed(uint8_t status) { (void)status; }
    virtual void closed(uint8_t reason) = 0;
    // Something worth a line in the trace.
    virtual void note(const std::string &text) { (void)text; }
};

struct ConnectionSetup {
    Role role = Role::PERIPHERAL;
    ConnectInd ind;
    Time connect_ind_end = 0; // end of the CONNECT_IND on air
    uint64_t features = FEATURE_ENCRYPTION | FEATURE_CONN_PARAM_REQ | FEATURE_EXT_REJECT | FEATURE_PERIPHERAL_FEATURE_EXCHANGE |
                        FEATURE_PING | FEATURE_DATA_LENGTH | FEATURE_2M_PHY;
    // What this side can receive, and what it sends at first (the data length procedure changes
    // the transmit side).
    uint16_t max_rx_octets = 251, max_rx_time = 2120;
    uint16_t max_tx_octets = 27, max_tx_time = 328;
    uint8_t phys = PHY_BIT_1M | PHY_BIT_2M; // PHYs this side accepts
    VersionInd version;
    // Fills SKD and IV halves; each side gives its own seeded source so runs repeat.
    std::function<void(uint8_t *out, size_t n)> random;
};

class Connection {
public:
    static constexpr Time WINDOW_WIDENING = 32 * US;
    static constexpr Time PROCEDURE_TIMEOUT = 40 * SEC;
    static constexpr uint16_t INSTANT_DISTANCE = 6; // events from sending to the instant

    Connection(Radio &radio, ConnectionEvents &events, const ConnectionSetup &setup);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Schedules the first connection event.
    void start();

    // Queues an L2CAP frame; the returned tag comes back through sent().
    uint64_t send_l2cap(uint16_t cid, const Bytes &payload);
    // Queues a control PDU as given (for tests that probe the peer with odd PDUs).
    void send_control(const Bytes &opcode_and_data);
    // Queues a data PDU as given, LLID 1 or 2, without L2CAP framing (for tests).
    void send_raw_data(uint8_t llid, const Bytes &payload);
    // Sends these bytes, header included, in place of the next PDU, once and without taking part
    // in acknowledgement (for fuzzing the peer with any header and length).
    void send_raw_pdu(const Bytes &header_and_payload);

    // Local procedures; each waits for the one before.
    void set_data_length(uint16_t tx_octets, uint16_t tx_time);
    void set_phy(uint8_t tx_phys, uint8_t rx_phys);
    // The central asks (or, from a peripheral, proposes) new connection parameters.
    void request_params(uint16_t interval_min, uint16_t interval_max, uint16_t latency, uint16_t timeout);
    // Central: new parameters without asking (the connection update procedure).
    void update_params(uint16_t interval, uint16_t latency, uint16_t timeout);
    // Central: the data channels to hop on from an instant on (the channel map update procedure).
    void update_channel_map(uint64_t map);
    void exchange_features();
    void exchange_version();
    void terminate(uint8_t reason);
    // Peripheral: answers the central's parameter request.
    void reply_param_request(bool accept);
    // Central: starts (or restarts) encryption with a long-term key (air order), EDIV and Rand.
    void start_encryption(const uint8_t ltk[16], uint16_t ediv, const uint8_t rand[8]);
    // Peripheral: answers encryption_requested with the key (air order), or nullptr when it has none.
    void reply_encryption(const uint8_t *ltk);
    bool encrypted() const { return encrypted_; }
    // The session in force once encryption started (a sniffer that knows the keys needs it).
    const std::optional<crypto::LlSession> &session() const { return session_; }
    // Stops at once without a word to the peer or the owner (the chip went away).
    void abort();

    bool open() const { return open_; }
    bool is_established() const { return established_; }
    Role role() const { return role_; }
    ble::ConnParams params() const { return ble::ConnParams{interval_, latency_, timeout_}; }
    ble::DataLength length() const;
    Phy tx_phy() const { return tx_phy_; }
    Phy rx_phy() const { return rx_phy_; }
    // Payload octets one PDU may carry now in each direction (data length and PHY).
    uint16_t tx_limit() const;
    uint16_t rx_limit() const;
    uint16_t event_counter() const { return counter_; }
    uint32_t access_address() const { return aa_; }
    uint32_t crc_init() const { return crc_init_; }
    uint64_t peer_features() const { return peer_features_; }
    uint64_t channel_map() const { return csa_.map(); }
    bool idle() const; // nothing queued, nothing unacknowledged, no procedure running
    size_t queued_frames() const { return data_q_.size(); }

private:
    enum Proc : uint8_t {
        PROC_NONE,
        PROC_LENGTH,
        PROC_PHY,
        PROC_PARAM,
        PROC_UPDATE,
        PROC_FEATURE,
        PROC_VERSION,
        PROC_TERMINATE,
        PROC_ENCRYPT
    };
    struct LocalProc {
        Proc kind;
        uint16_t a, b, c, d;
    };
    struct TxPdu {
        uint8_t llid = LLID_CONTINUATION;
        Bytes payload;
        uint64_t tag = 0; // last fragment of a frame
        bool terminate = false;
        bool encrypt = false; // decided when first built, so a resend goes out the same
        uint64_t counter = 0;
    };
    struct Frame {
        Bytes bytes;
        size_t offset = 0;
        uint64_t tag = 0;
        bool raw = false;
        uint8_t raw_llid = 0;
    };
    struct CtrlItem {
        Bytes bytes;
        std::function<Bytes()> build; // built when first sent (PDUs with an instant)
    };
    struct PendingPhy {
        uint16_t instant;
        uint8_t c_to_p, p_to_c;
        bool local;
    };
    struct PendingUpdate {
        uint16_t instant;
        ConnUpdateInd ind;
        bool local;
    };
    struct PendingMap {
        uint16_t instant;
        uint64_t map;
    };

    // Events
    void schedule_event();
    void begin_event();
    bool take(const Packet &p, bool &peer_md);
    bool transmit_next(Dir dir, bool &md, Time &end);
    void central_transmit();
    void central_received(const Packet &p);
    void peripheral_received(const Packet &p);
    void peripheral_transmit(bool peer_md);
    void close_event();
    void finish(uint8_t reason);

    // Empty events in bulk
    bool quiet() const;
    Connection *quiet_peer() const;
    bool skip_empty_events();
    void exchange_empty(Connection &peer, bool record);
    void take_empty(const DataHeader &h, Time end);
    void close_bulk_event();
    void end_for_peer_fault(uint8_t reason);

    // Packets
    Bytes build_next(bool &md);
    void take_next_pdu();
    DataHeader tx_header(bool &md) const;
    bool handle_rx(const Packet &p, bool &peer_md);
    bool take_ack(const DataHeader &h);
    void handle_data(uint8_t llid, const uint8_t *d, size_t n);
    void handle_ctrl(const uint8_t *d, size_t n);
    void on_acked(const TxPdu &p);
    Time max_airtime(Phy phy, uint16_t octets) const;

    // Procedures
    void queue_ctrl(Bytes b);
    void queue_ctrl_built(std::function<Bytes()> build);
    void queue_local(LocalProc p);
    void pump_procedures();
    void start_local(const LocalProc &p);
    void local_done();
    bool instant_ok(uint16_t instant) const;
    void send_phy_update(uint8_t peer_tx, uint8_t peer_rx, bool local);
    void send_conn_update(uint16_t interval, uint16_t latency, uint16_t timeout, bool local);
    void apply_instants();
    void refuse_local(uint8_t opcode);
    void take_conn_update(const uint8_t *d);
    void take_channel_map(const uint8_t *d);
    void recompute_length(bool report);
    uint8_t choose_phy(uint8_t bits) const;

    // Encryption (encryption.cpp)
    enum class Enc : uint8_t { OFF, PAUSING, REQUESTED, KEY_WAIT, STARTING, ON };
    void start_encrypt_local();
    void send_enc_req();
    void handle_encryption_ctrl(uint8_t op, const uint8_t *d);
    void encryption_failed(uint8_t error);
    void encryption_on();
    void fill_random(uint8_t *out, size_t n);
    size_t payload_cap() const;
    void seal(TxPdu &t, bool encrypt);
    Bytes encode_tx(const DataHeader &h, const TxPdu &t);
    bool open_rx(const Packet &p, const DataHeader &h, Bytes &plain);
    void mic_failure();
    Bytes build_mic_terminate();
    void reset_counters();

    Radio &radio_;
    ConnectionEvents &ev_;
    Role role_;
    const char *who_;
    uint32_t aa_, crc_init_;
    ChannelSelector csa_;
    uint16_t interval_, latency_, timeout_;
    uint64_t features_, peer_features_ = 0;
    bool encrypted_ = false;
    Enc enc_ = Enc::OFF;
    bool tx_encrypt_ = false, rx_decrypt_ = false;
    bool data_paused_ = false; // no L2CAP data while the keys change
    bool mic_failed_ = false;
    uint64_t tx_counter_ = 0, rx_counter_ = 0;
    std::optional<crypto::LlSession> session_;
    crypto::Value128 ltk_{};
    EncReq enc_req_;
    EncRsp enc_rsp_;
    std::function<void(uint8_t *, size_t)> random_;
    VersionInd version_;
    bool version_sent_ = false;
    uint8_t phys_;

    bool open_ = false, established_ = false;
    uint16_t counter_ = 0;
    bool first_event_ = true;
    Time anchor_ = 0;       // anchor of the current event
    Time listen_extra_ = 0; // transmit window of the first event or an update
    bool anchor_synced_ = false;
    uint8_t channel_ = 0;
    Time last_rx_ = 0;
    EventId event_timer_ = 0;
    EventId proc_timer_ = 0;

    uint8_t sn_ = 0, nesn_ = 0;
    std::optional<TxPdu> unacked_;
    std::deque<CtrlItem> ctrl_q_;
    std::deque<Frame> data_q_;
    std::deque<Bytes> raw_pdus_;
    uint64_t next_tag_ = 1;
    Reassembler rx_;
    bool close_after_tx_ = false;
    uint8_t close_reason_ = 0;
    bool closing_ = false;
    uint8_t local_terminate_reason_ = 0;

    // Data length: what this side may send and receive, and what the peer said of itself.
    uint16_t local_tx_octets_, local_tx_time_, local_rx_octets_, local_rx_time_;
    uint16_t peer_rx_octets_ = 27, peer_rx_time_ = 328, peer_tx_octets_ = 27, peer_tx_time_ = 328;
    ble::DataLength reported_{27, 328, 27, 328};
    Phy tx_phy_ = Phy::LE_1M, rx_phy_ = Phy::LE_1M;

    std::deque<LocalProc> local_q_;
    Proc active_ = PROC_NONE;
    LocalProc active_args_{};
    std::optional<PendingPhy> pending_phy_;
    std::optional<PendingUpdate> pending_update_;
    std::optional<PendingMap> pending_map_;
    std::optional<ConnParamReq> remote_param_req_;
    bool remote_param_pending_ = false;
};

} // namespace vchip::ll
