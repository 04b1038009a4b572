/* The bond list in the NVR2 sector. Reads go through the memory map; every change goes through
 * the ROM flash routines inside the NVR2 write-enable bracket. No variables: the sector is the
 * list. */
#include "bondguard.h"

#include <string.h>

/* ---- Reading the sector ---- */

void BondList_ReadSlot(uint8_t slot, BondInfo_Type *record)
{
    const volatile uint8_t *src = (const volatile uint8_t *)Sys_MemoryMap(BONDLIST_SLOT_ADDR(slot));
    uint8_t *dst = (uint8_t *)record;
    for (uint32_t i = 0; i < BONDLIST_RECORD_SIZE; i++)
        dst[i] = src[i];
}

static uint8_t BondList_SlotState(uint8_t slot)
{
    return *(const volatile uint8_t *)Sys_MemoryMap(BONDLIST_SLOT_ADDR(slot));
}

static bool BondList_SlotIsErased(uint8_t slot)
{
    BondInfo_Type record;
    BondList_ReadSlot(slot, &record);
    const uint8_t *bytes = (const uint8_t *)&record;
    for (uint32_t i = 0; i < BONDLIST_RECORD_SIZE; i++)
        if (bytes[i] != 0xFFu)
            return false;
    return true;
}

int BondList_FindSlot(BondList_Match_t match, const void *key, BondInfo_Type *record)
{
    for (uint8_t slot = 0; slot < BONDLIST_SLOT_COUNT; slot++)
    {
        BondList_ReadSlot(slot, record);
        if (BondList_IsValidState(record->STATE) && match(record, key))
            return slot;
    }
    return -1;
}

typedef struct
{
    const uint8_t *addr;
    uint8_t addr_type;
} BondList_AddrKey;

static bool BondList_MatchAddr(const BondInfo_Type *record, const void *key)
{
    const BondList_AddrKey *k = (const BondList_AddrKey *)key;
    return record->ADDR_TYPE == k->addr_type && memcmp(record->ADDR, k->addr, BD_ADDR_LEN) == 0;
}

static int BondList_FindSlotByAddr(const uint8_t *addr, uint8_t addr_type, BondInfo_Type *record)
{
    BondList_AddrKey key = {addr, addr_type};
    return BondList_FindSlot(BondList_MatchAddr, &key, record);
}

uint8_t BondList_Size(void)
{
    uint8_t count = 0;
    for (uint8_t slot = 0; slot < BONDLIST_SLOT_COUNT; slot++)
        if (BondList_IsValidState(BondList_SlotState(slot)))
            count++;
    return count;
}

bool BondList_FindByAddr(const uint8_t *addr, const uint8_t addr_type, BondInfo_Type *result)
{
    BondInfo_Type record;
    if (BondList_FindSlotByAddr(addr, addr_type, &record) < 0)
        return false;
    record.ADDR_TYPE &= ADDR_RAND;
    memcpy(result, &record, sizeof record);
    return true;
}

/* A sector holding more valid records than the list allows (damaged, or written by something
 * else) must not overrun the caller's array of BONDLIST_MAX_BONDS keys. */
uint8_t BondList_GetIRKs(struct gap_sec_key *irkList)
{
    uint8_t count = 0;
    for (uint8_t slot = 0; slot < BONDLIST_SLOT_COUNT && count < BONDLIST_MAX_BONDS; slot++)
    {
        BondInfo_Type record;
        BondList_ReadSlot(slot, &record);
        if (BondList_IsValidState(record.STATE))
            memcpy(irkList[count++].key, record.IRK, GAP_KEY_LEN);
    }
    return count;
}

/* ---- Changing the sector ---- */

void NVR2_WriteEnable(bool enable)
{
    FLASH->NVR_CTRL = FLASH_NVR_CTRL_NVR2;
    FLASH->NVR_WRITE_UNLOCK = enable ? FLASH_NVR_WRITE_UNLOCK_KEY : 0u;
    bool unlocked = (FLASH->IF_STATUS & FLASH_IF_STATUS_UNLOCK_MASK) == FLASH_IF_STATUS_NVR2_UNLOCKED;
    if (unlocked != enable)
    {
        /* A controller that does not follow could write where it should not: stop for good. */
        Sys_NVIC_DisableAllInt();
        Sys_NVIC_ClearAllPendingInt();
        for (;;)
            __WFI();
    }
}

