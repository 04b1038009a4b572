/* Application core: the application task, its timers and the bring-up. */
#ifndef APP_H
#define APP_H

#include <stdbool.h>
#include <stdint.h>

#include "ble_stack.h"
#include "ke.h"

#define APP_IDX_MAX 1

/* The measurement tick does its value work on every TB_TICK_DIVIDER-th tick: every tick. */
#define TB_TICK_DIVIDER 1

/* Timer delays in kernel ticks of 10 ms */
#define TIMER_200MS_SETTING 20
#define APP_ADV_REDUCED_POWER_DELAY 3000
#define APP_ADV_WL_FILTERING_DELAY 1000

/* Timers of the application task (message ids of API TASK_ID_APP) */
enum appm_msg
{
    APPM_DUMMY_MSG = KE_FIRST_MSG(TASK_ID_APP),
    APP_TEST_TIMER,
    APP_ADV_REDUCED_POWER,
    APP_ADV_WL_FILTERING,
    LED_TIMER
};

/* Timer of the UART transport in the bridge builds */
enum uart_msg
{
    UART_TEST_TIMER = 0
};

struct app_env_tag
{
    uint8_t batt_lvl;
    uint32_t sum_batt_lvl;
    uint16_t num_batt_read;
    uint8_t send_batt_ntf;
    uint16_t cnt_notifc_tb;
    uint8_t tb_measVal;
    uint8_t tb_value_changed;
};

/* The white list as the bonding manager loaded it, and whether advertising may be limited to it;
 * defined in every image, used only by the bonding one. */
struct ble_whitelist_info
{
    uint8_t device_num;
    bool wl_filtering_activated;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct app_env_tag app_env;
extern struct ble_whitelist_info whitelist_info;
extern const struct ke_task_desc TASK_DESC_APP;

void App_Initialize(void);
void App_Env_Initialize(void);
/* The first steps of every board's bring-up: masking, recovery pin, supplies, radio, clocks. */
void App_InitializeChip(void);
/* The battery measurement's ADC set-up, on the boards that have one. */
void App_ADC_Initialize(void);

/* Sets the tick again and counts it; true on the ticks that do the value work (every divider-th). */
bool APP_TickStart(uint16_t divider);

/* The sensor builds' send gate: true, with the pending flag and the send gate cleared, when the
 * pending values are to be sent now. */
bool App_SensorGateOpen(void);

/* Battery measurement of the bridge builds */
uint8_t APP_BatteryLevel(uint32_t reading);
void APP_BatteryMeasure(void);

int APP_Timer(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id);
int LED_Timer(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id);
int Msg_Handler(ke_msg_id_t const msg_id, void const *param, ke_task_id_t const dest_id, ke_task_id_t const src_id);

void DMA1_IRQHandler(void);

#ifdef __cplusplus
}
#endif

#endif
