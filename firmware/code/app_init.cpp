/* Bring-up of the sensor boards; the pads are the board's (board.h). */
#include "app.h"
#include "ble_std.h"
#include "board.h"
#include "kestrel.h"
#include "SPI.h"

#define DIO_INT0_DEBOUNCE_CFG 0x100u
#define DIO_INT0_DEBOUNCE_CLK 0x31u

void App_Initialize(void)
{
    App_InitializeChip();
    App_ADC_Initialize();

    Sys_DIO_Config(LED_DIO, DIO_MODE_GPIO_OUT_0);
    Sys_DIO_Config(AFE_INT_DIO, AFE_INT_DIO_CFG);
    Sys_DIO_Config(AFE_RESET_DIO, DIO_MODE_GPIO_OUT_0);
    Sys_DIO_IntConfig(0, DIO_INT0_SRC_CFG, DIO_INT0_DEBOUNCE_CFG, DIO_INT0_DEBOUNCE_CLK);

    /* The kernel calls inside end the masking: the stack's and the SPI driver's interrupts are
     * served from here on, which the front-end programming below relies on. */
    BLE_Initialize();
    App_Env_Initialize();
    SPIInitialize();

    __set_PRIMASK(0);
    __set_FAULTMASK(0);
}
