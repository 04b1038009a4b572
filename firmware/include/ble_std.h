/* BLE peripheral manager: stack bring-up, service chains, advertising and the link. */
#ifndef BLE_STD_H
#define BLE_STD_H

#include <stdbool.h>
#include <stdint.h>

#include "ble_std_common.h"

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

#define APP_DEVICE_NAME "Tarnbeacon_UART"
#define APP_DEVICE_NAME_LEN (sizeof(APP_DEVICE_NAME) - 1)

/* Link set-up: the data length asked at connection (the stack refuses it: below 27 octets) */
#define APP_CONN_TX_OCTETS 13

#ifdef __cplusplus
extern "C" {
#endif

extern struct ble_env_tag ble_env;

bool Service_Enable(uint8_t conidx);
void BLE_SetServiceState(bool enable, uint8_t conidx);

void Connection_SetPktLength(uint8_t conidx, uint16_t length);
void Connection_ExchangeMTUCmd(uint8_t conidx);
void Connection_SetPHY(uint8_t rx_rate, uint8_t tx_rate);

#ifdef __cplusplus
}
#endif

#endif
