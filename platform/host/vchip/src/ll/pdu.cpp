#include "vchip/ll/pdu.h"

#include <algorithm>
#include <cstring>

#include "vchip/trace.h"

namespace vchip::ll {

uint8_t phy_bit(Phy p)
{
    return p == Phy::LE_2M ? PHY_BIT_2M : PHY_BIT_1M;
}
const char *phy_name(Phy p)
{
    return p == Phy::LE_2M ? "2M" : "1M";
}

// pdu_len counts the two header bytes and a MIC if there is one; preamble, access address and CRC
// are added here. An empty data PDU of 2 bytes lasts (1+4+2+3)*8 = 80 us at 1M and (2+4+2+3)*4 =
// 44 us at 2M, where the preamble is one byte longer.
Time air_time(Phy phy, size_t pdu_len)
{
    if (phy == Phy::LE_2M)
        return static_cast<Time>(2 + 4 + pdu_len + 3) * 4 * US;
    return static_cast<Time>(1 + 4 + pdu_len + 3) * 8 * US;
}

// Preamble, access address, header, CRC and MIC around the payload: 14 bytes at 1M, 15 at 2M.
uint16_t octets_for_time(Phy phy, uint16_t time_us)
{
    // Integer division drops a partly fitting octet. At 1M, 328 us gives 41 - 14 = 27 octets. The
    // arithmetic is signed because a short time goes below zero: 80 us gives 10 - 14 = -4, which
    // becomes 0.
    int n = phy == Phy::LE_2M ? time_us / 4 - 15 : time_us / 8 - 14;
    if (n < 0)
        n = 0;
    // 251 is the largest data payload length the link layer allows, so longer times gain nothing:
    // 2120 us at 1M reaches it exactly.
    return static_cast<uint16_t>(n > 251 ? 251 : n);
}

// Inverse of octets_for_time for times that are whole octets: 27 octets at 1M give 41 * 8 = 328
// us, and 251 give 2120 us.
uint16_t time_for_octets(Phy phy, uint16_t octets)
{
    return static_cast<uint16_t>(phy == Phy::LE_2M ? (octets + 15) * 4 : (octets + 14) * 8);
}

// Maps a link-layer channel index to its position in frequency order. The advertising channels sit
// at positions 0, 12 and 39, so the data channels have to step around them.
uint8_t rf_channel(uint8_t ch)
{
    switch (ch) {
    case 37:
        return 0;
    case 38:
        return 12;
    case 39:
        return 39;
    default:
        // Data channels 0 to 10 fill positions 1 to 11, just above channel 37. From 11 on,
        // position 12 is taken by channel 38 as well, so 11 becomes 13 and 36 becomes 38.
        return static_cast<uint8_t>(ch <= 10 ? ch + 1 : ch + 2);
    }
}

void put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put24(Bytes &b, uint32_t v)
{
    put16(b, static_cast<uint16_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 16));
}
void put32(Bytes &b, uint32_t v)
{
    put16(b, static_cast<uint16_t>(v));
    put16(b, static_cast<uint16_t>(v >> 16));
}
uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t get24(const uint8_t *p)
{
    // The top byte is widened before the shift so that the whole expression is unsigned; bytes 01
    // 02 03 read as 0x030201.
    return p[0] | p[1] << 8 | static_cast<uint32_t>(p[2]) << 16;
}
uint32_t get32(const uint8_t *p)
{
    return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16;
}

// Addresses are stored least significant byte first, so the bytes are printed from index 5 down to
// get the usual notation.
std::string address_text(const ble::Address &a)
{
    return trace::fmt("%02X:%02X:%02X:%02X:%02X:%02X", a.addr[5], a.addr[4], a.addr[3], a.addr[2], a.addr[1],
                      a.addr[0]);
}

// ---- Advertising channel ----

const char *adv_pdu_name(uint8_t type)
{
    static const char *const names[] = {"ADV_IND",  "ADV_DIRECT_IND", "ADV_NONCONN_IND", "SCAN_REQ",
                                        "SCAN_RSP", "CONNECT_IND",    "ADV_SCAN_IND"};
    // The names are indexed by the PDU type value, so their order in the table matters. Types from
    // 7 up have no entry and share one text.
    return type < 7 ? names[type] : "ADV_PDU_RESERVED";
}

