/* The custom service's add response: the start handle, then the next step of the add chain. */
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
    BLE_ServiceAddStep();
    return KE_MSG_CONSUMED;
}
