#include "app.h"

struct app_env_tag app_env;
struct ble_whitelist_info whitelist_info;

int Msg_Handler(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;
    return KE_MSG_CONSUMED;
}
