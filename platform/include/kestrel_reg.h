/* Register types of the Kestrel chip. A register block is laid out at its real address; each
 * member is a register handle whose reads and writes go through the port's accessors, so the
 * same source reaches the real register on the chip and the virtual chip on the host. */
#ifndef KESTREL_REG_H
#define KESTREL_REG_H

#include <stdint.h>
#include "kestrel_port.h"

template <typename T>
struct kestrel_reg
{
    T value_; /* gives the register its size and offset inside its block */

    operator T() const { return (T)kestrel_reg_read(address(), sizeof(T)); }
    kestrel_reg &operator=(T value)
    {
        kestrel_reg_write(address(), sizeof(T), value);
        return *this;
    }
    kestrel_reg &operator|=(T bits) { return *this = (T)(*this | bits); }
    kestrel_reg &operator&=(T bits) { return *this = (T)(*this & bits); }
    kestrel_reg &operator^=(T bits) { return *this = (T)(*this ^ bits); }
    uint32_t address() const { return (uint32_t)(uintptr_t)this; }

    kestrel_reg(const kestrel_reg &) = delete;
    kestrel_reg &operator=(const kestrel_reg &) = delete;
};

typedef kestrel_reg<uint32_t> reg32_t;
typedef kestrel_reg<uint16_t> reg16_t;
typedef kestrel_reg<uint8_t> reg8_t;

/* Bit-band: each bit of the peripheral region has an alias word that reads 0 or 1. */
#define KESTREL_PERIPH_BASE 0x40000000u
#define KESTREL_BITBAND_BASE 0x42000000u
#define KESTREL_BITBAND(addr, bit) \
    (KESTREL_BITBAND_BASE + (((uint32_t)(addr) - KESTREL_PERIPH_BASE) * 32u) + ((uint32_t)(bit) * 4u))

#define KESTREL_BLOCK(type, addr) ((type *)(uintptr_t)(addr))

/* ---- Interrupt controller (Cortex-M3 NVIC) ---- */
typedef struct
{
    reg32_t ISER[8];
    reg32_t RESERVED0[24];
    reg32_t ICER[8];
    reg32_t RESERVED1[24];
    reg32_t ISPR[8];
    reg32_t RESERVED2[24];
    reg32_t ICPR[8];
} NVIC_Type;
#define NVIC_BASE 0xE000E100u
#define NVIC KESTREL_BLOCK(NVIC_Type, NVIC_BASE)

/* ---- System control ---- */
typedef struct
{
    reg32_t RF_POWER_ALIAS;
} SYSCTRL_RF_POWER_CFG_Type;
typedef struct
{
    reg32_t RF_ACCESS_ALIAS;
} SYSCTRL_RF_ACCESS_CFG_Type;
#define SYSCTRL_RF_POWER_CFG_BASE 0x40000050u
#define SYSCTRL_RF_ACCESS_CFG_BASE 0x40000054u
#define SYSCTRL_RF_POWER_CFG KESTREL_BLOCK(SYSCTRL_RF_POWER_CFG_Type, KESTREL_BITBAND(SYSCTRL_RF_POWER_CFG_BASE, 0))
#define SYSCTRL_RF_ACCESS_CFG KESTREL_BLOCK(SYSCTRL_RF_ACCESS_CFG_Type, KESTREL_BITBAND(SYSCTRL_RF_ACCESS_CFG_BASE, 0))

/* ---- Clock generation ---- */
typedef struct
{
    reg32_t SYS_CFG;  /* system clock source, written by Sys_Clocks_SystemClkConfig */
    reg32_t DIV_CFG0; /* slow-clock and bus prescalers */
    reg32_t DIV_CFG1;
    reg32_t DIV_CFG2; /* peripheral and baseband clock dividers */
} CLK_Type;
#define CLK_BASE 0x40000100u
#define CLK KESTREL_BLOCK(CLK_Type, CLK_BASE)

/* ---- Flash interface ---- */
typedef struct
{
    reg32_t RESERVED0[14];
    reg32_t IF_STATUS; /* 0x38: bits 0..9 report the unlocked areas; 0x20 = NVR2 writable */
    reg32_t RESERVED1[3];
    reg32_t NVR_WRITE_UNLOCK; /* 0x48: the NVR write-unlock key opens, anything else closes */
    reg32_t NVR_CTRL;         /* 0x4C: selects which NVR sector the unlock applies to */
} FLASH_Type;
#define FLASH_BASE 0x40000500u
#define FLASH KESTREL_BLOCK(FLASH_Type, FLASH_BASE)
#define FLASH_IF_STATUS_UNLOCK_MASK 0x3FFu
#define FLASH_IF_STATUS_NVR2_UNLOCKED 0x20u
#define FLASH_NVR_CTRL_NVR2 0x4u
/* The key that NVR_WRITE_UNLOCK takes to open the sector selected in NVR_CTRL for writes. */
#define FLASH_NVR_WRITE_UNLOCK_KEY 0x4E56C3A5u

