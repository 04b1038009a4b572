/* Peripheral manager, bring-up half: stack start, device configuration, the service-add and
 * service-enable chains. */
#include <stdlib.h>
#include <string.h>

#include "app.h"
#include "ble_custom.h"
#include "ble_std.h"
#include "cellgauge.h"
#include "kestrel.h"

#define CONFIG_MAX_TX_OCTETS 251
#define CONFIG_MAX_TX_TIME_US 2120

struct ble_env_tag ble_env;
uint8_t bdaddr[BD_ADDR_LEN];
uint8_t bdaddr_type;
// Owned by this file: allocated in BLE_Initialize, freed and set to NULL in BLE_SendDeviceConfig.
struct gapm_set_dev_config_cmd *gapmConfigCmd;

// Run in this order, one entry per step; the closing NULL ends the chain and must stay last.
const appm_add_svc_func_t appm_add_svc_func_list[] = {Batt_ServiceAdd_Server, CustomService_ServiceAdd, NULL};
const appm_enable_svc_func_t appm_enable_svc_func_list[] = {Batt_ServiceEnable_Server, NULL};

static const uint8_t default_addr[BD_ADDR_LEN] = {0x94, 0x11, 0x22, 0xFF, 0xFF, 0xE5};
static const uint8_t app_provided_addr[BD_ADDR_LEN] = {0x11, 0x22, 0x22, 0x44, 0x44, 0x99};

void Device_Param_Prepare(app_device_param_t *param)
{
    param->device_param_src_type = FLASH_PROVIDED_or_DFLT;
    if (param->device_param_src_type == APP_PROVIDED)
        memcpy(param->bleAddress, app_provided_addr, BD_ADDR_LEN);
}

void BLE_FillDeviceConfig(struct gapm_set_dev_config_cmd *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    cfg->operation = GAPM_SET_DEV_CONFIG;
    cfg->role = GAP_ROLE_PERIPHERAL;
    cfg->renew_dur = CONFIG_RENEW_DURATION_S;
    memcpy(cfg->addr.addr, bdaddr, BD_ADDR_LEN);
    cfg->addr_type = bdaddr_type;
    cfg->pairing_mode = GAPM_PAIRING_DISABLE;
    cfg->gap_start_hdl = 0;
    cfg->gatt_start_hdl = 0;
    cfg->att_cfg = GAPM_MASK_ATT_SVC_CHG_EN;
    cfg->sugg_max_tx_octets = CONFIG_MAX_TX_OCTETS;
    cfg->sugg_max_tx_time = CONFIG_MAX_TX_TIME_US;
    cfg->max_mtu = CONFIG_MAX_MTU;
    cfg->max_mps = CONFIG_MAX_MPS;
    cfg->max_nb_lecb = 0;
    cfg->audio_cfg = 0;
    cfg->tx_pref_rates = 0;
    cfg->rx_pref_rates = 0;
}

void BLE_Initialize(void)
{
    BLE_StartStack();

    memset(&ble_env, 0, sizeof(ble_env));
    ble_env.state = APPM_INIT;

    memcpy(bdaddr, default_addr, BD_ADDR_LEN);
    bdaddr_type = GAPM_CFG_ADDR_PRIVATE;

    /* Without heap room the reset completion builds the configuration itself. */
    gapmConfigCmd = (struct gapm_set_dev_config_cmd *)malloc(sizeof(struct gapm_set_dev_config_cmd));
    if (gapmConfigCmd != NULL)
        BLE_FillDeviceConfig(gapmConfigCmd);

    struct gapm_reset_cmd *cmd = KE_MSG_ALLOC(GAPM_RESET_CMD, TASK_GAPM, TASK_APP, gapm_reset_cmd);
    cmd->operation = GAPM_RESET;
    ke_msg_send(cmd);
}

// Starts one service add and returns true, or returns false at the end of the list. The position
// does not move past the NULL, so further calls keep returning false.
bool Service_Add(void)
{
    appm_add_svc_func_t add = appm_add_svc_func_list[ble_env.next_svc];
    if (add == NULL)
        return false;
    add();
    ble_env.next_svc++;
    return true;
}

// Called once to start the chain and again as each added service is reported, by GATTM_AddSvcRsp
// or GAPM_ProfileAddedInd. APPM_READY must be set before Advertising_Start, which does nothing in
// another state.
void BLE_ServiceAddStep(void)
{
    if (!Service_Add())
    {
        ble_env.state = APPM_READY;
        Advertising_Start();
    }
}

// Works like Service_Add, but with its own position and for one connection.
bool Service_Enable(uint8_t conidx)
{
    appm_enable_svc_func_t enable = appm_enable_svc_func_list[ble_env.next_svc_enable];
    if (enable == NULL)
        return false;
    enable(conidx);
    ble_env.next_svc_enable++;
    return true;
}

void BLE_SetServiceState(bool enable, uint8_t conidx)
{
    if (enable)
    {
        // Every connection starts the chain from the first entry again; otherwise the position
        // left by the previous link would point at the closing NULL and nothing would be enabled.
        ble_env.next_svc_enable = 0;
        Service_Enable(conidx);
    }
    else
    {
        bass_support_env.enable = false;
        cs_env.state = CS_INIT;
    }
}

int GAPM_ProfileAddedInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                         ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;
    // An indication that arrives outside database creation must not advance the chain or start
    // advertising.
    if (ble_env.state == APPM_CREATE_DB)
        BLE_ServiceAddStep();
    return KE_MSG_CONSUMED;
}
