/* Main loop of the first sensor board. */
#include "app.h"
#include "ble_custom.h"
#include "ble_std.h"

int main(void)
{
    App_Initialize();
    for (;;)
    {
        Kernel_Schedule();
        /* Value 1's client configuration starts at 1, so notifications flow before any
         * subscription; one notification is outstanding at a time. */
        if (ble_env.state == APPM_CONNECTED && cs_env.send_tb_ntf != 0 && cs_env.enable && cs_env.tb1_cccd_value != 0)
        {
            cs_env.send_tb_ntf = 0;
            cs_env.enable = false;
            CustomService_SendNotification(ble_env.conidx, CS_IDX_TB1_VALUE_VAL, &cs_env.tb1_value, 4);
        }
    }
}