Bytes encode_adv(const AdvPdu &p)
{
    // The whole PDU is sized at once: header, then the payload behind it.
    Bytes b(2 + p.payload.size());
    b[0] = static_cast<uint8_t>((p.type & 0x0F) | (p.chsel ? 0x20 : 0) | (p.tx_add ? 0x40 : 0) | (p.rx_add ? 0x80 : 0));
    b[1] = static_cast<uint8_t>(p.payload.size());
    std::copy(p.payload.begin(), p.payload.end(), b.begin() + 2);
    return b;
}

// Expects the PDU alone, without CRC. On failure out is left untouched.
bool decode_adv(const uint8_t *pdu, size_t len, AdvPdu &out)
{
    // The length byte must account for the buffer exactly, which rejects cut-off PDUs and trailing
    // bytes alike and bounds the payload copy below.
    if (len < 2 || pdu[1] + 2u != len)
        return false;
    out.type = pdu[0] & 0x0F;
    out.chsel = pdu[0] & 0x20;
    out.tx_add = pdu[0] & 0x40;
    out.rx_add = pdu[0] & 0x80;
    out.payload.assign(pdu + 2, pdu + len);
    return true;
}

// Serves the PDU types whose payload is the advertiser's address followed by data. The address
// type travels in the header flag, not in the payload.
Bytes make_adv_with_data(uint8_t type, const ble::Address &adv_a, const Bytes &data)
{
    AdvPdu p;
    p.type = type;
    p.tx_add = adv_a.type != 0;
    p.payload.assign(adv_a.addr, adv_a.addr + 6);
    p.payload.insert(p.payload.end(), data.begin(), data.end());
    return encode_adv(p);
}

// The scanner comes first, so TxAdd describes scan_a and RxAdd describes adv_a; pdu_address
// depends on the same pairing.
Bytes make_scan_req(const ble::Address &scan_a, const ble::Address &adv_a)
{
    AdvPdu p;
    p.type = SCAN_REQ;
    p.tx_add = scan_a.type != 0;
    p.rx_add = adv_a.type != 0;
    p.payload.assign(scan_a.addr, scan_a.addr + 6);
    p.payload.insert(p.payload.end(), adv_a.addr, adv_a.addr + 6);
    return encode_adv(p);
}

// Takes the first (which 0) or second (which 1) device address out of the payload and restores its
// type from the matching header flag. Returns false without touching out if the address is not
// there.
bool pdu_address(const AdvPdu &p, int which, ble::Address &out)
{
    size_t need = which == 0 ? 6 : 12;
    // Only these types carry a second address. In the others bytes 6 to 11 may be advertising
    // data, so a sufficient payload size alone proves nothing.
    bool two = p.type == SCAN_REQ || p.type == CONNECT_IND || p.type == ADV_DIRECT_IND;
    if (p.payload.size() < need || (which == 1 && !two))
        return false;
    std::memcpy(out.addr, p.payload.data() + (which == 0 ? 0 : 6), 6);
    out.type = (which == 0 ? p.tx_add : p.rx_add) ? 1 : 0;
    return true;
}

Bytes encode_connect_ind(const ConnectInd &c)
{
    AdvPdu p;
    p.type = CONNECT_IND;
    p.tx_add = c.init_a.type != 0;
    p.rx_add = c.adv_a.type != 0;
    Bytes &b = p.payload;
    b.assign(c.init_a.addr, c.init_a.addr + 6);
    b.insert(b.end(), c.adv_a.addr, c.adv_a.addr + 6);
    put32(b, c.access_address);
    put24(b, c.crc_init);
    b.push_back(c.win_size);
    put16(b, c.win_offset);
    put16(b, c.interval);
    put16(b, c.latency);
    put16(b, c.timeout);
    // The channel map is 37 bits wide and goes out as five bytes, channels 0 to 7 in the first.
    for (int i = 0; i < 5; i++)
        b.push_back(static_cast<uint8_t>(c.channel_map >> (8 * i)));
    // Hop shares its byte with the clock accuracy code: hop 7 and sca 5 give 0x07 | 0xA0 = 0xA7.
    b.push_back(static_cast<uint8_t>((c.hop & 0x1F) | (c.sca & 7) << 5));
    return encode_adv(p);
}

