/* Sensor data service: a custom 128-bit service with four notifiable 32-bit values. */
#ifndef BLE_CUSTOM_H
#define BLE_CUSTOM_H

#include <stdbool.h>
#include <stdint.h>

#include "ble_custom_common.h"

enum cs_idx_att
{
    CS_IDX_TB1_VALUE_CHAR,
    CS_IDX_TB1_VALUE_VAL,
    CS_IDX_TB1_VALUE_CCC,
    CS_IDX_TB1_VALUE_USR_DSCP,
    CS_IDX_TB2_VALUE_CHAR,
    CS_IDX_TB2_VALUE_VAL,
    CS_IDX_TB2_VALUE_CCC,
    CS_IDX_TB2_VALUE_USR_DSCP,
    CS_IDX_TB3_VALUE_CHAR,
    CS_IDX_TB3_VALUE_VAL,
    CS_IDX_TB3_VALUE_CCC,
    CS_IDX_TB3_VALUE_USR_DSCP,
    CS_IDX_TB4_VALUE_CHAR,
    CS_IDX_TB4_VALUE_VAL,
    CS_IDX_TB4_VALUE_CCC,
    CS_IDX_TB4_VALUE_USR_DSCP,
    CS_IDX_NB
};

/* 16-bit UUIDs of the four values, and the largest write the stack admits to a value */
#define CS_TB1_VALUE_UUID 0xBEC1
#define CS_TB2_VALUE_UUID 0xBEC2
#define CS_TB3_VALUE_UUID 0xBEC3
#define CS_TB4_VALUE_UUID 0xBEC4
#define CS_VALUE_MAX_LEN 8

struct cs_env_tag
{
    uint16_t start_hdl;
    bool sentSuccess;
    uint8_t state;
    uint16_t cnt_notifc;
    uint8_t val_notif;
    uint8_t tb_cnt;
    uint32_t tb1_value;
    uint32_t tb2_value;
    uint32_t tb3_value;
    uint32_t tb4_value;
    uint8_t tb_test;
    uint32_t tb1_cccd_value;
    uint32_t tb2_cccd_value;
    uint32_t tb3_cccd_value;
    uint32_t tb4_cccd_value;
    bool tb_value_changed;
    bool enable;
    uint8_t send_tb_ntf;
    uint8_t cnt_notific_tb;
    uint16_t tb_ntf_cfg[1];
};

#endif
