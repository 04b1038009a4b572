/* The Kestrel chip as the firmware sees it: interrupt numbers, core helpers, the hardware
 * support library and the ROM routines. Register types are in kestrel_reg.h. */
#ifndef KESTREL_H
#define KESTREL_H

#include <stdint.h>
#include "kestrel_reg.h"

typedef enum
{
    DMA0_IRQn = 8,
    DMA1_IRQn = 9,
    DMA2_IRQn = 10,
    DMA3_IRQn = 11,
    DIO0_IRQn = 16,
    DIO1_IRQn = 17,
    DIO2_IRQn = 18,
    DIO3_IRQn = 19,
    SPI0_RX_IRQn = 21,
    SPI0_TX_IRQn = 22,
    SPI0_ERROR_IRQn = 23,
    SPI1_RX_IRQn = 24,
    SPI1_TX_IRQn = 25,
    SPI1_ERROR_IRQn = 26,
    UART_RX_IRQn = 27,
    UART_TX_IRQn = 28,
    UART_ERROR_IRQn = 29,
    BLE_CSCNT_IRQn = 44,
    BLE_SLP_IRQn = 45,
    BLE_RX_IRQn = 46,
    BLE_EVENT_IRQn = 47,
    BLE_CRYPT_IRQn = 48,
    BLE_ERROR_IRQn = 49,
    BLE_GROSSTGTIM_IRQn = 50,
    BLE_FINETGTIM_IRQn = 51,
    BLE_SW_IRQn = 52,
    KESTREL_IRQ_COUNT = 53
} IRQn_Type;

#define NVIC_REGISTER_WORDS 3u

#ifdef __cplusplus
extern "C" {
#endif

/* Core clock in Hz, kept up to date by Sys_Clocks_SystemClkConfig. */
extern uint32_t SystemCoreClock;

/* Hardware support routines with effects beyond plain register writes. */
void Sys_Clocks_SystemClkConfig(uint32_t cfg);
void Sys_RFFE_SetTXPower(int32_t dbm);

/* Fills buffer with length bytes from the platform's cryptographically secure random source, for
 * key material. On the chip it is the chip's own source (its true random generator behind a
 * deterministic random bit generator); on the virtual chip it is a CTR_DRBG (AES-256) seeded from
 * the run's seed, so that a run repeats. Returns 0, or non-zero when the source failed, in which
 * case the buffer holds nothing usable. */
uint32_t Sys_RNG_Fill(uint8_t *buffer, uint32_t length);

#ifdef __cplusplus
}
#endif

#define SYSCLK_CLKSRC_RFCLK 0x2u /* the divided crystal clock */

/* ---- CMSIS-style interrupt controller access ---- */
static inline void NVIC_EnableIRQ(IRQn_Type irq) { NVIC->ISER[(uint32_t)irq >> 5] = 1u << ((uint32_t)irq & 31u); }
static inline void NVIC_DisableIRQ(IRQn_Type irq) { NVIC->ICER[(uint32_t)irq >> 5] = 1u << ((uint32_t)irq & 31u); }
static inline void NVIC_SetPendingIRQ(IRQn_Type irq) { NVIC->ISPR[(uint32_t)irq >> 5] = 1u << ((uint32_t)irq & 31u); }
static inline void NVIC_ClearPendingIRQ(IRQn_Type irq) { NVIC->ICPR[(uint32_t)irq >> 5] = 1u << ((uint32_t)irq & 31u); }
static inline uint32_t NVIC_GetPendingIRQ(IRQn_Type irq)
{
    return (NVIC->ISPR[(uint32_t)irq >> 5] >> ((uint32_t)irq & 31u)) & 1u;
}

static inline void Sys_NVIC_DisableAllInt(void)
{
    for (uint32_t i = 0; i < NVIC_REGISTER_WORDS; i++)
        NVIC->ICER[i] = 0xFFFFFFFFu;
}

static inline void Sys_NVIC_ClearAllPendingInt(void)
{
    for (uint32_t i = 0; i < NVIC_REGISTER_WORDS; i++)
        NVIC->ICPR[i] = 0xFFFFFFFFu;
}

/* ---- Pads ---- */
static inline void Sys_DIO_Config(uint32_t pad, uint32_t cfg) { DIO->CFG[pad] = cfg; }

static inline int Sys_DIO_IsGPIO(uint32_t cfg) { return (cfg & DIO_MODE_FUNCTION_MASK) == 0; }

/* The GPIO helpers change the output level bit only while the pad is in a GPIO mode. */
static inline void Sys_GPIO_Set_High(uint32_t pad)
{
    uint32_t cfg = DIO->CFG[pad];
    if (Sys_DIO_IsGPIO(cfg))
        DIO->CFG[pad] = cfg | DIO_GPIO_OUTPUT_LEVEL;
}

static inline void Sys_GPIO_Set_Low(uint32_t pad)
{
    uint32_t cfg = DIO->CFG[pad];
    if (Sys_DIO_IsGPIO(cfg))
        DIO->CFG[pad] = cfg & ~DIO_GPIO_OUTPUT_LEVEL;
}

static inline void Sys_GPIO_Toggle(uint32_t pad)
{
    uint32_t cfg = DIO->CFG[pad];
    if (Sys_DIO_IsGPIO(cfg))
        DIO->CFG[pad] = cfg ^ DIO_GPIO_OUTPUT_LEVEL;
}

static inline void Sys_DIO_IntConfig(uint32_t index, uint32_t cfg, uint32_t dbnc_cfg, uint32_t dbnc_clk)
{
    DIO->INT_CFG[index] = cfg;
    DIO->INT_DEBOUNCE = dbnc_cfg | dbnc_clk;
}

