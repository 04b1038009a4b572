/* The controller's white list and resolving list, kept in step with the bond list: every bonded
 * central is white-listed, and every one that gave its IRK is in the resolving list. */
#include <string.h>

#include "app.h"
#include "ble_std.h"

void GAPM_WhiteListUpdate(uint8_t operation, uint8_t nb, const struct gap_bdaddr *devices_wl)
{
    struct gapm_white_list_mgt_cmd *cmd = KE_MSG_ALLOC_DYN(GAPM_WHITE_LIST_MGT_CMD, TASK_GAPM, TASK_APP,
                                                           gapm_white_list_mgt_cmd, nb * sizeof(struct gap_bdaddr));
    cmd->operation = operation;
    cmd->nb = nb;
    if (nb != 0)
        memcpy(cmd->devices, devices_wl, nb * sizeof(struct gap_bdaddr));
    ke_msg_send(cmd);
}

void GAPM_ResolvListUpdate(uint8_t operation, uint8_t nb, const struct gap_ral_dev_info *rl_devinfo)
{
    struct gapm_ral_mgt_cmd *cmd = KE_MSG_ALLOC_DYN(GAPM_RAL_MGT_CMD, TASK_GAPM, TASK_APP, gapm_ral_mgt_cmd,
                                                    nb * sizeof(struct gap_ral_dev_info));
    cmd->operation = operation;
    cmd->nb = nb;
    if (nb != 0)
        memcpy(cmd->devices, rl_devinfo, nb * sizeof(struct gap_ral_dev_info));
    ke_msg_send(cmd);
}

void WhiteList_Clear(void)
{
    GAPM_WhiteListUpdate(GAPM_CLEAR_WLIST, 0, NULL);
    whitelist_info.device_num = 0;
}

void ResolveList_Clear(void)
{
    GAPM_ResolvListUpdate(GAPM_CLEAR_RAL, 0, NULL);
}

/* Adds the bonds of the list to both controller lists, in slot order. A sector holding more valid
 * records than the list allows stops at the list's limit, like the IRK list of a resolution. */
void WhiteList_ResolveList_Update(void)
{
    uint8_t local_irk[GAP_KEY_LEN];
    Device_Param_Read(PARAM_ID_IRK, local_irk);

    struct gap_bdaddr wl[BONDLIST_MAX_BONDS];
    struct gap_ral_dev_info ral[BONDLIST_MAX_BONDS];
    uint8_t wl_nb = 0;
    uint8_t ral_nb = 0;
    for (uint8_t slot = 0; slot < BONDLIST_SLOT_COUNT && wl_nb < BONDLIST_MAX_BONDS; slot++)
    {
        BondInfo_Type record;
        BondList_ReadSlot(slot, &record);
        if (!BondList_IsValidState(record.STATE))
            continue;

        memcpy(wl[wl_nb].addr.addr, record.ADDR, BD_ADDR_LEN);
        wl[wl_nb].addr_type = record.ADDR_TYPE;
        wl_nb++;
        whitelist_info.device_num++;

        /* A central without an IRK has no private address to resolve. */
        if (BondList_IsZeroKey(record.IRK))
            continue;
        ral[ral_nb].addr_type = record.ADDR_TYPE;
        memcpy(ral[ral_nb].addr.addr, record.ADDR, BD_ADDR_LEN);
        memcpy(ral[ral_nb].peer_irk.key, record.IRK, GAP_KEY_LEN);
        memcpy(ral[ral_nb].local_irk.key, local_irk, GAP_KEY_LEN);
        ral_nb++;
    }

    if (wl_nb != 0)
        GAPM_WhiteListUpdate(GAPM_ADD_DEV_IN_WLIST, wl_nb, wl);
    if (ral_nb != 0)
        GAPM_ResolvListUpdate(GAPM_ADD_DEV_IN_RAL, ral_nb, ral);
}

int GAPM_GetWhiteListSizeInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                             ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;
    return KE_MSG_CONSUMED;
}
