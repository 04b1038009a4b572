/* Battery Service glue: adds the Battery Service server, enables it per link, sends levels. */
#ifndef CELLGAUGE_H
#define CELLGAUGE_H

#include <stdbool.h>
#include <stdint.h>

#include "ble_stack.h"
#include "ke.h"

/* Level notifications are on for a link from its enable request, before any CCCD write. */
#define BATT_NTF_ON_AT_ENABLE 1

struct bass_support_env_tag
{
    uint8_t batt_ntf_cfg;
    bool enable;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct bass_support_env_tag bass_support_env;

void Bass_Env_Initialize(void);
/* The Battery Service server task serving link conidx; TASK_NONE before the profile is added. */
ke_task_id_t Batt_ServerTask(uint8_t conidx);
void Batt_ServiceAdd_Server(void);
void Batt_ServiceEnable_Server(uint8_t conidx);
void Batt_LevelUpdateSend(uint8_t conidx, uint8_t batt_lvl, uint8_t bas_nb);
int Batt_LevelNtfCfgInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                        ke_task_id_t const src_id);
int Batt_EnableRsp_Server(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                          ke_task_id_t const src_id);

#ifdef __cplusplus
}
#endif

#endif
