/* The custom service's interface, the same in every build; each build's ble_custom.h adds its
 * own record layout (cs_env_tag) and attribute indexes (cs_idx_att). */
#ifndef BLE_CUSTOM_COMMON_H
#define BLE_CUSTOM_COMMON_H

#include <stdbool.h>
#include <stdint.h>

#include "ble_stack.h"
#include "ke.h"

enum cs_state
{
    CS_INIT,
    CS_SERVICE_DISCOVERD,
    CS_ALL_ATTS_DISCOVERED,
    CS_STATE_MAX
};

/* A client configuration as it is read and written: two bytes, least significant first. */
#define CS_CCCD_LEN 2u

struct cs_env_tag;

#ifdef __cplusplus
extern "C" {
#endif

extern struct cs_env_tag cs_env;

void CustomService_Env_Initialize(void);
void CustomService_ServiceAdd(void);
void CustomService_SendNotification(uint8_t conidx, uint8_t attidx, uint32_t *value, uint8_t length);

/* Answers a read of the service's attributes to the current link's GATT controller. */
void CustomService_SendReadCfm(uint16_t handle, uint8_t status, const void *value, uint16_t length);
/* The attribute a write addresses, and the status of the write before its target is looked at:
 * a non-zero offset is refused, a handle at or below the start handle (which wins) too. */
uint8_t CustomService_WriteIndex(const struct gattc_write_req_ind *req, uint16_t *index);
/* Stores a client configuration write: bytes go in from the least significant one up, and bytes
 * a shorter write does not reach keep their value. The stack holds such writes to two bytes; a
 * longer one that got through is refused. */
uint8_t CustomService_StoreCCCD(uint16_t *cccd, const uint8_t *value, uint16_t length);

int GATTM_AddSvcRsp(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                    ke_task_id_t const src_id);
int GATTC_ReadReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                     ke_task_id_t const src_id);
int GATTC_WriteReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                      ke_task_id_t const src_id);
int GATTC_CmpEvt(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id);

#ifdef __cplusplus
}
#endif

#endif
