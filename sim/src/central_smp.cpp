// The central's Security Manager: it does not pair, so a pairing or security request from the
// device gets Pairing Failed.
#include "central_procs.h"
#include "vchip/ll/l2cap.h"
#include "vchip/trace.h"

namespace sim {

using vchip::trace::fmt;

namespace {

enum SmpCode : uint8_t {
    PAIRING_REQUEST = 0x01,
    PAIRING_FAILED = 0x05,
    SECURITY_REQUEST = 0x0B,
};
constexpr uint8_t REASON_PAIRING_NOT_SUPPORTED = 0x05;

} // namespace

void Central::smp_received(const Bytes &p)
{
    if (p.empty())
        return;
    if (p[0] == PAIRING_REQUEST || p[0] == SECURITY_REQUEST) {
        l2cap_send(vchip::ll::CID_SMP, Bytes{PAIRING_FAILED, REASON_PAIRING_NOT_SUPPORTED});
        emit(fmt("SMP %s answered with Pairing Failed (pairing not supported)",
                 p[0] == PAIRING_REQUEST ? "Pairing Request" : "Security Request"));
    }
}

} // namespace sim
