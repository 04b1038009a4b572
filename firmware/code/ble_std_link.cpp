/* Peripheral manager, link half: advertising, the connection and its set-up requests, parameter
 * updates and the disconnection. */
#include <string.h>

#include "app.h"
#include "ble_std.h"

static const uint8_t scan_rsp[] = {0x04, 0xFF, 0xFF, 0xFF, 0x03};
/* Stored and sent without a terminating zero: only APP_DEVICE_NAME_LEN bytes are used. */
static const char device_name[] = APP_DEVICE_NAME;

// Starts advertising only from APPM_READY and then leaves that state, so a repeated call queues no
// second command. Callers must set APPM_READY first.
void Advertising_Start(void)
{
    if (ble_env.state != APPM_READY)
        return;

    struct gapm_start_advertise_cmd *cmd =
        KE_MSG_ALLOC(GAPM_START_ADVERTISE_CMD, TASK_GAPM, TASK_APP, gapm_start_advertise_cmd);
    cmd->op.code = GAPM_ADV_UNDIRECT;
    cmd->op.addr_src = GAPM_STATIC_ADDR;
    cmd->op.state = 0;
    // Equal limits fix the interval instead of leaving the controller a range.
    cmd->intv_min = APP_ADV_INTERVAL;
    cmd->intv_max = APP_ADV_INTERVAL;
    cmd->channel_map = APP_ADV_CHANNEL_MAP;
    cmd->info.host.mode = GAP_GEN_DISCOVERABLE;
    cmd->info.host.adv_filt_policy = 0;
    memcpy(cmd->info.host.scan_rsp_data, scan_rsp, sizeof(scan_rsp));
    cmd->info.host.scan_rsp_data_len = sizeof(scan_rsp);
    // The elements are built straight into the message, and the returned length tells the stack
    // how much of the buffer is used.
    cmd->info.host.adv_data_len =
        Advertising_BuildData(cmd->info.host.adv_data, (const uint8_t *)device_name, (uint8_t)APP_DEVICE_NAME_LEN);

    ke_msg_send(cmd);
    ble_env.state = APPM_ADVERTISING;
}

// Takes over a new link: records its index and parameters, confirms it, then queues the packet
// length, MTU and PHY requests and enables the services.
int GAPC_ConnectionReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                          ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)dest_id;
    const struct gapc_connection_req_ind *ind = (const struct gapc_connection_req_ind *)param;

    // The index comes from the sending task's instance. Later replies and commands read it from
    // ble_env, so it has to be stored before any of them is built.
    ble_env.conidx = KE_IDX_GET(src_id);
    if (ble_env.conidx == GAP_INVALID_CONIDX)
    {
        Advertising_Start();
        return KE_MSG_CONSUMED;
    }

    // App_SensorGateOpen lets notifications through only in this state.
    ble_env.state = APPM_CONNECTED;
    ble_env.conhdl = ind->conhdl;
    ble_env.con_interval = ind->con_interval;
    ble_env.con_latency = ind->con_latency;
    ble_env.time_out = ind->sup_to;

    struct gapc_connection_cfm *cfm = KE_MSG_ALLOC(GAPC_CONNECTION_CFM, KE_BUILD_ID(TASK_GAPC, ble_env.conidx),
                                                   TASK_APP, gapc_connection_cfm);
    // The link is confirmed without man-in-the-middle protection or bonding, in line with the
    // disabled pairing in the device configuration.
    cfm->auth = GAP_AUTH_REQ_NO_MITM_NO_BOND;
    cfm->svc_changed_ind_enable = 0;
    ke_msg_send(cfm);

    Connection_SetPktLength(ble_env.conidx, APP_CONN_TX_OCTETS);
    Connection_ExchangeMTUCmd(ble_env.conidx);
    Connection_SetPHY(GAP_RATE_LE_2MBPS, GAP_RATE_LE_2MBPS);
    BLE_SetServiceState(true, ble_env.conidx);
    return KE_MSG_CONSUMED;
}

