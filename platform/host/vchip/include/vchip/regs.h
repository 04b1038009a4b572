// The register file: each model claims an address range and sees every read and write of it.
// Byte and halfword accesses and bit-band aliases reach the model as accesses of the whole word.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "vchip/time.h"

namespace vchip::regs {

struct Access {
    uint32_t addr;   // the address the firmware used (an alias address for bit-band accesses)
    uint32_t size;   // 1, 2 or 4
    bool bitband;
    uint32_t bit;    // bit-band only
};

// Read hook: the word to return, given the stored word. Write hook: called after the stored
// word took the new value; it may change the stored word again with poke.
using ReadHook = std::function<uint32_t(uint32_t word_addr, uint32_t stored)>;
using WriteHook = std::function<void(uint32_t word_addr, uint32_t old_word, uint32_t new_word, const Access &)>;

void map(uint32_t base, uint32_t size, const char *name, ReadHook read = {}, WriteHook write = {});
const char *region_name(uint32_t addr);

uint32_t read(uint32_t addr, uint32_t size);
void write(uint32_t addr, uint32_t size, uint32_t value);

// Model access to the stored words, without hooks.
uint32_t peek(uint32_t word_addr);
void poke(uint32_t word_addr, uint32_t word);

struct WriteRecord {
    Time t;
    uint32_t addr;
    uint32_t size;
    uint32_t value;
    uint32_t word_addr;
    uint32_t word; // the word after the write
};
void set_write_log(bool on);
const std::vector<WriteRecord> &write_log();
void clear_write_log();

void reset_all();

} // namespace vchip::regs
