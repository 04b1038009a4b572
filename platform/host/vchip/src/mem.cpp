/*
 * Gives the simulated chip its memory map. Named regions and the writable segments of the loaded
 * firmware image are translated between 32-bit bus addresses and host pointers, and a ROM jump
 * table leads to host functions in two steps: vector to routine address, then routine address to
 * function. The extern "C" functions at the end report a fault when a lookup fails. Reset forgets
 * the image's RAM, so map_image_ram has to run after it.
 */
#include "vchip/mem.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "kestrel.h"
#include "vchip/chip.h"
#include "vchip/trace.h"

namespace vchip::mem {
namespace {

struct Region {
    uint32_t base;
    uint32_t size;
    uint8_t *host;
    const char *name;
};

// A writable stretch of the host process that the chip sees at bus.
struct RamWindow {
    uintptr_t host;
    size_t size;
    uint32_t bus;
};

struct Routine {
    void *fn;
    const char *name;
};

struct State {
    std::map<uint32_t, Region> regions;
    std::vector<RamWindow> ram;
    uint32_t rom[ROM_SIZE / 4];
    std::map<uint32_t, Routine> routines;
};

State &st()
{
    static State s;
    return s;
}

// Backs reads at unmapped addresses, so the caller still gets a pointer it can dereference after
// the fault is raised.
uint8_t zero_page[4096];

// ROM routine addresses of this chip; the jump table words point at them.
constexpr uint32_t ROM_DELAY_PROGRAM = 0x00000401;
constexpr uint32_t ROM_FLASH_WRITE_WORD_PAIR = 0x00000421;
constexpr uint32_t ROM_FLASH_WRITE_BUFFER = 0x00000441;
constexpr uint32_t ROM_FLASH_ERASE_SECTOR = 0x00000461;

// Handed out by vchip_rom_entry when a vector resolves to nothing, so that the call itself still
// lands in a function.
uint32_t rom_missing()
{
    fault("call through a ROM jump table entry that holds no routine");
    return FLASH_ERR_GENERAL_FAILURE;
}

void rom_delay_program(uint32_t cycles)
{
    cpu_sync();
    uint32_t clk = SystemCoreClock ? SystemCoreClock : 1;
    // Multiplying before dividing keeps fractions of a microsecond: 24 cycles at 48 MHz are half a
    // microsecond.
    cpu_delay(static_cast<Time>(cycles) * SEC / clk);
}

void reset()
{
    State &s = st();
    s.ram.clear();
    std::memset(s.rom, 0, sizeof s.rom);
    s.rom[ROMVECT_DELAY_PROGRAM / 4] = ROM_DELAY_PROGRAM;
    // The flash vectors only name addresses here; a call works once rom_add_routine has attached a
    // host function to them.
    s.rom[ROMVECT_FLASH_WRITE_WORD_PAIR / 4] = ROM_FLASH_WRITE_WORD_PAIR;
    s.rom[ROMVECT_FLASH_WRITE_BUFFER / 4] = ROM_FLASH_WRITE_BUFFER;
    s.rom[ROMVECT_FLASH_ERASE_SECTOR / 4] = ROM_FLASH_ERASE_SECTOR;
    s.routines[ROM_DELAY_PROGRAM] = Routine{reinterpret_cast<void *>(&rom_delay_program), "Sys_Delay_ProgramROM"};
    map_region(ROM_BASE, ROM_SIZE, s.rom, "rom");
}

Component component(5, "memory", reset);

struct FindCtx {
    uintptr_t addr;
    std::vector<RamWindow> windows;
};

// Callback for dl_iterate_phdr. Finds the loaded object that contains ctx->addr and records its
// writable segments; returning 1 ends the iteration.
int find_object(struct dl_phdr_info *info, size_t, void *data)
{
    auto *ctx = static_cast<FindCtx *>(data);
    bool mine = false;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && ctx->addr >= lo && ctx->addr < lo + ph.p_memsz)
            mine = true;
    }
    if (!mine)
        return 0;
    uint32_t bus = RAM_BASE;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_W))
            continue;
        ctx->windows.push_back({info->dlpi_addr + ph.p_vaddr, ph.p_memsz, bus});
        // Segments are packed one after another from RAM_BASE, each size rounded up to 16 bytes: a
        // segment of 0x1234 bytes moves the next one on by 0x1240.
        bus += static_cast<uint32_t>((ph.p_memsz + 15) & ~size_t{15});
    }
    return 1;
}

} // namespace

