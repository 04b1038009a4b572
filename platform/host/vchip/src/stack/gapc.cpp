// GAP controller task of the stack model and the host side of the controller boundary: links
// come and go, their set-up procedures, parameter updates and the GAP device information.
#include <algorithm>
#include <cstddef>

#include "stack_model.h"
#include "vchip/chip.h"
#include "vchip/ll/l2cap.h"
#include "vchip/trace.h"

namespace vchip::stack {
namespace {

// The link layer's procedure response timeout: a procedure the controller never reports on ends.
constexpr Time LL_PROCEDURE_TIMEOUT = 40 * SEC;
// The octet and time limits belong together: at 1 Mbit/s a packet adds 14 octets around its
// payload, so 27 octets take (27 + 14) * 8 = 328 us and 251 take (251 + 14) * 8 = 2120 us.
constexpr uint16_t TX_OCTETS_MIN = 27, TX_OCTETS_MAX = 251;
constexpr uint16_t TX_TIME_MIN = 328, TX_TIME_MAX = 2120;
// Every rate bit the model accepts; set_phy refuses a mask with a bit outside it.
constexpr uint8_t PHY_ALL = GAP_RATE_LE_1MBPS | GAP_RATE_LE_2MBPS | GAP_RATE_LE_CODED;
constexpr uint16_t SMP_CID = 6;

ke_task_id_t gapc_of(int link) { return KE_BUILD_ID(TASK_GAPC, link); }

void note(int link, const std::string &what) { trace::emit(trace::stack, "stack", trace::fmt("GAPC[%d]: ", link) + what); }

void send_gapc_cmp(ke_task_id_t dest, int link, uint8_t operation, uint8_t status)
{
    auto *evt = kernel::alloc<gapc_cmp_evt>(GAPC_CMP_EVT, dest, gapc_of(link));
    evt->operation = operation;
    evt->status = completion_status(GAPC_CMP_EVT, operation, status);
    ke_msg_send(evt);
}

// Completes a procedure at most once. Controller reports, the timeout and a disconnection all come
// through here, and whichever is first clears active; later ones, and reports nobody asked for,
// send no completion.
void end_proc(int link, Link::Proc &p, uint8_t operation, uint8_t status)
{
    if (!p.active)
        return;
    p.active = false;
    cancel(p.timer);
    send_gapc_cmp(p.src, link, operation, status);
}

// Callers check that the procedure isn't active already, and call this before they call the
// controller, so a report that comes back during that call finds the procedure waiting.
void start_proc(int link, Link::Proc Link::*which, ke_task_id_t src, uint8_t operation)
{
    // The procedure is named by a pointer to member instead of a reference, so the timer callback
    // can pick it out of the Link it is handed when it fires.
    Link::Proc &p = host().links[link].*which;
    p.active = true;
    p.src = src;
    p.timer = link_timer(link, LL_PROCEDURE_TIMEOUT, [link, which, operation](Link &l) {
        note(link, "the controller never ended the procedure");
        end_proc(link, l.*which, operation, GAP_ERR_TIMEOUT);
    });
}

// Refuses at once with a completion event, or starts the procedure and leaves the completion to
// data_length_changed, the timeout or a disconnection.
void set_pkt_size(int link, Link &l, const kernel::Message &m)
{
    // Zeroed first and filled with no more than the message holds, so a short message can be
    // traced without reading past its end; the length test then refuses it.
    gapc_set_le_pkt_size_cmd cmd{};
    std::memcpy(&cmd, m.param, std::min<size_t>(m.len, sizeof cmd));
    uint8_t refusal = 0;
    // The limits themselves are allowed: 27 octets with 328 us passes, 26 octets is refused.
    if (m.len < sizeof cmd || cmd.tx_octets < TX_OCTETS_MIN || cmd.tx_octets > TX_OCTETS_MAX ||
        cmd.tx_time < TX_TIME_MIN || cmd.tx_time > TX_TIME_MAX) {
        refusal = GAP_ERR_INVALID_PARAM;
        note(link, trace::fmt("data length %u octets / %u us refused: outside %u..%u octets, %u..%u us", cmd.tx_octets,
                              cmd.tx_time, TX_OCTETS_MIN, TX_OCTETS_MAX, TX_TIME_MIN, TX_TIME_MAX));
    } else if (!l.connected) {
        refusal = GAP_ERR_DISCONNECTED;
    } else if (!l.confirmed || l.pkt.active || !ble::controller()) {
        // The application must have confirmed the connection, and a second request has to wait
        // until the first has completed.
        refusal = GAP_ERR_COMMAND_DISALLOWED;
    }
    if (refusal)
        return send_gapc_cmp(m.src, link, GAPC_SET_LE_PKT_SIZE, refusal);
    start_proc(link, &Link::pkt, m.src, GAPC_SET_LE_PKT_SIZE);
    ble::controller()->set_data_length(link, cmd.tx_octets, cmd.tx_time);
}

// Follows the same path as set_pkt_size, with phy_updated bringing the completion. Each direction
// needs at least one rate, so an empty mask is refused as well as an unknown bit.
void set_phy(int link, Link &l, const kernel::Message &m)
{
    gapc_set_phy_cmd cmd{};
    std::memcpy(&cmd, m.param, std::min<size_t>(m.len, sizeof cmd));
    uint8_t refusal = 0;
    if (m.len < sizeof cmd || !cmd.tx_rates || !cmd.rx_rates || (cmd.tx_rates & ~PHY_ALL) || (cmd.rx_rates & ~PHY_ALL))
        refusal = GAP_ERR_INVALID_PARAM;
    else if (!l.connected)
        refusal = GAP_ERR_DISCONNECTED;
    else if (!l.confirmed || l.phy.active || !ble::controller())
        refusal = GAP_ERR_COMMAND_DISALLOWED;
    if (refusal)
        return send_gapc_cmp(m.src, link, GAPC_SET_PHY, refusal);
    start_proc(link, &Link::phy, m.src, GAPC_SET_PHY);
    ble::controller()->set_phy(link, cmd.tx_rates, cmd.rx_rates);
}

// Turns the application's answer into the attribute value and hands it to the read that
// ask_application left pending. An answer too short for its kind, or with another request code,
// leaves the value empty.
void dev_info_cfm(int link, Link &l, const kernel::Message &m)
{
    // The offset comes from the structure's layout, so any padding between the request code and
    // the union is counted.
    constexpr size_t INFO = offsetof(gapc_get_dev_info_cfm, info);
    if (m.len < INFO)
        return note(link, "short GAPC_GET_DEV_INFO_CFM dropped");
    uint8_t req = m.param[0];
    const uint8_t *info = m.param + INFO;
    size_t room = m.len - INFO;
    std::vector<uint8_t> value;
    if (req == GAPC_DEV_NAME && room >= offsetof(gap_dev_name, value)) {
        uint16_t len;
        std::memcpy(&len, info, sizeof len);
        // Three bounds apply: the length the application claims, the bytes that really arrived
        // behind the length field, and the largest name allowed. A claim of 20 with 12 bytes
        // present gives a name of 12.
        size_t n = std::min<size_t>({len, room - offsetof(gap_dev_name, value), GAP_MAX_NAME_SIZE});
        value.assign(info + offsetof(gap_dev_name, value), info + offsetof(gap_dev_name, value) + n);
    } else if (req == GAPC_DEV_APPEARANCE && room >= 2) {
        value.assign(info, info + 2);
    } else if (req == GAPC_DEV_SLV_PREF_PARAMS && room >= sizeof(gap_slv_pref)) {
        value.assign(info, info + sizeof(gap_slv_pref));
    }
    // The read is found by message id and request code together, so an answer to another question
    // doesn't complete it.
    if (!complete_read(l, GAPC_GET_DEV_INFO_CFM, req, 0, value))
        note(link, trace::fmt("GAPC_GET_DEV_INFO_CFM (req %u) that no read waits for", req));
}

// Second half of encryption_requested: the application's key, or its refusal, goes on to the
// controller. Success is not reported here but in encryption_changed.
void encrypt_cfm(int link, Link &l, const kernel::Message &m)
{
    gapc_encrypt_cfm cfm{};
    std::memcpy(&cfm, m.param, std::min<size_t>(m.len, sizeof cfm));
    if (!l.connected || !l.encrypt_asked || m.len < sizeof cfm)
        return note(link, "GAPC_ENCRYPT_CFM that no encryption request waits for");
    // Cleared before anything is replied, so one request takes one confirmation and a repeated one
    // is dropped above.
    l.encrypt_asked = false;
    if (!ble::controller())
        return;
    // Bluetooth encryption keys have 7 to 16 octets. A null key tells the controller to refuse the
    // request.
    if (!cfm.found || cfm.key_size < 7 || cfm.key_size > 16) {
        note(link, cfm.found ? trace::fmt("key size %u refused: encryption refused", cfm.key_size)
                             : "the application has no key for the central: encryption refused");
        return ble::controller()->reply_encryption(link, nullptr);
    }
    // A bonded key of the application: its properties are what the connection confirmation said.
    l.ltk_present = true;
    // access_refusal compares this size with 16 for attributes that need a full-length key.
    l.key_size = cfm.key_size;
    ble::controller()->reply_encryption(link, cfm.ltk.key);
}

// The controller calls in here. The link events check that the link is in use, bring its Link up
// to date and tell the application through messages to app_task. The class has no fields: state
// lives in the Host and its Links.
class HostModel : public ble::Host {
public:
    void advertising_ended(bool by_connection) override
    {
        Internal in;
        end_advertising(by_connection);
    }

