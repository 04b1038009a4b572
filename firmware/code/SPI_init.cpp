/* Start-up of the first board's front ends: AFE1 programmed and left in read mode, then AFE2. */
#include "SPI.h"

void SPIInitialize(void)
{
    SPI_Start();
    AFEtimerinit();
    configAFE();
    AFEreadmode();
    AFEtimerinit2();
    configAFE2();
    AFEreadmode2();
}
