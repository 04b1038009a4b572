/* Initial values of the bonding bridge data service, and of the white-list record that its
 * advertising reads: filtering in force, nothing loaded yet. */
#include <string.h>

#include "app.h"
#include "ble_custom.h"

void CustomService_Env_Initialize(void)
{
    memset(&cs_env, 0, sizeof(cs_env));
    cs_env.tx_cccd_value = 1;
    cs_env.rx_cccd_value = 0;
    cs_env.tb_cccd_value = 0;
    cs_env.sentSuccess = true;
    cs_env.enable = true;

    whitelist_info.device_num = 0;
    whitelist_info.wl_filtering_activated = true;

    cs_env.tb_ntf_cfg[0] = 1;
}
