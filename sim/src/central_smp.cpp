// The central's Security Manager: it does not pair, so a pairing or security request from the
// device gets Pairing Failed.
#include <algorithm>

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

IdentityKey identity_key(const vchip::ble::Address &a)
{
    IdentityKey k;
    std::copy(a.addr, a.addr + 6, k.addr.begin());
    k.type = a.type;
    return k;
}

const PeerKeys *Central::keys(const vchip::ble::Address &own_identity) const
{
    auto it = bonds_.find(identity_key(own_identity));
    return it == bonds_.end() ? nullptr : &it->second;
}

void Central::store_keys(const vchip::ble::Address &own_identity, const PeerKeys &k)
{
    bonds_[identity_key(own_identity)] = k;
}

void Central::forget_keys(const vchip::ble::Address &own_identity) { bonds_.erase(identity_key(own_identity)); }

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
