/* Host port of the chip's access layer: every register access, core-mask change and ROM call
 * goes to the virtual chip, which is built into the simulator. */
#ifndef KESTREL_PORT_H
#define KESTREL_PORT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t vchip_reg_read(uint32_t addr, uint32_t size);
void vchip_reg_write(uint32_t addr, uint32_t size, uint32_t value);
uint32_t vchip_get_primask(void);
void vchip_set_primask(uint32_t value);
uint32_t vchip_get_faultmask(void);
void vchip_set_faultmask(uint32_t value);
void vchip_nop(void);
void vchip_wfi(void);
/* Returns uintptr_t because a code address on the host may not fit in 32 bits. */
uintptr_t vchip_rom_entry(uint32_t vector);
/* The result points to const, so callers can read through it but not store. */
const volatile void *vchip_memory_map(uint32_t addr);
/* Converts in the opposite direction to vchip_memory_map: a host pointer can be wider than 32
   bits, so it needs a bus address before it fits a 32-bit register. */
uint32_t vchip_bus_address(const volatile void *ptr);

#ifdef __cplusplus
}
#endif

static inline uint32_t kestrel_reg_read(uint32_t addr, uint32_t size) { return vchip_reg_read(addr, size); }
static inline void kestrel_reg_write(uint32_t addr, uint32_t size, uint32_t value) { vchip_reg_write(addr, size, value); }
static inline uintptr_t kestrel_rom_entry(uint32_t vector) { return vchip_rom_entry(vector); }
static inline const volatile void *kestrel_memory_map(uint32_t addr) { return vchip_memory_map(addr); }
static inline uint32_t kestrel_bus_address(const volatile void *ptr) { return vchip_bus_address(ptr); }

static inline uint32_t __get_PRIMASK(void) { return vchip_get_primask(); }
static inline void __set_PRIMASK(uint32_t value) { vchip_set_primask(value); }
static inline uint32_t __get_FAULTMASK(void) { return vchip_get_faultmask(); }
static inline void __set_FAULTMASK(uint32_t value) { vchip_set_faultmask(value); }
/* Clears PRIMASK whatever its earlier value, so disable and enable pairs do not nest: code that
   may already run masked has to save __get_PRIMASK first and restore it with __set_PRIMASK. */
static inline void __enable_irq(void) { vchip_set_primask(0); }
static inline void __disable_irq(void) { vchip_set_primask(1); }
static inline void __NOP(void) { vchip_nop(); }
static inline void __WFI(void) { vchip_wfi(); }

#endif
