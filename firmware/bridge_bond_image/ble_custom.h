/* Bonding bridge data service of bridge_bond_image: 248-byte TX and RX values and a one-byte TB
 * value, each with its declaration, client configuration and user description. Replaces the
 * sensor layout of the shared header. */
#ifndef BLE_CUSTOM_H
#define BLE_CUSTOM_H

#include <stdbool.h>
#include <stdint.h>

#include "ble_custom_common.h"

enum cs_idx_att
{
    CS_IDX_TX_VALUE_CHAR,
    CS_IDX_TX_VALUE_VAL,
    CS_IDX_TX_VALUE_CCC,
    CS_IDX_TX_VALUE_USR_DSCP,
    CS_IDX_RX_VALUE_CHAR,
    CS_IDX_RX_VALUE_VAL,
    CS_IDX_RX_VALUE_CCC,
    CS_IDX_RX_VALUE_USR_DSCP,
    CS_IDX_TB_VALUE_CHAR,
    CS_IDX_TB_VALUE_VAL,
    CS_IDX_TB_VALUE_CCC,
    CS_IDX_TB_VALUE_USR_DSCP,
    CS_IDX_NB
};

#define CS_TX_VALUE_MAX_LEN 248
#define CS_RX_VALUE_MAX_LEN 248
#define CS_TB_VALUE_READ_LEN 6

struct cs_env_tag
{
    uint16_t start_hdl;
    uint8_t tx_value[CS_TX_VALUE_MAX_LEN];
    uint16_t tx_cccd_value;
    bool tx_value_changed;
    bool sentSuccess;
    uint8_t rx_value[CS_RX_VALUE_MAX_LEN];
    uint16_t rx_cccd_value;
    bool rx_value_changed;
    uint8_t state;
    uint16_t cnt_notifc;
    uint8_t val_notif;
    uint16_t tb_value_prev[2];
    uint8_t tb_cnt;
    uint8_t tb_value;
    uint8_t tb_test;
    uint16_t tb_cccd_value;
    uint8_t reduced_power_mode;
    bool tb_value_changed;
    bool enable;
    uint8_t send_tb_ntf;
    uint8_t cnt_notific_tb;
    uint16_t tb_ntf_cfg[1];
};

#endif
