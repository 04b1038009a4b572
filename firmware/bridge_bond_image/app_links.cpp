/* The application core's view of the links: how many bonded centrals are connected, and the end
 * of the white-list window after an advertising start. */
#include "app.h"
#include "ble_std.h"

int APP_NumberOfBondedConnections(void)
{
    int num_devices_connected_and_bonded = 0;
    for (unsigned i = 0; i < BLE_SLOT_COUNT; i++)
        if (ble_env[i].state == APPM_CONNECTED && BondList_IsValidState(ble_env[i].bond_info.STATE))
            num_devices_connected_and_bonded++;
    return num_devices_connected_and_bonded;
}

/* White-list advertising lasts a window: after it the device is general discoverable and any
 * central may connect and pair, until the next disconnection turns filtering on again. The
 * running advertising is cancelled; its cancelled completion starts it anew, unfiltered. */
int APP_DeactivateDeviceFiltering(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                                  ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;

    whitelist_info.wl_filtering_activated = false;
    bool advertising = false;
    for (unsigned i = 0; i < BLE_SLOT_COUNT; i++)
        advertising = advertising || ble_env[i].state == APPM_ADVERTISING;
    if (!advertising)
        return KE_MSG_CONSUMED;

    struct gapm_cancel_cmd *cmd = KE_MSG_ALLOC(GAPM_CANCEL_CMD, TASK_GAPM, TASK_APP, gapm_cancel_cmd);
    cmd->operation = GAPM_CANCEL;
    ke_msg_send(cmd);
    return KE_MSG_CONSUMED;
}