    // Reported once, whichever of the controller's reports comes first.
    static void end_advertising(bool by_connection)
    {
        stack::Host &h = host();
        if (!h.advertising)
            return;
        // Cleared before the completion goes out; it is what makes a second report return above.
        h.advertising = false;
        trace::emit(trace::stack, "stack", by_connection ? "advertising ended: a central connected"
                                                         : "advertising ended by the controller");
        // A connection is the successful end of advertising. An end without one is reported as
        // cancelled to the task that started it.
        send_gapm_cmp(h.adv_src, h.adv_operation, by_connection ? GAP_ERR_NO_ERROR : GAP_ERR_CANCELED);
    }

    // Starts the link from a clean Link. The application is told of the connection, and its
    // GAPC_CONNECTION_CFM later sets confirmed, which packet size and PHY commands wait for.
    void connected(int link, const ble::LinkInfo &info) override
    {
        Internal in;
        Link *l = link_at(link);
        if (!l || !host().reset_done)
            return;
        // A connection ends connectable advertising even when the controller does not say so.
        if (host().adv_operation == GAPM_ADV_UNDIRECT)
            end_advertising(true);
        if (l->connected)
            note(link, "a new connection on a link still in use; the old one is forgotten");
        *l = Link{};
        l->connected = true;
        // Drawn after the Link was replaced, which would have wiped it. Timers of an earlier
        // connection carry an older epoch and no longer match.
        l->epoch = next_epoch();
        l->info = info;
        // The task that started advertising receives this link's indications.
        l->app_task = host().adv_src;
        note(link, trace::fmt("connected to %s, handle %u, interval %u, latency %u, timeout %u",
                              bdaddr_text(info.peer.addr).c_str(), info.handle, info.params.interval,
                              info.params.latency, info.params.timeout));
        auto *ind = kernel::alloc<gapc_connection_req_ind>(GAPC_CONNECTION_REQ_IND, l->app_task, gapc_of(link));
        ind->conhdl = info.handle;
        ind->con_interval = info.params.interval;
        ind->con_latency = info.params.latency;
        ind->sup_to = info.params.timeout;
        ind->clk_accuracy = info.clock_accuracy;
        ind->peer_addr_type = info.peer.type;
        std::memcpy(ind->peer_addr.addr, info.peer.addr, BD_ADDR_LEN);
        ke_msg_send(ind);
    }

