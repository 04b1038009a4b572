/* Completions of the GAP manager in bridge_image: as in the other builds, but the reset
 * completion also starts the UART timer. */
#include "app.h"
#include "ble_std.h"
#include "uart.h"

int GAPM_CmpEvt(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)dest_id;
    (void)src_id;
    const struct gapm_cmp_evt *evt = (const struct gapm_cmp_evt *)param;

    if (evt->operation == GAPM_RESET && evt->status == GAP_ERR_NO_ERROR)
    {
        BLE_SendDeviceConfig();
        ke_timer_set(APP_TEST_TIMER, TASK_APP, TIMER_200MS_SETTING);
        ke_timer_set(UART_TEST_TIMER, TASK_APP, UART_TIMER_SETTING);
        ke_timer_set(LED_TIMER, TASK_APP, TIMER_200MS_SETTING);
    }
    else if (evt->operation == GAPM_SET_DEV_CONFIG)
    {
        ble_env.state = APPM_CREATE_DB;
        BLE_ServiceAddStep();
    }
    return KE_MSG_CONSUMED;
}
