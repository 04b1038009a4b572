// The central's L2CAP: frames on the link by channel, and the LE signalling channel, where it
// accepts the device's connection parameter update requests that can run a link and rejects
// every other command.
#include <algorithm>

#include "central_procs.h"
#include "vchip/ll/l2cap.h"
#include "vchip/trace.h"

namespace sim {

using namespace vchip::ll;
using vchip::trace::fmt;

namespace {

constexpr uint16_t PARAMS_ACCEPTED = 0x0000;
constexpr uint16_t PARAMS_REJECTED = 0x0001;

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
    if (code == SIG_CONN_PARAM_UPDATE_REQ && p.size() == SIG_CONN_PARAM_UPDATE_REQ_LEN) {
        uint16_t min = get16(&p[4]), max = get16(&p[6]), latency = get16(&p[8]), timeout = get16(&p[10]);
        if (const char *why = param_request_problem(min, max, latency, timeout)) {
            l2cap_send(CID_SIGNALING, signaling_command16(SIG_CONN_PARAM_UPDATE_RSP, id, PARAMS_REJECTED));
            emit(fmt("the device asks for interval %u-%u, latency %u, timeout %u: rejected (%s)", min, max, latency,
                     timeout, why));
            return;
        }
        l2cap_send(CID_SIGNALING, signaling_command16(SIG_CONN_PARAM_UPDATE_RSP, id, PARAMS_ACCEPTED));
        emit(fmt("the device asks for interval %u-%u, latency %u, timeout %u: accepted", min, max, latency, timeout));
        if (conn_)
            conn_->update_params(std::min(std::max(config_.interval, min), max), latency, timeout);
        return;
    }
    if (signaling_is_response(code))
        return;
    l2cap_send(CID_SIGNALING, signaling_command16(SIG_COMMAND_REJECT, id, SIG_REJECT_NOT_UNDERSTOOD));
}

} // namespace sim
