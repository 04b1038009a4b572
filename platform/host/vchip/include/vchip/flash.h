// The chip's NVR2 flash sector with NOR behaviour, its controller's write-unlock registers and the
// ROM flash routines, with the faults tests inject: failing routines, power losses in the middle
// of a write, a controller that does not follow the unlock or the lock.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrel.h"
#include "vchip/time.h"

namespace vchip::flash {

constexpr uint32_t NVR2_BASE = FLASH_NVR2_BASE;
constexpr uint32_t NVR2_SIZE = FLASH_NVR2_SIZE;

// Simulated durations of the ROM routines.
constexpr Time CALL_TIME = 2 * US;           // entry, checks and return of every routine
constexpr Time PAIR_PROGRAM_TIME = 40 * US;  // one 64-bit word pair
constexpr Time SECTOR_ERASE_TIME = 20 * MS;  // the whole sector

// The sector survives chip resets. A power-on starts it from the content given here (a flash
// file), once; without it the sector starts erased. Bytes missing from the content are erased.
void set_power_on_content(const std::vector<uint8_t> &content);
std::vector<uint8_t> nvr2();
// Direct access for tests that lay out a sector or damage it.
uint8_t *nvr2_data();
bool nvr2_unlocked();

enum class Op { WRITE_WORD_PAIR, WRITE_BUFFER, ERASE_SECTOR };
const char *op_name(Op op);

// The nth call of op from now (1: the next one) returns status (1 to 8) and changes nothing.
void fail_call(Op op, uint32_t status, int nth = 1);

// The nth call of op from now loses power once `after_words` words of it are programmed: the chip
// resets with the sector as far as the routine got. Word pairs are programmed whole, so the
// words of a pair cut in the middle stay as they were. For an erase, 0 cuts before it and any
// other count after it.
constexpr uint32_t BEFORE = 0;
constexpr uint32_t AFTER = UINT32_MAX;
void lose_power(Op op, uint32_t after_words, int nth = 1);

enum class Controller {
    FOLLOWS,        // the key unlocks NVR2, any other value locks it
    IGNORES_UNLOCK, // NVR2 stays locked whatever is written
    IGNORES_LOCK,   // once unlocked, NVR2 stays unlocked until a reset
};
void set_controller(Controller c);

// Drops every armed failure and power loss (a power-on does too).
void clear_faults();

// Routine calls since power-on.
int calls(Op op);

} // namespace vchip::flash
