/* The measurement tick's common start, in every build: the timer is set again before any work,
 * and the tick's value work runs on every divider-th tick. */
#include "app.h"

bool APP_TickStart(uint16_t divider)
{
    ke_timer_set(APP_TEST_TIMER, TASK_APP, TIMER_200MS_SETTING);
    app_env.cnt_notifc_tb++;
    if (app_env.cnt_notifc_tb != divider)
        return false;
    app_env.cnt_notifc_tb = 0;
    return true;
}
