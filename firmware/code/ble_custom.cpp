/* Sensor data service (placeholder until the service is built). */
#include <string.h>

#include "ble_custom.h"

struct cs_env_tag cs_env;

void CustomService_Env_Initialize(void)
{
    memset(&cs_env, 0, sizeof(cs_env));
    cs_env.tb1_cccd_value = 1;
    cs_env.sentSuccess = true;
    cs_env.enable = true;
}

void CustomService_ServiceAdd(void)
{
}

void CustomService_SendNotification(uint8_t conidx, uint8_t attidx, uint32_t *value, uint8_t length)
{
    (void)conidx;
    (void)attidx;
    (void)value;
    (void)length;
}

#define PLACEHOLDER_HANDLER(name)                                                                   \
    int name(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,               \
             ke_task_id_t const src_id)                                                             \
    {                                                                                               \
        (void)msg_id;                                                                               \
        (void)param;                                                                                \
        (void)dest_id;                                                                              \
        (void)src_id;                                                                               \
        return KE_MSG_CONSUMED;                                                                     \
    }

PLACEHOLDER_HANDLER(GATTM_AddSvcRsp)
PLACEHOLDER_HANDLER(GATTC_ReadReqInd)
PLACEHOLDER_HANDLER(GATTC_WriteReqInd)
PLACEHOLDER_HANDLER(GATTC_CmpEvt)
