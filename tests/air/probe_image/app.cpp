/* A bare image for the link-layer tests: it starts the stack, opens the BLE receive interrupt and
 * runs the kernel; nothing else. The tests drive the link layer through a host of their own. */
#include <stdint.h>

#include "ble_stack.h"
#include "ke.h"
#include "kestrel.h"

/* Set by a test: the main loop then masks interrupts and busy-waits this long, once. */
volatile uint32_t probe_mask_ms;

int main(void)
{
    BLE_DeviceParam_Set_ClockAccuracy(20);
    Kernel_Init(NULL);
    BLE_InitNoTL(NULL);
    NVIC_EnableIRQ(BLE_RX_IRQn);
    __enable_irq();
    for (;;)
    {
        Kernel_Schedule();
        if (probe_mask_ms != 0u)
        {
            uint32_t ms = probe_mask_ms;
            probe_mask_ms = 0u;
            __disable_irq();
            Sys_Delay_ProgramROM((uint32_t)((double)SystemCoreClock * 0.001 * ms));
            __enable_irq();
        }
    }
}
