// The chip's memory map as far as the firmware reads memory directly: ROM (with its jump
// table), flash areas, and RAM (the image's writable data, for DMA bus addresses).
#pragma once

#include <cstdint>

namespace vchip::mem {

constexpr uint32_t ROM_BASE = 0x00000000;
constexpr uint32_t ROM_SIZE = 0x00001000;
constexpr uint32_t RAM_BASE = 0x20000000;

// A region of chip memory backed by host memory (flash models register theirs).
void map_region(uint32_t base, uint32_t size, void *host, const char *name);
// Host pointer for a chip address, or nullptr when nothing is mapped there.
void *host_pointer(uint32_t addr, uint32_t len = 1);
// Chip (bus) address of host memory inside the image's RAM; 0 when outside.
uint32_t bus_address(const volatile void *ptr);
void map_image_ram(const void *image_base_symbol);
// The bus address just past the image's RAM.
uint32_t ram_end();

// ROM jump table: the words at the vector addresses hold ROM routine addresses.
uint32_t rom_word(uint32_t addr);
void rom_set_vector(uint32_t vector, uint32_t routine_addr);
void rom_add_routine(uint32_t routine_addr, void *host_fn, const char *name);

} // namespace vchip::mem
