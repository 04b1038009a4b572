/* The bonding peripheral manager of bridge_bond_image: a table of link slots, each with its
 * central's bond record, bring-up with controller privacy and pairing, the white list and the
 * resolving list kept in step with the bond list, and advertising limited to bonded centrals
 * once bonds exist. Replaces the plain manager's header. */
#ifndef BLE_STD_H
#define BLE_STD_H

#include <stdbool.h>
#include <stdint.h>

#include "bondguard.h"
#include "ble_std_common.h"

/* No APPM_CONNECTING: APPM_CONNECTED is 4 here. */
enum appm_state
{
    APPM_INIT,
    APPM_CREATE_DB,
    APPM_READY,
    APPM_ADVERTISING,
    APPM_CONNECTED,
    APPM_STATE_MAX
};

/* Slots, each also the TASK_APP instance its commands are sent from: no more than the task has. */
#define BLE_SLOT_COUNT 1

/* One connected central. */
struct ble_env_tag
{
    uint16_t conhdl;
    uint8_t conidx;
    uint8_t next_svc; /* the add chain uses slot 0's */
    uint8_t next_svc_enable;
    BondInfo_Type bond_info; /* STATE 0xFF: no stored bond loaded for the link */
    uint8_t state;
    uint16_t con_interval;
    uint16_t time_out;
    uint16_t updated_con_interval;
    uint16_t updated_latency;
    uint16_t updated_suo_to;
    bool connection_with_bond;
    uint8_t central_addr[BD_ADDR_LEN];
};

#define APP_DEVICE_NAME "Peripheral_HeartRate"
#define APP_DEVICE_NAME_LEN (sizeof(APP_DEVICE_NAME) - 1)

/* The IRKs one resolution request offers at most: as many as the bond list holds bonds. */
#define APP_RESOLV_MAX_KEYS BONDLIST_MAX_BONDS

#ifdef __cplusplus
extern "C" {
#endif

extern struct ble_env_tag ble_env[BLE_SLOT_COUNT];

/* ---- Slots and the service chains ---- */
/* The first connected slot whose link is conidx, or -1. */
int Find_Connected_Device_Index(uint8_t conidx);
uint8_t Connected_Peer_Num(void);
bool Service_Enable(uint8_t conidx);
void BLE_SetServiceState(bool enable, uint8_t device_indx);
bool BLE_SlotIsBonded(uint8_t device_indx);

/* ---- The link ---- */
void Send_Connection_Confirmation(uint8_t device_indx);
void Verify_Bond_And_Enable_Services(int device_indx);

/* ---- White list and resolving list ---- */
void GAPM_WhiteListUpdate(uint8_t operation, uint8_t nb, const struct gap_bdaddr *devices_wl);
void GAPM_ResolvListUpdate(uint8_t operation, uint8_t nb, const struct gap_ral_dev_info *rl_devinfo);
void WhiteList_Clear(void);
void ResolveList_Clear(void);
void WhiteList_ResolveList_Update(void);
int GAPM_GetWhiteListSizeInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                             ke_task_id_t const src_id);

/* ---- The application core's side of the links ---- */
/* Connected slots whose bond record is valid. */
int APP_NumberOfBondedConnections(void);
/* APP_ADV_WL_FILTERING: the white-list window after an advertising start is over. */
int APP_DeactivateDeviceFiltering(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                                  ke_task_id_t const src_id);

#ifdef __cplusplus
}
#endif

#endif