bool decode_connect_ind(const AdvPdu &p, ConnectInd &c)
{
    // The exact size check covers the fixed offsets used below, the last of which is byte 33.
    if (p.type != CONNECT_IND || p.payload.size() != CONNECT_IND_PAYLOAD)
        return false;
    const uint8_t *d = p.payload.data();
    std::memcpy(c.init_a.addr, d, 6);
    c.init_a.type = p.tx_add;
    std::memcpy(c.adv_a.addr, d + 6, 6);
    c.adv_a.type = p.rx_add;
    c.access_address = get32(d + 12);
    c.crc_init = get24(d + 16);
    c.win_size = d[19];
    c.win_offset = get16(d + 20);
    c.interval = get16(d + 22);
    c.latency = get16(d + 24);
    c.timeout = get16(d + 26);
    c.channel_map = 0;
    for (int i = 0; i < 5; i++)
        c.channel_map |= static_cast<uint64_t>(d[28 + i]) << (8 * i);
    // Five bytes hold 40 bits but there are only 37 data channels, so the surplus bits are dropped
    // before the map is used.
    c.channel_map &= ALL_DATA_CHANNELS;
    c.hop = d[33] & 0x1F;
    c.sca = d[33] >> 5;
    return true;
}

// Tells whether a 32-bit value may serve as the access address of a connection. The tests reject
// values too close to the advertising address and bit patterns that are hard for a receiver to
// synchronise on.
bool valid_access_address(uint32_t aa)
{
    // An address one bit away from the advertising one could be mistaken for it after a single bit
    // error.
    if (aa == ADV_ACCESS_ADDRESS || __builtin_popcount(aa ^ ADV_ACCESS_ADDRESS) == 1)
        return false;
    uint8_t b0 = static_cast<uint8_t>(aa);
    if (b0 == static_cast<uint8_t>(aa >> 8) && b0 == static_cast<uint8_t>(aa >> 16) &&
        b0 == static_cast<uint8_t>(aa >> 24))
        return false;
    // Neighbouring bits are compared from bit 0 upwards. The first bit already counts as a run of
    // one, so the seventh equal bit in a row makes run 7 and fails.
    int run = 1, transitions = 0;
    for (int i = 1; i < 32; i++) {
        bool same = ((aa >> i) & 1) == ((aa >> (i - 1)) & 1);
        if (same) {
            if (++run > 6)
                return false;
        } else {
            run = 1;
            transitions++;
        }
    }
    if (transitions > 24)
        return false;
    int top = 0;
    // Counts the changes among the six most significant bits, 26 to 31, hence five comparisons. A
    // top of 101111 has two and passes; 111110 has one and fails.
    for (int i = 27; i < 32; i++)
        if (((aa >> i) & 1) != ((aa >> (i - 1)) & 1))
            top++;
    return top >= 2;
}

namespace {

const char *interval_latency_timeout_problem(uint16_t interval, uint16_t latency, uint16_t timeout)
{
    if (interval < 6 || interval > 3200)
        return "interval outside 7.5 ms to 4 s";
    if (timeout < 10 || timeout > 3200)
        return "supervision timeout outside 100 ms to 32 s";
    if (latency > 499)
        return "latency above 499";
    // Timeout in 10 ms units, interval in 1.25 ms: timeout * 10 > (1 + latency) * interval * 1.25 * 2.
    if (static_cast<uint32_t>(timeout) * 4 <= (1u + latency) * interval)
        return "supervision timeout too short for the interval and latency";
    return nullptr;
}

} // namespace

const char *link_params_problem(uint16_t interval, uint16_t latency, uint16_t timeout, uint8_t win_size,
                                uint16_t win_offset)
{
    if (const char *p = interval_latency_timeout_problem(interval, latency, timeout))
        return p;
    if (win_size < 1 || win_size > 8 || win_size > interval - 1)
        return "transmit window size";
    if (win_offset > interval)
        return "transmit window offset";
    return nullptr;
}

