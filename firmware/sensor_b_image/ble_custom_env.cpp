/* Initial values of the sensor data service on the second board: all four values count as
 * subscribed from start-up. */
#include <string.h>

#include "ble_custom.h"

void CustomService_Env_Initialize(void)
{
    memset(&cs_env, 0, sizeof(cs_env));
    cs_env.tb1_cccd_value = 1;
    cs_env.tb2_cccd_value = 1;
    cs_env.tb3_cccd_value = 1;
    cs_env.tb4_cccd_value = 1;
    cs_env.sentSuccess = true;
    cs_env.enable = true;
}
