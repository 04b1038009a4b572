/* Main loop of bridge_image: the UART queue handed on whenever the transmitter is idle, then,
 * while a central is connected, the battery gate and the TB value gate, after every scheduler
 * call. */
#include <stdlib.h>

#include "app.h"
#include "ble_custom.h"
#include "ble_std.h"
#include "cellgauge.h"
#include "uart.h"

#define BATT_TEST_LEVEL_RANGE 100

int main(void)
{
    App_Initialize();
    for (;;)
    {
        Kernel_Schedule();
        /* The queue goes on to the transmitter as soon as it is idle. Moved only by the next
         * write, the last writes of a burst would wait for a write that may never come, and since
         * a transfer holds six bytes, a steady stream of ten-byte writes would move six bytes a
         * write and grow the queue until the heap drops confirmed bytes. */
        if (unhandled_packets != NULL)
            UART_DrainQueue();
        if (ble_env.state != APPM_CONNECTED)
            continue;

        /* The level sent is a test value and becomes the level the next average is compared
         * with. */
        if (app_env.send_batt_ntf != 0 && bass_support_env.enable)
        {
            app_env.send_batt_ntf = 0;
            app_env.batt_lvl = (uint8_t)(rand() % BATT_TEST_LEVEL_RANGE);
            Batt_LevelUpdateSend(0, app_env.batt_lvl, 0);
        }

        /* The TB configuration starts at 1, so the value flows before any subscription; one
         * notification is outstanding at a time. */
        if (cs_env.send_tb_ntf != 0 && cs_env.enable && cs_env.tb_cccd_value != 0)
        {
            cs_env.send_tb_ntf = 0;
            cs_env.enable = false;
            CustomService_SendNotification(ble_env.conidx, CS_IDX_TB_VALUE_VAL, &cs_env.tb_value, CS_TB_VALUE_NTF_LEN);
        }
    }
}