const char *param_request_problem(uint16_t interval_min, uint16_t interval_max, uint16_t latency, uint16_t timeout)
{
    if (interval_min < 6 || interval_min > interval_max)
        return "interval range";
    return interval_latency_timeout_problem(interval_max, latency, timeout);
}

bool usable_channel_map(uint64_t map)
{
    return __builtin_popcountll(map & ALL_DATA_CHANNELS) >= 2;
}

// ---- Data channel ----

Bytes encode_data(const DataHeader &h, const uint8_t *payload, size_t n)
{
    Bytes b(2 + n);
    b[0] = static_cast<uint8_t>((h.llid & 3) | (h.nesn & 1) << 2 | (h.sn & 1) << 3 | (h.md & 1) << 4);
    b[1] = static_cast<uint8_t>(n);
    if (n)
        std::copy(payload, payload + n, b.begin() + 2);
    return b;
}

bool decode_data(const uint8_t *pdu, size_t len, DataHeader &h)
{
    if (len < 2 || pdu[1] + 2u != len)
        return false;
    h.llid = pdu[0] & 3;
    h.nesn = (pdu[0] >> 2) & 1;
    h.sn = (pdu[0] >> 3) & 1;
    h.md = (pdu[0] >> 4) & 1;
    h.length = pdu[1];
    // LLID 0 is reserved, so such a PDU is refused, but by now h has been filled in. A length
    // mismatch, in contrast, leaves h as it was.
    return h.llid != 0;
}

// ---- Control PDUs ----

const char *ctrl_name(uint8_t op)
{
    switch (op) {
    case LL_CONNECTION_UPDATE_IND:
        return "LL_CONNECTION_UPDATE_IND";
    case LL_CHANNEL_MAP_IND:
        return "LL_CHANNEL_MAP_IND";
    case LL_TERMINATE_IND:
        return "LL_TERMINATE_IND";
    case LL_ENC_REQ:
        return "LL_ENC_REQ";
    case LL_ENC_RSP:
        return "LL_ENC_RSP";
    case LL_START_ENC_REQ:
        return "LL_START_ENC_REQ";
    case LL_START_ENC_RSP:
        return "LL_START_ENC_RSP";
    case LL_PAUSE_ENC_REQ:
        return "LL_PAUSE_ENC_REQ";
    case LL_PAUSE_ENC_RSP:
        return "LL_PAUSE_ENC_RSP";
    case LL_UNKNOWN_RSP:
        return "LL_UNKNOWN_RSP";
    case LL_FEATURE_REQ:
        return "LL_FEATURE_REQ";
    case LL_FEATURE_RSP:
        return "LL_FEATURE_RSP";
    case LL_VERSION_IND:
        return "LL_VERSION_IND";
    case LL_REJECT_IND:
        return "LL_REJECT_IND";
    case LL_PERIPHERAL_FEATURE_REQ:
        return "LL_PERIPHERAL_FEATURE_REQ";
    case LL_CONNECTION_PARAM_REQ:
        return "LL_CONNECTION_PARAM_REQ";
    case LL_CONNECTION_PARAM_RSP:
        return "LL_CONNECTION_PARAM_RSP";
    case LL_REJECT_EXT_IND:
        return "LL_REJECT_EXT_IND";
    case LL_PING_REQ:
        return "LL_PING_REQ";
    case LL_PING_RSP:
        return "LL_PING_RSP";
    case LL_LENGTH_REQ:
        return "LL_LENGTH_REQ";
    case LL_LENGTH_RSP:
        return "LL_LENGTH_RSP";
    case LL_PHY_REQ:
        return "LL_PHY_REQ";
    case LL_PHY_RSP:
        return "LL_PHY_RSP";
    case LL_PHY_UPDATE_IND:
        return "LL_PHY_UPDATE_IND";
    default:
        return "LL_CONTROL";
    }
}

