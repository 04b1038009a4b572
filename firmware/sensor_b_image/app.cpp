/* Main loop of the second sensor board. */
#include "app.h"
#include "ble_custom.h"
#include "ble_std.h"

int main(void)
{
    App_Initialize();
    for (;;)
    {
        Kernel_Schedule();
        /* Only value 1's client configuration opens the gate; then all four readings leave back
         * to back, and the first completion reopens it. */
        if (App_SensorGateOpen())
        {
            CustomService_SendNotification(ble_env.conidx, CS_IDX_TB1_VALUE_VAL, &cs_env.tb1_value, 4);
            CustomService_SendNotification(ble_env.conidx, CS_IDX_TB2_VALUE_VAL, &cs_env.tb2_value, 4);
            CustomService_SendNotification(ble_env.conidx, CS_IDX_TB3_VALUE_VAL, &cs_env.tb3_value, 4);
            CustomService_SendNotification(ble_env.conidx, CS_IDX_TB4_VALUE_VAL, &cs_env.tb4_value, 4);
        }
    }
}
