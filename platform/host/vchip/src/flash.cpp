// NVR2 as NOR flash: an erase sets the sector to 0xFF, programming only clears bits, in 64-bit
// word pairs; the flash controller opens the sector for writes only while its NVR write-unlock
// key is in place. The ROM routines take simulated time, during which interrupts are served.
#include "vchip/flash.h"

#include <cstring>

#include "vchip/chip.h"
#include "vchip/mem.h"
#include "vchip/regs.h"
#include "vchip/trace.h"

namespace vchip::flash {
namespace {

constexpr uint32_t IF_STATUS = FLASH_BASE + 0x38u;
constexpr uint32_t NVR_WRITE_UNLOCK = FLASH_BASE + 0x48u;
constexpr uint32_t NVR_CTRL = FLASH_BASE + 0x4Cu;
constexpr uint32_t FLASH_REGS_SIZE = 0x50u;
// Must cover every Op value, since calls is indexed by it.
constexpr int OPS = 3;

struct Failure {
    Op op;
    // Counts down on each call of op and fires at zero, so 1 means the next call.
    int nth;
    uint32_t status;
};

struct PowerLoss {
    Op op;
    int nth;
    uint32_t after_words;
};

struct State {
    // Keeps its content through a reset, as flash does; only power-on fills it anew.
    alignas(8) uint8_t nvr2[NVR2_SIZE];
    bool have_power_on_content = false;
    std::vector<uint8_t> power_on_content;
    bool unlocked = false;
    Controller controller = Controller::FOLLOWS;
    std::vector<Failure> failures;
    std::vector<PowerLoss> losses;
    int calls[OPS] = {};
};

State &st()
{
    static State s;
    return s;
}

const char *status_name(uint32_t status)
{
    // Indexed by the status value, so the order must follow the numeric codes.
    static const char *const names[] = {
        "FLASH_ERR_NONE",       "FLASH_ERR_GENERAL_FAILURE", "FLASH_ERR_WRITE_NOT_ENABLED",
        "FLASH_ERR_BAD_ADDRESS", "FLASH_ERR_ERASE_FAILED",    "FLASH_ERR_BAD_LENGTH",
        "FLASH_ERR_INACCESSIBLE", "FLASH_ERR_COPIER_BUSY",    "FLASH_ERR_PROG_FAILED",
    };
    return status < sizeof names / sizeof names[0] ? names[status] : "FLASH_ERR_?";
}

// Counts the call and takes the failure and the power loss armed for it, if any.
void take_arms(Op op, uint32_t &failure, bool &lose, uint32_t &after_words)
{
    // Every entry armed for this operation counts down, even if the call is then refused for
    // another reason. When two failures fire on the same call, the later entry decides the status.
    // after_words is written only when a power loss fires.
    State &s = st();
    s.calls[static_cast<int>(op)]++;
    failure = FLASH_ERR_NONE;
    for (size_t i = 0; i < s.failures.size(); i++) {
        Failure &f = s.failures[i];
        if (f.op == op && --f.nth == 0) {
            failure = f.status;
            // The i-- makes the loop look at the entry that moved into this place. At index 0 it
            // wraps around, and the loop's i++ brings it back to 0.
            s.failures.erase(s.failures.begin() + static_cast<long>(i--));
        }
    }
    lose = false;
    for (size_t i = 0; i < s.losses.size(); i++) {
        PowerLoss &l = s.losses[i];
        if (l.op == op && --l.nth == 0) {
            lose = true;
            after_words = l.after_words;
            s.losses.erase(s.losses.begin() + static_cast<long>(i--));
        }
    }
}

// Compares by subtraction, so an address near the top of the 32-bit range cannot wrap into the
// sector. The end address itself passes when bytes is 0.
bool in_nvr2(uint32_t addr, uint32_t bytes)
{
    return addr >= NVR2_BASE && addr - NVR2_BASE <= NVR2_SIZE && bytes <= NVR2_SIZE - (addr - NVR2_BASE);
}

// Resets the chip with the sector as it is. From firmware context this does not return; from
// the test thread (a chip without a CPU) the reset stays requested and the routine gives up.
void cut_power(const char *what, uint32_t addr, uint32_t done, uint32_t total)
{
    trace::emit(trace::flash, "flash",
                trace::fmt("power lost during %s 0x%08x after %u of %u words", what, addr, done, total));
    chip_reset("power loss during a flash operation");
}

// Copies bytes, so the firmware's buffer need not be word-aligned.
uint32_t word_at(const uint32_t *data, uint32_t i)
{
    uint32_t w;
    std::memcpy(&w, reinterpret_cast<const uint8_t *>(data) + 4u * i, 4);
    return w;
}

// Programs `length` words from `data` at `addr`, pair by pair. Nothing is changed unless every
// word only clears bits, so a refused write leaves the sector as it was.
uint32_t program(Op op, const char *what, uint32_t addr, uint32_t length, const uint32_t *data)
{
    State &s = st();
    uint32_t status, after_words = 0;
    bool lose;
    take_arms(op, status, lose, after_words);
    const char *injected = status != FLASH_ERR_NONE ? " (injected)" : "";
    // Time passes before the checks, so a refused call costs it too, and a lock changed by an
    // interrupt served meanwhile is what the checks see.
    cpu_delay(CALL_TIME);
    if (status == FLASH_ERR_NONE) {
        // The length is limited before it is multiplied: 0x40000001 words times 4 would wrap to 4
        // bytes and look valid. An address just past the end passes the first test and is refused
        // by the range test.
        if (addr % 8u != 0 || !in_nvr2(addr, 0))
            status = FLASH_ERR_BAD_ADDRESS;
        else if (length == 0 || length > NVR2_SIZE / 4u || !in_nvr2(addr, 4u * length))
            status = length == 0 || length > NVR2_SIZE / 4u ? FLASH_ERR_BAD_LENGTH : FLASH_ERR_BAD_ADDRESS;
        else if (!data)
            status = FLASH_ERR_GENERAL_FAILURE;
        else if (!s.unlocked)
            status = FLASH_ERR_WRITE_NOT_ENABLED;
    }
    if (status == FLASH_ERR_NONE) {
        for (uint32_t i = 0; i < length && status == FLASH_ERR_NONE; i++) {
            uint32_t current;
            std::memcpy(&current, s.nvr2 + (addr - NVR2_BASE) + 4u * i, 4);
            // Finds bits that are 1 in the data but already 0 in the cell, which only an erase
            // could set. For a cell of 0xFFFF00FF and data 0x00000100 the result is 0x100, so the
            // write is refused.
            if (word_at(data, i) & ~current)
                status = FLASH_ERR_PROG_FAILED;
        }
    }
    if (status != FLASH_ERR_NONE) {
        trace::emit(trace::flash, "flash",
                    trace::fmt("%s 0x%08x, %u words: %s%s", what, addr, length, status_name(status), injected));
        return status;
    }
    for (uint32_t done = 0; done < length; done += 2) {
        // Power is lost between pairs, with the limit rounded down to whole pairs: after_words 4
        // stops with 4 words written, after_words 3 stops with 2. A limit that the loop never
        // reaches cuts power after the last pair.
        if (lose && done + 2 > after_words) {
            cut_power(what, addr, done, length);
            return FLASH_ERR_GENERAL_FAILURE;
        }
        // The pair changes only after its time has passed, so a reset that arrives during the
        // delay leaves this pair untouched and the earlier ones programmed.
        cpu_delay(PAIR_PROGRAM_TIME);
        // With an odd length the last pair holds a single word.
        for (uint32_t i = done; i < length && i < done + 2; i++) {
            uint8_t *cell = s.nvr2 + (addr - NVR2_BASE) + 4u * i;
            uint32_t word;
            std::memcpy(&word, cell, 4);
            // The AND keeps bits that are already 0, so programming never sets one.
            word &= word_at(data, i);
            std::memcpy(cell, &word, 4);
        }
    }
    if (lose) {
        cut_power(what, addr, length, length);
        return FLASH_ERR_GENERAL_FAILURE;
    }
    trace::emit(trace::flash, "flash", trace::fmt("%s 0x%08x, %u words: ok", what, addr, length));
    return FLASH_ERR_NONE;
}

uint32_t rom_flash_write_word_pair(uint32_t addr, uint32_t data0, uint32_t data1)
{
    // Interrupts, stops and resets that are already due come first, before the call is counted or
    // an armed failure is used up.
    cpu_sync();
    const uint32_t words[2] = {data0, data1};
    return program(Op::WRITE_WORD_PAIR, "write word pair", addr, 2, words);
}

uint32_t rom_flash_write_buffer(uint32_t start_addr, uint32_t length, const uint32_t *data)
{
    cpu_sync();
    return program(Op::WRITE_BUFFER, "write buffer", start_addr, length, data);
}

// Any address inside the sector will do; the whole sector is erased.
uint32_t rom_flash_erase_sector(uint32_t addr)
{
    cpu_sync();
    State &s = st();
    uint32_t status, after_words = 0;
    bool lose;
    take_arms(Op::ERASE_SECTOR, status, lose, after_words);
    const char *injected = status != FLASH_ERR_NONE ? " (injected)" : "";
    cpu_delay(CALL_TIME);
    if (status == FLASH_ERR_NONE) {
        if (!in_nvr2(addr, 1))
            status = FLASH_ERR_BAD_ADDRESS;
        else if (!s.unlocked)
            status = FLASH_ERR_WRITE_NOT_ENABLED;
    }
    if (status != FLASH_ERR_NONE) {
        trace::emit(trace::flash, "flash", trace::fmt("erase sector 0x%08x: %s%s", addr, status_name(status), injected));
        return status;
    }
    // An erase can be cut at two points only: BEFORE leaves the old content, and any other value
    // cuts power once the sector is fully erased.
    if (lose && after_words == BEFORE) {
        cut_power("erase sector", NVR2_BASE, 0, NVR2_SIZE / 4u);
        return FLASH_ERR_GENERAL_FAILURE;
    }
    // The content changes after the delay, so a reset during the erase time leaves the sector as
    // it was.
    cpu_delay(SECTOR_ERASE_TIME);
    std::memset(s.nvr2, 0xFF, sizeof s.nvr2);
    if (lose) {
        cut_power("erase sector", NVR2_BASE, NVR2_SIZE / 4u, NVR2_SIZE / 4u);
        return FLASH_ERR_GENERAL_FAILURE;
    }
    trace::emit(trace::flash, "flash", trace::fmt("erase sector 0x%08x: ok", NVR2_BASE));
    return FLASH_ERR_NONE;
}

// Applies the chosen controller behaviour to a lock or unlock request. IGNORES_LOCK only keeps an
// open sector open; it does not open a locked one.
void set_unlocked(bool unlock)
{
    State &s = st();
    if (unlock && s.controller == Controller::IGNORES_UNLOCK)
        unlock = false;
    if (!unlock && s.controller == Controller::IGNORES_LOCK && s.unlocked)
        unlock = true;
    if (unlock != s.unlocked)
        trace::emit(trace::flash, "flash", unlock ? "NVR2 write unlocked" : "NVR2 write locked");
    s.unlocked = unlock;
}

uint32_t regs_read(uint32_t word_addr, uint32_t stored)
{
    // Computed from the lock state at each read, so the stored word is not used.
    if (word_addr == IF_STATUS)
        return st().unlocked ? FLASH_IF_STATUS_NVR2_UNLOCKED : 0u;
    return stored;
}

void regs_write(uint32_t word_addr, uint32_t old_word, uint32_t word, const regs::Access &)
{
    if (word_addr == NVR_WRITE_UNLOCK) {
        // NVR2 has to be selected in NVR_CTRL before the key is written. A wrong key, or the right
        // one without the selection, locks the sector. Changing the selection afterwards does not
        // lock it by itself.
        bool nvr2_selected = (regs::peek(NVR_CTRL) & FLASH_NVR_CTRL_NVR2) != 0;
        set_unlocked(nvr2_selected && word == FLASH_NVR_WRITE_UNLOCK_KEY);
        regs::poke(word_addr, 0); // the key does not read back
    } else if (word_addr == IF_STATUS) {
        regs::poke(word_addr, old_word); // read-only
    }
}

void reset()
{
    State &s = st();
    // Sector content, armed failures, call counts and controller behaviour carry over a firmware
    // reset, so restarted firmware finds a half-finished write as the power loss left it.
    if (resetting_from_power_on()) {
        if (s.have_power_on_content)
            std::memcpy(s.nvr2, s.power_on_content.data(), sizeof s.nvr2);
        else
            std::memset(s.nvr2, 0xFF, sizeof s.nvr2);
        // The prepared content serves one power-on; the next starts erased unless it is set again.
        s.have_power_on_content = false;
        s.power_on_content.clear();
        s.controller = Controller::FOLLOWS;
        s.failures.clear();
        s.losses.clear();
        std::memset(s.calls, 0, sizeof s.calls);
    }
    // Set directly and not through set_unlocked, so even a controller that ignores locking starts
    // locked.
    s.unlocked = false;
    regs::map(FLASH_BASE, FLASH_REGS_SIZE, "flash", regs_read, regs_write);
    mem::map_region(NVR2_BASE, NVR2_SIZE, s.nvr2, "nvr2");
    mem::rom_add_routine(mem::rom_word(ROMVECT_FLASH_WRITE_WORD_PAIR),
                         reinterpret_cast<void *>(&rom_flash_write_word_pair), "Flash_WriteWordPair");
    mem::rom_add_routine(mem::rom_word(ROMVECT_FLASH_WRITE_BUFFER), reinterpret_cast<void *>(&rom_flash_write_buffer),
                         "Flash_WriteBuffer");
    mem::rom_add_routine(mem::rom_word(ROMVECT_FLASH_ERASE_SECTOR), reinterpret_cast<void *>(&rom_flash_erase_sector),
                         "Flash_EraseSector");
}

// After the memory map, whose reset fills the ROM jump table.
Component component(6, "flash", reset);

} // namespace

void set_power_on_content(const std::vector<uint8_t> &content)
{
    State &s = st();
    s.power_on_content = content;
    // Short content is padded with erased bytes and longer content is cut to the sector size.
    s.power_on_content.resize(NVR2_SIZE, 0xFF);
    s.have_power_on_content = true;
}

std::vector<uint8_t> nvr2() { return std::vector<uint8_t>(st().nvr2, st().nvr2 + NVR2_SIZE); }
// Points into the live sector: writes through it skip the lock and the rule that bits only clear,
// while nvr2 returns a copy.
uint8_t *nvr2_data() { return st().nvr2; }
bool nvr2_unlocked() { return st().unlocked; }

const char *op_name(Op op)
{
    switch (op) {
    case Op::WRITE_WORD_PAIR:
        return "Flash_WriteWordPair";
    case Op::WRITE_BUFFER:
        return "Flash_WriteBuffer";
    case Op::ERASE_SECTOR:
        return "Flash_EraseSector";
    }
    return "?";
}

// Arm after power-on, which discards armed entries. Several may wait at once, each with its own
// countdown.
void fail_call(Op op, uint32_t status, int nth) { st().failures.push_back({op, nth, status}); }
void lose_power(Op op, uint32_t after_words, int nth) { st().losses.push_back({op, nth, after_words}); }

// Affects later lock and unlock requests; the present lock state stays as it is.
void set_controller(Controller c)
{
    State &s = st();
    s.controller = c;
}

// Drops only the armed failures and power losses; call counts and controller behaviour stay.
void clear_faults()
{
    st().failures.clear();
    st().losses.clear();
}

int calls(Op op) { return st().calls[static_cast<int>(op)]; }

} // namespace vchip::flash