int ctrl_data_length(uint8_t op)
{
    switch (op) {
    case LL_CONNECTION_UPDATE_IND:
        return 11;
    case LL_CHANNEL_MAP_IND:
        return 7;
    case LL_TERMINATE_IND:
    case LL_UNKNOWN_RSP:
    case LL_REJECT_IND:
        return 1;
    case LL_FEATURE_REQ:
    case LL_FEATURE_RSP:
    case LL_PERIPHERAL_FEATURE_REQ:
    case LL_LENGTH_REQ:
    case LL_LENGTH_RSP:
        return 8;
    case LL_VERSION_IND:
        return 5;
    case LL_CONNECTION_PARAM_REQ:
    case LL_CONNECTION_PARAM_RSP:
        return 23;
    case LL_REJECT_EXT_IND:
    case LL_PHY_REQ:
    case LL_PHY_RSP:
        return 2;
    case LL_PING_REQ:
    case LL_PING_RSP:
    case LL_START_ENC_REQ:
    case LL_START_ENC_RSP:
    case LL_PAUSE_ENC_REQ:
    case LL_PAUSE_ENC_RSP:
        return 0;
    case LL_ENC_REQ:
        return 22;
    case LL_ENC_RSP:
        return 12;
    case LL_PHY_UPDATE_IND:
        return 4;
    default:
        return -1;
    }
}

Bytes ctrl_conn_update(const ConnUpdateInd &u)
{
    Bytes b{LL_CONNECTION_UPDATE_IND, u.win_size};
    put16(b, u.win_offset);
    put16(b, u.interval);
    put16(b, u.latency);
    put16(b, u.timeout);
    put16(b, u.instant);
    return b;
}

// Request and response share one layout, so the opcode is passed in; the length and PHY builders
// work the same way.
Bytes ctrl_conn_param(uint8_t opcode, const ConnParamReq &r)
{
    Bytes b{opcode};
    put16(b, r.interval_min);
    put16(b, r.interval_max);
    put16(b, r.latency);
    put16(b, r.timeout);
    b.push_back(r.periodicity);
    put16(b, r.ref_event);
    for (uint16_t o : r.offsets)
        put16(b, o);
    return b;
}

Bytes ctrl_length(uint8_t opcode, const LengthPdu &l)
{
    Bytes b{opcode};
    put16(b, l.max_rx_octets);
    put16(b, l.max_rx_time);
    put16(b, l.max_tx_octets);
    put16(b, l.max_tx_time);
    return b;
}

Bytes ctrl_phy(uint8_t opcode, const PhyPrefs &p)
{
    return Bytes{opcode, p.tx_phys, p.rx_phys};
}

Bytes ctrl_phy_update(const PhyUpdateInd &u)
{
    Bytes b{LL_PHY_UPDATE_IND, u.c_to_p, u.p_to_c};
    put16(b, u.instant);
    return b;
}

Bytes ctrl_channel_map(uint64_t map, uint16_t instant)
{
    Bytes b{LL_CHANNEL_MAP_IND};
    for (int i = 0; i < 5; i++)
        b.push_back(static_cast<uint8_t>(map >> (8 * i)));
    put16(b, instant);
    return b;
}

Bytes ctrl_terminate(uint8_t reason)
{
    return Bytes{LL_TERMINATE_IND, reason};
}
Bytes ctrl_unknown_rsp(uint8_t opcode)
{
    return Bytes{LL_UNKNOWN_RSP, opcode};
}
Bytes ctrl_reject_ext(uint8_t opcode, uint8_t error)
{
    return Bytes{LL_REJECT_EXT_IND, opcode, error};
}

// The 64-bit feature set goes out lowest byte first, so feature bit 0 is bit 0 of the byte after
// the opcode.
Bytes ctrl_features(uint8_t opcode, uint64_t features)
{
    Bytes b{opcode};
    for (int i = 0; i < 8; i++)
        b.push_back(static_cast<uint8_t>(features >> (8 * i)));
    return b;
}

Bytes ctrl_version(const VersionInd &v)
{
    Bytes b{LL_VERSION_IND, v.version};
    put16(b, v.company);
    put16(b, v.subversion);
    return b;
}

Bytes ctrl_simple(uint8_t opcode)
{
    return Bytes{opcode};
}

Bytes ctrl_enc_req(const EncReq &r)
{
    // opcode, Rand (8), EDIV (2), SKDm (8), IVm (4)
    Bytes b(23);
    b[0] = LL_ENC_REQ;
    std::copy_n(r.rand, 8, b.begin() + 1);
    b[9] = static_cast<uint8_t>(r.ediv);
    b[10] = static_cast<uint8_t>(r.ediv >> 8);
    std::copy_n(r.skd_m, 8, b.begin() + 11);
    std::copy_n(r.iv_m, 4, b.begin() + 19);
    return b;
}

