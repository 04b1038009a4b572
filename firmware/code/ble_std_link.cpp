/* Peripheral manager, link half (placeholder until advertising and the link are built). */
#include "ble_std.h"

void Advertising_Start(void)
{
}

void Connection_SetPktLength(uint8_t conidx, uint16_t length)
{
    (void)conidx;
    (void)length;
}

void Connection_ExchangeMTUCmd(uint8_t conidx) { (void)conidx; }

void Connection_SetPHY(uint8_t rx_rate, uint8_t tx_rate)
{
    (void)rx_rate;
    (void)tx_rate;
}

#define PLACEHOLDER_HANDLER(name)                                                                   \
    int name(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,               \
             ke_task_id_t const src_id)                                                             \
    {                                                                                               \
        (void)msg_id;                                                                               \
        (void)param;                                                                                \
        (void)dest_id;                                                                              \
        (void)src_id;                                                                               \
        return KE_MSG_CONSUMED;                                                                     \
    }

PLACEHOLDER_HANDLER(GAPC_ConnectionReqInd)
PLACEHOLDER_HANDLER(GAPC_CmpEvt)
PLACEHOLDER_HANDLER(GAPC_DisconnectInd)
PLACEHOLDER_HANDLER(GAPC_GetDevInfoReqInd)
PLACEHOLDER_HANDLER(GAPC_ParamUpdatedInd)
PLACEHOLDER_HANDLER(GAPC_ParamUpdateReqInd)
