/* Bonding manager, link half: advertising limited to bonded centrals once bonds exist, the
 * connection with the bond lookup or the address resolution, its confirmation with or without
 * keys, the disconnection and parameter updates. */
#include <string.h>

#include "app.h"
#include "ble_std.h"

#define APP_SIGN_COUNTER_UNUSED 0xFFFFFFFFu

static const uint8_t scan_rsp[] = {0x04, 0xFF, 0xFF, 0xFF, 0x03};
/* Stored and sent without a terminating zero: only APP_DEVICE_NAME_LEN bytes are used. */
static const char device_name[] = APP_DEVICE_NAME;

/* Who may scan and connect, and the timers of the advertising period. */
static void Advertising_SetFilter(struct gapm_adv_host *host)
{
    bool whitelist_only = whitelist_info.wl_filtering_activated && whitelist_info.device_num != 0;
    if (whitelist_only)
    {
        /* The stack takes a filter policy only from a device that is not discoverable. */
        host->mode = GAP_NON_DISCOVERABLE;
        host->adv_filt_policy = ADV_ALLOW_SCAN_WLST_CON_WLST;
    }
    else
    {
        host->mode = GAP_GEN_DISCOVERABLE;
        host->adv_filt_policy = ADV_ALLOW_SCAN_ANY_CON_ANY;
    }

    if (whitelist_info.wl_filtering_activated)
    {
        ke_timer_clear(APP_ADV_REDUCED_POWER, TASK_APP);
        ke_timer_set(APP_ADV_REDUCED_POWER, TASK_APP, APP_ADV_REDUCED_POWER_DELAY);
    }
    ke_timer_clear(APP_ADV_WL_FILTERING, TASK_APP);
    if (whitelist_only)
        ke_timer_set(APP_ADV_WL_FILTERING, TASK_APP, APP_ADV_WL_FILTERING_DELAY);
}

void Advertising_Start(void)
{
    for (unsigned i = 0; i < BLE_SLOT_COUNT; i++)
        if (ble_env[i].state == APPM_READY)
            ble_env[i].state = APPM_ADVERTISING;

    struct gapm_start_advertise_cmd *cmd =
        KE_MSG_ALLOC(GAPM_START_ADVERTISE_CMD, TASK_GAPM, TASK_APP, gapm_start_advertise_cmd);
    cmd->op.code = GAPM_ADV_UNDIRECT;
    cmd->op.addr_src = GAPM_STATIC_ADDR;
    cmd->op.state = 0;
    cmd->intv_min = APP_ADV_INTERVAL;
    cmd->intv_max = APP_ADV_INTERVAL;
    cmd->channel_map = APP_ADV_CHANNEL_MAP;
    Advertising_SetFilter(&cmd->info.host);
    memcpy(cmd->info.host.scan_rsp_data, scan_rsp, sizeof(scan_rsp));
    cmd->info.host.scan_rsp_data_len = sizeof(scan_rsp);
    cmd->info.host.adv_data_len =
        Advertising_BuildData(cmd->info.host.adv_data, (const uint8_t *)device_name, (uint8_t)APP_DEVICE_NAME_LEN);
    ke_msg_send(cmd);
}

/* A resolvable private address: random, with 01 in its two most significant bits. */
static bool Connection_IsResolvable(uint8_t addr_type, const struct bd_addr *addr)
{
    return addr_type == ADDR_RAND && (addr->addr[BD_ADDR_LEN - 1] & 0xC0) == 0x40;
}

/* Asks the stack to resolve the central's address against the IRKs of the stored bonds; false
 * when no bond has one. Bonds without an IRK are left out: nothing resolves to them. */
static bool Connection_RequestResolution(uint8_t device_indx, const struct bd_addr *addr)
{
    struct gap_sec_key irkList[APP_RESOLV_MAX_KEYS];
    uint8_t stored = BondList_GetIRKs(irkList);
    uint8_t numKeys = 0;
    for (uint8_t i = 0; i < stored; i++)
        if (!BondList_IsZeroKey(irkList[i].key))
            irkList[numKeys++] = irkList[i];
    if (numKeys == 0)
        return false;

    struct gapm_resolv_addr_cmd *cmd =
        KE_MSG_ALLOC_DYN(GAPM_RESOLV_ADDR_CMD, TASK_GAPM, KE_BUILD_ID(TASK_APP, device_indx), gapm_resolv_addr_cmd,
                         numKeys * sizeof(struct gap_sec_key));
    cmd->operation = GAPM_RESOLV_ADDR;
    cmd->nb_key = numKeys;
    cmd->addr = *addr;
    memcpy(cmd->irk, irkList, numKeys * sizeof(struct gap_sec_key));
    ke_msg_send(cmd);
    return true;
}

