/* Measurement tick of bridge_bond_image: a one-byte TB test value once a second (every fifth
 * tick), and a battery reading every tick. */
#include <stdlib.h>

#include "app.h"
#include "ble_custom.h"

#define TB_BOND_TICK_DIVIDER 5
#define TB_VALUE_MIN 80
#define TB_VALUE_RANGE 20

int APP_Timer(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;

    if (APP_TickStart(TB_BOND_TICK_DIVIDER))
    {
        cs_env.tb_value_changed = true;
        cs_env.tb_value = (uint8_t)(rand() % TB_VALUE_RANGE + TB_VALUE_MIN);
        cs_env.send_tb_ntf = 1;
    }

    APP_BatteryMeasure();
    return KE_MSG_CONSUMED;
}
