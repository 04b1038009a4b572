/*
 * Holds the simulated register space: regions of stored words, with optional hooks that supply
 * live values on reads and react to writes. read and write turn an address, bit-band aliases
 * included, into a word address, find its region, and work on the whole word before cutting out or
 * merging the part asked for. peek and poke reach the same words without hooks, trace or faults.
 * map is the one place that adds regions, and it rebuilds the lookup tables that point into them.
 */
#include "vchip/regs.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "kestrel_reg.h"
#include "vchip/chip.h"
#include "vchip/trace.h"

namespace vchip::regs {
namespace {

struct Region {
    uint32_t base;
    uint32_t size;
    const char *name;
    ReadHook read;
    WriteHook write;
    std::vector<uint32_t> words; // the region's stored words, by offset / 4

    // The address must lie inside the region; nothing is checked here, so callers go through find
    // first.
    uint32_t &word(uint32_t addr) { return words[(addr - base) >> 2]; }
};

struct State {
    // Lookup tables keep pointers to these values, which stay put in a std::map when other regions
    // are added.
    std::map<uint32_t, Region> regions;
    std::unordered_map<uint32_t, uint32_t> unmapped_words; // poked by models outside any region
    bool log_on = false;
    std::vector<WriteRecord> log;
};

// A plain global, zeroed as a static one was and never destroyed: asked for on every access.
State &the_state = *new State();

inline State &st() { return the_state; }

// Each peripheral bit has a four-byte alias, so these 32 MiB cover 1 MiB of peripheral space.
constexpr uint32_t BITBAND_END = KESTREL_BITBAND_BASE + 0x02000000u;

bool is_bitband(uint32_t addr) { return addr >= KESTREL_BITBAND_BASE && addr < BITBAND_END; }

// Alias offset 0x48 is 72: byte 72 / 32 = 2, bit (72 % 32) / 4 = 2 within it, hence bit 18 of the
// word at the peripheral base.
void decode_bitband(uint32_t addr, uint32_t &word_addr, uint32_t &bit)
{
    uint32_t off = addr - KESTREL_BITBAND_BASE;
    uint32_t byte_addr = KESTREL_PERIPH_BASE + off / 32;
    bit = (off % 32) / 4 + (byte_addr & 3) * 8;
    word_addr = byte_addr & ~3u;
}

// Accesses come in runs on one peripheral: the last region found is tried first.
Region *last_found;
// The regions in address order, searched by halving: the tree is only for mapping.
std::vector<Region *> by_address;

// The peripheral window by 256-byte page: the one region a page holds, looked up without a search.
constexpr uint32_t PAGE_WINDOW = 0x40000000u, PAGE_SHIFT = 8, PAGES = 512;
struct Page {
    Region *only = nullptr;
    bool shared = false; // more than one region lies in the page: search
};
Page pages[PAGES];

// upper_bound gives the first region above the address, so the candidate is the one before it. The
// subtraction then rejects an address past its end.
Region *search(uint32_t addr)
{
    auto it = std::upper_bound(by_address.begin(), by_address.end(), addr,
                               [](uint32_t a, const Region *r) { return a < r->base; });
    if (it == by_address.begin())
        return nullptr;
    Region *r = *(it - 1);
    return addr - r->base < r->size ? r : nullptr;
}

Region *find(uint32_t addr)
{
    // Unsigned arithmetic makes one comparison enough: an address below the base wraps to a huge
    // offset and fails.
    if (last_found && addr - last_found->base < last_found->size)
        return last_found;
    // The table covers 512 pages of 256 bytes, 0x40000000 to 0x4001FFFF. Addresses below the
    // window wrap to a large page number and are searched like those above it.
    uint32_t page = (addr - PAGE_WINDOW) >> PAGE_SHIFT;
    Region *r;
    if (page < PAGES && !pages[page].shared) {
        r = pages[page].only;
        if (r && addr - r->base >= r->size)
            r = nullptr;
    } else {
        r = search(addr);
    }
    if (r)
        last_found = r;
    return r;
}

void index_pages()
{
    // Overlapping regions shadow each other as the search decides: then every page searches.
    bool overlap = false;
    // Comparing neighbours is enough, as the bases are sorted: a region reaching over a later one
    // also reaches over the next.
    for (size_t i = 1; i < by_address.size(); i++)
        overlap |= by_address[i]->base - by_address[i - 1]->base < by_address[i - 1]->size;
    for (uint32_t p = 0; p < PAGES; p++) {
        // 64-bit bounds keep a region that ends at the top of the address space from wrapping to
        // 0.
        uint64_t lo = PAGE_WINDOW + (uint64_t{p} << PAGE_SHIFT), hi = lo + (1u << PAGE_SHIFT);
        pages[p] = Page{};
        for (Region *r : by_address) {
            if (r->base >= hi || uint64_t{r->base} + r->size <= lo)
                continue;
            if (pages[p].only)
                pages[p].shared = true;
            pages[p].only = r;
        }
        pages[p].shared |= overlap;
    }
}

// The hook's result goes to the caller only; the stored word stays as it was.
uint32_t read_word(uint32_t word_addr, bool &ok)
{
    Region *r = find(word_addr);
    if (!r) {
        ok = false;
        return 0;
    }
    ok = true;
    uint32_t stored = r->word(word_addr);
    return r->read ? r->read(word_addr, stored) : stored;
}

void trace_write(uint32_t addr, uint32_t size, uint32_t value, bool bitband, uint32_t word_addr, uint32_t bit)
{
    if (!trace::enabled(trace::reg))
        return;
    const char *name = region_name(word_addr);
    if (bitband)
        trace::emit(trace::reg, "reg", trace::fmt("W bit %u of 0x%08x = %u (%s)", bit, word_addr, value & 1u, name));
    else
        trace::emit(trace::reg, "reg",
                    trace::fmt("W%u 0x%08x = 0x%0*x (%s)", size * 8, addr, static_cast<int>(size * 2), value, name));
}

} // namespace

void map(uint32_t base, uint32_t size, const char *name, ReadHook read, WriteHook write)
{
    // The words of the new range keep what they held, wherever that was stored.
    std::vector<uint32_t> words((size + 3) / 4);
    for (size_t i = 0; i < words.size(); i++) {
        uint32_t addr = base + static_cast<uint32_t>(i) * 4;
        // Must run before the region is entered below, because peek looks the word up in the old
        // regions first and then among the unmapped words.
        words[i] = peek(addr);
        st().unmapped_words.erase(addr);
    }
    // Mapping the same base again replaces the entry, so a component may map its region on each
    // reset.
    st().regions[base] = Region{base, size, name, std::move(read), std::move(write), std::move(words)};
    last_found = nullptr; // the new region may lie inside the one found last
    by_address.clear();
    by_address.reserve(st().regions.size());
    for (auto &entry : st().regions)
        by_address.push_back(&entry.second);
    index_pages();
}

const char *region_name(uint32_t addr)
{
    Region *r = find(addr);
    return r ? r->name : "unmapped";
}

// A narrow read still runs the hook for the whole word. From the word 0xAABBCCDD, one byte at
// offset 2 is shifted by 16 and gives 0xBB. Unmapped addresses raise a fault and read 0.
uint32_t read(uint32_t addr, uint32_t size)
{
    Internal in;
    uint32_t word_addr, bit = 0;
    bool bitband = is_bitband(addr);
    if (bitband)
        decode_bitband(addr, word_addr, bit);
    else
        word_addr = addr & ~3u;
    bool ok;
    uint32_t w = read_word(word_addr, ok);
    if (!ok) {
        fault(trace::fmt("read of unmapped address 0x%08x", addr));
        return 0;
    }
    if (bitband)
        return (w >> bit) & 1u;
    uint32_t shift = (addr & 3u) * 8;
    // Four bytes need their own case, as shifting a 32-bit value by 32 is undefined.
    uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1u);
    return (w >> shift) & mask;
}

