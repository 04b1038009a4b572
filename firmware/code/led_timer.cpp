/* Status LED: steady while connected, blinking while advertising, off otherwise. */
#include "app.h"
#include "ble_std.h"
#include "board.h"
#include "kestrel.h"

// Samples the link state on each timer message and drives the LED to match.
int LED_Timer(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;

    if (ble_env.state == APPM_CONNECTED)
        Sys_GPIO_Set_High(LED_DIO);
    else if (ble_env.state == APPM_ADVERTISING)
        Sys_GPIO_Toggle(LED_DIO);
    else
        Sys_GPIO_Set_Low(LED_DIO);

    // Kernel timers fire once, so each run re-arms; toggling every 20 ticks gives a 400 ms blink
    // period.
    ke_timer_set(LED_TIMER, TASK_APP, TIMER_200MS_SETTING);
    return KE_MSG_CONSUMED;
}
