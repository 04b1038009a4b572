/* Pairing and encryption handlers of the bonding bridge. They keep nothing of their own: the keys
 * of a link collect in its slot's bond record (the bonding manager's slot table, whose ble_std.h
 * this file is built with), and a successful pairing writes that record into the bond list. Key
 * material comes from the platform's random source and is never shown anywhere. */
#include <string.h>

#include "ble_std.h"
#include "bondguard.h"
#include "kestrel.h"

#define PAIRING_KEY_SIZE 16
#define PAIRING_IKEY_DIST (GAP_KDIST_IDKEY | GAP_KDIST_SIGNKEY)
#define PAIRING_RKEY_DIST (GAP_KDIST_ENCKEY | GAP_KDIST_IDKEY | GAP_KDIST_SIGNKEY)
#define PASSKEY_MIN 100000u
#define PASSKEY_SPAN 900000u /* 100000 to 999999 */

/* The slot of the link a GAPC message came from (its source's instance), or -1. */
static int Pairing_SlotOf(ke_task_id_t src_id)
{
    return Find_Connected_Device_Index(KE_IDX_GET(src_id));
}

/* Answers go from the slot's own instance of the application task. */
static ke_task_id_t Pairing_AppTask(int device_indx)
{
    return KE_BUILD_ID(TASK_APP, device_indx);
}

/* A passkey drawn uniformly: the draws below 2^32 mod the span would make the low passkeys
 * likelier than the others, so they are drawn again. */
static bool Pairing_DrawPasskey(uint32_t *passkey)
{
    const uint32_t biased = (0u - PASSKEY_SPAN) % PASSKEY_SPAN;
    uint32_t draw;
    do
    {
        if (Sys_RNG_Fill((uint8_t *)&draw, sizeof(draw)) != 0)
            return false;
    } while (draw < biased);
    *passkey = PASSKEY_MIN + draw % PASSKEY_SPAN;
    return true;
}

/* A central that pairs again loses its old bond first, in flash and in both controller lists. */
static void Pairing_DropBond(BondInfo_Type *bond)
{
    bond->STATE = BOND_INFO_STATE_REMOVED;
    BondList_Remove(bond);

    struct gap_bdaddr wl;
    memcpy(wl.addr.addr, bond->ADDR, BD_ADDR_LEN);
    wl.addr_type = bond->ADDR_TYPE;
    GAPM_WhiteListUpdate(GAPM_RMV_DEV_FRM_WLIST, 1, &wl);

    /* Only a central that gave an IRK was put in the resolving list. */
    if (BondList_IsZeroKey(bond->IRK))
        return;
    struct gap_ral_dev_info ral;
    ral.addr_type = bond->ADDR_TYPE;
    memcpy(ral.addr.addr, bond->ADDR, BD_ADDR_LEN);
    memcpy(ral.peer_irk.key, bond->IRK, GAP_KEY_LEN);
    Device_Param_Read(PARAM_ID_IRK, ral.local_irk.key);
    GAPM_ResolvListUpdate(GAPM_RMV_DEV_FRM_RAL, 1, &ral);
}

static void Pairing_Respond(struct gapc_bond_cfm *cfm, BondInfo_Type *bond, uint8_t auth_req)
{
    if (BondList_IsValidState(bond->STATE))
        Pairing_DropBond(bond);

    bool sec_con = (auth_req & GAP_AUTH_SEC_CON) != 0;
    cfm->request = GAPC_PAIRING_RSP;
    /* With 20 bonds stored there is no room for another; a bonded central has just freed its own. */
    if (BondList_Size() >= BONDLIST_MAX_BONDS)
    {
        cfm->accept = 0;
        return;
    }
    cfm->accept = 1;
    cfm->data.pairing_feat.iocap = GAP_IO_CAP_NO_INPUT_NO_OUTPUT;
    cfm->data.pairing_feat.oob = GAP_OOB_AUTH_DATA_NOT_PRESENT;
    cfm->data.pairing_feat.auth = sec_con ? GAP_AUTH_REQ_SEC_CON_BOND : GAP_AUTH_REQ_NO_MITM_BOND;
    cfm->data.pairing_feat.key_size = PAIRING_KEY_SIZE;
    cfm->data.pairing_feat.ikey_dist = PAIRING_IKEY_DIST;
    cfm->data.pairing_feat.rkey_dist = PAIRING_RKEY_DIST;
    cfm->data.pairing_feat.sec_req = sec_con ? GAP_SEC1_SEC_CON_PAIR_ENC : GAP_NO_SEC;
}

