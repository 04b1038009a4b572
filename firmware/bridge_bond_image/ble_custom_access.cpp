/* Reads and writes of the bonding bridge data service, answered to the GATT controller of the
 * link that asked. An RX write is handed to the UART transport, then confirmed. */
#include <stdlib.h>
#include <string.h>

#include "ble_custom.h"
#include "ble_std.h"
#include "uart.h"

#define CS_TX_DESC "TX_VALUE"
#define CS_RX_DESC "RX_VALUE"
#define CS_TB_DESC "TB_VALUE"
#define CS_DESC_LEN (sizeof(CS_TX_DESC) - 1)
#define CS_TB_TEST_MIN 10
#define CS_TB_TEST_RANGE 20

overflow_packet_t *unhandled_packets;

static void CS_PutLE16(uint8_t *out, uint16_t value)
{
    out[0] = (uint8_t)(value & 0xFF);
    out[1] = (uint8_t)(value >> 8);
}

/* The TB value as read: the value, tb_test, 0, the TB client configuration least significant
 * byte first, reduced_power_mode. */
static void CS_PackTBRead(uint8_t out[CS_TB_VALUE_READ_LEN])
{
    out[0] = cs_env.tb_value;
    out[1] = cs_env.tb_test;
    out[2] = 0;
    CS_PutLE16(&out[3], cs_env.tb_cccd_value);
    out[5] = cs_env.reduced_power_mode;
}

static void CS_SendReadCfm(ke_task_id_t gattc, uint16_t handle, uint8_t status, const uint8_t *value,
                           uint16_t length)
{
    struct gattc_read_cfm *cfm = KE_MSG_ALLOC_DYN(GATTC_READ_CFM, gattc, TASK_APP, gattc_read_cfm, length);
    cfm->handle = handle;
    cfm->length = length;
    cfm->status = status;
    if (length != 0)
        memcpy(cfm->value, value, length);
    ke_msg_send(cfm);
}

int GATTC_ReadReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                     ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)dest_id;
    const struct gattc_read_req_ind *req = (const struct gattc_read_req_ind *)param;

    uint8_t scratch[CS_TB_VALUE_READ_LEN];
    const uint8_t *value = NULL;
    uint16_t length = 0;
    uint8_t status = ATT_ERR_NO_ERROR;

    if (req->handle <= cs_env.start_hdl)
        status = ATT_ERR_INVALID_HANDLE;
    else
    {
        switch ((uint16_t)(req->handle - cs_env.start_hdl - 1))
        {
        case CS_IDX_TX_VALUE_VAL:
            value = cs_env.tx_value;
            length = sizeof(cs_env.tx_value);
            break;
        case CS_IDX_TX_VALUE_CCC:
            CS_PutLE16(scratch, cs_env.tx_cccd_value);
            value = scratch;
            length = CS_CCCD_LEN;
            break;
        case CS_IDX_TX_VALUE_USR_DSCP:
            value = (const uint8_t *)CS_TX_DESC;
            length = CS_DESC_LEN;
            break;
        case CS_IDX_RX_VALUE_VAL:
            value = cs_env.rx_value;
            length = sizeof(cs_env.rx_value);
            break;
        case CS_IDX_RX_VALUE_CCC:
            CS_PutLE16(scratch, cs_env.rx_cccd_value);
            value = scratch;
            length = CS_CCCD_LEN;
            break;
        case CS_IDX_RX_VALUE_USR_DSCP:
            value = (const uint8_t *)CS_RX_DESC;
            length = CS_DESC_LEN;
            break;
        case CS_IDX_TB_VALUE_VAL:
            CS_PackTBRead(scratch);
            value = scratch;
            length = CS_TB_VALUE_READ_LEN;
            break;
        case CS_IDX_TB_VALUE_CCC:
            CS_PutLE16(scratch, cs_env.tb_cccd_value);
            value = scratch;
            length = CS_CCCD_LEN;
            break;
        case CS_IDX_TB_VALUE_USR_DSCP:
            value = (const uint8_t *)CS_TB_DESC;
            length = CS_DESC_LEN;
            break;
        default:
            status = ATT_ERR_READ_NOT_PERMITTED;
            break;
        }
    }

    CS_SendReadCfm(KE_BUILD_ID(TASK_GATTC, KE_IDX_GET(src_id)), req->handle, status, value, length);
    return KE_MSG_CONSUMED;
}

/* The bytes are handed to the UART before the write is confirmed: a write the transport has no
 * place for is refused whole, so that no confirmed byte is ever dropped. */
static uint8_t CS_StoreRX(const uint8_t *value, uint16_t length)
{
    if (length > sizeof(cs_env.rx_value))
        return ATT_ERR_INVALID_ATTRIBUTE_VAL_LEN;
    if (!UART_ForwardPacket((uint8_t)length, value))
        return ATT_ERR_INSUFF_RESOURCE;
    cs_env.rx_value_changed = true;
    cs_env.tb_test = (uint8_t)(rand() % CS_TB_TEST_RANGE + CS_TB_TEST_MIN);
    memcpy(cs_env.rx_value, value, length);
    return ATT_ERR_NO_ERROR;
}

/* The TB configuration is stored like the others, though no TB notification exists in this
 * build: the table declares it writable, and a client that subscribes should not see an error. */
static uint8_t CS_StoreWrite(uint16_t attnum, const uint8_t *value, uint16_t length)
{
    switch (attnum)
    {
    case CS_IDX_TX_VALUE_CCC:
        return CustomService_StoreCCCD(&cs_env.tx_cccd_value, value, length);
    case CS_IDX_RX_VALUE_CCC:
        return CustomService_StoreCCCD(&cs_env.rx_cccd_value, value, length);
    case CS_IDX_TB_VALUE_CCC:
        return CustomService_StoreCCCD(&cs_env.tb_cccd_value, value, length);
    case CS_IDX_RX_VALUE_VAL:
        return CS_StoreRX(value, length);
    default:
        return ATT_ERR_WRITE_NOT_PERMITTED;
    }
}

int GATTC_WriteReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                      ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)dest_id;
    const struct gattc_write_req_ind *req = (const struct gattc_write_req_ind *)param;
    struct gattc_write_cfm *cfm =
        KE_MSG_ALLOC(GATTC_WRITE_CFM, KE_BUILD_ID(TASK_GATTC, KE_IDX_GET(src_id)), TASK_APP, gattc_write_cfm);

    uint16_t attnum;
    uint8_t status = CustomService_WriteIndex(req, &attnum);
    if (status == ATT_ERR_NO_ERROR)
        status = CS_StoreWrite(attnum, req->value, req->length);

    cfm->handle = req->handle;
    cfm->status = status;
    ke_msg_send(cfm);
    return KE_MSG_CONSUMED;
}
