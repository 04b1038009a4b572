/* A test image around the front-end driver of the second board: it runs one driver function at
 * a time, as the test asks through probe_op, and idles in between. */
#include "kestrel.h"

#include "board.h"
#include "SPI.h"

enum probe_op_code
{
    PROBE_IDLE,
    PROBE_SPI_INITIALIZE,
    PROBE_WRITE,
    PROBE_WRITE2,
    PROBE_TRANSFER,
    PROBE_TRANSFER2,
    PROBE_WRITE_BOTH, /* AFEwrite, then AFEwrite2 at once */
    PROBE_TOGGLE
};

volatile uint32_t probe_op;
volatile uint32_t probe_arg[3];
uint8_t probe_received[AFE_FRAME_LEN];
volatile uint32_t probe_done;
volatile uint32_t probe_dio1_irqs;

extern "C" void DIO1_IRQHandler(void);

void DIO1_IRQHandler(void)
{
    probe_dio1_irqs++;
}

int main(void)
{
    Sys_DIO_Config(LED_DIO, DIO_MODE_GPIO_OUT_0);
    Sys_DIO_Config(AFE_RESET_DIO, DIO_MODE_GPIO_OUT_0);
    NVIC_EnableIRQ(DIO1_IRQn);
    for (;;)
    {
        __WFI();
        uint32_t op = probe_op;
        uint8_t reg = (uint8_t)probe_arg[0];
        uint32_t data = probe_arg[1];
        switch (op)
        {
        case PROBE_SPI_INITIALIZE:
            SPIInitialize();
            break;
        case PROBE_WRITE:
            AFEwrite(reg, data);
            break;
        case PROBE_WRITE2:
            AFEwrite2(reg, data);
            break;
        case PROBE_TRANSFER:
            AFEtransfer(reg, data, probe_received);
            break;
        case PROBE_TRANSFER2:
            AFEtransfer2(reg, data, probe_received);
            break;
        case PROBE_WRITE_BOTH:
            AFEwrite(reg, data);
            AFEwrite2(reg, data);
            break;
        case PROBE_TOGGLE:
            ToggleGPIO(probe_arg[0], probe_arg[1], probe_arg[2]);
            break;
        default:
            break;
        }
        if (op != PROBE_IDLE)
        {
            probe_op = PROBE_IDLE;
            probe_done = probe_done + 1;
        }
    }
}
