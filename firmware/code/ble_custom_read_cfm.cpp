/* Read confirmations of the custom service, to the current link's GATT controller. */
#include <string.h>

#include "ble_custom.h"
#include "ble_std.h"

void CustomService_SendReadCfm(uint16_t handle, uint8_t status, const void *value, uint16_t length)
{
    struct gattc_read_cfm *cfm = KE_MSG_ALLOC_DYN(GATTC_READ_CFM, KE_BUILD_ID(TASK_GATTC, ble_env.conidx), TASK_APP,
                                                  gattc_read_cfm, length);
    cfm->handle = handle;
    cfm->length = length;
    cfm->status = status;
    if (length != 0)
        memcpy(cfm->value, value, length);
    ke_msg_send(cfm);
}
