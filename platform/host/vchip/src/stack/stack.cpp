// Start calls of the stack, its task set-up, the device-parameter interface and the test hooks
// on completion statuses.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>

#include "ble_stack.h"
#include "stack_model.h"
#include "vchip/chip.h"
#include "vchip/trace.h"

namespace vchip::stack {
namespace {

// An override for one kind of completion; completion_status counts it down and removes it when it
// is used up.
struct Forced {
    uint8_t status;
    // Completions still to be overridden. An entry set with zero or less changes nothing, because
    // completion_status then returns the natural status.
    int count;
};

struct State {
    // 0 means not set: BLE_DeviceParam_Set_ClockAccuracy takes 1 to 500, and BLE_InitNoTL tests
    // for 0.
    uint16_t clock_ppm = 0;
    bool started = false;
    // Keyed by completion message and operation together, so the same operation number under two
    // completion messages has two separate overrides.
    std::map<std::pair<ke_msg_id_t, uint8_t>, Forced> forced;
    // Not touched by reset(); it holds until leave_unanswered replaces it.
    std::vector<ke_msg_id_t> unanswered;
    Host host;
};

// The state is built on first use, so static objects elsewhere may call in during start-up without
// depending on the order in which files are initialised.
State &st()
{
    static State s;
    return s;
}

// The keys the chip keeps in its information area (the same for every simulated chip).
const uint8_t CHIP_IRK[16] = {0x3a, 0x91, 0x0c, 0x57, 0xe2, 0x48, 0xb6, 0x1d, 0x70, 0xc5, 0x2f, 0x83, 0x9e, 0x64, 0x0b, 0xd1};
const uint8_t CHIP_CSRK[16] = {0xc4, 0x19, 0x7e, 0x02, 0x5b, 0xa8, 0x33, 0xf6, 0x8d, 0x40, 0xe9, 0x15, 0x6c, 0xb2, 0x27, 0x9a};
const uint8_t CHIP_PUBLIC_ADDR[6] = {0x2c, 0x13, 0x00, 0x5a, 0x60, 0x00};

void name_ids()
{
    static const struct {
        ke_msg_id_t id;
        const char *name;
    } names[] = {
        {GAPM_CMP_EVT, "GAPM_CMP_EVT"},
        {GAPM_DEVICE_READY_IND, "GAPM_DEVICE_READY_IND"},
        {GAPM_RESET_CMD, "GAPM_RESET_CMD"},
        {GAPM_CANCEL_CMD, "GAPM_CANCEL_CMD"},
        {GAPM_SET_DEV_CONFIG_CMD, "GAPM_SET_DEV_CONFIG_CMD"},
        {GAPM_WHITE_LIST_MGT_CMD, "GAPM_WHITE_LIST_MGT_CMD"},
        {GAPM_WHITE_LIST_SIZE_IND, "GAPM_WHITE_LIST_SIZE_IND"},
        {GAPM_START_ADVERTISE_CMD, "GAPM_START_ADVERTISE_CMD"},
        {GAPM_RESOLV_ADDR_CMD, "GAPM_RESOLV_ADDR_CMD"},
        {GAPM_ADDR_SOLVED_IND, "GAPM_ADDR_SOLVED_IND"},
        {GAPM_PROFILE_TASK_ADD_CMD, "GAPM_PROFILE_TASK_ADD_CMD"},
        {GAPM_PROFILE_ADDED_IND, "GAPM_PROFILE_ADDED_IND"},
        {GAPM_RAL_MGT_CMD, "GAPM_RAL_MGT_CMD"},
        {GAPC_CMP_EVT, "GAPC_CMP_EVT"},
        {GAPC_CONNECTION_REQ_IND, "GAPC_CONNECTION_REQ_IND"},
        {GAPC_CONNECTION_CFM, "GAPC_CONNECTION_CFM"},
        {GAPC_DISCONNECT_IND, "GAPC_DISCONNECT_IND"},
        {GAPC_DISCONNECT_CMD, "GAPC_DISCONNECT_CMD"},
        {GAPC_GET_DEV_INFO_REQ_IND, "GAPC_GET_DEV_INFO_REQ_IND"},
        {GAPC_GET_DEV_INFO_CFM, "GAPC_GET_DEV_INFO_CFM"},
        {GAPC_PARAM_UPDATE_REQ_IND, "GAPC_PARAM_UPDATE_REQ_IND"},
        {GAPC_PARAM_UPDATE_CFM, "GAPC_PARAM_UPDATE_CFM"},
        {GAPC_PARAM_UPDATED_IND, "GAPC_PARAM_UPDATED_IND"},
        {GAPC_BOND_REQ_IND, "GAPC_BOND_REQ_IND"},
        {GAPC_BOND_CFM, "GAPC_BOND_CFM"},
        {GAPC_BOND_IND, "GAPC_BOND_IND"},
        {GAPC_ENCRYPT_REQ_IND, "GAPC_ENCRYPT_REQ_IND"},
        {GAPC_ENCRYPT_CFM, "GAPC_ENCRYPT_CFM"},
        {GAPC_ENCRYPT_IND, "GAPC_ENCRYPT_IND"},
        {GAPC_SET_LE_PKT_SIZE_CMD, "GAPC_SET_LE_PKT_SIZE_CMD"},
        {GAPC_LE_PKT_SIZE_IND, "GAPC_LE_PKT_SIZE_IND"},
        {GAPC_SET_PHY_CMD, "GAPC_SET_PHY_CMD"},
        {GAPC_LE_PHY_IND, "GAPC_LE_PHY_IND"},
        {GATTM_ADD_SVC_REQ, "GATTM_ADD_SVC_REQ"},
        {GATTM_ADD_SVC_RSP, "GATTM_ADD_SVC_RSP"},
        {GATTC_CMP_EVT, "GATTC_CMP_EVT"},
        {GATTC_EXC_MTU_CMD, "GATTC_EXC_MTU_CMD"},
        {GATTC_MTU_CHANGED_IND, "GATTC_MTU_CHANGED_IND"},
        {GATTC_SEND_EVT_CMD, "GATTC_SEND_EVT_CMD"},
        {GATTC_READ_REQ_IND, "GATTC_READ_REQ_IND"},
        {GATTC_READ_CFM, "GATTC_READ_CFM"},
        {GATTC_WRITE_REQ_IND, "GATTC_WRITE_REQ_IND"},
        {GATTC_WRITE_CFM, "GATTC_WRITE_CFM"},
        {BASS_ENABLE_REQ, "BASS_ENABLE_REQ"},
        {BASS_ENABLE_RSP, "BASS_ENABLE_RSP"},
        {BASS_BATT_LEVEL_UPD_REQ, "BASS_BATT_LEVEL_UPD_REQ"},
        {BASS_BATT_LEVEL_UPD_RSP, "BASS_BATT_LEVEL_UPD_RSP"},
        {BASS_BATT_LEVEL_NTF_CFG_IND, "BASS_BATT_LEVEL_NTF_CFG_IND"},
        {DISS_VALUE_REQ_IND, "DISS_VALUE_REQ_IND"},
        {DISS_VALUE_CFM, "DISS_VALUE_CFM"},
    };
    for (auto &n : names)
        kernel::set_msg_name(n.id, n.name);
    // TASK_NONE is never created as a task, so it gets its trace name here; BLE_InitNoTL passes
    // the names of the real tasks to create_native_task.
    kernel::set_task_name(TASK_NONE, "NONE");
}

// Every key a message of the stack's interface carries, hidden from the message trace. EDIV and
// Rand name a key but are not secret (they travel in the clear in LL_ENC_REQ).
void mask_keys()
{
    using kernel::TraceMask;
    constexpr uint16_t KEY = GAP_KEY_LEN;
    // The data field holds a different item for each kind of bond message, so its masks also give
    // the offset of the request or info field and the value that marks a key there. A new kind
    // that carries a key needs its own row.
    constexpr uint16_t BOND_CFM_DATA = offsetof(gapc_bond_cfm, data);
    constexpr uint16_t BOND_IND_DATA = offsetof(gapc_bond_ind, data);
    // Passed as the step from one key to the next, since the command carries a list of devices;
    // with no step only the first entry's keys would be covered.
    constexpr uint16_t RAL_ENTRY = sizeof(gap_ral_dev_info);
    constexpr uint16_t RAL_DEVICES = offsetof(gapm_ral_mgt_cmd, devices);
    kernel::set_trace_masks({
        {GAPC_BOND_CFM, BOND_CFM_DATA, KEY, 0, offsetof(gapc_bond_cfm, request), GAPC_TK_EXCH},
        {GAPC_BOND_CFM, BOND_CFM_DATA, KEY, 0, offsetof(gapc_bond_cfm, request), GAPC_IRK_EXCH},
        {GAPC_BOND_CFM, BOND_CFM_DATA, KEY, 0, offsetof(gapc_bond_cfm, request), GAPC_CSRK_EXCH},
        {GAPC_BOND_CFM, BOND_CFM_DATA, KEY, 0, offsetof(gapc_bond_cfm, request), GAPC_LTK_EXCH},
        {GAPC_BOND_IND, BOND_IND_DATA, KEY, 0, offsetof(gapc_bond_ind, info), GAPC_IRK_EXCH},
        {GAPC_BOND_IND, BOND_IND_DATA, KEY, 0, offsetof(gapc_bond_ind, info), GAPC_CSRK_EXCH},
        {GAPC_BOND_IND, BOND_IND_DATA, KEY, 0, offsetof(gapc_bond_ind, info), GAPC_LTK_EXCH},
        {GAPC_ENCRYPT_CFM, offsetof(gapc_encrypt_cfm, ltk), KEY},
        {GAPC_CONNECTION_CFM, offsetof(gapc_connection_cfm, lcsrk), KEY},
        {GAPC_CONNECTION_CFM, offsetof(gapc_connection_cfm, rcsrk), KEY},
        {GAPM_SET_DEV_CONFIG_CMD, offsetof(gapm_set_dev_config_cmd, irk), KEY},
        {GAPM_RAL_MGT_CMD, RAL_DEVICES + offsetof(gap_ral_dev_info, peer_irk), 2 * KEY, RAL_ENTRY},
        {GAPM_RESOLV_ADDR_CMD, offsetof(gapm_resolv_addr_cmd, irk), KEY, KEY},
        {GAPM_ADDR_SOLVED_IND, offsetof(gapm_addr_solved_ind, irk), KEY},
    });
}

// Runs on every reset of the chip. The clock accuracy goes back to unset, so the application has
// to set it again before it starts the stack. Forced statuses outlive any reset but a power-on,
// which lets a test set one up and then have the firmware restart into it.
void reset()
{
    State &s = st();
    s.clock_ppm = 0;
    s.started = false;
    clear_host();
    if (resetting_from_power_on())
        s.forced.clear();
    name_ids();
    mask_keys();
}

Component component(60, "stack", reset);

} // namespace

// The reference stays valid across clear_host, which assigns into the same object, but the
// attributes, services and profiles inside are destroyed then, so pointers to those must not be
// kept.
Host &host() { return st().host; }

void clear_host()
{
    Host &h = st().host;
    // Pairings end first, while the links still hold their state; false means the application
    // hears nothing of a pairing cut short.
    for (int i = 0; i < ble::MAX_LINKS; i++)
        smp_link_closed(i, false);
    // Timer events sit in the time queue, not in Host, so dropping the links alone would leave
    // them to fire later. A link with no timer holds id 0, which cancel ignores because node
    // generations start at 1.
    for (auto &l : h.links) {
        cancel(l.mtu_timer);
        cancel(l.pkt.timer);
        cancel(l.phy.timer);
        cancel(l.disconnect.timer);
    }
    // Destroys the profiles and every pending read, write and notification with its callback; this
    // assignment calls none of them.
    h = Host{};
}

// Replaces the whole list and does not add to it; an empty list makes left_unanswered false for
// every command.
void leave_unanswered(const std::vector<ke_msg_id_t> &commands)
{
    st().unanswered = commands;
}

bool left_unanswered(ke_msg_id_t command)
{
    auto &u = st().unanswered;
    return std::find(u.begin(), u.end(), command) != u.end();
}

// A second call for the same pair overwrites the first, count included.
void force_status(ke_msg_id_t completion, uint8_t operation, uint8_t status, int count)
{
    st().forced[{completion, operation}] = Forced{status, count};
}

// Each call that finds an override uses up one count, so ask once per completion. With a count of
// 2, the first call leaves 1, the second reaches 0 and erases the entry, and the third returns
// natural.
uint8_t completion_status(ke_msg_id_t completion, uint8_t operation, uint8_t natural)
{
    auto &forced = st().forced;
    auto it = forced.find({completion, operation});
    if (it == forced.end() || it->second.count <= 0)
        return natural;
    // Copied out before the erase below, which would leave the iterator invalid.
    uint8_t status = it->second.status;
    if (--it->second.count == 0)
        forced.erase(it);
    trace::emit(trace::stack, "stack", trace::fmt("%s for operation 0x%02x forced to status 0x%02x",
                                                  kernel::msg_name(completion).c_str(), operation, status));
    return status;
}

const Config &config() { return st().host.config; }
uint16_t clock_accuracy_ppm() { return st().clock_ppm; }

// Gives the chip's own keys even when the application supplies others through
// Device_Param_Prepare; only Device_Param_Read looks at those.
void chip_keys(uint8_t irk[16], uint8_t csrk[16])
{
    std::memcpy(irk, CHIP_IRK, 16);
    std::memcpy(csrk, CHIP_CSRK, 16);
}

void send_gapm_cmp(ke_task_id_t dest, uint8_t operation, uint8_t status)
{
    send_gapm_cmp_final(dest, operation, completion_status(GAPM_CMP_EVT, operation, status));
}

// Sends the status as given. A caller that has already been through completion_status must use
// this one, or a second count of the override would be spent on the same completion.
void send_gapm_cmp_final(ke_task_id_t dest, uint8_t operation, uint8_t status)
{
    auto *evt = kernel::alloc<gapm_cmp_evt>(GAPM_CMP_EVT, dest, TASK_GAPM);
    evt->operation = operation;
    evt->status = status;
    ke_msg_send(evt);
}

// The address is stored least significant byte first and printed the other way round: bytes 01 02
// 03 04 05 06 give 06:05:04:03:02:01.
std::string bdaddr_text(const uint8_t a[6])
{
    return trace::fmt("%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
}

} // namespace vchip::stack

using namespace vchip;
using namespace vchip::stack;

extern "C" {

void BLE_DeviceParam_Set_ClockAccuracy(uint16_t ppm)
{
    cpu_sync();
    // Both ends are accepted. 0 has to be refused because it stands for an accuracy that was never
    // set.
    if (ppm < 1 || ppm > 500)
        fault(trace::fmt("sleep clock accuracy %u ppm outside 1 to 500", ppm));
    st().clock_ppm = ppm;
    cpu_sync();
}

void BLE_InitNoTL(void *)
{
    cpu_sync();
    {
        Internal in;
        // A missing accuracy is only noted in the trace; the start goes on.
        if (!kernel::task_exists(0) && st().clock_ppm == 0)
            trace::emit(trace::stack, "stack", "started without a sleep clock accuracy");
        // The managers get one instance each, the controllers GAPC and GATTC one per possible
        // connection. All four are created before the ready indication goes out, so they exist by
        // the time the application answers it with commands.
        kernel::create_native_task(TASK_GAPM, 1, "GAPM", gapm_handle);
        kernel::create_native_task(TASK_GAPC, BLE_CONNECTION_MAX, "GAPC", gapc_handle);
        kernel::create_native_task(TASK_GATTM, 1, "GATTM", gattm_handle);
        kernel::create_native_task(TASK_GATTC, BLE_CONNECTION_MAX, "GATTC", gattc_handle);
        st().started = true;
        trace::emit(trace::stack, "stack", "started (no transport layer)");
        kernel::send_bytes(GAPM_DEVICE_READY_IND, TASK_APP, TASK_GAPM, nullptr, 0);
    }
    cpu_sync();
}

uint8_t Device_Param_Read(uint8_t param_id, uint8_t *buffer)
{
    cpu_sync();
    app_device_param_t param;
    // Zeroed so that a field the hook leaves alone reads as zero and not as stack garbage.
    std::memset(&param, 0, sizeof param);
    // The application may define this function or not; without it the chip's own values are used.
    auto hook = reinterpret_cast<void (*)(app_device_param_t *)>(image_symbol("Device_Param_Prepare"));
    if (hook)
        hook(&param);
    // The hook's presence is not enough: it must also mark the parameters as provided by the
    // application. The choice covers the address and both keys together.
    bool app = hook && param.device_param_src_type == APP_PROVIDED;
    uint8_t status = 0;
    {
        Internal in;
        // The buffer must have room for 6 bytes for the address and 16 for a key; no length is
        // passed in to check.
        switch (param_id) {
        case PARAM_ID_PUBLIC_BLE_ADDRESS:
            std::memcpy(buffer, app ? param.bleAddress : CHIP_PUBLIC_ADDR, 6);
            break;
        case PARAM_ID_IRK:
            std::memcpy(buffer, app ? param.irk : CHIP_IRK, 16);
            break;
        case PARAM_ID_CSRK:
            std::memcpy(buffer, app ? param.csrk : CHIP_CSRK, 16);
            break;
        default:
            // An unknown parameter leaves the buffer untouched, so callers must look at the status
            // before using it.
            status = 1;
            break;
        }
        // Key bytes are never traced.
        trace::emit(trace::stack, "stack", trace::fmt("device parameter %u read from the %s", param_id,
                                                      app ? "application" : "chip's information area"));
    }
    cpu_sync();
    return status;
}

// Returns a pointer into the profile object, or null for a profile that was not added. Adding
// other profiles does not move it, but clear_host destroys it.
void *prf_env_get(uint16_t prf_id)
{
    cpu_sync();
    auto &profiles = host().profiles;
    auto it = profiles.find(prf_id);
    return it == profiles.end() ? nullptr : &it->second->env;
}

ke_task_id_t prf_src_task_get(struct prf_task_env *env, uint8_t conidx)
{
    cpu_sync();
    // Keeps the task type of the profile and replaces the instance index with the connection's; a
    // null environment gives TASK_NONE.
    return env ? KE_BUILD_ID(KE_TYPE_GET(env->task), conidx) : static_cast<ke_task_id_t>(TASK_NONE);
}

} // extern "C"
