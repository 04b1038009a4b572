/* Custom service: the add response, notification sending and the send gate's completion. */
#include <string.h>

#include "ble_custom.h"
#include "ble_std.h"

// Shared by the notification gate, the attribute handlers and the measurement tick.
struct cs_env_tag cs_env;

int GATTM_AddSvcRsp(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                    ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)dest_id;
    (void)src_id;
    // The response carries the handle given to the service declaration. Attribute index i lies at
    // start_hdl + 1 + i, so the read, write and notify paths depend on this value.
    const struct gattm_add_svc_rsp *rsp = (const struct gattm_add_svc_rsp *)param;
    cs_env.start_hdl = rsp->start_hdl;
    // The next service is added only once this one has been answered; at the end of the list this
    // step starts advertising instead.
    BLE_ServiceAddStep();
    return KE_MSG_CONSUMED;
}

void CustomService_SendReadCfm(uint16_t handle, uint8_t status, const void *value, uint16_t length)
{
    struct gattc_read_cfm *cfm = KE_MSG_ALLOC_DYN(GATTC_READ_CFM, KE_BUILD_ID(TASK_GATTC, ble_env.conidx), TASK_APP,
                                                  gattc_read_cfm, length);
    cfm->handle = handle;
    cfm->length = length;
    cfm->status = status;
    // Refused reads come with a null source and length 0, so the copy is skipped for them.
    if (length != 0)
        memcpy(cfm->value, value, length);
    ke_msg_send(cfm);
}

// Turns a handle into an attribute index: with start_hdl 20, handle 23 gives 2. The upper bound is
// left to the caller, which must compare the index with CS_IDX_NB before using it.
uint8_t CustomService_WriteIndex(const struct gattc_write_req_ind *req, uint16_t *index)
{
    uint8_t status = ATT_ERR_NO_ERROR;
    *index = 0;
    if (req->offset != 0)
        status = ATT_ERR_INVALID_OFFSET;
    // Runs even after a bad offset, so an invalid handle replaces that status.
    if (req->handle > cs_env.start_hdl)
        *index = (uint16_t)(req->handle - cs_env.start_hdl - 1);
    else
        status = ATT_ERR_INVALID_HANDLE;
    return status;
}

void CustomService_SendNotification(uint8_t conidx, uint8_t attidx, uint32_t *value, uint8_t length)
{
    // The inverse of the index calculation: start_hdl 20 and attidx 1 give handle 22.
    uint16_t handle = (uint16_t)(attidx + cs_env.start_hdl + 1);
    struct gattc_send_evt_cmd *cmd = KE_MSG_ALLOC_DYN(GATTC_SEND_EVT_CMD, KE_BUILD_ID(TASK_GATTC, conidx), TASK_APP,
                                                      gattc_send_evt_cmd, length);
    cmd->handle = handle;
    cmd->length = length;
    cmd->operation = GATTC_NOTIFY;
    cmd->seq_num = 0;
    memcpy(cmd->value, value, length);
    // The gate is closed before the command leaves; GATTC_CmpEvt opens it again.
    cs_env.sentSuccess = false;
    cs_env.enable = false;
    ke_msg_send(cmd);
}

int GATTC_CmpEvt(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)dest_id;
    (void)src_id;
    const struct gattc_cmp_evt *evt = (const struct gattc_cmp_evt *)param;
    // Other GATT commands, such as the MTU exchange, also complete here and must not open the
    // gate.
    if (evt->operation != GATTC_NOTIFY)
        return KE_MSG_CONSUMED;
    /* Whatever the status, the notify operation is over: reopen the gate, or a single refused
     * notification would stop every later one until the next reset. */
    cs_env.sentSuccess = true;
    cs_env.enable = true;
    return KE_MSG_CONSUMED;
}