/* A failed random source leaves the request refused: no guessable key goes out. */
static void Pairing_GiveLTK(struct gapc_bond_cfm *cfm, BondInfo_Type *bond)
{
    struct gapc_ltk *ltk = &cfm->data.ltk;
    if (Sys_RNG_Fill((uint8_t *)&ltk->ediv, sizeof(ltk->ediv)) != 0 ||
        Sys_RNG_Fill(ltk->ltk.key, GAP_KEY_LEN) != 0 || Sys_RNG_Fill(ltk->randnb.nb, GAP_RAND_NB_LEN) != 0)
    {
        memset(ltk, 0, sizeof(*ltk));
        return;
    }
    ltk->key_size = PAIRING_KEY_SIZE;
    cfm->accept = 1;
    /* Kept for the link's later re-encryption. */
    memcpy(bond->LTK, ltk->ltk.key, GAP_KEY_LEN);
    memcpy(bond->RAND, ltk->randnb.nb, GAP_RAND_NB_LEN);
    bond->EDIV = ltk->ediv;
}

static void Pairing_GivePasskey(struct gapc_bond_cfm *cfm)
{
    uint32_t passkey;
    if (!Pairing_DrawPasskey(&passkey))
        return;
    cfm->accept = 1;
    for (unsigned i = 0; i < 4; i++)
        cfm->data.tk.key[i] = (uint8_t)(passkey >> (8 * i));
}

int GAPC_BondReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)dest_id;
    const struct gapc_bond_req_ind *req = (const struct gapc_bond_req_ind *)param;
    int device_indx = Pairing_SlotOf(src_id);
    if (device_indx < 0)
        return KE_MSG_CONSUMED;
    BondInfo_Type *bond = &ble_env[device_indx].bond_info;
    struct gapc_bond_cfm *cfm = KE_MSG_ALLOC(GAPC_BOND_CFM, src_id, Pairing_AppTask(device_indx), gapc_bond_cfm);

    switch (req->request)
    {
    case GAPC_PAIRING_REQ:
        Pairing_Respond(cfm, bond, req->data.auth_req);
        break;
    case GAPC_TK_EXCH:
        cfm->request = GAPC_TK_EXCH;
        Pairing_GivePasskey(cfm);
        break;
    case GAPC_IRK_EXCH:
        cfm->request = GAPC_IRK_EXCH;
        cfm->accept = 1;
        Device_Param_Read(PARAM_ID_IRK, cfm->data.irk.irk.key);
        memcpy(cfm->data.irk.addr.addr.addr, bdaddr, BD_ADDR_LEN);
        cfm->data.irk.addr.addr_type = bdaddr_type & ADDR_RAND;
        break;
    case GAPC_CSRK_EXCH:
        cfm->request = GAPC_CSRK_EXCH;
        cfm->accept = 1;
        Device_Param_Read(PARAM_ID_CSRK, cfm->data.csrk.key);
        break;
    case GAPC_LTK_EXCH:
        cfm->request = GAPC_LTK_EXCH;
        Pairing_GiveLTK(cfm, bond);
        break;
    default:
        /* left all zero by the allocation */
        break;
    }
    ke_msg_send(cfm);
    return KE_MSG_CONSUMED;
}

/* The bond is stored only now, with every key the pairing brought; the lists are rebuilt from
 * what the bond list then holds. */
