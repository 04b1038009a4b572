/* Device Information Service values, answered from a constant table. */
#include <string.h>

#include "idplate.h"

struct diss_support_env_tag diss_support_env;

struct diss_value
{
    uint8_t length;
    const uint8_t *data;
};

static const uint8_t manufacturer_name[] = {'T', 'a', 'r', 'n', 'b', 'e', 'a', 'c', 'o', 'n'};
static const uint8_t model_nb[] = {'R', 'W', '-', 'B', 'L', 'E', '-', '1', '.', '0'};
static const uint8_t serial_nb[] = {'1', '.', '0', '.', '0', '.', '0', '-', 'L', 'E'};
static const uint8_t hard_rev[] = {'1', '.', '0', '.', '0'};
static const uint8_t firm_rev[] = {'6', '.', '1', '.', '2'};
static const uint8_t sw_rev[] = {'1', '.', '0', '.', '0'};
static const uint8_t system_id[] = {0x12, 0x34, 0x56, 0xFF, 0xFE, 0x9A, 0xBC, 0xDE};
static const uint8_t ieee[] = {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA};
/* Vendor-ID source, vendor ID, product ID and product version, each 16-bit field LSB first. */
static const uint8_t pnp_id[] = {0x02, 0x5E, 0x04, 0x40, 0x00, 0x00, 0x03};

/* Indexed by the value identifier; the strings go without a terminating zero. */
static const struct diss_value diss_values[DIS_CHAR_MAX] = {
    {sizeof(manufacturer_name), manufacturer_name},
    {sizeof(model_nb), model_nb},
    {sizeof(serial_nb), serial_nb},
    {sizeof(hard_rev), hard_rev},
    {sizeof(firm_rev), firm_rev},
    {sizeof(sw_rev), sw_rev},
    {sizeof(system_id), system_id},
    {sizeof(ieee), ieee},
    {sizeof(pnp_id), pnp_id},
};

void Diss_Env_Initialize(void)
{
    diss_support_env.enable = false;
}

void DeviceInfo_ServiceAdd(void)
{
    struct gapm_profile_task_add_cmd *cmd = KE_MSG_ALLOC_DYN(GAPM_PROFILE_TASK_ADD_CMD, TASK_GAPM, TASK_APP,
                                                             gapm_profile_task_add_cmd, sizeof(struct diss_db_cfg));
    struct diss_db_cfg db_cfg;
    db_cfg.features = DIS_ALL_FEAT_SUP;

    cmd->operation = GAPM_PROFILE_TASK_ADD;
    cmd->sec_lvl = DISS_SEC_LVL;
    cmd->prf_task_id = TASK_ID_DISS;
    cmd->app_task = TASK_APP;
    cmd->start_hdl = 0;
    memcpy(cmd->param, &db_cfg, sizeof(db_cfg));
    ke_msg_send(cmd);
}

int DeviceInfo_ValueReqInd(ke_msg_id_t const msgid, void const *param, ke_task_id_t const dest_id,
                           ke_task_id_t const src_id)
{
    (void)msgid;
    const struct diss_value_req_ind *req = (const struct diss_value_req_ind *)param;
    /* An identifier outside the table is answered with no data, not refused. */
    uint8_t length = 0;
    const uint8_t *data = NULL;
    if (req->value < DIS_CHAR_MAX) {
        length = diss_values[req->value].length;
        data = diss_values[req->value].data;
    }

    struct diss_value_cfm *cfm = KE_MSG_ALLOC_DYN(DISS_VALUE_CFM, src_id, dest_id, diss_value_cfm, length);
    cfm->value = req->value;
    cfm->length = length;
    if (length != 0)
        memcpy(cfm->data, data, length);
    ke_msg_send(cfm);
    return KE_MSG_CONSUMED;
}