    // The order matters: ATT, SMP, waiting procedures and profiles are closed while the Link still
    // holds its data, then the application is told, and only then is the Link cleared. Completions
    // are therefore sent ahead of GAPC_DISCONNECT_IND.
    void disconnected(int link, uint8_t reason) override
    {
        Internal in;
        Link *l = link_at(link);
        if (!l || !l->connected)
            return;
        note(link, trace::fmt("disconnected, reason 0x%02X", reason));
        att_link_closed(link);
        smp_link_closed(link);
        end_proc(link, l->pkt, GAPC_SET_LE_PKT_SIZE, GAP_ERR_DISCONNECTED);
        end_proc(link, l->phy, GAPC_SET_PHY, GAP_ERR_DISCONNECTED);
        // The link going down is what this command asked for, so it succeeds, whereas the two
        // procedures above it fail.
        end_proc(link, l->disconnect, GAPC_DISCONNECT, GAP_ERR_NO_ERROR);
        for (auto &[id, p] : host().profiles)
            p->link_closed(link);
        auto *ind = kernel::alloc<gapc_disconnect_ind>(GAPC_DISCONNECT_IND, l->app_task, gapc_of(link));
        ind->conhdl = l->info.handle;
        ind->reason = reason;
        ke_msg_send(ind);
        *l = Link{};
        // A fresh epoch here makes timers left over from the closed connection miss even before a
        // new one comes.
        l->epoch = next_epoch();
    }

