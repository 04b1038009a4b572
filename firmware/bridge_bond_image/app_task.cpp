/* The application task of bridge_bond_image: the bridge table with the white-list, bonding,
 * encryption and Device Information rows, and the end of the white-list window; searched from
 * its last row to its first. */
#include "app.h"
#include "ble_custom.h"
#include "ble_std.h"
#include "bondguard.h"
#include "cellgauge.h"
#include "idplate.h"
#include "uart.h"

ke_state_t appm_state[APP_IDX_MAX];

static const struct ke_msg_handler appm_default_state[] = {
    {KE_MSG_DEFAULT_HANDLER, Msg_Handler},
    {GAPM_CMP_EVT, GAPM_CmpEvt},
    {GAPM_PROFILE_ADDED_IND, GAPM_ProfileAddedInd},
    {GAPC_CONNECTION_REQ_IND, GAPC_ConnectionReqInd},
    {GAPC_CMP_EVT, GAPC_CmpEvt},
    {GAPC_DISCONNECT_IND, GAPC_DisconnectInd},
    {GAPC_GET_DEV_INFO_REQ_IND, GAPC_GetDevInfoReqInd},
    {GAPC_PARAM_UPDATED_IND, GAPC_ParamUpdatedInd},
    {GAPC_PARAM_UPDATE_REQ_IND, GAPC_ParamUpdateReqInd},
    {GAPM_WHITE_LIST_SIZE_IND, GAPM_GetWhiteListSizeInd},
    {BASS_ENABLE_RSP, Batt_EnableRsp_Server},
    {BASS_BATT_LEVEL_NTF_CFG_IND, Batt_LevelNtfCfgInd},
    {GAPC_BOND_REQ_IND, GAPC_BondReqInd},
    {GAPC_BOND_IND, GAPC_BondInd},
    {GAPC_ENCRYPT_REQ_IND, GAPC_EncryptReqInd},
    {GAPC_ENCRYPT_IND, GAPC_EncryptInd},
    {GAPM_ADDR_SOLVED_IND, GAPM_AddrSolvedInd},
    {DISS_VALUE_REQ_IND, DeviceInfo_ValueReqInd},
    {GATTC_READ_REQ_IND, GATTC_ReadReqInd},
    {GATTC_WRITE_REQ_IND, GATTC_WriteReqInd},
    {GATTM_ADD_SVC_RSP, GATTM_AddSvcRsp},
    {GATTC_CMP_EVT, GATTC_CmpEvt},
    {APP_TEST_TIMER, APP_Timer},
    {LED_TIMER, LED_Timer},
    {UART_TEST_TIMER, UART_Timer},
    {APP_ADV_WL_FILTERING, APP_DeactivateDeviceFiltering},
};

static const struct ke_state_handler appm_default_handler = {
    appm_default_state, (uint16_t)(sizeof(appm_default_state) / sizeof(appm_default_state[0]))};

const struct ke_task_desc TASK_DESC_APP = {NULL, &appm_default_handler, appm_state, APPM_STATE_MAX, APP_IDX_MAX};
