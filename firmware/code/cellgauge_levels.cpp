/* Battery Service glue, the part the bridge builds add: levels, the enable response and the
 * central's notification configuration. */
#include "app.h"
#include "cellgauge.h"

// Turns a battery level into an update request for the Battery Service task, and records in
// bass_support_env what that task reports back: the notification configuration and a successful
// enable. A level sent before the profile is added is dropped, not queued.
void Bass_Env_Initialize(void)
{
    bass_support_env.batt_ntf_cfg = 0;
}

void Batt_LevelUpdateSend(uint8_t conidx, uint8_t batt_lvl, uint8_t bas_nb)
{
    ke_task_id_t task = Batt_ServerTask(conidx);
    if (task == TASK_NONE)
        return;
    struct bass_batt_level_upd_req *req =
        KE_MSG_ALLOC(BASS_BATT_LEVEL_UPD_REQ, task, TASK_APP, bass_batt_level_upd_req);
    req->bas_instance = bas_nb;
    req->batt_level = batt_lvl;
    ke_msg_send(req);
}

int Batt_LevelNtfCfgInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                        ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)dest_id;
    (void)src_id;
    const struct bass_batt_level_ntf_cfg_ind *ind = (const struct bass_batt_level_ntf_cfg_ind *)param;
    // One value serves the whole device, so each indication overwrites the one before.
    bass_support_env.batt_ntf_cfg = ind->ntf_cfg;
    return KE_MSG_CONSUMED;
}

int Batt_EnableRsp_Server(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                          ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)dest_id;
    (void)src_id;
    const struct bass_enable_rsp *rsp = (const struct bass_enable_rsp *)param;
    // A failed enable leaves the flag as it was; it does not clear it.
    if (rsp->status == GAP_ERR_NO_ERROR)
        bass_support_env.enable = true;
    return KE_MSG_CONSUMED;
}
