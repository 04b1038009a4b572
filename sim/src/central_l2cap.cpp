// The central's L2CAP: frames on the link by channel, and the LE signalling channel, where it
// accepts the device's connection parameter update requests and rejects every other command.
#include <algorithm>

#include "central_procs.h"
#include "vchip/ll/l2cap.h"
#include "vchip/trace.h"

namespace sim {

using namespace vchip::ll;
using vchip::trace::fmt;

namespace {

enum SignalingCode : uint8_t {
    COMMAND_REJECT = 0x01,
    CONN_PARAM_UPDATE_REQ = 0x12,
    CONN_PARAM_UPDATE_RSP = 0x13,
};
constexpr uint16_t REJECT_NOT_UNDERSTOOD = 0x0000;
constexpr uint16_t PARAMS_ACCEPTED = 0x0000;
constexpr size_t CONN_PARAM_UPDATE_REQ_LEN = 12;

// A signalling command with one 16-bit field: code, identifier, length, the field.
Bytes signal(uint8_t code, uint8_t id, uint16_t field)
{
    Bytes b{code, id};
    put16(b, 2);
    put16(b, field);
    return b;
}

// Responses, the command reject among them, have odd codes.
bool is_signaling_response(uint8_t code) { return (code & 1) != 0; }

} // namespace

void Central::received(uint16_t cid, const Bytes &payload)
{
    switch (cid) {
    case CID_ATT:
        att_received(payload);
        break;
    case CID_SIGNALING:
        signaling_received(payload);
        break;
    case CID_SMP:
        smp_received(payload);
        break;
    default:
        emit(fmt("L2CAP channel 0x%04x: %s (ignored)", cid, bytes_text(payload).c_str()));
        break;
    }
}

uint64_t Central::l2cap_send(uint16_t cid, const Bytes &payload)
{
    if (!conn_ || !conn_->open())
        return 0;
    return conn_->send_l2cap(cid, payload);
}

void Central::signaling_received(const Bytes &p)
{
    if (p.size() < 4)
        return;
    uint8_t code = p[0], id = p[1];
    if (code == CONN_PARAM_UPDATE_REQ && p.size() == CONN_PARAM_UPDATE_REQ_LEN) {
        uint16_t min = get16(&p[4]), max = get16(&p[6]), latency = get16(&p[8]), timeout = get16(&p[10]);
        l2cap_send(CID_SIGNALING, signal(CONN_PARAM_UPDATE_RSP, id, PARAMS_ACCEPTED));
        emit(fmt("the device asks for interval %u-%u, latency %u, timeout %u: accepted", min, max, latency, timeout));
        if (conn_)
            conn_->update_params(std::min(std::max(config_.interval, min), max), latency, timeout);
        return;
    }
    if (is_signaling_response(code))
        return;
    l2cap_send(CID_SIGNALING, signal(COMMAND_REJECT, id, REJECT_NOT_UNDERSTOOD));
}

} // namespace sim