static inline void Sys_UART_DIOConfig(uint32_t cfg, uint32_t tx, uint32_t rx)
{
    DIO->CFG[tx] = (cfg & ~DIO_MODE_MASK) | DIO_MODE_UART_TX;
    DIO->CFG[rx] = (cfg & ~DIO_MODE_MASK) | DIO_MODE_INPUT;
    DIO->UART_SRC = rx;
}

/* ---- ADC ---- */
static inline void Sys_ADC_Set_Config(uint32_t cfg) { ADC->CFG = cfg; }
static inline void Sys_ADC_InputSelectConfig(uint32_t channel, uint32_t cfg) { ADC->INPUT_SEL[channel] = cfg; }

/* ---- UART ---- */
/* The baud divider is the bit time in units of 1/256 of a system clock cycle. */
static inline void Sys_UART_Enable(uint32_t clk, uint32_t baud, uint32_t cfg)
{
    UART->SPEED_CTRL = (uint32_t)(((uint64_t)clk * 256u + baud / 2u) / baud);
    UART->CTRL = (cfg & UART_CTRL_DMA_MODE) | UART_CTRL_ENABLE;
}

/* ---- DMA ---- */
static inline void Sys_DMA_ChannelDisable(uint32_t num) { DMA_CTRL0_ALIAS(num)->ENABLE_ALIAS = 0; }

static inline void Sys_DMA_ClearChannelStatus(uint32_t num) { DMA->STATUS[num] = DMA_CH_STATUS_CLEAR_ALL; }

/* Bits 8 and 15 of the configuration word are reserved and always written as 0; the channel starts
 * as soon as the word with its enable bit reaches CTRL0. */
static inline void Sys_DMA_ChannelConfig(uint32_t num, uint32_t cfg, uint32_t transferLength, uint32_t counterInt,
                                         uint32_t srcAddr, uint32_t destAddr)
{
    Sys_DMA_ChannelDisable(num);
    DMA->SRC_BASE_ADDR[num] = srcAddr;
    DMA->DEST_BASE_ADDR[num] = destAddr;
    DMA->CTRL1[num] = (counterInt << 16) | (transferLength & 0xFFFFu);
    DMA->CTRL0[num] = cfg & ~((1u << 8) | (1u << 15));
}

/* ---- Chip memory ---- */
/* NVR2: a flash information sector of 2048 bytes, read through the memory map, changed only by
 * the ROM flash routines: erased as a whole, programmed in 64-bit word pairs. */
#define FLASH_NVR2_BASE 0x00080800u
#define FLASH_NVR2_SIZE 0x00000800u
/* The bus address of a RAM object, as a DMA channel takes it. */
static inline uint32_t Sys_BusAddress(const volatile void *ptr) { return kestrel_bus_address(ptr); }
/* A pointer to memory at a chip address (flash, information sectors). */
static inline const volatile void *Sys_MemoryMap(uint32_t addr) { return kestrel_memory_map(addr); }

/* ---- ROM routines, reached through the ROM jump table ---- */
#define ROMVECT_DELAY_PROGRAM 0x00000030u
#define ROMVECT_FLASH_WRITE_WORD_PAIR 0x0000003Cu
#define ROMVECT_FLASH_WRITE_BUFFER 0x00000040u
#define ROMVECT_FLASH_ERASE_SECTOR 0x0000005Cu

typedef enum
{
    FLASH_ERR_NONE = 0,
    FLASH_ERR_GENERAL_FAILURE = 1,
    FLASH_ERR_WRITE_NOT_ENABLED = 2,
    FLASH_ERR_BAD_ADDRESS = 3,
    FLASH_ERR_ERASE_FAILED = 4,
    FLASH_ERR_BAD_LENGTH = 5,
    FLASH_ERR_INACCESSIBLE = 6,
    FLASH_ERR_COPIER_BUSY = 7,
    FLASH_ERR_PROG_FAILED = 8
} FlashStatus;

typedef void (*rom_delay_program_t)(uint32_t cycles);
typedef uint32_t (*rom_flash_write_word_pair_t)(uint32_t addr, uint32_t data0, uint32_t data1);
typedef uint32_t (*rom_flash_write_buffer_t)(uint32_t start_addr, uint32_t length, const uint32_t *data);
typedef uint32_t (*rom_flash_erase_sector_t)(uint32_t addr);

/* Busy-waits the given number of system clock cycles. */
static inline void Sys_Delay_ProgramROM(uint32_t cycles)
{
    ((rom_delay_program_t)kestrel_rom_entry(ROMVECT_DELAY_PROGRAM))(cycles);
}

static inline uint32_t Flash_WriteWordPair(uint32_t addr, uint32_t data0, uint32_t data1)
{
    return ((rom_flash_write_word_pair_t)kestrel_rom_entry(ROMVECT_FLASH_WRITE_WORD_PAIR))(addr, data0, data1);
}

static inline uint32_t Flash_WriteBuffer(uint32_t start_addr, uint32_t length, const uint32_t *data)
{
    return ((rom_flash_write_buffer_t)kestrel_rom_entry(ROMVECT_FLASH_WRITE_BUFFER))(start_addr, length, data);
}

static inline uint32_t Flash_EraseSector(uint32_t addr)
{
    return ((rom_flash_erase_sector_t)kestrel_rom_entry(ROMVECT_FLASH_ERASE_SECTOR))(addr);
}

#endif
