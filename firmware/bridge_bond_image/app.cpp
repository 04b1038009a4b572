/* Main loop of bridge_bond_image: the UART queue handed on whenever the transmitter is idle, and
 * the battery level sent while a bonded central is connected, after every scheduler call. No
 * custom value is ever notified. */
#include "app.h"
#include "ble_std.h"
#include "cellgauge.h"
#include "uart.h"

int main(void)
{
    App_Initialize();
    for (;;)
    {
        Kernel_Schedule();
        /* Moved only by the next write, the tail of a burst would wait for a write that may never
         * come. */
        if (unhandled_packets != NULL)
            UART_DrainQueue();

        /* The measured average, only to bonded centrals; a level that became pending meanwhile
         * waits for one. */
        if (APP_NumberOfBondedConnections() > 0 && app_env.send_batt_ntf != 0 && bass_support_env.enable)
        {
            app_env.send_batt_ntf = 0;
            Batt_LevelUpdateSend(0, app_env.batt_lvl, 0);
        }
    }
}
