// GAP manager task of the stack model.
#include <algorithm>
#include <cstring>

#include "stack_model.h"
#include "vchip/crypto.h"
#include "vchip/ll/pdu.h"
#include "vchip/trace.h"

namespace vchip::stack {
namespace {

// Carries out the commands sent to the GAP manager task and answers them with completion events.
// gapm_handle picks a handler by message id, and the handlers share the state behind host(),
// passing list and advertising changes on to the controller when there is one. Order matters: a
// reset must come before the device configuration, and the configuration before advertising or
// adding a profile. Running advertising blocks changes to the filter lists. An accepted start of
// advertising gets no completion at once; handle_cancel sends it later to the task that started
// it.
constexpr uint16_t MTU_MIN = 23, MTU_MAX = 512;
// The time bounds below match these octet bounds on the 1M PHY, at 8 us per octet with 14 octets
// of framing and MIC: (27 + 14) * 8 = 328 and (251 + 14) * 8 = 2120.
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
    // Each privacy bit passes the mask test above on its own, so the pair has to be caught here.
    if ((c.addr_type & GAPM_CFG_ADDR_HOST_PRIVACY) && (c.addr_type & GAPM_CFG_ADDR_CTNL_PRIVACY))
        return "host and controller privacy both asked";
    // Addresses are stored least significant octet first, so addr[5] holds the top bits. 0xD3 &
    // 0xC0 gives 0xC0 and passes; 0x93 & 0xC0 gives 0x80 and is refused.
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
    // The upper bound is the configured MTU, not MTU_MAX, so this test relies on max_mtu having
    // passed the one before. With max_mtu 100, an MPS of 101 is refused.
    if (c.max_mps < MTU_MIN || c.max_mps > c.max_mtu)
        return "maximum MPS outside 23 to the maximum MTU";
    return nullptr;
}

// Accepts a reset only when the command is complete and names GAPM_RESET. A refused reset leaves
// the host state and the controller's lists as they were, and is still answered.
void handle_reset(const kernel::Message &m)
{
    auto *cmd = reinterpret_cast<const gapm_reset_cmd *>(m.param);
    uint8_t status = GAP_ERR_NO_ERROR;
    // The length is tested first, so operation is not read from a message too short to hold it.
    if (m.len < sizeof(gapm_reset_cmd) || cmd->operation != GAPM_RESET) {
        status = GAP_ERR_INVALID_PARAM;
    } else {
        clear_host();
        // Set after clear_host so that the clearing cannot undo it. handle_set_dev_config refuses
        // every configuration until this flag is true.
        host().reset_done = true;
        // The controller keeps lists of its own, filled by the list commands, so they are emptied
        // along with the host's. There may be no controller at all.
        if (ble::Controller *ctrl = ble::controller()) {
            ctrl->set_accept_list({});
            ctrl->set_resolving_list({});
        }
        uint8_t addr[6];
        Device_Param_Read(PARAM_ID_PUBLIC_BLE_ADDRESS, addr);
        trace::emit(trace::stack, "stack", "reset");
    }
    send_gapm_cmp(m.src, GAPM_RESET, status);
}

// Stores the configuration and starts a new attribute database, in that order of checks: length,
// earlier reset, then the field values. A refusal at any step leaves the old configuration and
// database in place.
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
        // Works on a local copy, so reading the fields does not depend on how the message bytes
        // are aligned.
        std::memcpy(&c, m.param, sizeof c);
        if (const char *problem = config_problem(c)) {
            status = GAP_ERR_INVALID_PARAM;
            trace::emit(trace::stack, "stack", std::string("device configuration refused: ") + problem);
        } else {
            host().config = Config{true, c};
            // A new configuration drops every service added before it. Services and profiles
            // therefore have to be added after the configuration, and they join the built-in ones
            // placed here first.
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

// In units of 0.625 ms: 0x0020 is 32 units or 20 ms, and 0x4000 is 16384 units or 10.24 s.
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
    // Because the minimum may not exceed the maximum, testing the minimum against the lower bound
    // and the maximum against the upper one bounds both values.
    if (c.intv_min > c.intv_max || c.intv_min < ADV_INTERVAL_MIN || c.intv_max > ADV_INTERVAL_MAX)
        return "advertising interval";
    // Bits 0 to 2 select the three advertising channels, and at least one must be set. 0x05
    // passes; 0x08 leaves 0x08 after the mask and is refused.
    if (c.channel_map == 0 || (c.channel_map & ~7))
        return "channel map";
    if (c.op.addr_src != GAPM_STATIC_ADDR)
        return "only the configured address is modelled (addr_src GAPM_STATIC_ADDR)";
    if (a.mode > GAP_BROADCASTER_MODE)
        return "advertising mode";
    if (a.adv_filt_policy > 3)
        return "filter policy";
    if ((a.mode == GAP_GEN_DISCOVERABLE || a.mode == GAP_LIM_DISCOVERABLE) && a.adv_filt_policy != 0)
        return "a discoverable device cannot filter scanners or initiators";
    // The caller copies both payloads by these length fields, so the limits here also keep those
    // copies inside the command's arrays.
    if (a.adv_data_len > GAP_ADV_DATA_LEN)
        return "advertising data longer than 31 bytes on air with the Flags element";
    if (a.scan_rsp_data_len > GAP_SCAN_RSP_DATA_LEN)
        return "scan response longer than 31 bytes";
    return nullptr;
}

// Checks the command, translates it into the controller's parameters and records who started the
// advertising. Only refusals are completed here: on success the operation stays open, and the
// stored operation and source let handle_cancel complete it.
void handle_start_advertise(const kernel::Message &m)
{
    Host &h = host();
    gapm_start_advertise_cmd c{};
    // A short command is copied as far as it goes into a zeroed record, so that the refusal can
    // still name its operation code, or 0 when that is missing.
    std::memcpy(&c, m.param, std::min<size_t>(m.len, sizeof c));
    ble::Controller *ctrl = ble::controller();
    uint8_t status = GAP_ERR_NO_ERROR;
    const char *why = nullptr;
    // The first test that fails decides the status. Length comes first because adv_problem reads
    // the whole record.
    if (m.len < sizeof c)
        status = GAP_ERR_INVALID_PARAM, why = "command too short";
    else if (!h.config.configured)
        status = GAP_ERR_COMMAND_DISALLOWED, why = "the device is not configured";
    else if (h.advertising || (ctrl && ctrl->advertising()))
        status = GAP_ERR_COMMAND_DISALLOWED, why = "already advertising";
    else if ((why = adv_problem(c)) != nullptr)
        status = GAP_ERR_INVALID_PARAM;
    // Every branch that sets a status also sets why, which has to hold because a null pointer
    // cannot be turned into a std::string.
    if (status) {
        trace::emit(trace::stack, "stack", std::string("advertising refused: ") + why);
        return send_gapm_cmp(m.src, c.op.code, status);
    }
    const gapm_adv_host &a = c.info.host;
    ble::AdvParams p;
    // The application does not ask for scannable advertising directly: a non-connectable command
    // with 5 scan response bytes becomes SCANNABLE_UNDIRECTED, and with none NON_CONNECTABLE.
    p.type = c.op.code == GAPM_ADV_UNDIRECT ? ble::AdvType::CONNECTABLE_UNDIRECTED
             : a.scan_rsp_data_len         ? ble::AdvType::SCANNABLE_UNDIRECTED
                                           : ble::AdvType::NON_CONNECTABLE;
    p.interval_min = c.intv_min;
    p.interval_max = c.intv_max;
    p.channel_map = c.channel_map;
    p.filter_policy = a.adv_filt_policy;
    std::memcpy(p.own.addr, h.config.cmd.addr.addr, BD_ADDR_LEN);
    // The type must follow the configuration's private bit, because the same six bytes name a
    // different device as a public and as a random address.
    p.own.type = (h.config.cmd.addr_type & GAPM_CFG_ADDR_PRIVATE) ? ADDR_RAND : ADDR_PUBLIC;
    uint8_t flags = FLAGS_NO_BR_EDR;
    // Gives 0x06 for general discoverable, 0x05 for limited discoverable and 0x04 for the other
    // modes.
    if (a.mode == GAP_GEN_DISCOVERABLE)
        flags |= FLAGS_LE_GENERAL;
    else if (a.mode == GAP_LIM_DISCOVERABLE)
        flags |= FLAGS_LE_LIMITED;
    // The stack puts the Flags element in front of the application's data. With 10 application
    // bytes the payload is 13 long: 2, 1, flags, then the 10 bytes.
    p.adv_data.assign(3u + a.adv_data_len, 0);
    // An element's length octet counts the type and the value but not itself, hence 2 for a
    // three-octet element.
    p.adv_data[0] = 2;
    p.adv_data[1] = AD_TYPE_FLAGS;
    p.adv_data[2] = flags;
    std::copy(a.adv_data, a.adv_data + a.adv_data_len, p.adv_data.begin() + 3);
    p.scan_rsp.assign(a.scan_rsp_data, a.scan_rsp_data + a.scan_rsp_data_len);
    static_assert(3 + GAP_ADV_DATA_LEN == AIR_ADV_DATA_MAX, "Flags element and application data fill 31 bytes");
    // Without a controller the command still succeeds and the state below is set, so a later
    // cancel works the same way.
    if (!ctrl) {
        trace::emit(trace::stack, "stack", "no controller: the advertising goes nowhere");
    } else if (!ctrl->start_advertising(p)) {
        trace::emit(trace::stack, "stack", "advertising refused by the controller");
        return send_gapm_cmp(m.src, c.op.code, GAP_ERR_COMMAND_DISALLOWED);
    }
    // Set only once the controller has accepted, so a refusal leaves no trace of advertising that
    // would block list changes or the next start.
    h.advertising = true;
    h.adv_operation = c.op.code;
    h.adv_src = m.src;
    trace::emit(trace::stack, "stack",
                trace::fmt("advertising every %u..%u x 0.625 ms on channel map %u, filter policy %u, data ",
                           c.intv_min, c.intv_max, c.channel_map, a.adv_filt_policy) +
                    trace::hex(p.adv_data.data(), p.adv_data.size()) + ", scan response " +
                    (p.scan_rsp.empty() ? std::string("(none)") : trace::hex(p.scan_rsp.data(), p.scan_rsp.size())));
}

// Builds a profile, gives it the next free task type and registers a kernel task for it. The
// requester gets GAPM_PROFILE_ADDED_IND first and the completion after it.
void handle_profile_add(const kernel::Message &m)
{
    Host &h = host();
    gapm_profile_task_add_cmd c{};
    std::memcpy(&c, m.param, std::min<size_t>(m.len, sizeof c));
    uint8_t status = GAP_ERR_NO_ERROR;
    std::unique_ptr<Profile> profile;
    // Kept so that a refused add can put the attribute database back as it was.
    Db saved = h.db;
    // A profile id can be added once, and only while task types are left. Bytes after the fixed
    // command are the profile's own parameters, and m.len - sizeof c cannot wrap because shorter
    // messages stop here.
    if (m.len < sizeof c)
        status = GAP_ERR_INVALID_PARAM;
    else if (!h.config.configured || h.profiles.count(c.prf_task_id) || h.next_profile_type > KE_TASK_TYPE_MAX)
        status = GAP_ERR_COMMAND_DISALLOWED;
    else
        profile = make_profile(c.prf_task_id, c, m.param + sizeof c, m.len - sizeof c, status);
    // The returned status is the one that counts. It can be an error even when make_profile
    // succeeded, and the add is then undone too.
    status = completion_status(GAPM_CMP_EVT, GAPM_PROFILE_TASK_ADD, status);
    if (status || !profile) {
        h.db = saved;
        trace::emit(trace::stack, "stack", trace::fmt("profile 0x%02X not added (0x%02X)", c.prf_task_id, status));
        // A missing profile with a zero status must not be reported as success, so it becomes
        // GAP_ERR_INVALID_PARAM.
        return send_gapm_cmp_final(m.src, GAPM_PROFILE_TASK_ADD, status ? status : uint8_t(GAP_ERR_INVALID_PARAM));
    }
    // The number is taken only after every check has passed, so refused adds use up no task types.
    uint8_t type = h.next_profile_type++;
    profile->task_type = type;
    profile->env.prf_env.task = type;
    profile->env.prf_env.id = c.prf_task_id;
    // Read now because profile is empty after the move into the map below.
    uint16_t start = profile->start_hdl;
    const char *name = c.prf_task_id == TASK_ID_BASS ? "BASS" : "DISS";
    h.profiles[c.prf_task_id] = std::move(profile);
    // The task captures its type number rather than a pointer and looks the profile up for each
    // message. A message that arrives when the profile is no longer in the map is logged and
    // dropped instead of reaching a dead object.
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

// ---- Filter lists ----

bool same_identity(const ble::Address &a, const ble::Address &b)
{
    // The type is part of the identity: equal address bytes with different types are two entries.
    return a.type == b.type && !std::memcmp(a.addr, b.addr, BD_ADDR_LEN);
}

ble::Address address_of(const bd_addr &addr, uint8_t type)
{
    ble::Address a{};
    std::memcpy(a.addr, addr.addr, BD_ADDR_LEN);
    a.type = type;
    return a;
}

// Adds, removes or clears entries of a list as a whole: a command that cannot be carried out
// for every entry changes nothing. Returns the status.
template <typename Entry, typename Key>
uint8_t change_list(std::vector<Entry> &list, size_t capacity, bool add, bool remove, const std::vector<Entry> &in,
                    Key key, const char *&why)
{
    // All changes go to a copy that replaces the list only at the end, which is what makes an
    // early return leave the list untouched.
    std::vector<Entry> next = list;
    // Searches the copy, so earlier entries of the same command count. Adding one new identity
    // twice takes one slot; removing it twice fails at the second and undoes the first.
    auto find = [&](const Entry &e) {
        return std::find_if(next.begin(), next.end(), [&](const Entry &x) { return same_identity(key(x), key(e)); });
    };
    for (const Entry &e : in) {
        if (key(e).type > ADDR_RAND)
            return why = "address type", GAP_ERR_INVALID_PARAM;
        // Looked up before the capacity test, so refreshing an entry works even when the list is
        // full.
        auto it = find(e);
        if (add && it != next.end())
            *it = e; // a second add of one identity refreshes it
        else if (add && next.size() >= capacity)
            return why = "the list is full", GAP_ERR_INSUFF_RESOURCES;
        else if (add)
            next.push_back(e);
        else if (remove && it == next.end())
            return why = "an entry to remove is not in the list", GAP_ERR_NOT_FOUND;
        else if (remove)
            next.erase(it);
    }
    // Neither flag means clear; callers pass no entries then.
    if (!add && !remove)
        next.clear();
    list = std::move(next);
    return GAP_ERR_NO_ERROR;
}

// The status and why when a list command cannot run now. Controllers refuse list changes while
// advertising uses the lists.
uint8_t list_change_problem(const kernel::Message &m, size_t header, size_t entry_size, const char *&why)
{
    // The first test protects the read of the entry count in param[1]. The second then requires
    // room for that many entries: a count of 3 needs header + 3 * entry_size bytes. It applies to
    // a clear command as well.
    if (m.len < header || m.len < header + m.param[1] * entry_size)
        return why = "command shorter than its entries", GAP_ERR_INVALID_PARAM;
    ble::Controller *ctrl = ble::controller();
    // Either view of advertising is enough to refuse, since the host's flag and the controller's
    // state can differ for a while.
    if (host().advertising || (ctrl && ctrl->advertising()))
        return why = "advertising is running", GAP_ERR_COMMAND_DISALLOWED;
    return GAP_ERR_NO_ERROR;
}

void handle_white_list_mgt(const kernel::Message &m)
{
    Host &h = host();
    // An empty message has no operation octet to read, so 0 takes its place, also in the answer.
    uint8_t operation = m.len ? m.param[0] : 0;
    // The size query changes nothing, so it is answered before the list checks and works during
    // advertising too.
    if (operation == GAPM_GET_WLIST_SIZE) {
        auto *ind = kernel::alloc<gapm_white_list_size_ind>(GAPM_WHITE_LIST_SIZE_IND, m.src, TASK_GAPM);
        ind->size = static_cast<uint8_t>(ble::ACCEPT_LIST_CAPACITY);
        ke_msg_send(ind);
        return send_gapm_cmp(m.src, operation, GAP_ERR_NO_ERROR);
    }
    const char *why = nullptr;
    uint8_t status = GAP_ERR_NO_ERROR;
    if (operation != GAPM_ADD_DEV_IN_WLIST && operation != GAPM_RMV_DEV_FRM_WLIST && operation != GAPM_CLEAR_WLIST)
        status = GAP_ERR_INVALID_PARAM, why = "operation";
    else
        status = list_change_problem(m, offsetof(gapm_white_list_mgt_cmd, devices), sizeof(gap_bdaddr), why);
    if (!status) {
        std::vector<ble::Address> in;
        const uint8_t *p = m.param + offsetof(gapm_white_list_mgt_cmd, devices);
        // For a clear command the loop does not run, whatever the count says, so change_list
        // receives no entries.
        for (uint8_t i = 0; operation != GAPM_CLEAR_WLIST && i < m.param[1]; i++) {
            gap_bdaddr d;
            // The count was checked against the message length above, so this offset stays inside
            // the message.
            std::memcpy(&d, p + i * sizeof d, sizeof d);
            in.push_back(address_of(d.addr, d.addr_type));
        }
        status = change_list(h.white_list, ble::ACCEPT_LIST_CAPACITY, operation == GAPM_ADD_DEV_IN_WLIST,
                             operation == GAPM_RMV_DEV_FRM_WLIST, in, [](const ble::Address &a) { return a; }, why);
    }
    // On success the controller gets the whole new list rather than the change, so the two cannot
    // drift apart over several commands.
    if (status)
        trace::emit(trace::stack, "stack",
                    trace::fmt("white list command 0x%02X refused (0x%02X): ", operation, status) + why);
    else if (ble::Controller *ctrl = ble::controller())
        ctrl->set_accept_list(h.white_list);
    send_gapm_cmp(m.src, operation, status);
}

// Follows the same path as the white list command, with a peer key in each entry and no size
// query.
void handle_ral_mgt(const kernel::Message &m)
{
    Host &h = host();
    uint8_t operation = m.len ? m.param[0] : 0;
    const char *why = nullptr;
    uint8_t status = GAP_ERR_NO_ERROR;
    if (operation != GAPM_ADD_DEV_IN_RAL && operation != GAPM_RMV_DEV_FRM_RAL && operation != GAPM_CLEAR_RAL)
        status = GAP_ERR_INVALID_PARAM, why = "operation";
    else
        status = list_change_problem(m, offsetof(gapm_ral_mgt_cmd, devices), sizeof(gap_ral_dev_info), why);
    if (!status) {
        std::vector<ble::ResolvingEntry> in;
        const uint8_t *p = m.param + offsetof(gapm_ral_mgt_cmd, devices);
        for (uint8_t i = 0; operation != GAPM_CLEAR_RAL && i < m.param[1]; i++) {
            gap_ral_dev_info d;
            std::memcpy(&d, p + i * sizeof d, sizeof d);
            ble::ResolvingEntry e{address_of(d.addr, d.addr_type), {}};
            std::memcpy(e.peer_irk, d.peer_irk.key, GAP_KEY_LEN);
            in.push_back(e);
        }
        // Entries are matched by identity alone, so adding a known identity with another key
        // replaces the stored key.
        status = change_list(h.resolving_list, ble::RESOLVING_LIST_CAPACITY, operation == GAPM_ADD_DEV_IN_RAL,
                             operation == GAPM_RMV_DEV_FRM_RAL, in,
                             [](const ble::ResolvingEntry &e) { return e.identity; }, why);
    }
    if (status)
        trace::emit(trace::stack, "stack",
                    trace::fmt("resolving list command 0x%02X refused (0x%02X): ", operation, status) + why);
    else if (ble::Controller *ctrl = ble::controller())
        ctrl->set_resolving_list(h.resolving_list);
    send_gapm_cmp(m.src, operation, status);
}

// ---- Address resolution ----

// The identity the resolving list gives a key, for the timeline; empty when it has none.
std::string identity_of_key(const uint8_t key[GAP_KEY_LEN])
{
    // The first entry with this key wins. The text starts with a space because it is appended to a
    // finished message.
    for (auto &e : host().resolving_list)
        if (!std::memcmp(e.peer_irk, key, GAP_KEY_LEN))
            return " (identity " + ll::address_text(e.identity) + ")";
    return {};
}

void handle_resolv_addr(const kernel::Message &m)
{
    constexpr size_t header = offsetof(gapm_resolv_addr_cmd, irk);
    // Tests run from left to right: the key count in param[1] is read only once the header is
    // known to be there, and the keys only once all of them fit.
    if (m.len < header || m.param[1] == 0 || m.len < header + m.param[1] * sizeof(gap_sec_key)) {
        trace::emit(trace::stack, "stack", "address resolution refused: no keys, or fewer than it says");
        return send_gapm_cmp(m.src, GAPM_RESOLV_ADDR, GAP_ERR_INVALID_PARAM);
    }
    gapm_resolv_addr_cmd c;
    // Only the part before the keys is copied; the irk member of c stays unset, and the keys are
    // read from the message one at a time.
    std::memcpy(&c, m.param, header);
    // Shown as a random address, since resolvable private addresses are a kind of random address.
    std::string text = ll::address_text(address_of(c.addr, ADDR_RAND));
    for (uint8_t i = 0; i < c.nb_key; i++) {
        gap_sec_key key;
        std::memcpy(&key, m.param + header + i * sizeof key, sizeof key);
        // Keys are tried in the order sent and the first match ends the search, so a later key
        // that also matches is not reported.
        if (!crypto::rpa_resolves(crypto::InAddr(c.addr.addr, 6), crypto::In128(key.key, 16)))
            continue;
        trace::emit(trace::stack, "stack",
                    trace::fmt("address %s resolved by key %u of %u", text.c_str(), i + 1u, c.nb_key) +
                        identity_of_key(key.key));
        auto *ind = kernel::alloc<gapm_addr_solved_ind>(GAPM_ADDR_SOLVED_IND, m.src, TASK_GAPM);
        ind->addr = c.addr;
        ind->irk = key;
        // The indication with the matching key goes out before the completion, so the application
        // has the result when the command ends.
        ke_msg_send(ind);
        return send_gapm_cmp(m.src, GAPM_RESOLV_ADDR, GAP_ERR_NO_ERROR);
    }
    trace::emit(trace::stack, "stack", trace::fmt("address %s not resolved by %u keys", text.c_str(), c.nb_key));
    send_gapm_cmp(m.src, GAPM_RESOLV_ADDR, GAP_ERR_NOT_FOUND);
}

// ---- Cancel ----

void handle_cancel(const kernel::Message &m)
{
    // Ends running advertising. This is the only operation that can be cancelled here.
    Host &h = host();
    ble::Controller *ctrl = ble::controller();
    // A connection the controller has taken but not yet reported ends the advertising by itself.
    if (!h.advertising || (ctrl && !ctrl->advertising())) {
        trace::emit(trace::stack, "stack", "cancel refused: nothing to cancel");
        return send_gapm_cmp(m.src, GAPM_CANCEL, GAP_ERR_COMMAND_DISALLOWED);
    }
    // With no controller the host's flag alone stands for the advertising, and clearing it is
    // enough.
    if (ctrl)
        ctrl->stop_advertising();
    h.advertising = false;
    trace::emit(trace::stack, "stack", "advertising cancelled");
    // Two completions are due: the open advertising command ends with GAP_ERR_CANCELED at the task
    // that started it, then the cancel itself succeeds at its sender, which may be another task.
    send_gapm_cmp(h.adv_src, h.adv_operation, GAP_ERR_CANCELED);
    send_gapm_cmp(m.src, GAPM_CANCEL, GAP_ERR_NO_ERROR);
}

} // namespace

// Consumes every message, including unknown ones, so none is kept for later delivery.
int gapm_handle(const kernel::Message &m)
{
    // Tested before the dispatch, so such a message neither changes state nor gets an answer from
    // the stack.
    if (left_unanswered(m.id)) {
        trace::emit(trace::stack, "stack", kernel::msg_name(m.id) + " left to the test");
        return KE_MSG_CONSUMED;
    }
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
    case GAPM_WHITE_LIST_MGT_CMD:
        handle_white_list_mgt(m);
        break;
    case GAPM_RAL_MGT_CMD:
        handle_ral_mgt(m);
        break;
    case GAPM_RESOLV_ADDR_CMD:
        handle_resolv_addr(m);
        break;
    case GAPM_CANCEL_CMD:
        handle_cancel(m);
        break;
    default:
        // An unknown command is only logged; its sender gets no completion event.
        trace::emit(trace::stack, "stack", "GAPM: no model for " + kernel::msg_name(m.id));
        break;
    }
    return KE_MSG_CONSUMED;
}

} // namespace vchip::stack
