/* Optical front-end driver (placeholder until the front ends are built). */
#include "SPI.h"

void SPIInitialize(void)
{
}

void DIO0_IRQHandler(void)
{
}
