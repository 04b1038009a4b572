/* Completions of the GAP manager: reset, then configuration, then the add chain. */
#include "app.h"
#include "ble_std.h"

int GAPM_CmpEvt(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)dest_id;
    (void)src_id;
    const struct gapm_cmp_evt *evt = (const struct gapm_cmp_evt *)param;

    switch (evt->operation)
    {
    case GAPM_RESET:
        // The timers start only after a successful reset. APP_TickStart sets the measurement timer
        // again itself, so it needs just this first start.
        if (evt->status == GAP_ERR_NO_ERROR)
        {
            BLE_SendDeviceConfig();
            ke_timer_set(APP_TEST_TIMER, TASK_APP, TIMER_200MS_SETTING);
            ke_timer_set(LED_TIMER, TASK_APP, TIMER_200MS_SETTING);
        }
        break;
    case GAPM_SET_DEV_CONFIG:
        // Set before the step: GAPM_ProfileAddedInd continues the chain only in this state.
        ble_env.state = APPM_CREATE_DB;
        BLE_ServiceAddStep();
        break;
    default:
        break;
    }
    return KE_MSG_CONSUMED;
}
