/* Cortex-M3 port of the chip's access layer: registers are volatile loads and stores at their
 * real addresses, the core masks are the special registers. */
/* Sys_RNG_Fill (kestrel.h) comes from the chip's SDK on the target; the port adds nothing for it. */
#ifndef KESTREL_PORT_H
#define KESTREL_PORT_H

#include <stdint.h>

/* Hides a constant address from the optimiser, which otherwise warns about low addresses. */
static inline uintptr_t kestrel_opaque_address(uintptr_t addr)
{
    /* The empty template emits no instruction, but the read-write operand makes the compiler
       assume the value changed, so it no longer knows the constant. */
    __asm volatile("" : "+r"(addr));
    return addr;
}

/* Sizes other than 1 and 2 fall through to a 32-bit load; narrower results come back
   zero-extended. */
static inline uint32_t kestrel_reg_read(uint32_t addr, uint32_t size)
{
    uintptr_t a = kestrel_opaque_address(addr);
    if (size == 1)
        return *(volatile uint8_t *)a;
    if (size == 2)
        return *(volatile uint16_t *)a;
    return *(volatile uint32_t *)a;
}

/* The store is as wide as the register, so a byte write of 0x1234 stores 0x34 and leaves the
   neighbouring bytes alone. */
static inline void kestrel_reg_write(uint32_t addr, uint32_t size, uint32_t value)
{
    uintptr_t a = kestrel_opaque_address(addr);
    if (size == 1)
        *(volatile uint8_t *)a = (uint8_t)value;
    else if (size == 2)
        *(volatile uint16_t *)a = (uint16_t)value;
    else
        *(volatile uint32_t *)a = value;
}

static inline uintptr_t kestrel_rom_entry(uint32_t vector)
{
    /* The table slot holds the routine's address, so one load yields the value callers cast and
       call. */
    return *(volatile uint32_t *)kestrel_opaque_address(vector);
}

static inline const volatile void *kestrel_memory_map(uint32_t addr)
{
    return (const volatile void *)kestrel_opaque_address(addr);
}

static inline uint32_t kestrel_bus_address(const volatile void *ptr) { return (uint32_t)(uintptr_t)ptr; }

static inline uint32_t __get_PRIMASK(void)
{
    uint32_t r;
    __asm volatile("MRS %0, primask" : "=r"(r));
    return r;
}
/* The memory clobber stops the compiler moving memory accesses across the mask change. Restoring a
   saved value, unlike __enable_irq, keeps an outer critical section masked. */
static inline void __set_PRIMASK(uint32_t value) { __asm volatile("MSR primask, %0" : : "r"(value) : "memory"); }
static inline uint32_t __get_FAULTMASK(void)
{
    uint32_t r;
    __asm volatile("MRS %0, faultmask" : "=r"(r));
    return r;
}
static inline void __set_FAULTMASK(uint32_t value) { __asm volatile("MSR faultmask, %0" : : "r"(value) : "memory"); }
static inline void __enable_irq(void) { __asm volatile("cpsie i" : : : "memory"); }
static inline void __disable_irq(void) { __asm volatile("cpsid i" : : : "memory"); }
static inline void __NOP(void) { __asm volatile("nop"); }
/* A pending enabled interrupt ends the wait even while PRIMASK blocks its handler. */
static inline void __WFI(void) { __asm volatile("wfi"); }

#endif
