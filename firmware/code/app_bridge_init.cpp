/* Bring-up of the bridge boards (both bridge builds): the UART in place of the front ends. */
#include "app.h"
#include "ble_std.h"
#include "board.h"
#include "kestrel.h"
#include "uart.h"

void App_Initialize(void)
{
    App_InitializeChip();
    App_ADC_Initialize();
    Sys_DIO_Config(LED_DIO, DIO_MODE_GPIO_OUT_0);

    /* Still masked here; the kernel calls inside BLE_Initialize open the interrupts. */
    UART_Initialize();
    BLE_Initialize();
    App_Env_Initialize();

    __set_PRIMASK(0);
    __set_FAULTMASK(0);
}
