/* Finding a bond by the central's IRK, in a file of its own: the bonding bridge image leaves it
 * out, since nothing there looks bonds up by key. */
#include "bondguard.h"

#include <string.h>

static bool BondList_MatchIRK(const BondInfo_Type *record, const void *key)
{
    return memcmp(record->IRK, key, GAP_KEY_LEN) == 0;
}

bool BondList_FindByIRK(const uint8_t *irk, BondInfo_Type *result)
{
    BondInfo_Type record;
    if (BondList_FindSlot(BondList_MatchIRK, irk, &record) < 0)
        return false;
    memcpy(result, &record, sizeof record);
    return true;
}
