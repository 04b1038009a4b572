// The Security Manager, responder role. It does not pair yet: a Pairing Request gets Pairing
// Failed, pairing not supported; a code SMP does not have, command not supported.
#include "stack_model.h"
#include "vchip/smp/smp.h"
#include "vchip/trace.h"

namespace vchip::stack {

void smp_received(int link, const std::vector<uint8_t> &pdu)
{
    if (!pdu.empty() && !smp::known_code(pdu[0]))
        ble::controller()->send_l2cap(link, smp::CID_SMP, smp::pairing_failed(smp::COMMAND_NOT_SUPPORTED), [](bool) {});
    if (pdu.empty() || pdu[0] != 0x01)
        return;
    trace::emit(trace::stack, "stack", trace::fmt("GAPC[%d]: pairing request refused: pairing not supported", link));
    ble::controller()->send_l2cap(link, 6, {0x05, 0x05}, [](bool) {});
}

bool smp_pairing_key(int, uint8_t[16]) { return false; }
void smp_encryption_changed(int, uint8_t) {}
bool smp_pairing_active(int) { return false; }
void smp_link_closed(int) {}

} // namespace vchip::stack
