#include "app.h"

/* The UART receive channel's interrupts carry no work; nothing reads or clears the channel. */
void DMA1_IRQHandler(void)
{
}
