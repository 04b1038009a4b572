/* The sensor builds' notification gate, tested after every scheduler pass. */
#include "app.h"
#include "ble_custom.h"
#include "ble_std.h"

bool App_SensorGateOpen(void)
{
    /* Value 1's client configuration starts at 1, so notifications flow before any
     * subscription; one notification (or one pass of them) is outstanding at a time. */
    if (ble_env.state == APPM_CONNECTED && cs_env.send_tb_ntf != 0 && cs_env.enable && cs_env.tb1_cccd_value != 0)
    {
        cs_env.send_tb_ntf = 0;
        cs_env.enable = false;
        return true;
    }
    return false;
}
