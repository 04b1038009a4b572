/* Measurement tick of bridge_image: a fresh TB test value every tick, and a battery reading. */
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

    if (APP_TickStart(TB_TICK_DIVIDER))
    {
        cs_env.tb_value_changed = true;
        uint32_t x = (uint32_t)rand() % TB_TEST_VALUE_RANGE;
        /* Sent least significant byte first, this goes on air as 00 x2 x1 x0: x in big-endian. */
        cs_env.tb_value = (x & 0xFFu) << 24 | ((x >> 8) & 0xFFu) << 16 | ((x >> 16) & 0xFFu) << 8;
        cs_env.send_tb_ntf = 1;
    }

    APP_BatteryMeasure();
    return KE_MSG_CONSUMED;
}
