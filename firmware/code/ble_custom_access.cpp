/* Reads and writes of the sensor data service (placeholder until the service is built). */
#include "ble_custom.h"

int GATTC_ReadReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                     ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;
    return KE_MSG_CONSUMED;
}

int GATTC_WriteReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                      ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;
    return KE_MSG_CONSUMED;
}
