/* What both peripheral managers do alike to start: the stack and its interrupts, and the device
 * configuration handed over once the stack reset has completed. */
#include <stdlib.h>
#include <string.h>

#include "ble_std.h"
#include "kestrel.h"

static const IRQn_Type ble_irqs[] = {BLE_EVENT_IRQn,      BLE_RX_IRQn,        BLE_CRYPT_IRQn,
                                     BLE_ERROR_IRQn,      BLE_SW_IRQn,        BLE_GROSSTGTIM_IRQn,
                                     BLE_FINETGTIM_IRQn,  BLE_CSCNT_IRQn,     BLE_SLP_IRQn};

void BLE_StartStack(void)
{
    srand(BLE_RANDOM_SEED);

    BLE_DeviceParam_Set_ClockAccuracy(BLE_CLOCK_ACCURACY_PPM);
    Kernel_Init(NULL);
    BLE_InitNoTL(NULL);

    for (unsigned i = 0; i < sizeof(ble_irqs) / sizeof(ble_irqs[0]); i++)
        NVIC_EnableIRQ(ble_irqs[i]);
}

void BLE_SendDeviceConfig(void)
{
    struct gapm_set_dev_config_cmd *cmd =
        KE_MSG_ALLOC(GAPM_SET_DEV_CONFIG_CMD, TASK_GAPM, TASK_APP, gapm_set_dev_config_cmd);
    if (gapmConfigCmd != NULL)
    {
        memcpy(cmd, gapmConfigCmd, sizeof(*cmd));
        free(gapmConfigCmd);
        gapmConfigCmd = NULL;
    }
    else
    {
        BLE_FillDeviceConfig(cmd);
    }
    ke_msg_send(cmd);
}
