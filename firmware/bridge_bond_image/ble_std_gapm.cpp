/* Completions of the GAP manager in the bonding manager: reset, configuration with the lists
 * loaded from the bond list, advertising that was cancelled, and an address no bond resolves. */
#include "app.h"
#include "ble_std.h"

static void BLE_ConfigApplied(void)
{
    ble_env[0].state = APPM_CREATE_DB;
    WhiteList_ResolveList_Update();
    if (whitelist_info.device_num == 0)
        for (unsigned i = 0; i < BLE_SLOT_COUNT; i++)
            ble_env[i].bond_info.STATE = BOND_INFO_STATE_ERASED;
    BLE_ServiceAddStep();
}

/* The central's private address matches none of the stored IRKs: it is served as a central
 * without a bond. Only a slot still connected is confirmed. */
static void BLE_AddressNotResolved(uint8_t device_indx)
{
    if (device_indx >= BLE_SLOT_COUNT || ble_env[device_indx].state != APPM_CONNECTED)
        return;
    Send_Connection_Confirmation(device_indx);
    Verify_Bond_And_Enable_Services(device_indx);
}

int GAPM_CmpEvt(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)src_id;
    const struct gapm_cmp_evt *evt = (const struct gapm_cmp_evt *)param;

    switch (evt->operation)
    {
    case GAPM_RESET:
        if (evt->status == GAP_ERR_NO_ERROR)
        {
            BLE_SendDeviceConfig();
            ke_timer_set(APP_TEST_TIMER, TASK_APP, TIMER_200MS_SETTING);
            ke_timer_set(LED_TIMER, TASK_APP, TIMER_200MS_SETTING);
        }
        break;
    case GAPM_SET_DEV_CONFIG:
        BLE_ConfigApplied();
        break;
    case GAPM_ADV_UNDIRECT:
        if (evt->status == GAP_ERR_CANCELED)
            Advertising_Start();
        break;
    case GAPM_RESOLV_ADDR:
        /* The request went from the slot's own instance of the application task. */
        if (evt->status == GAP_ERR_NOT_FOUND)
            BLE_AddressNotResolved(KE_IDX_GET(dest_id));
        break;
    default:
        break;
    }
    return KE_MSG_CONSUMED;
}
