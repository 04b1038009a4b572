/* Custom service: add response, notification sending and its completion (placeholder until the
 * service is built). */
#include "ble_custom.h"

struct cs_env_tag cs_env;

void CustomService_SendNotification(uint8_t conidx, uint8_t attidx, uint32_t *value, uint8_t length)
{
    (void)conidx;
    (void)attidx;
    (void)value;
    (void)length;
}

int GATTM_AddSvcRsp(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                    ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;
    return KE_MSG_CONSUMED;
}

int GATTC_CmpEvt(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;
    return KE_MSG_CONSUMED;
}
