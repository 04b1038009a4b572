/* The peripheral manager's interface as both managers have it, the plain one and the bonding one;
 * each build's ble_std.h adds its own states, link record and device name (APP_DEVICE_NAME), and
 * includes this. */
#ifndef BLE_STD_COMMON_H
#define BLE_STD_COMMON_H

#include <stdbool.h>
#include <stdint.h>

#include "ble_stack.h"
#include "ke.h"

typedef void (*appm_add_svc_func_t)(void);
typedef void (*appm_enable_svc_func_t)(uint8_t conidx);

#define BLE_CLOCK_ACCURACY_PPM 20
#define BLE_RANDOM_SEED 0x54424E31u

/* Device configuration fields the managers agree on */
#define CONFIG_RENEW_DURATION_S 15000
#define CONFIG_MAX_MTU 512
#define CONFIG_MAX_MPS 512

/* Advertising and GAP replies */
#define APP_DEVICE_APPEARANCE 0
#define APP_ADV_DATA_SPACE 26
#define APP_ADV_INTERVAL 64
#define APP_ADV_CHANNEL_MAP 7
#define GAP_AD_TYPE_COMPLETE_NAME 0x09

/* Preferred connection parameters (the device configuration leaves the characteristic out) */
#define APP_PREF_CON_INTV_MIN 8
#define APP_PREF_CON_INTV_MAX 10
#define APP_PREF_SLAVE_LATENCY 0
#define APP_PREF_CONN_TIMEOUT 200

#ifdef __cplusplus
extern "C" {
#endif

extern uint8_t bdaddr[BD_ADDR_LEN];
extern uint8_t bdaddr_type;
/* The device configuration prepared at start, sent once the stack reset has completed. */
extern struct gapm_set_dev_config_cmd *gapmConfigCmd;

extern const appm_add_svc_func_t appm_add_svc_func_list[];
extern const appm_enable_svc_func_t appm_enable_svc_func_list[];

void BLE_Initialize(void);
/* The start both managers share: the fixed seed, the clock accuracy, kernel and stack, and the
 * stack's interrupts. */
void BLE_StartStack(void);
/* Writes every field of the manager's device configuration. */
void BLE_FillDeviceConfig(struct gapm_set_dev_config_cmd *cfg);
/* Sends the device configuration prepared by BLE_Initialize and releases it. */
void BLE_SendDeviceConfig(void);
bool Service_Add(void);
/* One step of the add chain: the next service, or advertising once the list is exhausted. */
void BLE_ServiceAddStep(void);

void Advertising_Start(void);
/* Builds the name and manufacturer elements into adv_data; returns their length. */
uint8_t Advertising_BuildData(uint8_t *adv_data, const uint8_t *name, uint8_t name_len);

int GAPM_CmpEvt(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id);
int GAPM_ProfileAddedInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                         ke_task_id_t const src_id);
int GAPC_ConnectionReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                          ke_task_id_t const src_id);
int GAPC_CmpEvt(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id);
int GAPC_DisconnectInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                       ke_task_id_t const src_id);
int GAPC_GetDevInfoReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                          ke_task_id_t const src_id);
int GAPC_ParamUpdatedInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                         ke_task_id_t const src_id);
int GAPC_ParamUpdateReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                           ke_task_id_t const src_id);

#ifdef __cplusplus
}
#endif

#endif
