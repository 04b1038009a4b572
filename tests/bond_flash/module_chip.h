// The bond list of the bondguard module on the virtual chip, loaded from its bond-list sources
// alone (the pairing handlers need an image's manager): its functions run on the chip's CPU thread
// (as they would from the firmware's main loop), so a test can run one operation, stop, inspect
// the sector, and see a power loss or a stopped chip as the firmware would meet them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "bondguard.h"
#include "vchip/flash.h"
#include "vchip/time.h"

namespace bondtest {

using vchip::MS;
using vchip::SEC;
using vchip::US;

// The module's functions, looked up again after every reset (the module is reloaded).
struct BondApi {
    bool (*add)(BondInfo_Type *);
    bool (*find_by_addr)(const uint8_t *, const uint8_t, BondInfo_Type *);
    bool (*find_by_irk)(const uint8_t *, BondInfo_Type *);
    bool (*remove)(const BondInfo_Type *);
    bool (*remove_all)();
    uint8_t (*size)();
    uint8_t (*get_irks)(gap_sec_key *);
    void (*write_enable)(bool);
};

enum class Outcome {
    DONE,       // the job returned
    POWER_LOST, // the chip reset during the job; the module restarted and the job was dropped
    STUCK,      // the job did not return in the time given (the chip stopped)
};
const char *outcome_name(Outcome o);

// Powers the chip on with the module, the sector starting from `content` (erased when empty).
void power_on(const std::vector<uint8_t> &content = {});
void power_off();
// Runs a job on the CPU thread. A job must keep nothing with a destructor on its own stack across
// a call into the module: a power loss abandons that stack.
Outcome run(const std::function<void(const BondApi &)> &job, vchip::Time max = 2 * SEC);
// How often the module has started (1 after power-on, +1 per reset).
int boots();

// ---- Sector fixtures ----
// A bond whose fields all derive from n; the STATE is left for the list to set.
BondInfo_Type bond(uint8_t n, uint8_t addr_type = ADDR_PUBLIC, bool with_irk = true);
// Lays a record into a slot directly (a sector as earlier runs left it).
void put(uint8_t slot, const BondInfo_Type &record, uint8_t state);
BondInfo_Type at(uint8_t slot);
// The record as the list stores it in a slot: STATE = slot + 1, reserved bytes zero.
BondInfo_Type stored(const BondInfo_Type &record, uint8_t slot);
bool slot_erased(uint8_t slot);
bool same(const BondInfo_Type &a, const BondInfo_Type &b);

// A test with the module freshly powered on and an erased sector.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override { power_on(); }
    void TearDown() override { power_off(); }
};

} // namespace bondtest