    // Sorts payloads by channel. ATT is passed on without a link check here; SMP and signalling
    // need a connected link, and other channels are traced and dropped.
    void l2cap_received(int link, uint16_t cid, const std::vector<uint8_t> &payload) override
    {
        Internal in;
        if (cid == ATT_CID)
            return att_received(link, payload);
        Link *l = link_at(link);
        if (cid == SMP_CID && l && l->connected)
            return smp_received(link, payload);
        if (cid == ll::CID_SIGNALING && l && l->connected)
            return signaling_received(link, payload);
        note(link, trace::fmt("L2CAP channel 0x%04X not modelled; %zu bytes dropped", cid, payload.size()));
    }

    // The peripheral serves no signalling command: it asks for parameters through the link layer,
    // and a central's Connection Parameter Update Request is not its to answer.
    void signaling_received(int link, const std::vector<uint8_t> &p)
    {
        // A command needs its code and identifier, the first two bytes. Responses get no reply,
        // since a reject is only an answer to a command.
        if (p.size() < 2 || ll::signaling_is_response(p[0]))
            return;
        note(link, trace::fmt("L2CAP signalling code 0x%02X rejected: not understood", p[0]));
        // The identifier is sent back from p[1] so that the central can match the reject with its
        // command.
        ble::controller()->send_l2cap(
            link, ll::CID_SIGNALING, ll::signaling_command16(ll::SIG_COMMAND_REJECT, p[1], ll::SIG_REJECT_NOT_UNDERSTOOD),
            [](bool) {});
    }

    void data_length_changed(int link, const ble::DataLength &len) override
    {
        Internal in;
        Link *l = link_at(link);
        if (!l || !l->connected)
            return;
        const ble::DataLength &was = l->info.length;
        // Must be worked out before the new lengths are stored: was is a reference into the same
        // Link and would then compare equal.
        bool changed = len.max_tx_octets != was.max_tx_octets || len.max_tx_time != was.max_tx_time ||
                       len.max_rx_octets != was.max_rx_octets || len.max_rx_time != was.max_rx_time;
        l->info.length = len;
        if (changed) {
            auto *ind = kernel::alloc<gapc_le_pkt_size_ind>(GAPC_LE_PKT_SIZE_IND, l->app_task, gapc_of(link));
            ind->max_tx_octets = len.max_tx_octets;
            ind->max_tx_time = len.max_tx_time;
            ind->max_rx_octets = len.max_rx_octets;
            ind->max_rx_time = len.max_rx_time;
            ke_msg_send(ind);
        }
        // Runs whether or not anything changed, so a command asking for the lengths already in use
        // still completes. When there is an indication, it goes out ahead of the completion.
        end_proc(link, l->pkt, GAPC_SET_LE_PKT_SIZE, GAP_ERR_NO_ERROR);
    }

    void phy_updated(int link, uint8_t status, uint8_t tx_phy, uint8_t rx_phy) override
    {
        Internal in;
        Link *l = link_at(link);
        if (!l || !l->connected)
            return;
        bool changed = tx_phy != l->info.tx_phy || rx_phy != l->info.rx_phy;
        // Unlike the data length, an unchanged PHY is indicated when a command waits for it. A
        // failed update keeps the stored PHYs and indicates nothing.
        if (status == 0 && (changed || l->phy.active)) {
            l->info.tx_phy = tx_phy;
            l->info.rx_phy = rx_phy;
            auto *ind = kernel::alloc<gapc_le_phy_ind>(GAPC_LE_PHY_IND, l->app_task, gapc_of(link));
            ind->tx_rate = tx_phy;
            ind->rx_rate = rx_phy;
            ke_msg_send(ind);
        }
        // The controller's status becomes the command's result; without a waiting command this
        // does nothing.
        end_proc(link, l->phy, GAPC_SET_PHY, status);
    }

