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
        if (App_SensorGateOpen())
            CustomService_SendNotification(ble_env.conidx, CS_IDX_TB1_VALUE_VAL, &cs_env.tb1_value, 4);
    }
}
