/* Custom service: the record, the write addressing, notification sending and the send gate's
 * completion. */
#include <string.h>

#include "ble_custom.h"

// Shared by the notification gate, the attribute handlers and the measurement tick.
struct cs_env_tag cs_env;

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

uint8_t CustomService_StoreCCCD(uint16_t *cccd, const uint8_t *value, uint16_t length)
{
    if (length > CS_CCCD_LEN)
        return ATT_ERR_INVALID_ATTRIBUTE_VAL_LEN;
    for (unsigned i = 0; i < length; i++)
        *cccd = (uint16_t)((*cccd & ~(0xFFu << (8 * i))) | ((uint16_t)value[i] << (8 * i)));
    return ATT_ERR_NO_ERROR;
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
