/* DIO interrupt 0 (from DIO5) of the first board. Its line is never enabled, so this never runs;
 * nothing else reads the flag. */
#include "SPI.h"

#include "board.h"
#include "kestrel.h"

void DIO0_IRQHandler(void)
{
    static uint8_t ignore_next_dio_int = 0;

    if (ignore_next_dio_int)
    {
        ignore_next_dio_int = 0;
    }
    else if (DIO_DATA->ALIAS[AFE_INT_DIO] == 0 && !spi0->GetStatus().busy)
    {
        ignore_next_dio_int = 1;
    }
}
