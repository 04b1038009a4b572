/* The parts of the peripheral manager that the plain and the bonding manager share, each compiled
 * with its build's ble_std.h (and so its device name): the advertising data, the GAP device
 * information replies and the GAP controller's completions. */
#include <string.h>

#include "ble_std.h"

static const uint8_t company_id[] = {0x04, 0xFF, 0xFF, 0xFF, 0x03};
/* Stored and sent without a terminating zero: only APP_DEVICE_NAME_LEN bytes are used. */
static const char device_name[] = APP_DEVICE_NAME;

/* The stack puts its Flags element in front; only the elements built here count against the
 * space, so a long name crowds out the manufacturer element rather than overflowing. */
uint8_t Advertising_BuildData(uint8_t *adv_data, const uint8_t *name, uint8_t name_len)
{
    uint8_t len = 0;
    if (APP_ADV_DATA_SPACE != 0)
    {
        uint8_t n = name_len < APP_ADV_DATA_SPACE ? name_len : APP_ADV_DATA_SPACE;
        if (n != 0)
        {
            adv_data[0] = (uint8_t)(n + 1);
            adv_data[1] = GAP_AD_TYPE_COMPLETE_NAME;
            memcpy(&adv_data[2], name, n);
            len = (uint8_t)(n + 2);
        }
        if (APP_ADV_DATA_SPACE - len > (int)sizeof(company_id) - 1)
        {
            memcpy(&adv_data[len], company_id, sizeof(company_id));
            len = (uint8_t)(len + sizeof(company_id));
        }
    }
    return len;
}

int GAPC_GetDevInfoReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                          ke_task_id_t const src_id)
{
    (void)msg_id;
    const struct gapc_get_dev_info_req_ind *req = (const struct gapc_get_dev_info_req_ind *)param;
    struct gapc_get_dev_info_cfm *cfm =
        KE_MSG_ALLOC_DYN(GAPC_GET_DEV_INFO_CFM, src_id, dest_id, gapc_get_dev_info_cfm, APP_DEVICE_NAME_LEN);

    switch (req->req)
    {
    case GAPC_DEV_NAME:
        cfm->req = GAPC_DEV_NAME;
        cfm->info.name.length = (uint16_t)APP_DEVICE_NAME_LEN;
        memcpy(cfm->info.name.value, device_name, APP_DEVICE_NAME_LEN);
        break;
    case GAPC_DEV_APPEARANCE:
        cfm->req = GAPC_DEV_APPEARANCE;
        cfm->info.appearance = APP_DEVICE_APPEARANCE;
        break;
    case GAPC_DEV_SLV_PREF_PARAMS:
        cfm->req = GAPC_DEV_SLV_PREF_PARAMS;
        cfm->info.slv_params.con_intv_min = APP_PREF_CON_INTV_MIN;
        cfm->info.slv_params.con_intv_max = APP_PREF_CON_INTV_MAX;
        cfm->info.slv_params.slave_latency = APP_PREF_SLAVE_LATENCY;
        cfm->info.slv_params.conn_timeout = APP_PREF_CONN_TIMEOUT;
        break;
    default:
        /* left all zero by the allocation */
        break;
    }
    ke_msg_send(cfm);
    return KE_MSG_CONSUMED;
}

int GAPC_CmpEvt(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;
    return KE_MSG_CONSUMED;
}
