/* SPI event callbacks, in the driver's interrupts. The event word can carry several events at
 * once (completion and data loss together), so each bit is acted on by itself: a completed frame
 * always releases its chip select, or the next frame on the other bus would run with this chip
 * still selected on the shared pads. */
#include "SPI.h"

#include "board.h"

static void SPI_Event(ARM_DRIVER_SPI *spi, uint32_t event)
{
    if (event & ARM_SPI_EVENT_TRANSFER_COMPLETE)
        spi->Control(ARM_SPI_CONTROL_SS, ARM_SPI_SS_INACTIVE);
    /* Lost data shows only as a blink; holds every interrupt off for its 500 ms. */
    if (event & ARM_SPI_EVENT_DATA_LOST)
        ToggleGPIO(LED_DIO, AFE_BLINK_TOGGLES, AFE_BLINK_DELAY_MS);
    /* A mode fault is ignored. */
}

void SPI0_Master_CallBack(uint32_t event)
{
    SPI_Event(spi0, event);
}

void SPI1_Master_CallBack(uint32_t event)
{
    SPI_Event(spi1, event);
}
