/* Bonding manager, bring-up half: the slot table, the privacy configuration, the service-add
 * chain and the per-link service enabling. */
#include <stdlib.h>
#include <string.h>

#include "app.h"
#include "app_device_keys.h"
#include "ble_custom.h"
#include "ble_std.h"
#include "cellgauge.h"
#include "kestrel.h"

/* The default data length: the link keeps 27 octets until the central asks for more. */
#define CONFIG_MAX_TX_OCTETS 27
#define CONFIG_MAX_TX_TIME_US 328
#define BLE_BDADDR_TYPE (GAPM_CFG_ADDR_PRIVATE | GAPM_CFG_ADDR_CTNL_PRIVACY)

static_assert(BLE_SLOT_COUNT <= APP_IDX_MAX, "each slot sends from a TASK_APP instance of its own");

struct ble_env_tag ble_env[BLE_SLOT_COUNT];
uint8_t bdaddr[BD_ADDR_LEN];
uint8_t bdaddr_type;
struct gapm_set_dev_config_cmd *gapmConfigCmd;

const appm_add_svc_func_t appm_add_svc_func_list[] = {Batt_ServiceAdd_Server, CustomService_ServiceAdd, NULL};
const appm_enable_svc_func_t appm_enable_svc_func_list[] = {Batt_ServiceEnable_Server, NULL};

static const uint8_t default_addr[BD_ADDR_LEN] = {0x94, 0x00, 0x00, 0xFF, 0xFF, 0xC7};

/* The application-provided set, build settings (cmake/device_keys.cmake). */
static const uint8_t app_provided_addr[BD_ADDR_LEN] = {0x11, 0x44, 0x44, 0x44, 0x44, 0x33};
static const uint8_t app_provided_irk[GAP_KEY_LEN] = {APP_PROVIDED_IRK};
static const uint8_t app_provided_csrk[GAP_KEY_LEN] = {APP_PROVIDED_CSRK};
static const uint8_t app_provided_private_key[32] = {APP_PROVIDED_P256_PRIVATE_KEY};
static const uint8_t app_provided_public_key_x[32] = {APP_PROVIDED_P256_PUBLIC_KEY_X};
static const uint8_t app_provided_public_key_y[32] = {APP_PROVIDED_P256_PUBLIC_KEY_Y};

void Device_Param_Prepare(app_device_param_t *param)
{
    param->device_param_src_type = FLASH_PROVIDED_or_DFLT;
    if (param->device_param_src_type != APP_PROVIDED)
        return;
    memcpy(param->bleAddress, app_provided_addr, sizeof(app_provided_addr));
    memcpy(param->irk, app_provided_irk, sizeof(app_provided_irk));
    memcpy(param->csrk, app_provided_csrk, sizeof(app_provided_csrk));
    memcpy(param->privateKey, app_provided_private_key, sizeof(app_provided_private_key));
    memcpy(param->publicKey_x, app_provided_public_key_x, sizeof(app_provided_public_key_x));
    memcpy(param->publicKey_y, app_provided_public_key_y, sizeof(app_provided_public_key_y));
}

void BLE_FillDeviceConfig(struct gapm_set_dev_config_cmd *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    cfg->operation = GAPM_SET_DEV_CONFIG;
    cfg->role = GAP_ROLE_PERIPHERAL;
    cfg->renew_dur = CONFIG_RENEW_DURATION_S;
    memcpy(cfg->addr.addr, bdaddr, BD_ADDR_LEN);
    /* The chip's own IRK: the controller's private addresses and the resolving list use it. */
    Device_Param_Read(PARAM_ID_IRK, cfg->irk.key);
    cfg->addr_type = bdaddr_type;
    cfg->pairing_mode = GAPM_PAIRING_LEGACY | GAPM_PAIRING_SEC_CON;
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

    memset(ble_env, 0, sizeof(ble_env));
    for (unsigned i = 0; i < BLE_SLOT_COUNT; i++)
        ble_env[i].state = APPM_INIT;

    memcpy(bdaddr, default_addr, BD_ADDR_LEN);
    bdaddr_type = BLE_BDADDR_TYPE;

    /* Without heap room the reset completion builds the configuration itself. */
    gapmConfigCmd = (struct gapm_set_dev_config_cmd *)malloc(sizeof(struct gapm_set_dev_config_cmd));
    if (gapmConfigCmd != NULL)
        BLE_FillDeviceConfig(gapmConfigCmd);

    struct gapm_reset_cmd *cmd = KE_MSG_ALLOC(GAPM_RESET_CMD, TASK_GAPM, TASK_APP, gapm_reset_cmd);
    cmd->operation = GAPM_RESET;
    ke_msg_send(cmd);
}

int Find_Connected_Device_Index(uint8_t conidx)
{
    for (int i = 0; i < BLE_SLOT_COUNT; i++)
        if (ble_env[i].state == APPM_CONNECTED && ble_env[i].conidx == conidx)
            return i;
    return -1;
}

uint8_t Connected_Peer_Num(void)
{
    uint8_t n = 0;
    for (unsigned i = 0; i < BLE_SLOT_COUNT; i++)
        if (ble_env[i].state == APPM_CONNECTED)
            n++;
    return n;
}

bool BLE_SlotIsBonded(uint8_t device_indx)
{
    return BondList_IsValidState(ble_env[device_indx].bond_info.STATE);
}

bool Service_Add(void)
{
    appm_add_svc_func_t add = appm_add_svc_func_list[ble_env[0].next_svc];
    if (add == NULL)
        return false;
    add();
    ble_env[0].next_svc++;
    return true;
}

void BLE_ServiceAddStep(void)
{
    if (Service_Add())
        return;
    for (unsigned i = 0; i < BLE_SLOT_COUNT; i++)
        ble_env[i].state = APPM_READY;
    Advertising_Start();
}

bool Service_Enable(uint8_t conidx)
{
    int slot = Find_Connected_Device_Index(conidx);
    if (slot < 0)
        return false;
    appm_enable_svc_func_t enable = appm_enable_svc_func_list[ble_env[slot].next_svc_enable];
    if (enable == NULL)
        return false;
    enable(conidx);
    ble_env[slot].next_svc_enable++;
    return true;
}

void BLE_SetServiceState(bool enable, uint8_t device_indx)
{
    if (enable)
    {
        ble_env[device_indx].next_svc_enable = 0;
        Service_Enable(ble_env[device_indx].conidx);
        return;
    }
    /* The services serve every bonded link alike: they go off with the last of them. */
    if (APP_NumberOfBondedConnections() == 0)
    {
        bass_support_env.enable = false;
        cs_env.enable = false;
    }
}

int GAPM_ProfileAddedInd(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id,
                         ke_task_id_t const src_id)
{
    (void)msg_id;
    (void)param;
    (void)dest_id;
    (void)src_id;
    if (ble_env[0].state == APPM_CREATE_DB)
        BLE_ServiceAddStep();
    return KE_MSG_CONSUMED;
}
