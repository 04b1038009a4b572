/* CMSIS-Driver SPI interface, and the chip's two instances of it with their pin tables. */
#ifndef DRIVER_SPI_H
#define DRIVER_SPI_H

#include "Driver_Common.h"

#define ARM_SPI_API_VERSION ARM_DRIVER_VERSION_MAJOR_MINOR(2, 2)

/* ---- Control codes: mode (bits 0..7) ---- */
#define ARM_SPI_CONTROL_Pos 0
#define ARM_SPI_CONTROL_Msk (0xFFUL << ARM_SPI_CONTROL_Pos)

#define ARM_SPI_MODE_INACTIVE (0x00UL << ARM_SPI_CONTROL_Pos)
#define ARM_SPI_MODE_MASTER (0x01UL << ARM_SPI_CONTROL_Pos)
#define ARM_SPI_MODE_SLAVE (0x02UL << ARM_SPI_CONTROL_Pos)
#define ARM_SPI_MODE_MASTER_SIMPLEX (0x03UL << ARM_SPI_CONTROL_Pos)
#define ARM_SPI_MODE_SLAVE_SIMPLEX (0x04UL << ARM_SPI_CONTROL_Pos)

/* Frame format (bits 8..10) */
#define ARM_SPI_FRAME_FORMAT_Pos 8
#define ARM_SPI_FRAME_FORMAT_Msk (7UL << ARM_SPI_FRAME_FORMAT_Pos)
#define ARM_SPI_CPOL0_CPHA0 (0UL << ARM_SPI_FRAME_FORMAT_Pos)
#define ARM_SPI_CPOL0_CPHA1 (1UL << ARM_SPI_FRAME_FORMAT_Pos)
#define ARM_SPI_CPOL1_CPHA0 (2UL << ARM_SPI_FRAME_FORMAT_Pos)
#define ARM_SPI_CPOL1_CPHA1 (3UL << ARM_SPI_FRAME_FORMAT_Pos)
#define ARM_SPI_TI_SSI (4UL << ARM_SPI_FRAME_FORMAT_Pos)
#define ARM_SPI_MICROWIRE (5UL << ARM_SPI_FRAME_FORMAT_Pos)

/* Data bits per word (bits 12..17) */
#define ARM_SPI_DATA_BITS_Pos 12
#define ARM_SPI_DATA_BITS_Msk (0x3FUL << ARM_SPI_DATA_BITS_Pos)
#define ARM_SPI_DATA_BITS(n) (((n) & 0x3FUL) << ARM_SPI_DATA_BITS_Pos)

/* Bit order (bit 18) */
#define ARM_SPI_BIT_ORDER_Pos 18
#define ARM_SPI_BIT_ORDER_Msk (1UL << ARM_SPI_BIT_ORDER_Pos)
#define ARM_SPI_MSB_LSB (0UL << ARM_SPI_BIT_ORDER_Pos)
#define ARM_SPI_LSB_MSB (1UL << ARM_SPI_BIT_ORDER_Pos)

/* Slave select mode (bits 19..21) */
#define ARM_SPI_SS_MASTER_MODE_Pos 19
#define ARM_SPI_SS_MASTER_MODE_Msk (3UL << ARM_SPI_SS_MASTER_MODE_Pos)
#define ARM_SPI_SS_MASTER_UNUSED (0UL << ARM_SPI_SS_MASTER_MODE_Pos)
#define ARM_SPI_SS_MASTER_SW (1UL << ARM_SPI_SS_MASTER_MODE_Pos)
#define ARM_SPI_SS_MASTER_HW_OUTPUT (2UL << ARM_SPI_SS_MASTER_MODE_Pos)
#define ARM_SPI_SS_MASTER_HW_INPUT (3UL << ARM_SPI_SS_MASTER_MODE_Pos)
#define ARM_SPI_SS_SLAVE_MODE_Pos 21
#define ARM_SPI_SS_SLAVE_MODE_Msk (1UL << ARM_SPI_SS_SLAVE_MODE_Pos)
#define ARM_SPI_SS_SLAVE_HW (0UL << ARM_SPI_SS_SLAVE_MODE_Pos)
#define ARM_SPI_SS_SLAVE_SW (1UL << ARM_SPI_SS_SLAVE_MODE_Pos)

