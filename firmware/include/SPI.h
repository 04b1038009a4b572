/* Optical front-end driver: both SPI buses, the reset pulse and the register frames. */
#ifndef SPI_H
#define SPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void SPIInitialize(void);
void DIO0_IRQHandler(void);

#ifdef __cplusplus
}
#endif

#endif