void map_region(uint32_t base, uint32_t size, void *host, const char *name)
{
    st().regions[base] = Region{base, size, static_cast<uint8_t *>(host), name};
}

void *host_pointer(uint32_t addr, uint32_t len)
{
    State &s = st();
    // upper_bound finds the first region starting beyond addr, so the one before it is the only
    // candidate.
    auto it = s.regions.upper_bound(addr);
    if (it != s.regions.begin()) {
        --it;
        const Region &r = it->second;
        // Comparing len with the space left avoids an overflowing addr + len. With base 0x1000 and
        // size 0x100, 0x20 bytes at 0x10F0 fail because only 0x10 remain.
        if (addr - r.base < r.size && len <= r.size - (addr - r.base))
            return r.host + (addr - r.base);
    }
    for (const RamWindow &w : s.ram)
        if (addr >= w.bus && addr - w.bus < w.size && len <= w.size - (addr - w.bus))
            return reinterpret_cast<void *>(w.host + (addr - w.bus));
    return nullptr;
}

// Inverse of host_pointer for image RAM only; 0 means the pointer lies outside it.
uint32_t bus_address(const volatile void *ptr)
{
    auto p = reinterpret_cast<uintptr_t>(ptr);
    for (const RamWindow &w : st().ram)
        if (p >= w.host && p - w.host < w.size)
            return w.bus + static_cast<uint32_t>(p - w.host);
    return 0;
}

// Any symbol of the image will do, since it only identifies the loaded object. Null just removes
// the mapping.
void map_image_ram(const void *image_symbol)
{
    st().ram.clear();
    if (!image_symbol)
        return;
    FindCtx ctx{reinterpret_cast<uintptr_t>(image_symbol), {}};
    dl_iterate_phdr(find_object, &ctx);
    st().ram = ctx.windows;
}

// Returns the address after the last RAM byte, or RAM_BASE when no image is mapped.
uint32_t ram_end()
{
    uint32_t end = RAM_BASE;
    for (const RamWindow &w : st().ram)
        end = std::max(end, w.bus + static_cast<uint32_t>(w.size));
    return end;
}

uint32_t rom_word(uint32_t addr) { return addr < ROM_SIZE ? st().rom[addr / 4] : 0; }
void rom_set_vector(uint32_t vector, uint32_t routine_addr)
{
    if (vector < ROM_SIZE)
        st().rom[vector / 4] = routine_addr;
}
void rom_add_routine(uint32_t routine_addr, void *host_fn, const char *name)
{
    st().routines[routine_addr] = Routine{host_fn, name};
}

} // namespace vchip::mem

using namespace vchip;

extern "C" uintptr_t vchip_rom_entry(uint32_t vector)
{
    cpu_sync();
    auto &routines = mem::st().routines;
    auto it = routines.find(mem::rom_word(vector));
    if (it == routines.end() || !it->second.fn) {
        fault(trace::fmt("ROM jump table word at 0x%02x (0x%08x) names no routine", vector, mem::rom_word(vector)));
        return reinterpret_cast<uintptr_t>(&mem::rom_missing);
    }
    return reinterpret_cast<uintptr_t>(it->second.fn);
}

extern "C" const volatile void *vchip_memory_map(uint32_t addr)
{
    void *p = mem::host_pointer(addr);
    if (!p) {
        fault(trace::fmt("memory read at unmapped address 0x%08x", addr));
        return mem::zero_page;
    }
    return p;
}

extern "C" uint32_t vchip_bus_address(const volatile void *ptr)
{
    uint32_t bus = mem::bus_address(ptr);
    if (!bus)
        fault("bus address asked for memory outside the chip's RAM");
    return bus;
}