/* Zeroes the slot's first word pair, STATE included: the record reads removed. */
static bool BondList_ClearState(uint8_t slot)
{
    NVR2_WriteEnable(true);
    uint32_t status = Flash_WriteWordPair(BONDLIST_SLOT_ADDR(slot), 0u, 0u);
    NVR2_WriteEnable(false);
    return status == FLASH_ERR_NONE;
}

/* Programs a record into an erased slot, inside the write-enable bracket: the 64 bytes behind
 * the first word pair first, then the pair that holds STATE. A write cut short (a power loss, a
 * failed routine) so leaves a slot that is not valid, never a valid record with keys missing. */
static bool BondList_WriteRecord(uint8_t slot, const BondInfo_Type *record)
{
    BondInfo_Type copy;
    memcpy(&copy, record, sizeof copy);
    memset(copy.RESERVED0, 0, sizeof copy.RESERVED0);
    memset(copy.RESERVED1, 0, sizeof copy.RESERVED1);
    copy.RESERVED2 = 0;
    uint32_t words[BONDLIST_RECORD_WORDS];
    memcpy(words, &copy, sizeof words);
    uint32_t addr = BONDLIST_SLOT_ADDR(slot);
    if (Flash_WriteBuffer(addr + 8u, BONDLIST_RECORD_WORDS - 2u, &words[2]) != FLASH_ERR_NONE)
        return false;
    return Flash_WriteWordPair(addr, words[0], words[1]) == FLASH_ERR_NONE;
}

bool BondList_Remove(const BondInfo_Type *target)
{
    BondInfo_Type record;
    int slot = BondList_FindSlotByAddr(target->ADDR, target->ADDR_TYPE, &record);
    if (slot < 0)
        return false;
    /* The slot where the record was found, which is STATE - 1 for every record this module
     * wrote; a damaged STATE must not make the removal hit another record. */
    return BondList_ClearState((uint8_t)slot);
}

bool BondList_RemoveAll(void)
{
    const volatile uint32_t *words = (const volatile uint32_t *)Sys_MemoryMap(FLASH_NVR2_BASE);
    for (uint32_t i = 0; i < FLASH_NVR2_SIZE / 4u; i++)
    {
        if (words[i] != 0xFFFFFFFFu)
        {
            NVR2_WriteEnable(true);
            uint32_t status = Flash_EraseSector(FLASH_NVR2_BASE);
            NVR2_WriteEnable(false);
            return status == FLASH_ERR_NONE;
        }
    }
    return true;
}

/* Rewrites the sector with its valid records, in slot order, followed by the new one. A failure
 * or a power loss after the erase loses the records not yet written; those written are whole. */
static bool BondList_Compact(const BondInfo_Type *bond_info)
{
    BondInfo_Type list[BONDLIST_MAX_BONDS];
    uint8_t count = 0;
    for (uint8_t slot = 0; slot < BONDLIST_SLOT_COUNT && count < BONDLIST_MAX_BONDS - 1u; slot++)
    {
        BondList_ReadSlot(slot, &list[count]);
        if (BondList_IsValidState(list[count].STATE))
        {
            list[count].STATE = (uint8_t)(count + 1u);
            count++;
        }
    }
    memcpy(&list[count], bond_info, sizeof list[count]);
    list[count].STATE = (uint8_t)(count + 1u);
    count++;

    if (!BondList_RemoveAll())
        return false;
    NVR2_WriteEnable(true);
    bool written = true;
    for (uint8_t slot = 0; slot < count && written; slot++)
        written = BondList_WriteRecord(slot, &list[slot]);
    NVR2_WriteEnable(false);
    return written;
}

bool BondList_Add(BondInfo_Type *bond_info)
{
    if (BondList_Size() >= BONDLIST_MAX_BONDS)
        return false;
    for (;;)
    {
        if (BondList_SlotState(BONDLIST_SLOT_COUNT - 1u) != BOND_INFO_STATE_ERASED)
            return BondList_Compact(bond_info);
        uint8_t slot = 0;
        while (BondList_SlotState(slot) != BOND_INFO_STATE_ERASED)
            slot++;
        if (BondList_SlotIsErased(slot))
        {
            bond_info->STATE = (uint8_t)(slot + 1u);
            NVR2_WriteEnable(true);
            bool written = BondList_WriteRecord(slot, bond_info);
            NVR2_WriteEnable(false);
            return written;
        }
        /* What an interrupted append left: STATE still erased but the rest programmed, so the slot
         * cannot take a record. Mark it removed, like any other dead record, and take the next. */
        if (!BondList_ClearState(slot))
            return false;
    }
}
