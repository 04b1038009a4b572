/* Pads of the second sensor board. */
#ifndef BOARD_H
#define BOARD_H

#define RECOVERY_DIO 11u
#define RECOVERY_DIO_CFG 0x313Eu /* input with pull-up */
#define LED_DIO 1u
#define AFE_INT_DIO 12u
#define AFE_INT_DIO_CFG 0x100u   /* input */
#define AFE_RESET_DIO 4u
#define DIO_INT0_SRC_CFG 0xD0Cu  /* DIO interrupt 0 from DIO12 */

/* Front ends: register 34 of the configuration program */
#define AFE_CONFIG_REG34 0x11F1Fu

#endif
