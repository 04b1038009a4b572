// GATT controller task of the stack model: the application's answers to read and write
// indications, its notifications and its MTU exchange.
#include <algorithm>
#include <cstddef>

#include "stack_model.h"
#include "vchip/chip.h"
#include "vchip/trace.h"

namespace vchip::stack {
namespace {

// Handles what the application sends to the GATT controller task of one link. gattc_handle takes
// the link index from the destination task id and passes the Link to a handler. Confirmations
// finish a read or write that is pending on the link, while the notification and MTU commands are
// first checked against the link's state. Refusals go back at once as GATTC_CMP_EVT with the
// command's sequence number; an accepted notification is completed later, from the callback given
// to att_notify.
void send_gattc_cmp(ke_task_id_t dest, int link, uint8_t operation, uint8_t status, uint16_t seq)
{
    auto *evt = kernel::alloc<gattc_cmp_evt>(GATTC_CMP_EVT, dest, KE_BUILD_ID(TASK_GATTC, link));
    evt->operation = operation;
    evt->status = completion_status(GATTC_CMP_EVT, operation, status);
    evt->seq_num = seq;
    ke_msg_send(evt);
}

void note(int link, const std::string &what) { trace::emit(trace::stack, "stack", trace::fmt("GATTC[%d]: ", link) + what); }

void read_cfm(int link, Link &l, const kernel::Message &m)
{
    // Everything before the value must be present; the value itself may be empty.
    if (m.len < offsetof(gattc_read_cfm, value))
        return note(link, "short GATTC_READ_CFM dropped");
    gattc_read_cfm cfm;
    std::memcpy(&cfm, m.param, offsetof(gattc_read_cfm, value));
    // The length field is limited to the bytes that arrived: a length of 20 with 12 bytes present
    // gives 12.
    size_t n = std::min<size_t>(cfm.length, m.len - offsetof(gattc_read_cfm, value));
    std::vector<uint8_t> value(m.param + offsetof(gattc_read_cfm, value), m.param + offsetof(gattc_read_cfm, value) + n);
    if (!complete_read(l, GATTC_READ_CFM, cfm.handle, cfm.status, value))
        note(link, trace::fmt("GATTC_READ_CFM for handle 0x%04X that no read waits for", cfm.handle));
}

void write_cfm(int link, Link &l, const kernel::Message &m)
{
    // The message must reach through the status octet. Anything missing after it reads as zero
    // from the cleared record below.
    if (m.len < offsetof(gattc_write_cfm, status) + 1)
        return note(link, "short GATTC_WRITE_CFM dropped");
    gattc_write_cfm cfm_rec{};
    std::memcpy(&cfm_rec, m.param, std::min<size_t>(m.len, sizeof cfm_rec));
    const gattc_write_cfm *cfm = &cfm_rec;
    // A confirmation finishes one write, the first in the list with its handle; others on the same
    // handle keep waiting.
    auto it = std::find_if(l.writes.begin(), l.writes.end(),
                           [&](const Link::PendingWrite &w) { return w.handle == cfm->handle; });
    if (it == l.writes.end())
        return note(link, trace::fmt("GATTC_WRITE_CFM for handle 0x%04X that no write waits for", cfm->handle));
    // The callback is moved out and the entry erased before the call, so that the callback may
    // change l.writes without disturbing this function.
    WriteDone done = std::move(it->done);
    l.writes.erase(it);
    if (done)
        done(cfm->status);
}

// Sends a notification if the command, the link and the attribute allow it. Each refusal carries
// the status of the first check that failed.
void send_evt(int link, Link &l, const kernel::Message &m)
{
    // The message is too short to trust its fields, so the answer names GATTC_NOTIFY and sequence
    // number 0.
    if (m.len < offsetof(gattc_send_evt_cmd, value))
        return send_gattc_cmp(m.src, link, GATTC_NOTIFY, GAP_ERR_INVALID_PARAM, 0);
    gattc_send_evt_cmd cmd;
    std::memcpy(&cmd, m.param, offsetof(gattc_send_evt_cmd, value));
    uint8_t refusal = 0;
    const char *why = nullptr;
    // May be null; the chain below tests it before the permission and security checks use it.
    Attr *a = host().db.find(cmd.handle);
    if (cmd.operation != GATTC_NOTIFY)
        refusal = GAP_ERR_NOT_SUPPORTED, why = "only notifications are modelled";
    else if (!l.connected)
        refusal = GAP_ERR_DISCONNECTED, why = "no link";
    else if (!l.confirmed)
        refusal = GAP_ERR_COMMAND_DISALLOWED, why = "connection not confirmed";
    else if (!a)
        refusal = ATT_ERR_INVALID_HANDLE, why = "no such handle";
    else if (!(a->perm & PERM_MASK_NTF))
        refusal = GAP_ERR_NOT_SUPPORTED, why = "handle does not allow notifications";
    else if (uint8_t sec = access_refusal(l, notify_level(host().db, *a, false), needs_full_key(host().db, *a)))
        refusal = sec, why = "the link's security is below what the handle's notifications need";
    if (refusal) {
        note(link, trace::fmt("event on handle 0x%04X refused: %s", cmd.handle, why));
        return send_gattc_cmp(m.src, link, cmd.operation, refusal, cmd.seq_num);
    }
    size_t n = std::min<size_t>(cmd.length, m.len - offsetof(gattc_send_evt_cmd, value));
    const uint8_t *v = m.param + offsetof(gattc_send_evt_cmd, value);
    // Copied because the callback can run after this message is gone; it captures values only.
    ke_task_id_t src = m.src;
    uint16_t seq = cmd.seq_num;
    att_notify(link, cmd.handle, std::vector<uint8_t>(v, v + n), [src, link, seq](bool delivered) {
        send_gattc_cmp(src, link, GATTC_NOTIFY, delivered ? GAP_ERR_NO_ERROR : GAP_ERR_DISCONNECTED, seq);
    });
}

void exchange_mtu(int link, Link &l, const kernel::Message &m)
{
    gattc_exc_mtu_cmd cmd{};
    // Fields missing from a short command read as zero, so the refusal can still return a sequence
    // number.
    std::memcpy(&cmd, m.param, std::min<size_t>(m.len, sizeof cmd));
    uint8_t refusal = 0;
    // A link runs one MTU exchange at a time, and only after the connection was confirmed; a
    // second request while one is pending is disallowed.
    if (m.len < sizeof cmd || cmd.operation != GATTC_MTU_EXCH)
        refusal = GAP_ERR_INVALID_PARAM;
    else if (!l.connected)
        refusal = GAP_ERR_DISCONNECTED;
    else if (!l.confirmed || l.mtu_pending)
        refusal = GAP_ERR_COMMAND_DISALLOWED;
    if (refusal)
        return send_gattc_cmp(m.src, link, GATTC_MTU_EXCH, refusal, cmd.seq_num);
    start_mtu_exchange(link, m.src, cmd.seq_num);
}

} // namespace

int gattc_handle(const kernel::Message &m)
{
    int link = KE_IDX_GET(m.dest);
    Link *l = link_at(link);
    // A message for a link index without a Link is consumed silently, with no completion.
    if (!l)
        return KE_MSG_CONSUMED;
    switch (m.id) {
    case GATTC_READ_CFM:
        read_cfm(link, *l, m);
        break;
    case GATTC_WRITE_CFM:
        write_cfm(link, *l, m);
        break;
    case GATTC_SEND_EVT_CMD:
        send_evt(link, *l, m);
        break;
    case GATTC_EXC_MTU_CMD:
        exchange_mtu(link, *l, m);
        break;
    default:
        note(link, "no model for " + kernel::msg_name(m.id));
        break;
    }
    return KE_MSG_CONSUMED;
}

} // namespace vchip::stack
