/* Initial values of the bridge data service: only the TB value counts as subscribed. */
#include <string.h>

#include "ble_custom.h"

void CustomService_Env_Initialize(void)
{
    memset(&cs_env, 0, sizeof(cs_env));
    cs_env.tx_cccd_value = 0;
    cs_env.rx_cccd_value = 0;
    cs_env.tb_cccd_value = 1;
    cs_env.sentSuccess = true;
    cs_env.enable = true;
}
