/* Battery Service glue, the part every image links: adding the profile and enabling it per link. */
#include <string.h>

#include "app.h"
#include "cellgauge.h"

// Builds and sends the kernel messages that register a single-instance Battery Service with the
// stack and then enable it for a link. The profile has to be added first, because enabling looks
// up the server task and quietly does nothing without one. The record defined here is shared with
// the handlers for levels and responses, which write it.
struct bass_support_env_tag bass_support_env;

ke_task_id_t Batt_ServerTask(uint8_t conidx)
{
    struct prf_env_tag *env = (struct prf_env_tag *)prf_env_get(TASK_ID_BASS);
    if (env == NULL)
        return TASK_NONE;
    return prf_src_task_get(&env->prf_env, conidx);
}

void Batt_ServiceAdd_Server(void)
{
    // The configuration travels in the message's trailing param array, so the allocation reserves
    // sizeof(struct bass_db_cfg) extra bytes; the memcpy below must not exceed that size.
    struct gapm_profile_task_add_cmd *cmd = KE_MSG_ALLOC_DYN(GAPM_PROFILE_TASK_ADD_CMD, TASK_GAPM, TASK_APP,
                                                             gapm_profile_task_add_cmd, sizeof(struct bass_db_cfg));
    struct bass_db_cfg db_cfg;
    memset(&db_cfg, 0, sizeof(db_cfg));
    db_cfg.bas_nb = 1;
    db_cfg.features[0] = BAS_BATT_LVL_NTF_SUP;
    db_cfg.features[1] = 0;
    // Percentage unit, uint8 format and exponent 0 together mean that a level byte of 87 reads as
    // 87 %.
    db_cfg.batt_level_pres_format[0].unit = ATT_UNIT_PERCENTAGE;
    db_cfg.batt_level_pres_format[0].description = 0;
    db_cfg.batt_level_pres_format[0].format = PRF_FORMAT_UINT8;
    db_cfg.batt_level_pres_format[0].exponent = 0;
    db_cfg.batt_level_pres_format[0].name_space = PRF_NAME_SPACE_BT_SIG;

    cmd->operation = GAPM_PROFILE_TASK_ADD;
    cmd->sec_lvl = 0;
    cmd->prf_task_id = TASK_ID_BASS;
    cmd->app_task = TASK_APP;
    cmd->start_hdl = 0;
    memcpy(cmd->param, &db_cfg, sizeof(db_cfg));
    ke_msg_send(cmd);
}

void Batt_ServiceEnable_Server(uint8_t conidx)
{
    /* Before the profile is added there is no task to ask; the start-up order rules that out. */
    ke_task_id_t task = Batt_ServerTask(conidx);
    if (task == TASK_NONE)
        return;
    struct bass_enable_req *req = KE_MSG_ALLOC(BASS_ENABLE_REQ, task, TASK_APP, bass_enable_req);
    req->conidx = conidx;
    req->ntf_cfg = BATT_NTF_ON_AT_ENABLE;
    req->old_batt_lvl[0] = 0;
    req->old_batt_lvl[1] = 0;
    ke_msg_send(req);
}
