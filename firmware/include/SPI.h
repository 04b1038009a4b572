/* Optical front-end driver: both SPI buses, the reset pulse, the 4-byte register frames and the
 * register programs of the two front ends (AFE1 on SPI0, AFE2 on SPI1). */
#ifndef SPI_H
#define SPI_H

#include <stdint.h>

#include "Driver_SPI.h"

/* Front-end registers: 24 bits, addressed by 8 bits */
#define AFE_REG_MODE 0u
#define AFE_MODE_WRITE 0u /* frames write the addressed register */
#define AFE_MODE_READ 1u  /* frames return the addressed register */
#define AFE_REG_TIMING_FIRST 1u
#define AFE_REG_TIMING_LAST 29u
#define AFE_REG_OUTPUT 35u
#define AFE_OUTPUT_ON 0x20100u       /* the configured value: data output on the shared line */
#define AFE_OUTPUT_TRISTATE 0x20500u /* bit 10 set: data output off the shared line */
#define AFE_REG_SAMPLE1 46u
#define AFE_REG_SAMPLE2 47u
#define AFE_DATA_MASK 0xFFFFFFu

/* Frame: address, then data bits 23..16, 15..8, 7..0 */
#define AFE_FRAME_LEN 4u
#define AFE_SPI_SPEED_HZ 100000u
#define AFE_SPI_FORMAT (ARM_SPI_CPOL0_CPHA0 | ARM_SPI_DATA_BITS(8) | ARM_SPI_MSB_LSB | ARM_SPI_SS_MASTER_SW)
#define AFE_FRAME_WAIT_S 0.0005  /* a frame's 32 clocks take 512 us at 62.5 kHz */
#define AFE_RESET_PULSE_S 0.0005 /* the front ends need at least 0.5 ms of reset */

/* Data-lost blink of the status LED, inside the interrupt */
#define AFE_BLINK_TOGGLES 10u
#define AFE_BLINK_DELAY_MS 50u

#ifdef __cplusplus
extern "C" {
#endif

extern ARM_DRIVER_SPI *spi0; /* AFE1's bus */
extern ARM_DRIVER_SPI *spi1; /* AFE2's bus */

void SPIInitialize(void);
/* Start-up steps shared by both boards: both buses initialised and powered, then the reset pulse. */
void SPI_Start(void);

void AFEwrite(uint8_t address, uint32_t data);
void AFEwrite2(uint8_t address, uint32_t data);
void AFEtransfer(uint8_t address, uint32_t data, uint8_t *received);
void AFEtransfer2(uint8_t address, uint32_t data, uint8_t *received);

void SPI0_Master_CallBack(uint32_t event);
void SPI1_Master_CallBack(uint32_t event);

void ToggleGPIO(uint32_t dio, uint32_t n, uint32_t delay_ms);
/* Busy-waits SystemCoreClock x seconds cycles in the ROM delay routine. */
void AFE_Delay(double seconds);

/* Register programs */
void AFEtimerinit(void);
void AFEtimerinit2(void);
void configAFE(void);
void configAFE2(void);
void AFEreadmode(void);
void AFEreadmode2(void);

void DIO0_IRQHandler(void);

#ifdef __cplusplus
}
#endif

#endif
