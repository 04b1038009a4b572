/* Finding a bond by the central's IRK: the bond of a central whose private address the stack
 * resolved. */
#include "bondguard.h"

#include <string.h>

static bool BondList_MatchIRK(const BondInfo_Type *record, const void *key)
{
    return memcmp(record->IRK, key, GAP_KEY_LEN) == 0;
}

/* An all-zero IRK is how a record says the central gave none, so it names no bond: anyone can
 * make a private address that "resolves" with the zero key. */
bool BondList_FindByIRK(const uint8_t *irk, BondInfo_Type *result)
{
    BondInfo_Type record;
    if (BondList_IsZeroKey(irk) || BondList_FindSlot(BondList_MatchIRK, irk, &record) < 0)
        return false;
    memcpy(result, &record, sizeof record);
    return true;
}
