/* Sensor data service database: the service description and the attribute table sent to the
 * stack's GATT manager. */
#include <string.h>

#include "app.h"
#include "ble_custom.h"

// Splits a 16-bit UUID low byte first: 0x2902 becomes 0x02, 0x29.
#define CS_UUID16(v) {(uint8_t)((v) & 0xFF), (uint8_t)((v) >> 8)}

// Four rows per characteristic, in the order declaration, value, client configuration,
// description. The read and write handlers find the kind of an attribute from its index modulo 4,
// so a row added or moved here must be matched there.
#define CS_CHARACTERISTIC(value_uuid)                                                              \
    {CS_UUID16(ATT_DECL_CHARACTERISTIC), PERM_MASK_RD, 0, 0},                                     \
    {CS_UUID16(value_uuid), PERM_MASK_RD | PERM_MASK_NTF, CS_VALUE_MAX_LEN, PERM_MASK_RI},          \
    {CS_UUID16(ATT_DESC_CLIENT_CHAR_CFG), PERM_MASK_RD | PERM_MASK_WRITE_REQ, 0, PERM_MASK_RI},   \
    {CS_UUID16(ATT_DESC_CHAR_USER_DESCRIPTION), PERM_MASK_RD, 1, PERM_MASK_RI}

/* e093f3b5-00a3-a9e5-9eca-40016e0edc24, least significant byte first */
static const uint8_t svc_uuid[ATT_UUID_128_LEN] = {0x24, 0xDC, 0x0E, 0x6E, 0x01, 0x40, 0xCA, 0x9E,
                                                    0xE5, 0xA9, 0xA3, 0x00, 0xB5, 0xF3, 0x93, 0xE0};

// The row position is the attribute index used by the handlers and by
// CustomService_SendNotification.
static const struct gattm_att_desc att[CS_IDX_NB] = {
    CS_CHARACTERISTIC(CS_TB1_VALUE_UUID),
    CS_CHARACTERISTIC(CS_TB2_VALUE_UUID),
    CS_CHARACTERISTIC(CS_TB3_VALUE_UUID),
    CS_CHARACTERISTIC(CS_TB4_VALUE_UUID),
};

void CustomService_ServiceAdd(void)
{
    // The extra length makes room for the attribute table behind the fixed part of the request.
    struct gattm_add_svc_req *req = KE_MSG_ALLOC_DYN(GATTM_ADD_SVC_REQ, TASK_GATTM, TASK_APP, gattm_add_svc_req,
                                                     CS_IDX_NB * sizeof(struct gattm_att_desc));
    // Zero leaves the choice of handle to the stack; GATTM_AddSvcRsp stores the one it picked.
    req->svc_desc.start_hdl = 0;
    req->svc_desc.task_id = TASK_APP;
    req->svc_desc.perm = PERM_UUID_128 << PERM_POS_SVC_UUID_LEN;
    req->svc_desc.nb_att = CS_IDX_NB;
    memcpy(req->svc_desc.uuid, svc_uuid, ATT_UUID_128_LEN);
    memcpy(req->svc_desc.atts, att, sizeof(att));
    ke_msg_send(req);
}
