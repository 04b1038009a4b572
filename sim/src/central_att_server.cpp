// The central's own ATT server. It holds no attributes: it answers the device's MTU exchange and
// gives every other request the error a server without attributes gives.
#include <algorithm>

#include "central_procs.h"
#include "vchip/trace.h"

namespace sim {

using vchip::ll::get16;
using vchip::trace::fmt;

void Central::att_server(const Bytes &pdu)
{
    uint8_t op = pdu[0];
    auto reply_error = [this, op](uint16_t handle, uint8_t code) { att_send(att::error_rsp(op, handle, code)); };
    if (att::is_command(op))
        return; // commands get no answer
    // The handle, or the start of the range, that the request names.
    uint16_t first = pdu.size() >= 3 ? get16(&pdu[1]) : 0;
    switch (op) {
    case att::MTU_REQ: {
        if (!att::well_formed(pdu)) {
            reply_error(0, att::ERR_INVALID_PDU);
            return;
        }
        uint16_t client = att::parse_mtu(pdu);
        att_send(att::mtu_rsp(config_.mtu));
        att_mtu_ = std::max<uint16_t>(att::MTU_MIN, std::min(client, config_.mtu));
        emit(fmt("the device asked for an MTU of %u; the central offers %u: MTU %u", client, config_.mtu, att_mtu_));
        return;
    }
    case att::FIND_INFO_REQ:
    case att::FIND_BY_TYPE_REQ:
    case att::READ_BY_TYPE_REQ:
    case att::READ_BY_GROUP_REQ:
        reply_error(first, pdu.size() >= 5 ? att::ERR_ATTRIBUTE_NOT_FOUND : att::ERR_INVALID_PDU);
        return;
    case att::READ_REQ:
    case att::READ_BLOB_REQ:
    case att::READ_MULTIPLE_REQ:
    case att::WRITE_REQ:
    case att::PREPARE_WRITE_REQ:
    case att::READ_MULTIPLE_VAR_REQ:
        reply_error(first, pdu.size() >= 3 ? att::ERR_INVALID_HANDLE : att::ERR_INVALID_PDU);
        return;
    case att::EXECUTE_WRITE_REQ:
        att_send(att::execute_write_rsp()); // nothing was queued
        return;
    case att::CONFIRMATION:
        return;
    default:
        reply_error(0, att::ERR_REQUEST_NOT_SUPPORTED);
        return;
    }
}

} // namespace sim
