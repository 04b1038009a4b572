/* Front-end SPI transport: the register frame on either bus, the busy-waits and the LED blink. */
#include <stddef.h>

#include "SPI.h"

#include "board.h"
#include "kestrel.h"

ARM_DRIVER_SPI *spi0;
ARM_DRIVER_SPI *spi1;

void AFE_Delay(double seconds)
{
    Sys_Delay_ProgramROM((uint32_t)(seconds * (double)SystemCoreClock));
}

/* One frame under one assertion of the chip select; blocks until the frame is over. The chip
 * select is released by the completion callback, so the bus goes inactive only after it. */
static void AFE_Frame(ARM_DRIVER_SPI *spi, uint8_t address, uint32_t data, uint8_t *received)
{
    uint8_t frame[AFE_FRAME_LEN];

    /* Entering master mode also hands the shared pads to this bus. */
    spi->Control(ARM_SPI_MODE_MASTER | AFE_SPI_FORMAT, AFE_SPI_SPEED_HZ);
    frame[0] = address;
    frame[1] = (uint8_t)(data >> 16);
    frame[2] = (uint8_t)(data >> 8);
    frame[3] = (uint8_t)data;
    spi->Control(ARM_SPI_CONTROL_SS, ARM_SPI_SS_ACTIVE);
    if (received)
        spi->Transfer(frame, received, AFE_FRAME_LEN);
    else
        spi->Send(frame, AFE_FRAME_LEN);
    AFE_Delay(AFE_FRAME_WAIT_S);
    while (spi->GetStatus().busy)
    {
    }
    spi->Control(ARM_SPI_MODE_INACTIVE | AFE_SPI_FORMAT, AFE_SPI_SPEED_HZ);
}

void AFEwrite(uint8_t address, uint32_t data)
{
    AFE_Frame(spi0, address, data, NULL);
}

void AFEwrite2(uint8_t address, uint32_t data)
{
    AFE_Frame(spi1, address, data, NULL);
}

void AFEtransfer(uint8_t address, uint32_t data, uint8_t *received)
{
    AFE_Frame(spi0, address, data, received);
}

void AFEtransfer2(uint8_t address, uint32_t data, uint8_t *received)
{
    AFE_Frame(spi1, address, data, received);
}

void ToggleGPIO(uint32_t dio, uint32_t n, uint32_t delay_ms)
{
    for (uint32_t i = 0; i < n; i++)
    {
        Sys_GPIO_Toggle(dio);
        AFE_Delay(delay_ms / 1000.0);
    }
}

void SPI_Start(void)
{
    spi0 = &Driver_SPI0;
    spi0->Initialize(SPI0_Master_CallBack);
    spi0->PowerControl(ARM_POWER_FULL);
    spi1 = &Driver_SPI1;
    spi1->Initialize(SPI1_Master_CallBack);
    spi1->PowerControl(ARM_POWER_FULL);

    /* App_Initialize drove the reset pad low, so both chips are in reset from then until here. */
    Sys_GPIO_Set_Low(AFE_RESET_DIO);
    AFE_Delay(AFE_RESET_PULSE_S);
    Sys_GPIO_Set_High(AFE_RESET_DIO);
}