/* Miscellaneous controls (in place of a mode) */
#define ARM_SPI_SET_BUS_SPEED (0x10UL << ARM_SPI_CONTROL_Pos)
#define ARM_SPI_GET_BUS_SPEED (0x11UL << ARM_SPI_CONTROL_Pos)
#define ARM_SPI_SET_DEFAULT_TX_VALUE (0x12UL << ARM_SPI_CONTROL_Pos)
#define ARM_SPI_CONTROL_SS (0x13UL << ARM_SPI_CONTROL_Pos)
#define ARM_SPI_ABORT_TRANSFER (0x14UL << ARM_SPI_CONTROL_Pos)

/* Argument of ARM_SPI_CONTROL_SS */
#define ARM_SPI_SS_INACTIVE 0UL
#define ARM_SPI_SS_ACTIVE 1UL

/* Driver-specific errors */
#define ARM_SPI_ERROR_MODE (ARM_DRIVER_ERROR_SPECIFIC - 1)
#define ARM_SPI_ERROR_FRAME_FORMAT (ARM_DRIVER_ERROR_SPECIFIC - 2)
#define ARM_SPI_ERROR_DATA_BITS (ARM_DRIVER_ERROR_SPECIFIC - 3)
#define ARM_SPI_ERROR_BIT_ORDER (ARM_DRIVER_ERROR_SPECIFIC - 4)
#define ARM_SPI_ERROR_SS_MODE (ARM_DRIVER_ERROR_SPECIFIC - 5)

typedef struct _ARM_SPI_STATUS
{
    uint32_t busy : 1;       /* a transfer is in progress */
    uint32_t data_lost : 1;  /* received data was lost (cleared by the next transfer) */
    uint32_t mode_fault : 1; /* slave select went inactive in master mode (cleared by the next transfer) */
    uint32_t reserved : 29;
} ARM_SPI_STATUS;

/* Events, handed to the callback as bits of one word */
#define ARM_SPI_EVENT_TRANSFER_COMPLETE (1UL << 0)
#define ARM_SPI_EVENT_DATA_LOST (1UL << 1)
#define ARM_SPI_EVENT_MODE_FAULT (1UL << 2)

typedef void (*ARM_SPI_SignalEvent_t)(uint32_t event);

typedef struct _ARM_SPI_CAPABILITIES
{
    uint32_t simplex : 1;
    uint32_t ti_ssi : 1;
    uint32_t microwire : 1;
    uint32_t event_mode_fault : 1;
    uint32_t reserved : 28;
} ARM_SPI_CAPABILITIES;

typedef struct _ARM_DRIVER_SPI
{
    ARM_DRIVER_VERSION (*GetVersion)(void);
    ARM_SPI_CAPABILITIES (*GetCapabilities)(void);
    int32_t (*Initialize)(ARM_SPI_SignalEvent_t cb_event);
    int32_t (*Uninitialize)(void);
    int32_t (*PowerControl)(ARM_POWER_STATE state);
    int32_t (*Send)(const void *data, uint32_t num);
    int32_t (*Receive)(void *data, uint32_t num);
    int32_t (*Transfer)(const void *data_out, void *data_in, uint32_t num);
    uint32_t (*GetDataCount)(void);
    int32_t (*Control)(uint32_t control, uint32_t arg);
    ARM_SPI_STATUS (*GetStatus)(void);
} const ARM_DRIVER_SPI;

/* ---- The chip's instances ---- */

/* The pads of one instance; the application compiles one table per instance (SPI0_Pins,
 * SPI1_Pins) with its board, and the driver takes them when the instance enters master mode. */
typedef struct
{
    uint8_t mosi;
    uint8_t miso;
    uint8_t ssel;
    uint8_t sclk;
} SPI_PINS;

#ifdef __cplusplus
extern "C" {
#endif

extern ARM_DRIVER_SPI Driver_SPI0;
extern ARM_DRIVER_SPI Driver_SPI1;

extern const SPI_PINS SPI0_Pins;
extern const SPI_PINS SPI1_Pins;

#ifdef __cplusplus
}
#endif

#endif