    void param_request(int link, const ble::ConnParams &wanted, uint16_t interval_min, uint16_t interval_max) override
    {
        Internal in;
        Link *l = link_at(link);
        if (!l || !l->connected)
            return;
        // Marks that an answer is due; gapc_handle accepts a GAPC_PARAM_UPDATE_CFM only while this
        // is set.
        l->param_request = true;
        auto *ind = kernel::alloc<gapc_param_update_req_ind>(GAPC_PARAM_UPDATE_REQ_IND, l->app_task, gapc_of(link));
        ind->intv_min = interval_min;
        ind->intv_max = interval_max;
        ind->latency = wanted.latency;
        ind->time_out = wanted.timeout;
        ke_msg_send(ind);
    }

    void encryption_requested(int link, uint16_t ediv, const uint8_t rand[8]) override
    {
        Internal in;
        Link *l = link_at(link);
        if (!l || !l->connected || !ble::controller())
            return;
        // A new key is being set up: the link is not encrypted until it starts (a link encrypted
        // before has paused), and a refusal leaves it in the clear.
        l->security = LINK_SEC_NONE;
        uint8_t key[GAP_KEY_LEN];
        // A key from a pairing under way is used first and the application isn't asked. Otherwise
        // the request goes to the application with its ediv and random number, and encrypt_cfm
        // replies.
        if (smp_pairing_key(link, key)) {
            ble::controller()->reply_encryption(link, key);
            std::memset(key, 0, sizeof key);
            return;
        }
        // Set before the indication is sent, since encrypt_cfm drops a confirmation that finds it
        // clear.
        l->encrypt_asked = true;
        auto *ind = kernel::alloc<gapc_encrypt_req_ind>(GAPC_ENCRYPT_REQ_IND, l->app_task, gapc_of(link));
        ind->ediv = ediv;
        std::memcpy(ind->rand_nb.nb, rand, GAP_RAND_NB_LEN);
        ke_msg_send(ind);
    }

    void encryption_changed(int link, uint8_t status) override
    {
        Internal in;
        Link *l = link_at(link);
        if (!l || !l->connected)
            return;
        if (status == 0) {
            // The level is set before SMP is told, so pairing code that looks at the link sees it
            // encrypted. It follows from key_auth, not from anything the controller reports.
            l->security = link_security_of(l->key_auth);
            note(link, trace::fmt("link encrypted, security level %u", l->security));
        }
        // During pairing both success and failure belong to SMP, and GAPC_ENCRYPT_IND is not sent
        // from here.
        if (smp_pairing_active(link))
            return smp_encryption_changed(link, status);
        if (status != 0)
            return note(link, trace::fmt("encryption failed, status 0x%02X", status));
        auto *ind = kernel::alloc<gapc_encrypt_ind>(GAPC_ENCRYPT_IND, l->app_task, gapc_of(link));
        ind->auth = l->key_auth;
        ke_msg_send(ind);
    }

