/* BLE peripheral manager: stack bring-up, service chains, advertising and the link. */
#ifndef BLE_STD_H
#define BLE_STD_H

#include <stdbool.h>
#include <stdint.h>

#include "ble_stack.h"
#include "ke.h"

enum appm_state
{
    APPM_INIT,
    APPM_CREATE_DB,
    APPM_READY,
    APPM_ADVERTISING,
    APPM_CONNECTING,
    APPM_CONNECTED,
    APPM_STATE_MAX
};

struct ble_env_tag
{
    uint16_t conhdl;
    uint8_t conidx;
    uint8_t next_svc;
    uint8_t next_svc_enable;
    uint8_t state;
    uint16_t con_interval;
    uint16_t time_out;
    uint16_t con_latency;
    uint16_t updated_con_interval;
    uint16_t updated_latency;
    uint16_t updated_suo_to;
};

typedef void (*appm_add_svc_func_t)(void);
typedef void (*appm_enable_svc_func_t)(uint8_t conidx);

#define BLE_CLOCK_ACCURACY_PPM 20
#define BLE_RANDOM_SEED 0x54424E31u

/* Advertising and GAP replies */
#define APP_DEVICE_NAME "Tarnbeacon_UART"
#define APP_DEVICE_NAME_LEN (sizeof(APP_DEVICE_NAME) - 1)
#define APP_DEVICE_APPEARANCE 0
#define APP_ADV_DATA_SPACE 26
#define APP_ADV_INTERVAL 64
#define APP_ADV_CHANNEL_MAP 7
#define GAP_AD_TYPE_COMPLETE_NAME 0x09

/* Link set-up: the data length asked at connection (the stack refuses it: below 27 octets) */
#define APP_CONN_TX_OCTETS 13

/* Preferred connection parameters (the device configuration leaves the characteristic out) */
#define APP_PREF_CON_INTV_MIN 8
#define APP_PREF_CON_INTV_MAX 10
#define APP_PREF_SLAVE_LATENCY 0
#define APP_PREF_CONN_TIMEOUT 200

#ifdef __cplusplus
extern "C" {
#endif

extern struct ble_env_tag ble_env;
extern uint8_t bdaddr[BD_ADDR_LEN];
extern uint8_t bdaddr_type;
/* The device configuration prepared at start, sent once the stack reset has completed. */
extern struct gapm_set_dev_config_cmd *gapmConfigCmd;

extern const appm_add_svc_func_t appm_add_svc_func_list[];
extern const appm_enable_svc_func_t appm_enable_svc_func_list[];

void BLE_Initialize(void);
bool Service_Add(void);
bool Service_Enable(uint8_t conidx);
void BLE_SetServiceState(bool enable, uint8_t conidx);
/* One step of the add chain: the next service, or advertising once the list is exhausted. */
void BLE_ServiceAddStep(void);
/* Sends the device configuration prepared by BLE_Initialize and releases it. */
void BLE_SendDeviceConfig(void);

void Advertising_Start(void);
/* Builds the name and manufacturer elements into adv_data; returns their length. */
uint8_t Advertising_BuildData(uint8_t *adv_data, const uint8_t *name, uint8_t name_len);
void Connection_SetPktLength(uint8_t conidx, uint16_t length);
void Connection_ExchangeMTUCmd(uint8_t conidx);
void Connection_SetPHY(uint8_t rx_rate, uint8_t tx_rate);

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
