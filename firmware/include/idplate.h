/* Device Information Service values: the profile add and the answers to the profile's value
 * requests. */
#ifndef IDPLATE_H
#define IDPLATE_H

#include <stdbool.h>
#include <stdint.h>

#include "ble_stack.h"
#include "ke.h"

/* The service asks for an encrypted link: PERM_MASK_SVC_AUTH (bits 2 and 3) set to 1. */
#define DISS_SEC_LVL 4

struct diss_support_env_tag
{
    bool enable;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct diss_support_env_tag diss_support_env;

void Diss_Env_Initialize(void);
void DeviceInfo_ServiceAdd(void);
int DeviceInfo_ValueReqInd(ke_msg_id_t const msgid, void const *param, ke_task_id_t const dest_id,
                           ke_task_id_t const src_id);

#ifdef __cplusplus
}
#endif

#endif
