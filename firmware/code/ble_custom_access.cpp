/* Reads and writes of the sensor data service's attributes, answered to the link's GATT
 * controller. */
#include <string.h>

#include "ble_custom.h"
#include "ble_std.h"

// Two 32-bit values go out in one read.
#define CS_READ_VALUE_LEN 8
#define CS_READ_CCCD_LEN 2
#define CS_DESCRIPTION_LEN 10

// The extra byte holds the terminator, which is not sent: replies use CS_DESCRIPTION_LEN.
static const char cs_descriptions[4][CS_DESCRIPTION_LEN + 1] = {"LED1_VALUE", "LED2_VALUE", "LED3_VALUE",
                                                               "LED4_VALUE"};

/* Value n (0..3) and its client configuration; attribute index 4n+1 and 4n+2. */
static uint32_t *CustomService_Value(uint16_t n)
{
    uint32_t *const values[] = {&cs_env.tb1_value, &cs_env.tb2_value, &cs_env.tb3_value, &cs_env.tb4_value};
    return values[n];
}

// Each configuration occupies 32 bits here, although a read returns two bytes of it. The index is
// not checked, so callers must bound it first.
static uint32_t *CustomService_Cccd(uint16_t n)
{
    uint32_t *const cccds[] = {&cs_env.tb1_cccd_value, &cs_env.tb2_cccd_value, &cs_env.tb3_cccd_value,
                               &cs_env.tb4_cccd_value};
    return cccds[n];
}

// Answers a read by splitting the attribute index into a characteristic number and a position
// within its group of four. With start_hdl 20, handle 27 gives index 6, so n is 1 and kind is 2:
// the client configuration of value 2.
int GATTC_ReadReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                     ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)dest_id;
    (void)src_id;
    const struct gattc_read_req_ind *req = (const struct gattc_read_req_ind *)param;
    uint8_t reply[CS_READ_VALUE_LEN];
    const void *source = NULL;
    uint16_t length = 0;
    uint8_t status = ATT_ERR_NO_ERROR;

    // Checked before the subtraction, which would otherwise wrap to a large index.
    if (req->handle > cs_env.start_hdl)
    {
        uint16_t index = (uint16_t)(req->handle - cs_env.start_hdl - 1);
        uint16_t n = (uint16_t)(index / 4);
        uint16_t kind = (uint16_t)(index % 4);
        // Kind 0 is the characteristic declaration, which is not served from here. The index bound
        // also keeps n inside the pointer and description tables.
        if (index >= CS_IDX_NB || kind == 0)
        {
            status = ATT_ERR_READ_NOT_PERMITTED;
        }
        else if (kind == 1)
        {
            /* Eight bytes: this value, then the next one (value 4: tb_test and three zeros). */
            memset(reply, 0, sizeof(reply));
            memcpy(reply, CustomService_Value(n), 4);
            if (n < 3)
                memcpy(&reply[4], CustomService_Value((uint16_t)(n + 1)), 4);
            else
                reply[4] = cs_env.tb_test;
            // The confirmation copies from this local buffer before the handler returns, so the
            // pointer does not outlive it.
            source = reply;
            length = CS_READ_VALUE_LEN;
        }
        else if (kind == 2)
        {
            source = CustomService_Cccd(n);
            length = CS_READ_CCCD_LEN;
        }
        else
        {
            source = cs_descriptions[n];
            length = CS_DESCRIPTION_LEN;
        }
    }
    else
    {
        status = ATT_ERR_INVALID_HANDLE;
    }

    // Refusals are answered here too, with a null source and length 0.
    CustomService_SendReadCfm(req->handle, status, source, length);
    return KE_MSG_CONSUMED;
}

// Accepts writes to client configurations and refuses the other attributes. The confirmation is
// allocated first and sent on both outcomes, so the client gets its answer either way.
int GATTC_WriteReqInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                      ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)dest_id;
    (void)src_id;
    const struct gattc_write_req_ind *req = (const struct gattc_write_req_ind *)param;
    struct gattc_write_cfm *cfm =
        KE_MSG_ALLOC(GATTC_WRITE_CFM, KE_BUILD_ID(TASK_GATTC, ble_env.conidx), TASK_APP, gattc_write_cfm);
    uint16_t index;
    // An offset or handle error is kept as the status; the index is tested only when this check
    // passed.
    uint8_t status = CustomService_WriteIndex(req, &index);
    uint32_t *target = NULL;

    if (status == ATT_ERR_NO_ERROR)
    {
        // Position 2 in each group of four is the client configuration: indexes 2, 6, 10 and 14.
        if (index < CS_IDX_NB && index % 4 == 2)
            target = CustomService_Cccd((uint16_t)(index / 4));
        else
            status = ATT_ERR_WRITE_NOT_PERMITTED;
    }

    if (target != NULL)
    {
        /* The stack holds CCCD writes to 2 bytes; the field is never written past its end. */
        uint16_t length = req->length < sizeof(*target) ? req->length : (uint16_t)sizeof(*target);
        // A two-byte write changes the first two bytes and leaves the rest as cleared at start-up.
        // Writing 0 to value 1's configuration therefore makes it zero and holds
        // App_SensorGateOpen shut.
        memcpy(target, req->value, length);
    }

    cfm->handle = req->handle;
    cfm->status = status;
    ke_msg_send(cfm);
    return KE_MSG_CONSUMED;
}
