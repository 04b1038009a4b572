/* Measurement tick of the first sensor board: publishes a pseudo-random test value. */
#include <stdlib.h>

#include "app.h"
#include "ble_custom.h"

#define TB_TEST_VALUE_RANGE 0xFFFFFFu

int APP_Timer(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;

    if (!APP_TickStart(TB_TICK_DIVIDER))
        return KE_MSG_CONSUMED;

    cs_env.tb1_value = (uint32_t)rand() % TB_TEST_VALUE_RANGE;
    cs_env.send_tb_ntf = 1;
    return KE_MSG_CONSUMED;
}
