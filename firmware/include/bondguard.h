/* Bonding: the bond list in the NVR2 flash sector, and the pairing and encryption handlers that
 * fill it. The bonds of the centrals that paired with the device (their keys and identity address)
 * live there across resets as an append-only log of 72-byte records; the sector itself is the
 * list's only state. */
#ifndef BONDGUARD_H
#define BONDGUARD_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ble_stack.h"
#include "ke.h"
#include "kestrel.h"

/* 28 slots of 72 bytes from the start of the sector, each on an 8-byte boundary; the last 32
 * bytes of the sector belong to no slot. */
#define BONDLIST_SLOT_COUNT 28u
#define BONDLIST_RECORD_SIZE 72u
#define BONDLIST_RECORD_WORDS (BONDLIST_RECORD_SIZE / 4u)
#define BONDLIST_SLOT_ADDR(slot) (FLASH_NVR2_BASE + BONDLIST_RECORD_SIZE * (uint32_t)(slot))
/* At most this many valid records; the spare slots hold removed records until a compaction. */
#define BONDLIST_MAX_BONDS 20u

/* STATE of a record: 1 to 28 valid (the slot index + 1), or one of these. */
#define BOND_INFO_STATE_ERASED 0xFFu
#define BOND_INFO_STATE_REMOVED 0x00u

/* A bond record, the same in flash and in a link slot in RAM. Little-endian; the reserved bytes
 * are written as 0; keys in the byte order of the stack's messages. */
typedef struct
{
    uint8_t STATE;
    uint8_t RESERVED0[3];
    uint8_t LTK[GAP_KEY_LEN];
    uint16_t EDIV;
    uint8_t RESERVED1[2];
    uint8_t ADDR[BD_ADDR_LEN]; /* identity address when the central gave its IRK, else as connected */
    uint8_t ADDR_TYPE;         /* as the stack reported it; bit 0: 0 public, 1 random */
    uint8_t RESERVED2;
    uint8_t CSRK[GAP_KEY_LEN];
    uint8_t IRK[GAP_KEY_LEN]; /* all zero when the central gave none */
    uint8_t RAND[GAP_RAND_NB_LEN];
} BondInfo_Type;

static_assert(sizeof(BondInfo_Type) == BONDLIST_RECORD_SIZE, "a bond record is 72 bytes");
static_assert(offsetof(BondInfo_Type, STATE) == 0, "STATE at 0");
static_assert(offsetof(BondInfo_Type, LTK) == 4, "LTK at 4");
static_assert(offsetof(BondInfo_Type, EDIV) == 20, "EDIV at 20");
static_assert(offsetof(BondInfo_Type, ADDR) == 24, "ADDR at 24");
static_assert(offsetof(BondInfo_Type, ADDR_TYPE) == 30, "ADDR_TYPE at 30");
static_assert(offsetof(BondInfo_Type, CSRK) == 32, "CSRK at 32");
static_assert(offsetof(BondInfo_Type, IRK) == 48, "IRK at 48");
static_assert(offsetof(BondInfo_Type, RAND) == 64, "RAND at 64");

#ifdef __cplusplus
extern "C" {
#endif

/* The one validity test of a bond record, in flash or in RAM: STATE 1 to 28 (erased 0xFF and
 * removed 0 are not valid). */
static inline bool BondList_IsValidState(uint8_t state)
{
    return state != BOND_INFO_STATE_REMOVED && state <= BONDLIST_SLOT_COUNT;
}

/* A key of all zero bytes: how a record says the central gave no IRK (or CSRK). */
static inline bool BondList_IsZeroKey(const uint8_t *key)
{
    for (unsigned i = 0; i < GAP_KEY_LEN; i++)
        if (key[i] != 0)
            return false;
    return true;
}

bool BondList_Add(BondInfo_Type *bond_info);
bool BondList_FindByAddr(const uint8_t *addr, const uint8_t addr_type, BondInfo_Type *result);
bool BondList_FindByIRK(const uint8_t *irk, BondInfo_Type *result);
bool BondList_Remove(const BondInfo_Type *target);
bool BondList_RemoveAll(void);
uint8_t BondList_Size(void);
uint8_t BondList_GetIRKs(struct gap_sec_key *irkList);
void NVR2_WriteEnable(bool enable);

/* ---- Pairing and encryption (bridge_bond_image) ----
 * Answer the stack's security requests for a link from its slot's bond record in the bonding
 * manager; a request from a link without a connected slot gets no answer. */
int GAPC_BondReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id);
int GAPC_BondInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id);
int GAPC_EncryptReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                       ke_task_id_t const src_id);
int GAPC_EncryptInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id);
int GAPM_AddrSolvedInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                       ke_task_id_t const src_id);

/* The scan that the finds share: the first valid record, in slot order, for which match returns
 * true is copied to record; returns its slot, or -1 (record then holds the last slot read). */
typedef bool (*BondList_Match_t)(const BondInfo_Type *record, const void *key);
int BondList_FindSlot(BondList_Match_t match, const void *key, BondInfo_Type *record);
void BondList_ReadSlot(uint8_t slot, BondInfo_Type *record);

#ifdef __cplusplus
}
#endif

#endif