int GAPC_ConnectionReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                          ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)dest_id;
    const struct gapc_connection_req_ind *ind = (const struct gapc_connection_req_ind *)param;

    /* One central at a time. */
    if (Connected_Peer_Num() != 0)
        return KE_MSG_CONSUMED;
    uint8_t device_indx = 0;
    while (device_indx < BLE_SLOT_COUNT && ble_env[device_indx].state == APPM_CONNECTED)
        device_indx++;
    struct ble_env_tag *slot = &ble_env[device_indx];

    slot->conidx = KE_IDX_GET(src_id);
    if (slot->conidx == GAP_INVALID_CONIDX)
        return KE_MSG_CONSUMED;

    slot->state = APPM_CONNECTED;
    slot->conhdl = ind->conhdl;
    /* Nothing of the previous central's keys stays with this one: a pairing stores only what this
     * central's pairing hands out. */
    memset(&slot->bond_info, 0, sizeof(slot->bond_info));
    memcpy(slot->bond_info.ADDR, ind->peer_addr.addr, BD_ADDR_LEN);
    slot->bond_info.ADDR_TYPE = ind->peer_addr_type;
    slot->bond_info.STATE = BOND_INFO_STATE_ERASED;

    if (Connection_IsResolvable(ind->peer_addr_type, &ind->peer_addr))
    {
        /* Confirmed once the stack has answered (GAPM_AddrSolvedInd, or not found). */
        if (Connection_RequestResolution(device_indx, &ind->peer_addr))
            return KE_MSG_CONSUMED;
    }
    else
    {
        BondList_FindByAddr(ind->peer_addr.addr, ind->peer_addr_type, &slot->bond_info);
    }

    Send_Connection_Confirmation(device_indx);
    Verify_Bond_And_Enable_Services(device_indx);
    return KE_MSG_CONSUMED;
}

void Send_Connection_Confirmation(uint8_t device_indx)
{
    const struct ble_env_tag *slot = &ble_env[device_indx];
    struct gapc_connection_cfm *cfm = KE_MSG_ALLOC(GAPC_CONNECTION_CFM, KE_BUILD_ID(TASK_GAPC, slot->conidx),
                                                   KE_BUILD_ID(TASK_APP, device_indx), gapc_connection_cfm);
    if (BLE_SlotIsBonded(device_indx))
    {
        Device_Param_Read(PARAM_ID_CSRK, cfm->lcsrk.key);
        cfm->lsign_counter = APP_SIGN_COUNTER_UNUSED;
        memcpy(cfm->rcsrk.key, slot->bond_info.CSRK, GAP_KEY_LEN);
        cfm->ltk_present = true;
    }
    cfm->rsign_counter = 0;
    cfm->auth = GAP_AUTH_REQ_NO_MITM_BOND;
    cfm->svc_changed_ind_enable = 0;
    ke_msg_send(cfm);
}

/* An unbonded link is served without services until it pairs; the pairing calls this again. */
void Verify_Bond_And_Enable_Services(int device_indx)
{
    if (BLE_SlotIsBonded((uint8_t)device_indx))
        BLE_SetServiceState(true, (uint8_t)device_indx);
    if (Connected_Peer_Num() == 0)
        Advertising_Start();
}

int GAPC_DisconnectInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                       ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    int device_indx = Find_Connected_Device_Index(KE_IDX_GET(src_id));
    if (device_indx < 0)
        return KE_MSG_CONSUMED;
    struct ble_env_tag *slot = &ble_env[device_indx];

    memset(slot->bond_info.IRK, 0, GAP_KEY_LEN);
    memset(slot->bond_info.CSRK, 0, GAP_KEY_LEN);
    slot->state = APPM_READY;
    /* This slot is out of the connected ones already, as the service check needs. */
    BLE_SetServiceState(false, (uint8_t)device_indx);
    whitelist_info.wl_filtering_activated = true;
    if (Connected_Peer_Num() == 0)
        Advertising_Start();
    return KE_MSG_CONSUMED;
}

int GAPC_ParamUpdateReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                           ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    int device_indx = Find_Connected_Device_Index(KE_IDX_GET(src_id));
    if (device_indx < 0)
        return KE_MSG_CONSUMED;
    struct gapc_param_update_cfm *cfm =
        KE_MSG_ALLOC(GAPC_PARAM_UPDATE_CFM, KE_BUILD_ID(TASK_GAPC, ble_env[device_indx].conidx),
                     KE_BUILD_ID(TASK_APP, device_indx), gapc_param_update_cfm);
    cfm->accept = true;
    cfm->ce_len_min = 0xFFFF;
    cfm->ce_len_max = 0xFFFF;
    ke_msg_send(cfm);
    return KE_MSG_CONSUMED;
}

int GAPC_ParamUpdatedInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                         ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)dest_id;
    const struct gapc_param_updated_ind *ind = (const struct gapc_param_updated_ind *)param;
    int device_indx = Find_Connected_Device_Index(KE_IDX_GET(src_id));
    if (device_indx < 0)
        return KE_MSG_CONSUMED;
    ble_env[device_indx].updated_con_interval = ind->con_interval;
    ble_env[device_indx].updated_latency = ind->con_latency;
    ble_env[device_indx].updated_suo_to = ind->sup_to;
    return KE_MSG_CONSUMED;
}