void write(uint32_t addr, uint32_t size, uint32_t value)
{
    Internal in;
    State &s = st();
    Access acc{addr, size, false, 0};
    uint32_t word_addr;
    if (is_bitband(addr)) {
        acc.bitband = true;
        decode_bitband(addr, word_addr, acc.bit);
    } else {
        word_addr = addr & ~3u;
    }
    Region *r = find(word_addr);
    if (!r) {
        fault(trace::fmt("write of 0x%x to unmapped address 0x%08x", value, addr));
        return;
    }
    uint32_t &stored = r->word(word_addr);
    uint32_t old = stored;
    uint32_t neu;
    if (acc.bitband) {
        bool ok;
        // A bit-band write changes one bit of what a read would return, so it goes through the
        // read hook; narrow writes merge into the stored word instead.
        uint32_t current = read_word(word_addr, ok);
        neu = (current & ~(1u << acc.bit)) | ((value & 1u) << acc.bit);
    } else if (size >= 4) {
        neu = value;
    } else {
        uint32_t shift = (addr & 3u) * 8;
        uint32_t mask = ((1u << (size * 8)) - 1u) << shift;
        // Writing byte 0x5A at offset 1 over 0x11223344 stores 0x11225A44.
        neu = (old & ~mask) | ((value << shift) & mask);
    }
    // Stored before the write hook runs, so the hook can replace the word with poke and have its
    // value last.
    stored = neu;
    if (s.log_on)
        s.log.push_back({now(), addr, size, value, word_addr, neu});
    trace_write(addr, size, value, acc.bitband, word_addr, acc.bit);
    if (r->write)
        r->write(word_addr, old, neu, acc);
}

uint32_t peek(uint32_t word_addr)
{
    if (Region *r = find(word_addr))
        return r->word(word_addr);
    auto &w = st().unmapped_words;
    auto it = w.find(word_addr);
    return it == w.end() ? 0 : it->second;
}

void poke(uint32_t word_addr, uint32_t word)
{
    if (Region *r = find(word_addr))
        r->word(word_addr) = word;
    else
        st().unmapped_words[word_addr] = word;
}

void set_write_log(bool on) { st().log_on = on; }
const std::vector<WriteRecord> &write_log() { return st().log; }
void clear_write_log() { st().log.clear(); }

// Clears contents only: the regions stay mapped, and the write log and its switch are kept.
void reset_all()
{
    for (auto &entry : st().regions)
        std::fill(entry.second.words.begin(), entry.second.words.end(), 0u);
    st().unmapped_words.clear();
}

namespace {
Component component(0, "registers", reset_all);
}

} // namespace vchip::regs
