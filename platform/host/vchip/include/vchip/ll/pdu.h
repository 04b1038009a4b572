// Link-layer PDUs of Bluetooth LE as they go on air: advertising channel PDUs, data channel PDU
// headers and the control PDUs both sides of a link exchange, with their air times.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vchip/ble_link.h"
#include "vchip/time.h"

namespace vchip::ll {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t ADV_ACCESS_ADDRESS = 0x8E89BED6;
constexpr Time T_IFS = 150 * US;
constexpr uint64_t ALL_DATA_CHANNELS = 0x1FFFFFFFFFull; // channels 0..36

enum class Phy : uint8_t { LE_1M = 1, LE_2M = 2 };
// PHY preference bits of the PHY procedures.
constexpr uint8_t PHY_BIT_1M = 0x01, PHY_BIT_2M = 0x02;
uint8_t phy_bit(Phy p);
const char *phy_name(Phy p);

// Air time of a packet carrying `pdu_len` bytes of header and payload: preamble, access address,
// PDU and CRC at 1 Mbit/s (1-byte preamble) or 2 Mbit/s (2-byte preamble).
Time air_time(Phy phy, size_t pdu_len);
// The transmit time limits of the data length procedure count a 4-byte MIC on top: the largest
// payload that fits `time_us`, and the time a payload of `octets` takes.
uint16_t octets_for_time(Phy phy, uint16_t time_us);
uint16_t time_for_octets(Phy phy, uint16_t octets);

// Physical RF channel (0 = 2402 MHz .. 39 = 2480 MHz) of a channel index (0..36 data, 37..39
// advertising).
uint8_t rf_channel(uint8_t channel_index);

void put16(Bytes &b, uint16_t v);
void put24(Bytes &b, uint32_t v);
void put32(Bytes &b, uint32_t v);
uint16_t get16(const uint8_t *p);
uint32_t get24(const uint8_t *p);
uint32_t get32(const uint8_t *p);

std::string address_text(const ble::Address &a); // "E5:FF:FF:22:11:94"

// ---- Advertising channel PDUs ----
enum AdvPduType : uint8_t {
    ADV_IND = 0,
    ADV_DIRECT_IND = 1,
    ADV_NONCONN_IND = 2,
    SCAN_REQ = 3,
    SCAN_RSP = 4,
    CONNECT_IND = 5,
    ADV_SCAN_IND = 6,
};
const char *adv_pdu_name(uint8_t type);

struct AdvPdu {
    uint8_t type = ADV_IND;
    bool chsel = false;
    bool tx_add = false; // the first address of the payload is random
    bool rx_add = false; // the second address is random
    Bytes payload;
};
Bytes encode_adv(const AdvPdu &p);
// False when the bytes are not a well-formed advertising PDU (length field and size disagree).
bool decode_adv(const uint8_t *pdu, size_t len, AdvPdu &out);

// ADV_IND, ADV_NONCONN_IND, ADV_SCAN_IND and SCAN_RSP: AdvA then data.
Bytes make_adv_with_data(uint8_t type, const ble::Address &adv_a, const Bytes &data);
// SCAN_REQ: ScanA, AdvA.
Bytes make_scan_req(const ble::Address &scan_a, const ble::Address &adv_a);
// The first (AdvA or ScanA/InitA) and second (AdvA) address of a PDU, when it has them.
bool pdu_address(const AdvPdu &p, int which, ble::Address &out);

struct ConnectInd {
    ble::Address init_a{};
    ble::Address adv_a{};
    uint32_t access_address = 0;
    uint32_t crc_init = 0;
    uint8_t win_size = 1;    // units of 1.25 ms
    uint16_t win_offset = 0; // units of 1.25 ms
    uint16_t interval = 24;  // units of 1.25 ms
    uint16_t latency = 0;
    uint16_t timeout = 500; // units of 10 ms
    uint64_t channel_map = ALL_DATA_CHANNELS;
    uint8_t hop = 5;
    uint8_t sca = 0;
};
constexpr size_t CONNECT_IND_PAYLOAD = 34;
Bytes encode_connect_ind(const ConnectInd &c);
bool decode_connect_ind(const AdvPdu &p, ConnectInd &out);

// An access address a central may give a connection (the rules of the Core Specification).
bool valid_access_address(uint32_t aa);

// Why connection parameters cannot run a link, or nullptr: interval 6..3200, latency 0..499,
// timeout 10..3200 and longer than (1 + latency) intervals twice over, a transmit window of 1 to 8
// units (and less than the interval) that starts within one interval. CONNECT_IND and
// LL_CONNECTION_UPDATE_IND carry these fields alike.
const char *link_params_problem(uint16_t interval, uint16_t latency, uint16_t timeout, uint8_t win_size,
                                uint16_t win_offset);
// The same for the interval range, latency and timeout of a parameter request.
const char *param_request_problem(uint16_t interval_min, uint16_t interval_max, uint16_t latency, uint16_t timeout);
// A channel map a link can hop on: at least two of the 37 data channels (other bits are reserved
// and do not count).
bool usable_channel_map(uint64_t map);

// ---- Data channel PDUs ----
enum Llid : uint8_t { LLID_CONTINUATION = 1, LLID_START = 2, LLID_CONTROL = 3 };
struct DataHeader {
    uint8_t llid = LLID_CONTINUATION;
    uint8_t nesn = 0, sn = 0, md = 0;
    uint8_t length = 0;
};
Bytes encode_data(const DataHeader &h, const uint8_t *payload, size_t n);
bool decode_data(const uint8_t *pdu, size_t len, DataHeader &h);

// ---- Control PDUs (LLID 3): opcode then CtrData ----
enum CtrlOpcode : uint8_t {
    LL_CONNECTION_UPDATE_IND = 0x00,
    LL_CHANNEL_MAP_IND = 0x01,
    LL_TERMINATE_IND = 0x02,
    LL_ENC_REQ = 0x03,
    LL_ENC_RSP = 0x04,
    LL_START_ENC_REQ = 0x05,
    LL_START_ENC_RSP = 0x06,
    LL_UNKNOWN_RSP = 0x07,
    LL_FEATURE_REQ = 0x08,
    LL_FEATURE_RSP = 0x09,
    LL_VERSION_IND = 0x0C,
    LL_REJECT_IND = 0x0D,
    LL_PERIPHERAL_FEATURE_REQ = 0x0E,
    LL_CONNECTION_PARAM_REQ = 0x0F,
    LL_CONNECTION_PARAM_RSP = 0x10,
    LL_REJECT_EXT_IND = 0x11,
    LL_PAUSE_ENC_REQ = 0x0A,
    LL_PAUSE_ENC_RSP = 0x0B,
    LL_PING_REQ = 0x12,
    LL_PING_RSP = 0x13,
    LL_LENGTH_REQ = 0x14,
    LL_LENGTH_RSP = 0x15,
    LL_PHY_REQ = 0x16,
    LL_PHY_RSP = 0x17,
    LL_PHY_UPDATE_IND = 0x18,
};
const char *ctrl_name(uint8_t opcode);
// CtrData length of the opcodes this link layer knows; -1 for the others.
int ctrl_data_length(uint8_t opcode);

// Feature bits (LL_FEATURE_REQ/RSP, byte 0 and 1 of the little-endian set).
constexpr uint64_t FEATURE_ENCRYPTION = 1u << 0;
constexpr uint64_t FEATURE_CONN_PARAM_REQ = 1u << 1;
constexpr uint64_t FEATURE_EXT_REJECT = 1u << 2;
constexpr uint64_t FEATURE_PERIPHERAL_FEATURE_EXCHANGE = 1u << 3;
constexpr uint64_t FEATURE_PING = 1u << 4;
constexpr uint64_t FEATURE_DATA_LENGTH = 1u << 5;
constexpr uint64_t FEATURE_2M_PHY = 1u << 8;

struct ConnUpdateInd {
    uint8_t win_size = 1;
    uint16_t win_offset = 0, interval = 0, latency = 0, timeout = 0, instant = 0;
};
struct ConnParamReq {
    uint16_t interval_min = 0, interval_max = 0, latency = 0, timeout = 0;
    uint8_t periodicity = 0;
    uint16_t ref_event = 0;
    uint16_t offsets[6] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
};
struct LengthPdu {
    uint16_t max_rx_octets = 27, max_rx_time = 328, max_tx_octets = 27, max_tx_time = 328;
};
struct PhyPrefs {
    uint8_t tx_phys = 0, rx_phys = 0;
};
struct PhyUpdateInd {
    uint8_t c_to_p = 0, p_to_c = 0; // one bit each, 0 = unchanged
    uint16_t instant = 0;
};
// LL_ENC_REQ: the central's half of the session key and IV, and the key it names.
struct EncReq {
    uint8_t rand[8] = {};
    uint16_t ediv = 0;
    uint8_t skd_m[8] = {};
    uint8_t iv_m[4] = {};
};
// LL_ENC_RSP: the peripheral's halves.
struct EncRsp {
    uint8_t skd_s[8] = {};
    uint8_t iv_s[4] = {};
};
struct VersionInd {
    uint8_t version = 0x0B; // Core 5.2
    uint16_t company = 0xFFFF;
    uint16_t subversion = 0;
};

Bytes ctrl_conn_update(const ConnUpdateInd &u);
Bytes ctrl_conn_param(uint8_t opcode, const ConnParamReq &r); // REQ or RSP
Bytes ctrl_length(uint8_t opcode, const LengthPdu &l);        // REQ or RSP
Bytes ctrl_phy(uint8_t opcode, const PhyPrefs &p);            // REQ or RSP
Bytes ctrl_phy_update(const PhyUpdateInd &u);
Bytes ctrl_channel_map(uint64_t map, uint16_t instant);
Bytes ctrl_terminate(uint8_t reason);
Bytes ctrl_unknown_rsp(uint8_t opcode);
Bytes ctrl_reject_ext(uint8_t opcode, uint8_t error);
Bytes ctrl_features(uint8_t opcode, uint64_t features); // FEATURE_REQ/RSP, PERIPHERAL_FEATURE_REQ
Bytes ctrl_version(const VersionInd &v);
Bytes ctrl_simple(uint8_t opcode); // PING_REQ/RSP, START_ENC_REQ/RSP, PAUSE_ENC_REQ/RSP
Bytes ctrl_enc_req(const EncReq &r);
Bytes ctrl_enc_rsp(const EncRsp &r);
Bytes ctrl_reject(uint8_t error); // LL_REJECT_IND, for peers without the extended reject

// Decoders take the CtrData (after the opcode) of the length ctrl_data_length gives.
ConnUpdateInd parse_conn_update(const uint8_t *d);
ConnParamReq parse_conn_param(const uint8_t *d);
LengthPdu parse_length(const uint8_t *d);
PhyPrefs parse_phy(const uint8_t *d);
PhyUpdateInd parse_phy_update(const uint8_t *d);
uint64_t parse_channel_map(const uint8_t *d, uint16_t &instant);
VersionInd parse_version(const uint8_t *d);
EncReq parse_enc_req(const uint8_t *d);
EncRsp parse_enc_rsp(const uint8_t *d);

// One-line description of a control PDU (opcode and fields) for traces.
std::string describe_ctrl(const uint8_t *pdu_payload, size_t n);

// HCI error codes the link layer reports.
enum LlError : uint8_t {
    ERR_UNKNOWN_CONNECTION = 0x02,
    ERR_PIN_OR_KEY_MISSING = 0x06,
    ERR_CONNECTION_TIMEOUT = 0x08,
    ERR_REMOTE_USER_TERMINATED = 0x13,
    ERR_LOCAL_HOST_TERMINATED = 0x16,
    ERR_UNSUPPORTED_REMOTE_FEATURE = 0x1A,
    ERR_INVALID_LL_PARAMETERS = 0x1E,
    ERR_LL_RESPONSE_TIMEOUT = 0x22,
    ERR_LL_PROCEDURE_COLLISION = 0x23,
    ERR_INSTANT_PASSED = 0x28,
    ERR_DIFFERENT_TRANSACTION_COLLISION = 0x2A,
    ERR_UNACCEPTABLE_CONN_PARAMS = 0x3B,
    ERR_MIC_FAILURE = 0x3D,
    ERR_FAILED_TO_ESTABLISH = 0x3E,
};
const char *error_name(uint8_t code);

} // namespace vchip::ll
