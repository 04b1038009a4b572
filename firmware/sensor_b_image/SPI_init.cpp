/* Start-up of the second board's front ends: each chip is programmed while the other one's
 * output is off the shared data line; both end in read mode with their outputs on. */
#include "SPI.h"
#include "SPI_tristate.h"

void SPIInitialize(void)
{
    SPI_Start();
    AFEtristate2();
    AFEtimerinit();
    configAFE();
    AFEreadmode();
    AFEoutputon2();
    AFEtristate();
    AFEtimerinit2();
    configAFE2();
    AFEreadmode2();
    AFEoutputon();
    AFEreadmode();
}