// Asks for a longer transmit payload on one link. A length of 251 gives (251 + 14) * 8 = 2120 us;
// the 16-bit time field holds the result for lengths up to 8177.
void Connection_SetPktLength(uint8_t conidx, uint16_t length)
{
    struct gapc_set_le_pkt_size_cmd *cmd = KE_MSG_ALLOC(GAPC_SET_LE_PKT_SIZE_CMD, KE_BUILD_ID(TASK_GAPC, conidx),
                                                        TASK_APP, gapc_set_le_pkt_size_cmd);
    cmd->operation = GAPC_SET_LE_PKT_SIZE;
    cmd->tx_octets = length;
    /* LE 1M air time of a packet with this payload: 14 octets of overhead, 8 us each */
    cmd->tx_time = (uint16_t)((length + 14) * 8);
    ke_msg_send(cmd);
}

// The completion arrives in GATTC_CmpEvt, which passes over it because the operation is not a
// notification.
void Connection_ExchangeMTUCmd(uint8_t conidx)
{
    struct gattc_exc_mtu_cmd *cmd =
        KE_MSG_ALLOC(GATTC_EXC_MTU_CMD, KE_BUILD_ID(TASK_GATTC, conidx), TASK_APP, gattc_exc_mtu_cmd);
    cmd->operation = GATTC_MTU_EXCH;
    cmd->seq_num = 0;
    ke_msg_send(cmd);
}

// Unlike the two functions above, this one takes the link from ble_env.conidx, so it may run only
// after the connection handler has stored it. The receive rate is the first argument; swapping the
// two would go unnoticed while both are 2 Mbps.
void Connection_SetPHY(uint8_t rx_rate, uint8_t tx_rate)
{
    struct gapc_set_phy_cmd *cmd =
        KE_MSG_ALLOC(GAPC_SET_PHY_CMD, KE_BUILD_ID(TASK_GAPC, ble_env.conidx), TASK_APP, gapc_set_phy_cmd);
    cmd->operation = GAPC_SET_PHY;
    cmd->tx_rates = tx_rate;
    cmd->rx_rates = rx_rate;
    ke_msg_send(cmd);
}

int GAPC_DisconnectInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                       ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;
    // Must come before Advertising_Start, which returns at once while the state is still
    // APPM_CONNECTED.
    ble_env.state = APPM_READY;
    // Stops the battery service and puts the sensor service's state back to CS_INIT; the next
    // connection enables the chain again.
    BLE_SetServiceState(false, ble_env.conidx);
    Advertising_Start();
    return KE_MSG_CONSUMED;
}

// Accepts every parameter update the peer asks for, without checking the proposed values. The
// resulting values are reported separately to GAPC_ParamUpdatedInd.
int GAPC_ParamUpdateReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                           ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;
    struct gapc_param_update_cfm *cfm = KE_MSG_ALLOC(GAPC_PARAM_UPDATE_CFM, KE_BUILD_ID(TASK_GAPC, ble_env.conidx),
                                                     TASK_APP, gapc_param_update_cfm);
    cfm->accept = true;
    // The largest 16-bit value for both limits, so the application asks for no tighter connection
    // event length.
    cfm->ce_len_min = 0xFFFF;
    cfm->ce_len_max = 0xFFFF;
    ke_msg_send(cfm);
    return KE_MSG_CONSUMED;
}

// Keeps the new values in fields of their own; con_interval, con_latency and time_out still hold
// what the link started with. Code that needs the current timing must read the updated fields once
// an update has happened.
int GAPC_ParamUpdatedInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                         ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)dest_id;
    (void)src_id;
    const struct gapc_param_updated_ind *ind = (const struct gapc_param_updated_ind *)param;
    ble_env.updated_con_interval = ind->con_interval;
    ble_env.updated_latency = ind->con_latency;
    ble_env.updated_suo_to = ind->sup_to;
    return KE_MSG_CONSUMED;
}