    // Every report is stored and passed on, even one that repeats the current parameters.
    void params_updated(int link, const ble::ConnParams &now) override
    {
        Internal in;
        Link *l = link_at(link);
        if (!l || !l->connected)
            return;
        l->info.params = now;
        auto *ind = kernel::alloc<gapc_param_updated_ind>(GAPC_PARAM_UPDATED_IND, l->app_task, gapc_of(link));
        ind->con_interval = now.interval;
        ind->con_latency = now.latency;
        ind->sup_to = now.timeout;
        ke_msg_send(ind);
    }
};

HostModel host_model;
// Not cleared by reset(), so epochs are never reused in a run and a timer from before a reset
// can't match a link set up after it.
uint64_t epoch_counter;

void reset()
{
    ble::set_host(&host_model);
}

Component component(61, "ble host", reset);

} // namespace

uint64_t next_epoch() { return ++epoch_counter; }

// Protection against a man in the middle is tested first: a key made with secure connections but
// without it still counts as unauthenticated.
uint8_t link_security_of(uint8_t key_auth)
{
    if (!(key_auth & GAP_AUTH_REQ_MITM_NO_BOND))
        return LINK_SEC_UNAUTH;
    return (key_auth & GAP_AUTH_SEC_CON) ? LINK_SEC_SECURE_CON : LINK_SEC_AUTH;
}

// The bounds check for link numbers from outside. Code that indexes links directly relies on the
// number having been checked already.
Link *link_at(int link) { return link >= 0 && link < ble::MAX_LINKS ? &host().links[link] : nullptr; }

Link *link_of_task(ke_task_id_t task) { return link_at(KE_IDX_GET(task)); }

// Ties a timer to one connection instead of a link number. Set at epoch 5, it is skipped if the
// link dropped (6) and came back (7), so the callback never touches a successor. The link number
// must be valid.
EventId link_timer(int link, Time dt, std::function<void(Link &)> fn)
{
    uint64_t epoch = host().links[link].epoch;
    return schedule_in(dt, [link, epoch, fn] {
        Link *l = link_at(link);
        if (l && l->connected && l->epoch == epoch)
            fn(*l);
    });
}

void ask_application(int link, ke_msg_id_t ind_id, ke_task_id_t from, ke_msg_id_t answer, uint8_t key, ReadDone done)
{
    Link &l = host().links[link];
    // Stored before the question is sent, so the answer finds it. A link has one such slot, so no
    // other question may be pending.
    l.read = Link::PendingRead{true, answer, key, std::move(done)};
    // Both indications carry one byte: the device-information request or the DIS value id.
    kernel::send_bytes(ind_id, l.app_task, from, &key, 1);
}

// Handles messages to a GAPC instance, whose task index is the link number. Messages are consumed
// in every case, including those for a link number out of range.
int gapc_handle(const kernel::Message &m)
{
    int link = KE_IDX_GET(m.dest);
    Link *l = link_at(link);
    if (!l)
        return KE_MSG_CONSUMED;
    switch (m.id) {
    case GAPC_CONNECTION_CFM:
        if (!l->connected) {
            note(link, "GAPC_CONNECTION_CFM without a connection");
            break;
        }
        // A repeated confirmation is accepted without another trace and may still update the key
        // properties below.
        if (!l->confirmed)
            note(link, "connection confirmed");
        l->confirmed = true;
        // A shorter message confirms the connection but leaves the key properties as they were.
        if (m.len >= sizeof(gapc_connection_cfm)) {
            gapc_connection_cfm cfm;
            std::memcpy(&cfm, m.param, sizeof cfm);
            l->ltk_present = cfm.ltk_present;
            l->key_auth = cfm.auth;
        }
        // Comes last so that ATT work resumes with the link confirmed and ltk_present known;
        // access_refusal picks its error by that flag.
        att_pump(link);
        break;
    case GAPC_SET_LE_PKT_SIZE_CMD:
        set_pkt_size(link, *l, m);
        break;
    case GAPC_SET_PHY_CMD:
        set_phy(link, *l, m);
        break;
    case GAPC_PARAM_UPDATE_CFM: {
        gapc_param_update_cfm cfm{};
        std::memcpy(&cfm, m.param, std::min<size_t>(m.len, sizeof cfm));
        if (!l->connected || !l->param_request || m.len < sizeof cfm) {
            note(link, "GAPC_PARAM_UPDATE_CFM that no parameter request waits for");
            break;
        }
        // Cleared ahead of the reply, so a second confirmation for the same request is turned
        // away.
        l->param_request = false;
        if (ble::controller())
            ble::controller()->reply_param_request(link, cfm.accept, cfm.ce_len_min, cfm.ce_len_max);
        break;
    }
    case GAPC_GET_DEV_INFO_CFM:
        dev_info_cfm(link, *l, m);
        break;
    case GAPC_BOND_CFM:
        smp_bond_cfm(link, m);
        break;
    case GAPC_ENCRYPT_CFM:
        encrypt_cfm(link, *l, m);
        break;
    case GAPC_DISCONNECT_CMD: {
        gapc_disconnect_cmd cmd{};
        std::memcpy(&cmd, m.param, std::min<size_t>(m.len, sizeof cmd));
        // Unlike packet size and PHY, disconnecting doesn't need a confirmed connection, so the
        // application can drop a link it never accepted.
        if (!l->connected || l->disconnect.active || !ble::controller()) {
            send_gapc_cmp(m.src, link, GAPC_DISCONNECT, GAP_ERR_COMMAND_DISALLOWED);
            break;
        }
        // Completed by disconnected() once the link is down, or by the timeout.
        start_proc(link, &Link::disconnect, m.src, GAPC_DISCONNECT);
        ble::controller()->disconnect(link, cmd.reason);
        break;
    }
    default:
        note(link, "no model for " + kernel::msg_name(m.id));
        break;
    }
    return KE_MSG_CONSUMED;
}

} // namespace vchip::stack