static void Pairing_Succeeded(int device_indx, BondInfo_Type *bond)
{
    bond->STATE = 1;
    BondList_Add(bond);
    Verify_Bond_And_Enable_Services(device_indx);
    WhiteList_Clear();
    ResolveList_Clear();
    WhiteList_ResolveList_Update();
}

int GAPC_BondInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)dest_id;
    const struct gapc_bond_ind *ind = (const struct gapc_bond_ind *)param;
    int device_indx = Pairing_SlotOf(src_id);
    if (device_indx < 0)
        return KE_MSG_CONSUMED;
    BondInfo_Type *bond = &ble_env[device_indx].bond_info;

    switch (ind->info)
    {
    case GAPC_PAIRING_SUCCEED:
        Pairing_Succeeded(device_indx, bond);
        break;
    case GAPC_IRK_EXCH:
        /* From now on the record holds the central's identity address. */
        memcpy(bond->IRK, ind->data.irk.irk.key, GAP_KEY_LEN);
        memcpy(bond->ADDR, ind->data.irk.addr.addr.addr, BD_ADDR_LEN);
        bond->ADDR_TYPE = ind->data.irk.addr.addr_type;
        break;
    case GAPC_CSRK_EXCH:
        memcpy(bond->CSRK, ind->data.csrk.key, GAP_KEY_LEN);
        break;
    case GAPC_LTK_EXCH:
        memcpy(bond->LTK, ind->data.ltk.ltk.key, GAP_KEY_LEN);
        bond->EDIV = ind->data.ltk.ediv;
        memcpy(bond->RAND, ind->data.ltk.randnb.nb, GAP_RAND_NB_LEN);
        break;
    default:
        /* A failed pairing stores nothing. */
        break;
    }
    return KE_MSG_CONSUMED;
}

int GAPC_EncryptReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                       ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)dest_id;
    const struct gapc_encrypt_req_ind *req = (const struct gapc_encrypt_req_ind *)param;
    int device_indx = Pairing_SlotOf(src_id);
    if (device_indx < 0)
        return KE_MSG_CONSUMED;
    const BondInfo_Type *bond = &ble_env[device_indx].bond_info;
    struct gapc_encrypt_cfm *cfm =
        KE_MSG_ALLOC(GAPC_ENCRYPT_CFM, src_id, Pairing_AppTask(device_indx), gapc_encrypt_cfm);

    cfm->found = 0;
    if (BondList_IsValidState(bond->STATE) && req->ediv == bond->EDIV &&
        memcmp(req->rand_nb.nb, bond->RAND, GAP_RAND_NB_LEN) == 0)
    {
        cfm->found = 1;
        memcpy(cfm->ltk.key, bond->LTK, GAP_KEY_LEN);
        cfm->key_size = PAIRING_KEY_SIZE;
    }
    ke_msg_send(cfm);
    return KE_MSG_CONSUMED;
}

int GAPC_EncryptInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;
    return KE_MSG_CONSUMED;
}

/* A central that reconnects with a resolvable private address one of the stored IRKs resolved:
 * its bond (with its identity address) comes into the slot that waits for it, and the link is
 * confirmed and served as any bonded one. A key that names no bond, or the zero key, confirms it
 * without keys, as an unresolved address does. */
int GAPM_AddrSolvedInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                       ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)src_id;
    const struct gapm_addr_solved_ind *ind = (const struct gapm_addr_solved_ind *)param;
    /* The request went from the slot's own instance of the application task. */
    uint8_t device_indx = KE_IDX_GET(dest_id);
    if (device_indx >= BLE_SLOT_COUNT || ble_env[device_indx].state != APPM_CONNECTED)
        return KE_MSG_CONSUMED;
    BondInfo_Type *bond = &ble_env[device_indx].bond_info;

    if (!BondList_IsZeroKey(ind->irk.key))
        BondList_FindByIRK(ind->irk.key, bond);
    Send_Connection_Confirmation(device_indx);
    Verify_Bond_And_Enable_Services(device_indx);
    return KE_MSG_CONSUMED;
}
