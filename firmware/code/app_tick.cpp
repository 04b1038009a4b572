/* The measurement tick's timer and prescaler, the same in every build. */
#include "app.h"

#define TB_TICK_DIVIDER 1

bool App_TickDue(void)
{
    /* Re-armed first, so that the tick's work does not stretch the period. */
    ke_timer_set(APP_TEST_TIMER, TASK_APP, TIMER_200MS_SETTING);

    app_env.cnt_notifc_tb++;
    if (app_env.cnt_notifc_tb != TB_TICK_DIVIDER)
        return false;
    app_env.cnt_notifc_tb = 0;
    return true;
}
