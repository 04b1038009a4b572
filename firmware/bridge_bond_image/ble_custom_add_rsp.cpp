/* The custom service's add response in the bonding manager: it ends the start-up chain, with the
 * slots advertising. */
#include "ble_custom.h"
#include "ble_std.h"

int GATTM_AddSvcRsp(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                    ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)dest_id;
    (void)src_id;
    const struct gattm_add_svc_rsp *rsp = (const struct gattm_add_svc_rsp *)param;
    cs_env.start_hdl = rsp->start_hdl;
    if (Service_Add())
        return KE_MSG_CONSUMED;
    for (unsigned i = 0; i < BLE_SLOT_COUNT; i++)
        ble_env[i].state = APPM_ADVERTISING;
    Advertising_Start();
    return KE_MSG_CONSUMED;
}
