/* The bonding bridge data service's attribute table, sent to the stack's GATT manager. */
#include <string.h>

#include "ble_custom.h"

/* Stored least significant byte first; the value UUIDs differ from the service's in byte 4. */
#define CS_UUID_128(byte4) {0x24, 0xDC, 0x0E, 0x6E, (byte4), 0x40, 0xCA, 0x9E, 0xE5, 0xA9, 0xA3, 0x00, 0xB5, 0xF3, 0x93, 0xE0}
#define CS_UUID_16(uuid) {(uint8_t)((uuid) & 0xFF), (uint8_t)((uuid) >> 8)}
#define CS_SVC_UUID_BYTE4 0x01
#define CS_TX_UUID_BYTE4 0x02
#define CS_RX_UUID_BYTE4 0x03
#define CS_TB_UUID_BYTE4 0x04
#define CS_DESC_MAX_LEN 4

#define PERM_UUID_128_EXT (PERM_UUID_128 << PERM_POS_UUID_LEN)
#define PERM_SVC_UUID_128 (PERM_UUID_128 << PERM_POS_SVC_UUID_LEN)

/* Security level 1, an encrypted link, in the read (RP) and write (WP) fields: only a paired
 * central may put bytes on the UART or read back what was written. The stack refuses the others
 * with an authentication error, on which a phone pairs. */
#define CS_SEC_LVL_ENCRYPTED 1u
#define CS_PERM_RP_WP_ENCRYPTED ((CS_SEC_LVL_ENCRYPTED & PERM_MASK_RP) | ((CS_SEC_LVL_ENCRYPTED << 2) & PERM_MASK_WP))

static const uint8_t svc_uuid[ATT_UUID_128_LEN] = CS_UUID_128(CS_SVC_UUID_BYTE4);

static const struct gattm_att_desc att[CS_IDX_NB] = {
    {CS_UUID_16(ATT_DECL_CHARACTERISTIC), PERM_MASK_RD, 0, 0},
    {CS_UUID_128(CS_TX_UUID_BYTE4), PERM_MASK_RD | PERM_MASK_NTF, CS_TX_VALUE_MAX_LEN, PERM_MASK_RI | PERM_UUID_128_EXT},
    {CS_UUID_16(ATT_DESC_CLIENT_CHAR_CFG), PERM_MASK_RD | PERM_MASK_WRITE_REQ, 0, PERM_MASK_RI},
    {CS_UUID_16(ATT_DESC_CHAR_USER_DESCRIPTION), PERM_MASK_RD, CS_DESC_MAX_LEN, PERM_MASK_RI},

    {CS_UUID_16(ATT_DECL_CHARACTERISTIC), PERM_MASK_RD, 0, 0},
    {CS_UUID_128(CS_RX_UUID_BYTE4), PERM_MASK_RD | PERM_MASK_WRITE_COMMAND | PERM_MASK_WRITE_REQ | CS_PERM_RP_WP_ENCRYPTED,
     CS_RX_VALUE_MAX_LEN, PERM_MASK_RI | PERM_UUID_128_EXT},
    {CS_UUID_16(ATT_DESC_CLIENT_CHAR_CFG), PERM_MASK_RD | PERM_MASK_WRITE_REQ, 0, PERM_MASK_RI},
    {CS_UUID_16(ATT_DESC_CHAR_USER_DESCRIPTION), PERM_MASK_RD, CS_DESC_MAX_LEN, PERM_MASK_RI},

    {CS_UUID_16(ATT_DECL_CHARACTERISTIC), PERM_MASK_RD, 0, 0},
    {CS_UUID_128(CS_TB_UUID_BYTE4), PERM_MASK_RD | PERM_MASK_NTF, CS_TB_VALUE_READ_LEN, PERM_MASK_RI | PERM_UUID_128_EXT},
    {CS_UUID_16(ATT_DESC_CLIENT_CHAR_CFG), PERM_MASK_RD | PERM_MASK_WRITE_REQ, 0, PERM_MASK_RI},
    {CS_UUID_16(ATT_DESC_CHAR_USER_DESCRIPTION), PERM_MASK_RD, CS_DESC_MAX_LEN, PERM_MASK_RI},
};

void CustomService_ServiceAdd(void)
{
    struct gattm_add_svc_req *req =
        KE_MSG_ALLOC_DYN(GATTM_ADD_SVC_REQ, TASK_GATTM, TASK_APP, gattm_add_svc_req, sizeof(att));
    req->svc_desc.start_hdl = 0;
    req->svc_desc.task_id = TASK_APP;
    req->svc_desc.perm = PERM_SVC_UUID_128;
    req->svc_desc.nb_att = CS_IDX_NB;
    memcpy(req->svc_desc.uuid, svc_uuid, sizeof(svc_uuid));
    memcpy(req->svc_desc.atts, att, sizeof(att));
    ke_msg_send(req);
}