Bytes ctrl_enc_rsp(const EncRsp &r)
{
    // opcode, SKDs (8), IVs (4)
    Bytes b(13);
    b[0] = LL_ENC_RSP;
    std::copy_n(r.skd_s, 8, b.begin() + 1);
    std::copy_n(r.iv_s, 4, b.begin() + 9);
    return b;
}

Bytes ctrl_reject(uint8_t error)
{
    return Bytes{LL_REJECT_IND, error};
}

EncReq parse_enc_req(const uint8_t *d)
{
    EncReq r;
    std::memcpy(r.rand, d, 8);
    r.ediv = get16(d + 8);
    std::memcpy(r.skd_m, d + 10, 8);
    std::memcpy(r.iv_m, d + 18, 4);
    return r;
}

EncRsp parse_enc_rsp(const uint8_t *d)
{
    EncRsp r;
    std::memcpy(r.skd_s, d, 8);
    std::memcpy(r.iv_s, d + 8, 4);
    return r;
}

ConnUpdateInd parse_conn_update(const uint8_t *d)
{
    ConnUpdateInd u;
    u.win_size = d[0];
    u.win_offset = get16(d + 1);
    u.interval = get16(d + 3);
    u.latency = get16(d + 5);
    u.timeout = get16(d + 7);
    u.instant = get16(d + 9);
    return u;
}

// Reads 23 bytes from d, which points just past the opcode. The offsets start at byte 11, and the
// sixth ends at byte 22.
ConnParamReq parse_conn_param(const uint8_t *d)
{
    ConnParamReq r;
    r.interval_min = get16(d);
    r.interval_max = get16(d + 2);
    r.latency = get16(d + 4);
    r.timeout = get16(d + 6);
    r.periodicity = d[8];
    r.ref_event = get16(d + 9);
    for (int i = 0; i < 6; i++)
        r.offsets[i] = get16(d + 11 + 2 * i);
    return r;
}

LengthPdu parse_length(const uint8_t *d)
{
    LengthPdu l;
    l.max_rx_octets = get16(d);
    l.max_rx_time = get16(d + 2);
    l.max_tx_octets = get16(d + 4);
    l.max_tx_time = get16(d + 6);
    return l;
}

PhyPrefs parse_phy(const uint8_t *d)
{
    return PhyPrefs{d[0], d[1]};
}

PhyUpdateInd parse_phy_update(const uint8_t *d)
{
    PhyUpdateInd u;
    u.c_to_p = d[0];
    u.p_to_c = d[1];
    u.instant = get16(d + 2);
    return u;
}

uint64_t parse_channel_map(const uint8_t *d, uint16_t &instant)
{
    uint64_t map = 0;
    for (int i = 0; i < 5; i++)
        map |= static_cast<uint64_t>(d[i]) << (8 * i);
    instant = get16(d + 5);
    return map;
}

VersionInd parse_version(const uint8_t *d)
{
    VersionInd v;
    v.version = d[0];
    v.company = get16(d + 1);
    v.subversion = get16(d + 3);
    return v;
}

namespace {

// Turns a PHY bit mask into a comma-separated list: both the 1M and 2M bits give "1M,2M", and an
// empty mask gives "-".
std::string phys_text(uint8_t bits)
{
    if (!bits)
        return "-";
    std::string s;
    if (bits & PHY_BIT_1M)
        s += "1M";
    if (bits & PHY_BIT_2M)
        s += s.empty() ? "2M" : ",2M";
    if (bits & 0x04)
        s += s.empty() ? "coded" : ",coded";
    return s;
}

} // namespace

