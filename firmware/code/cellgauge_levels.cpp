/* Battery Service glue, the part the bridge builds add: levels, the enable response and the
 * central's notification configuration (placeholder until the Battery Service is built). */
#include "cellgauge.h"

void Bass_Env_Initialize(void)
{
    bass_support_env.batt_ntf_cfg = 0;
}

void Batt_LevelUpdateSend(uint8_t conidx, uint8_t batt_lvl, uint8_t bas_nb)
{
    (void)conidx;
    (void)batt_lvl;
    (void)bas_nb;
}

int Batt_LevelNtfCfgInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                        ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;
    return KE_MSG_CONSUMED;
}

int Batt_EnableRsp_Server(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                          ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;
    return KE_MSG_CONSUMED;
}