/* ---- DMA: eight channels ---- */
typedef struct
{
    reg32_t CTRL0[8];          /* 0x00 */
    reg32_t SRC_BASE_ADDR[8];  /* 0x20 */
    reg32_t DEST_BASE_ADDR[8]; /* 0x40 */
    reg32_t CTRL1[8];          /* 0x60: length in bits 0..15, counter interrupt value in 16..31 */
    reg32_t NEXT_SRC_ADDR[8];  /* 0x80 */
    reg32_t NEXT_DEST_ADDR[8]; /* 0xA0 */
    reg32_t WORD_CNT[8];       /* 0xC0 */
    reg32_t STATUS[8];         /* 0xE0 */
} DMA_Type;
typedef struct
{
    reg16_t TRANSFER_LENGTH_SHORT;
    reg16_t COUNTER_INT_VALUE_SHORT;
} DMA_CTRL1_Type;
typedef struct
{
    reg32_t ENABLE_ALIAS; /* bit 0 of CTRL0 */
    reg32_t ADDR_MODE_ALIAS;
    reg32_t SRC_ADDR_INC_ALIAS;
    reg32_t DEST_ADDR_INC_ALIAS;
    reg32_t RESERVED[28];
} DMA_CTRL0_ALIAS_Type;
#define DMA_BASE 0x40000600u
#define DMA KESTREL_BLOCK(DMA_Type, DMA_BASE)
#define DMA_CTRL1(n) KESTREL_BLOCK(DMA_CTRL1_Type, DMA_BASE + 0x60u + 4u * (uint32_t)(n))
#define DMA_CTRL0_ALIAS(n) KESTREL_BLOCK(DMA_CTRL0_ALIAS_Type, KESTREL_BITBAND(DMA_BASE + 4u * (uint32_t)(n), 0))
#define DMA_CH_STATUS_CLEAR_ALL 0x1F00u

/* ---- Digital pads ---- */
typedef struct
{
    reg32_t CFG[16];       /* 0x00: one configuration word per pad */
    reg32_t DATA;          /* 0x40: pad levels, bit n = DIO n */
    reg32_t RESERVED0[3];  /* 0x44 */
    reg32_t INT_CFG[4];    /* 0x50: DIO interrupt sources */
    reg32_t INT_DEBOUNCE;  /* 0x60 */
    reg32_t SPI_SRC[2];    /* 0x64: the pad each SPI instance takes its data input from */
    reg32_t UART_SRC;      /* 0x6C: the pad the UART takes its receive input from */
} DIO_Type;
typedef struct
{
    reg32_t ALIAS[16];
} DIO_DATA_Type;
#define DIO_BASE 0x40000700u
#define DIO KESTREL_BLOCK(DIO_Type, DIO_BASE)
#define DIO_DATA KESTREL_BLOCK(DIO_DATA_Type, KESTREL_BITBAND(DIO_BASE + 0x40u, 0))
#define DIO_PAD_COUNT 16u

/* Pad configuration word: bits 0..5 select the pad's mode; the pad is a GPIO while bits 2..5 are
 * clear, bit 1 then makes it an output and bit 0 is its output level. Bit 8 enables the input,
 * bits 12..13 select the pull (3 = pull-up). */
#define DIO_MODE_MASK 0x3Fu
#define DIO_MODE_FUNCTION_MASK 0x3Cu
#define DIO_GPIO_OUTPUT_LEVEL 0x1u
#define DIO_GPIO_OUTPUT_ENABLE 0x2u
#define DIO_MODE_GPIO_OUT_0 0x2u
#define DIO_MODE_GPIO_OUT_1 0x3u
#define DIO_MODE_UART_TX 0x0Fu
#define DIO_MODE_INPUT 0x3Eu
#define DIO_MODE_SPI0_SCLK 0x10u
#define DIO_MODE_SPI0_MOSI 0x11u
#define DIO_MODE_SPI0_SSEL 0x12u
#define DIO_MODE_SPI1_SCLK 0x14u
#define DIO_MODE_SPI1_MOSI 0x15u
#define DIO_MODE_SPI1_SSEL 0x16u
#define DIO_INPUT_ENABLE 0x100u
#define DIO_PULL_MASK 0x3000u
#define DIO_PULL_UP 0x3000u

