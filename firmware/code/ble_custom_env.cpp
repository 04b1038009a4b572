/* Initial values of the sensor data service: value 1 counts as subscribed from start-up. */
#include <string.h>

#include "ble_custom.h"

void CustomService_Env_Initialize(void)
{
    memset(&cs_env, 0, sizeof(cs_env));
    cs_env.tb1_cccd_value = 1;
    cs_env.sentSuccess = true;
    cs_env.enable = true;
}
