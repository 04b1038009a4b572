/* Status LED of bridge_bond_image, by the first slot's state and the number of links: off during
 * bring-up, blinking while advertising with no link, steady while a central is connected. */
#include "app.h"
#include "ble_std.h"
#include "board.h"
#include "kestrel.h"

int LED_Timer(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;

    uint8_t links = Connected_Peer_Num();
    if (ble_env[0].state <= APPM_READY)
        Sys_GPIO_Set_Low(LED_DIO);
    else if (links == 0)
        Sys_GPIO_Toggle(LED_DIO);
    else
        Sys_GPIO_Set_High(LED_DIO);

    ke_timer_set(LED_TIMER, TASK_APP, TIMER_200MS_SETTING);
    return KE_MSG_CONSUMED;
}