/* ---- UART ---- */
typedef struct
{
    reg32_t CTRL;       /* 0x00: bit 0 enable, bit 1 DMA mode */
    reg32_t TX_DATA;    /* 0x04 */
    reg32_t RX_DATA;    /* 0x08 */
    reg32_t STATUS;     /* 0x0C */
    reg32_t SPEED_CTRL; /* 0x10: baud rate divider */
} UART_Type;
#define UART_BASE 0x40000C00u
#define UART KESTREL_BLOCK(UART_Type, UART_BASE)
#define UART_TX_DATA_ADDR (UART_BASE + 0x04u)
#define UART_RX_DATA_ADDR (UART_BASE + 0x08u)
#define UART_CTRL_ENABLE 0x1u
#define UART_CTRL_DMA_MODE 0x2u

/* ---- ADC ---- */
typedef struct
{
    reg32_t DATA_TRIM_CH[8]; /* 0x00: conversion results, one per channel */
    reg32_t INPUT_SEL[8];    /* 0x20 */
    reg32_t CFG;             /* 0x40 */
} ADC_Type;
#define ADC_BASE 0x40001200u
#define ADC KESTREL_BLOCK(ADC_Type, ADC_BASE)

/* ---- Analog control: supplies ---- */
typedef struct
{
    reg8_t VTRIM_BYTE;
    reg8_t RESERVED0;
    reg8_t ICH_TRIM_BYTE;
    reg8_t RESERVED1;
} ACS_VCC_CTRL_Type;
typedef struct
{
    reg8_t PTRIM_BYTE;
    reg8_t RESERVED0[3];
} ACS_VDDA_CP_CTRL_Type;
typedef struct
{
    reg32_t RESERVED0[8];
    reg32_t ENABLE_ALIAS; /* bit 8 */
    reg32_t RESERVED1[3];
    reg32_t CLAMP_ALIAS; /* bit 12 */
    reg32_t RESERVED2[11];
    reg32_t READY_ALIAS; /* bit 24 */
} ACS_VDDRF_CTRL_Type;
typedef struct
{
    reg32_t RESERVED0[8];
    reg32_t ENABLE_ALIAS; /* bit 8 */
    reg32_t RESERVED1[3];
    reg32_t VDDPA_SW_CTRL_ALIAS; /* bit 12 */
} ACS_VDDPA_CTRL_Type;
#define ACS_BASE 0x40001300u
#define ACS_VCC_CTRL KESTREL_BLOCK(ACS_VCC_CTRL_Type, ACS_BASE + 0x04u)
#define ACS_VDDA_CP_CTRL KESTREL_BLOCK(ACS_VDDA_CP_CTRL_Type, ACS_BASE + 0x08u)
#define ACS_VDDRF_CTRL KESTREL_BLOCK(ACS_VDDRF_CTRL_Type, KESTREL_BITBAND(ACS_BASE + 0x14u, 0))
#define ACS_VDDPA_CTRL KESTREL_BLOCK(ACS_VDDPA_CTRL_Type, KESTREL_BITBAND(ACS_BASE + 0x18u, 0))

/* ---- Baseband interface ---- */
typedef struct
{
    reg32_t CTRL;
} BBIF_Type;
#define BBIF_BASE 0x40001400u
#define BBIF KESTREL_BLOCK(BBIF_Type, BBIF_BASE)

/* ---- Radio front end ---- */
typedef struct
{
    reg32_t RESERVED0[43];
    reg32_t XTAL_CTRL; /* 0xAC */
    reg32_t RESERVED1[3];
    reg8_t RESERVED2[3];
    reg8_t CK_DIV_1_6_CK_DIV_1_6_BYTE; /* 0xBF: crystal clock divider */
    reg32_t RESERVED3[9];
    reg32_t ANALOG_INFO; /* 0xE4 */
} RF_Type;
typedef struct
{
    reg32_t RESERVED0[11];
    reg32_t ANALOG_INFO_CLK_DIG_READY_ALIAS; /* bit 11 of ANALOG_INFO */
} RF_ANALOG_INFO_Type;
#define RF_BASE 0x40010000u
#define RF KESTREL_BLOCK(RF_Type, RF_BASE)
#define RF_ANALOG_INFO KESTREL_BLOCK(RF_ANALOG_INFO_Type, KESTREL_BITBAND(RF_BASE + 0xE4u, 0))
#define RF_XTAL_CTRL_DIV_MASK 0x11000u
#define RF_XTAL_CTRL_DIG_CLK_DIV_ENABLE 0x1000u

#endif
