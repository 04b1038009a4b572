/* Chip bring-up that every board runs first: interrupts masked, the recovery pin, supplies,
 * radio power and clocks. The images' App_Initialize go on from here. */
#include "app.h"
#include "board.h"
#include "kestrel.h"

#define VCC_ICH_TRIM 0u
#define VDDA_CP_PTRIM 3u
#define TX_POWER_0DBM 0
#define XTAL_CK_DIV 6u /* 48 MHz crystal / 6 = 8 MHz system clock */
#define CLK_DIV_CFG0 7u
#define CLK_DIV_CFG2 0x701u
#define BBIF_CTRL_CFG 0x10081u

void App_InitializeChip(void)
{
    __set_PRIMASK(1);
    Sys_NVIC_DisableAllInt();
    Sys_NVIC_ClearAllPendingInt();

    /* Hold here while the recovery pin is pulled low, so a broken image can be replaced. */
    DIO->CFG[RECOVERY_DIO] = RECOVERY_DIO_CFG;
    while (DIO_DATA->ALIAS[RECOVERY_DIO] == 0)
    {
    }

    ACS_VCC_CTRL->ICH_TRIM_BYTE = VCC_ICH_TRIM;
    ACS_VDDA_CP_CTRL->PTRIM_BYTE = VDDA_CP_PTRIM;
    ACS_VDDRF_CTRL->ENABLE_ALIAS = 1;
    ACS_VDDRF_CTRL->CLAMP_ALIAS = 0;
    while (ACS_VDDRF_CTRL->READY_ALIAS != 1)
    {
    }
    ACS_VDDPA_CTRL->ENABLE_ALIAS = 0;
    ACS_VDDPA_CTRL->VDDPA_SW_CTRL_ALIAS = 1;

    SYSCTRL_RF_POWER_CFG->RF_POWER_ALIAS = 1;
    SYSCTRL_RF_ACCESS_CFG->RF_ACCESS_ALIAS = 1;
    Sys_RFFE_SetTXPower(TX_POWER_0DBM);

    RF->XTAL_CTRL = (RF->XTAL_CTRL & ~RF_XTAL_CTRL_DIV_MASK) | RF_XTAL_CTRL_DIG_CLK_DIV_ENABLE;
    RF->CK_DIV_1_6_CK_DIV_1_6_BYTE = XTAL_CK_DIV;
    while (RF_ANALOG_INFO->ANALOG_INFO_CLK_DIG_READY_ALIAS != 1)
    {
    }
    Sys_Clocks_SystemClkConfig(SYSCLK_CLKSRC_RFCLK);
    CLK->DIV_CFG0 = CLK_DIV_CFG0;
    CLK->DIV_CFG2 = CLK_DIV_CFG2;
    BBIF->CTRL = BBIF_CTRL_CFG;
}
