// GAP manager task of the stack model.
#include <algorithm>
#include <cstring>

#include "stack_model.h"
#include "vchip/trace.h"

namespace vchip::stack {
namespace {

// Handles the messages sent to the GAP manager task: reset, device configuration, advertising
// start and profile add. gapm_handle picks a handler by message id, and the handler checks the
// command, changes the shared host() state and reports a status to the sender. The order matters:
// configuration is refused until a reset has succeeded, and advertising and profiles are refused
// until a configuration is stored. An accepted advertising start is the exception to the
// reporting, as it only records who asked and for which operation.
constexpr uint16_t MTU_MIN = 23, MTU_MAX = 512;
// The time limits match the octet limits at 1 Mbit/s with 14 bytes of overhead per packet: (27 +
// 14) * 8 = 328 us and (251 + 14) * 8 = 2120 us.
constexpr uint16_t TX_OCTETS_MIN = 27, TX_OCTETS_MAX = 251;
constexpr uint16_t TX_TIME_MIN = 328, TX_TIME_MAX = 2120;

// Why the stack refuses a device configuration, or nullptr when it accepts it.
const char *config_problem(const gapm_set_dev_config_cmd &c)
{
    if (c.operation != GAPM_SET_DEV_CONFIG)
        return "operation is not GAPM_SET_DEV_CONFIG";
    if (c.role == GAP_ROLE_NONE || (c.role & ~GAP_ROLE_ALL))
        return "role";
    if (c.addr_type & ~(GAPM_CFG_ADDR_PRIVATE | GAPM_CFG_ADDR_HOST_PRIVACY | GAPM_CFG_ADDR_CTNL_PRIVACY))
        return "address type";
    if ((c.addr_type & GAPM_CFG_ADDR_HOST_PRIVACY) && (c.addr_type & GAPM_CFG_ADDR_CTNL_PRIVACY))
        return "host and controller privacy both asked";
    // Address bytes are stored least significant first, so the top two bits sit in addr[5]: 0xC4
    // passes, 0x84 does not.
    if ((c.addr_type & GAPM_CFG_ADDR_PRIVATE) && (c.addr.addr[5] & 0xC0) != 0xC0)
        return "a static random address needs its two most significant bits set";
    if (c.pairing_mode & ~(GAPM_PAIRING_LEGACY | GAPM_PAIRING_SEC_CON))
        return "pairing mode";
    if (c.renew_dur == 0)
        return "address renewal duration";
    if (c.sugg_max_tx_octets < TX_OCTETS_MIN || c.sugg_max_tx_octets > TX_OCTETS_MAX)
        return "suggested data length outside 27 to 251 octets";
    if (c.sugg_max_tx_time < TX_TIME_MIN || c.sugg_max_tx_time > TX_TIME_MAX)
        return "suggested transmit time outside 328 to 2120 us";
    if (c.max_mtu < MTU_MIN || c.max_mtu > MTU_MAX)
        return "maximum MTU outside 23 to 512";
    // Runs after the MTU check, so max_mtu is already known to be in range. With an MTU of 100, an
    // MPS of 100 passes and 101 is refused.
    if (c.max_mps < MTU_MIN || c.max_mps > c.max_mtu)
        return "maximum MPS outside 23 to the maximum MTU";
    return nullptr;
}

void handle_reset(const kernel::Message &m)
{
    auto *cmd = reinterpret_cast<const gapm_reset_cmd *>(m.param);
    uint8_t status = GAP_ERR_NO_ERROR;
    // The length is tested first, so operation is read only when the message is long enough to
    // hold it.
    if (m.len < sizeof(gapm_reset_cmd) || cmd->operation != GAPM_RESET) {
        status = GAP_ERR_INVALID_PARAM;
    } else {
        clear_host();
        // Set after clear_host() so that clearing the state cannot undo it. handle_set_dev_config
        // tests this flag.
        host().reset_done = true;
        uint8_t addr[6];
        Device_Param_Read(PARAM_ID_PUBLIC_BLE_ADDRESS, addr);
        trace::emit(trace::stack, "stack", "reset");
    }
    send_gapm_cmp(m.src, GAPM_RESET, status);
}

void handle_set_dev_config(const kernel::Message &m)
{
    uint8_t status = GAP_ERR_NO_ERROR;
    if (m.len < sizeof(gapm_set_dev_config_cmd)) {
        status = GAP_ERR_INVALID_PARAM;
    } else if (!host().reset_done) {
        status = GAP_ERR_COMMAND_DISALLOWED;
        trace::emit(trace::stack, "stack", "device configuration refused: no reset before");
    } else {
        gapm_set_dev_config_cmd c;
        // Copied into a local because the parameter bytes need not be aligned for the structure,
        // and because the copy is what gets stored in the host state.
        std::memcpy(&c, m.param, sizeof c);
        if (const char *problem = config_problem(c)) {
            status = GAP_ERR_INVALID_PARAM;
            trace::emit(trace::stack, "stack", std::string("device configuration refused: ") + problem);
        } else {
            host().config = Config{true, c};
            // Every accepted configuration starts again from an empty database holding the
            // built-in services chosen by att_cfg. Services added earlier are dropped, so the
            // application has to add its own after this point.
            host().db = Db{};
            db_add_builtin(host().db, c.att_cfg);
            trace::emit(trace::stack, "stack",
                        trace::fmt("configured: role 0x%02x, address %s (type %u), pairing mode %u, MTU %u, "
                                   "data length %u octets / %u us, att_cfg 0x%04x",
                                   c.role, bdaddr_text(c.addr.addr).c_str(), c.addr_type, c.pairing_mode, c.max_mtu,
                                   c.sugg_max_tx_octets, c.sugg_max_tx_time, c.att_cfg));
        }
    }
    send_gapm_cmp(m.src, GAPM_SET_DEV_CONFIG, status);
}

// In units of 0.625 ms, so the range runs from 20 ms to 10.24 s.
constexpr uint16_t ADV_INTERVAL_MIN = 0x0020, ADV_INTERVAL_MAX = 0x4000;
constexpr uint8_t AD_TYPE_FLAGS = 0x01;
constexpr uint8_t FLAGS_LE_GENERAL = 0x02, FLAGS_LE_LIMITED = 0x01, FLAGS_NO_BR_EDR = 0x04;
constexpr size_t AIR_ADV_DATA_MAX = 31;

// Why the stack refuses an advertising command, or nullptr.
const char *adv_problem(const gapm_start_advertise_cmd &c)
{
    const gapm_adv_host &a = c.info.host;
    if (c.op.code != GAPM_ADV_UNDIRECT && c.op.code != GAPM_ADV_NON_CONN)
        return "only undirected and non-connectable advertising are modelled";
    // Because intv_min <= intv_max is tested as well, checking the lower bound on one and the
    // upper bound on the other keeps both in range.
    if (c.intv_min > c.intv_max || c.intv_min < ADV_INTERVAL_MIN || c.intv_max > ADV_INTERVAL_MAX)
        return "advertising interval";
    // One bit for each of the three advertising channels, and at least one must be set: 0x05
    // passes, 0x00 and 0x08 do not.
    if (c.channel_map == 0 || (c.channel_map & ~7))
        return "channel map";
    if (a.mode > GAP_BROADCASTER_MODE)
        return "advertising mode";
    if (a.adv_filt_policy > 3)
        return "filter policy";
    if ((a.mode == GAP_GEN_DISCOVERABLE || a.mode == GAP_LIM_DISCOVERABLE) && a.adv_filt_policy != 0)
        return "a discoverable device cannot filter scanners or initiators";
    if (a.adv_data_len > GAP_ADV_DATA_LEN)
        return "advertising data longer than 31 bytes on air with the Flags element";
    if (a.scan_rsp_data_len > GAP_SCAN_RSP_DATA_LEN)
        return "scan response longer than 31 bytes";
    return nullptr;
}

// Validates, translates the command into ble::AdvParams, hands it to the controller, and changes
// the host state only once nothing can refuse any more. Success sends no completion here; the
// operation and requester are kept in the host state instead.
void handle_start_advertise(const kernel::Message &m)
{
    Host &h = host();
    gapm_start_advertise_cmd c{};
    // A short message fills only the start of the zeroed structure, so c.op.code can still be read
    // for the refusal.
    std::memcpy(&c, m.param, std::min<size_t>(m.len, sizeof c));
    ble::Controller *ctrl = ble::controller();
    uint8_t status = GAP_ERR_NO_ERROR;
    const char *why = nullptr;
    // Each branch that sets a status also sets why, which the trace below relies on. adv_problem
    // comes last, as its fields mean something only in a complete command.
    if (m.len < sizeof c)
        status = GAP_ERR_INVALID_PARAM, why = "command too short";
    else if (!h.config.configured)
        status = GAP_ERR_COMMAND_DISALLOWED, why = "the device is not configured";
    else if (h.advertising || (ctrl && ctrl->advertising()))
        status = GAP_ERR_COMMAND_DISALLOWED, why = "already advertising";
    else if ((why = adv_problem(c)) != nullptr)
        status = GAP_ERR_INVALID_PARAM;
    if (status) {
        trace::emit(trace::stack, "stack", std::string("advertising refused: ") + why);
        return send_gapm_cmp(m.src, c.op.code, status);
    }
    const gapm_adv_host &a = c.info.host;
    ble::AdvParams p;
    // Non-connectable advertising becomes scannable when there is scan response data to give out,
    // and plain non-connectable otherwise.
    p.type = c.op.code == GAPM_ADV_UNDIRECT ? ble::AdvType::CONNECTABLE_UNDIRECTED
             : a.scan_rsp_data_len         ? ble::AdvType::SCANNABLE_UNDIRECTED
                                           : ble::AdvType::NON_CONNECTABLE;
    p.interval_min = c.intv_min;
    p.interval_max = c.intv_max;
    p.channel_map = c.channel_map;
    p.filter_policy = a.adv_filt_policy;
    std::memcpy(p.own.addr, h.config.cmd.addr.addr, BD_ADDR_LEN);
    p.own.type = (h.config.cmd.addr_type & GAPM_CFG_ADDR_PRIVATE) ? ADDR_RAND : ADDR_PUBLIC;
    // General discoverable gives 0x06, limited gives 0x05, and the other modes leave 0x04.
    uint8_t flags = FLAGS_NO_BR_EDR;
    if (a.mode == GAP_GEN_DISCOVERABLE)
        flags |= FLAGS_LE_GENERAL;
    else if (a.mode == GAP_LIM_DISCOVERABLE)
        flags |= FLAGS_LE_LIMITED;
    // The Flags element takes the first three bytes: length 2 (type plus value), type, flags. Five
    // bytes of application data thus give eight on air. adv_problem has already capped the length,
    // so the total stays within 31.
    p.adv_data.assign(3u + a.adv_data_len, 0);
    p.adv_data[0] = 2;
    p.adv_data[1] = AD_TYPE_FLAGS;
    p.adv_data[2] = flags;
    std::copy(a.adv_data, a.adv_data + a.adv_data_len, p.adv_data.begin() + 3);
    p.scan_rsp.assign(a.scan_rsp_data, a.scan_rsp_data + a.scan_rsp_data_len);
    static_assert(3 + GAP_ADV_DATA_LEN == AIR_ADV_DATA_MAX, "Flags element and application data fill 31 bytes");
    // Without a controller the start still counts as accepted, and a second start is then refused
    // as already advertising.
    if (!ctrl) {
        trace::emit(trace::stack, "stack", "no controller: the advertising goes nowhere");
    } else if (!ctrl->start_advertising(p)) {
        trace::emit(trace::stack, "stack", "advertising refused by the controller");
        return send_gapm_cmp(m.src, c.op.code, GAP_ERR_COMMAND_DISALLOWED);
    }
    h.advertising = true;
    h.adv_operation = c.op.code;
    h.adv_src = m.src;
    trace::emit(trace::stack, "stack",
                trace::fmt("advertising every %u..%u x 0.625 ms on channel map %u, filter policy %u, data ",
                           c.intv_min, c.intv_max, c.channel_map, a.adv_filt_policy) +
                    trace::hex(p.adv_data.data(), p.adv_data.size()) + ", scan response " +
                    (p.scan_rsp.empty() ? std::string("(none)") : trace::hex(p.scan_rsp.data(), p.scan_rsp.size())));
}

// Builds the profile, gives it a task number, registers it and creates its kernel task. The added
// indication goes out before the completion.
void handle_profile_add(const kernel::Message &m)
{
    Host &h = host();
    gapm_profile_task_add_cmd c{};
    std::memcpy(&c, m.param, std::min<size_t>(m.len, sizeof c));
    uint8_t status = GAP_ERR_NO_ERROR;
    std::unique_ptr<Profile> profile;
    // Making a profile can change the database before it fails, so a copy is kept and put back on
    // refusal.
    Db saved = h.db;
    if (m.len < sizeof c)
        status = GAP_ERR_INVALID_PARAM;
    else if (!h.config.configured || h.profiles.count(c.prf_task_id) || h.next_profile_type > KE_TASK_TYPE_MAX)
        status = GAP_ERR_COMMAND_DISALLOWED;
    else
        profile = make_profile(c.prf_task_id, c, m.param + sizeof c, m.len - sizeof c, status);
    // Applied before the decision, so the rollback below follows the status that is really
    // reported.
    status = completion_status(GAPM_CMP_EVT, GAPM_PROFILE_TASK_ADD, status);
    if (status || !profile) {
        h.db = saved;
        trace::emit(trace::stack, "stack", trace::fmt("profile 0x%02X not added (0x%02X)", c.prf_task_id, status));
        return send_gapm_cmp_final(m.src, GAPM_PROFILE_TASK_ADD, status ? status : uint8_t(GAP_ERR_INVALID_PARAM));
    }
    // Advanced only on success, so a refused add uses up no task number.
    uint8_t type = h.next_profile_type++;
    profile->task_type = type;
    profile->env.prf_env.task = type;
    profile->env.prf_env.id = c.prf_task_id;
    // Read before the move below empties the pointer.
    uint16_t start = profile->start_hdl;
    const char *name = c.prf_task_id == TASK_ID_BASS ? "BASS" : "DISS";
    h.profiles[c.prf_task_id] = std::move(profile);
    // The handler captures the task number rather than the profile and looks it up for each
    // message. A message whose profile is no longer registered is therefore traced and dropped
    // instead of reaching a dangling pointer.
    kernel::create_native_task(type, BLE_CONNECTION_MAX, name, [type](const kernel::Message &msg) {
        for (auto &[id, p] : host().profiles)
            if (p->task_type == type)
                return p->handle(msg);
        trace::emit(trace::stack, "stack", "profile task without a profile: " + kernel::msg_name(msg.id) + " dropped");
        return int(KE_MSG_CONSUMED);
    });
    trace::emit(trace::stack, "stack", trace::fmt("profile %s added as task %u, services from 0x%04X", name, type, start));
    auto *ind = kernel::alloc<gapm_profile_added_ind>(GAPM_PROFILE_ADDED_IND, m.src, TASK_GAPM);
    ind->prf_task_id = c.prf_task_id;
    ind->prf_task_nb = type;
    ind->start_hdl = start;
    ke_msg_send(ind);
    send_gapm_cmp_final(m.src, GAPM_PROFILE_TASK_ADD, GAP_ERR_NO_ERROR);
}

} // namespace

// Messages without a model are traced and consumed with no answer to the sender.
int gapm_handle(const kernel::Message &m)
{
    switch (m.id) {
    case GAPM_RESET_CMD:
        handle_reset(m);
        break;
    case GAPM_SET_DEV_CONFIG_CMD:
        handle_set_dev_config(m);
        break;
    case GAPM_START_ADVERTISE_CMD:
        handle_start_advertise(m);
        break;
    case GAPM_PROFILE_TASK_ADD_CMD:
        handle_profile_add(m);
        break;
    default:
        trace::emit(trace::stack, "stack", "GAPM: no model for " + kernel::msg_name(m.id));
        break;
    }
    return KE_MSG_CONSUMED;
}

} // namespace vchip::stack