std::string describe_ctrl(const uint8_t *p, size_t n)
{
    if (n == 0)
        return "LL control PDU without opcode";
    uint8_t op = p[0];
    std::string name = ctrl_name(op);
    int want = ctrl_data_length(op);
    if (want < 0 || n - 1 != static_cast<size_t>(want))
        return name + trace::fmt(" (0x%02x) ", op) + trace::hex(p + 1, n - 1);
    const uint8_t *d = p + 1;
    switch (op) {
    case LL_CONNECTION_UPDATE_IND: {
        ConnUpdateInd u = parse_conn_update(d);
        return name + trace::fmt(" interval %u latency %u timeout %u window %u+%u instant %u", u.interval, u.latency,
                                 u.timeout, u.win_offset, u.win_size, u.instant);
    }
    case LL_CHANNEL_MAP_IND: {
        uint16_t instant = 0;
        uint64_t map = parse_channel_map(d, instant);
        return name + trace::fmt(" %d data channels (0x%010llx) instant %u",
                                 __builtin_popcountll(map & ALL_DATA_CHANNELS), static_cast<unsigned long long>(map),
                                 instant);
    }
    case LL_TERMINATE_IND:
        return name + trace::fmt(" 0x%02x (%s)", d[0], error_name(d[0]));
    case LL_UNKNOWN_RSP:
        return name + trace::fmt(" for %s", ctrl_name(d[0]));
    case LL_REJECT_EXT_IND:
        return name + trace::fmt(" %s: 0x%02x (%s)", ctrl_name(d[0]), d[1], error_name(d[1]));
    case LL_CONNECTION_PARAM_REQ:
    case LL_CONNECTION_PARAM_RSP: {
        ConnParamReq r = parse_conn_param(d);
        return name + trace::fmt(" interval %u-%u latency %u timeout %u", r.interval_min, r.interval_max, r.latency,
                                 r.timeout);
    }
    case LL_LENGTH_REQ:
    case LL_LENGTH_RSP: {
        LengthPdu l = parse_length(d);
        return name + trace::fmt(" rx %u octets/%u us, tx %u octets/%u us", l.max_rx_octets, l.max_rx_time,
                                 l.max_tx_octets, l.max_tx_time);
    }
    case LL_PHY_REQ:
    case LL_PHY_RSP:
        return name + " tx " + phys_text(d[0]) + " rx " + phys_text(d[1]);
    case LL_PHY_UPDATE_IND: {
        PhyUpdateInd u = parse_phy_update(d);
        return name + " C->P " + phys_text(u.c_to_p) + " P->C " + phys_text(u.p_to_c) +
               trace::fmt(" instant %u", u.instant);
    }
    case LL_ENC_REQ: {
        // SKDm and IVm travel in the clear; the key itself never does.
        EncReq r = parse_enc_req(d);
        return name + trace::fmt(" EDIV 0x%04x Rand ", r.ediv) + trace::hex(r.rand, 8);
    }
    case LL_VERSION_IND: {
        VersionInd v = parse_version(d);
        return name + trace::fmt(" version %u company 0x%04x subversion 0x%04x", v.version, v.company, v.subversion);
    }
    default:
        return n > 1 ? name + " " + trace::hex(d, n - 1) : name;
    }
}

const char *error_name(uint8_t code)
{
    switch (code) {
    case 0x00:
        return "success";
    case ERR_UNKNOWN_CONNECTION:
        return "unknown connection";
    case ERR_CONNECTION_TIMEOUT:
        return "connection timeout";
    case ERR_REMOTE_USER_TERMINATED:
        return "remote user terminated";
    case ERR_LOCAL_HOST_TERMINATED:
        return "terminated by the local host";
    case ERR_UNSUPPORTED_REMOTE_FEATURE:
        return "unsupported remote feature";
    case ERR_INVALID_LL_PARAMETERS:
        return "invalid LL parameters";
    case ERR_LL_RESPONSE_TIMEOUT:
        return "LL response timeout";
    case ERR_LL_PROCEDURE_COLLISION:
        return "LL procedure collision";
    case ERR_INSTANT_PASSED:
        return "instant passed";
    case ERR_DIFFERENT_TRANSACTION_COLLISION:
        return "different transaction collision";
    case ERR_UNACCEPTABLE_CONN_PARAMS:
        return "unacceptable connection parameters";
    case ERR_PIN_OR_KEY_MISSING:
        return "PIN or key missing";
    case ERR_MIC_FAILURE:
        return "connection terminated due to MIC failure";
    case ERR_FAILED_TO_ESTABLISH:
        return "connection failed to be established";
    default:
        return "error";
    }
}

} // namespace vchip::ll
