/* Pads of the first sensor board, which the bridge boards share for the recovery pin and LED. */
#ifndef BOARD_H
#define BOARD_H

#define RECOVERY_DIO 12u
#define RECOVERY_DIO_CFG 0x313Eu /* input with pull-up */
#define LED_DIO 6u
#define AFE_INT_DIO 5u
#define AFE_INT_DIO_CFG 0x100u   /* input */
#define AFE_RESET_DIO 10u
#define DIO_INT0_SRC_CFG 0xD05u  /* DIO interrupt 0 from DIO5 */

/* Front ends: register 34 of the configuration program */
#define AFE_CONFIG_REG34 0x10F0Fu

#endif
