#include "module_chip.h"

#include <cstring>

#include "vchip/chip.h"

#ifndef TB_MODULE_DIR
#error "TB_MODULE_DIR names the folder of the built object modules"
#endif

namespace bondtest {
namespace {

struct Runner {
    BondApi api{};
    const std::function<void(const BondApi &)> *job = nullptr;
    bool done = false;
    int boots = 0;
};
Runner g;

template <typename F>
void look_up(F &fn, const char *name)
{
    // F is deduced from the table field passed in, so the cast takes that field's exact signature.
    fn = reinterpret_cast<F>(vchip::image_symbol(name));
    if (!fn)
        vchip::fault(std::string("the module has no ") + name);
}

// The module's main loop stand-in: runs the job it is given, else idles to the next event.
int entry()
{
    g.job = nullptr; // a job that a reset cut short is not run again
    look_up(g.api.add, "BondList_Add");
    look_up(g.api.find_by_addr, "BondList_FindByAddr");
    look_up(g.api.find_by_irk, "BondList_FindByIRK");
    look_up(g.api.remove, "BondList_Remove");
    look_up(g.api.remove_all, "BondList_RemoveAll");
    look_up(g.api.size, "BondList_Size");
    look_up(g.api.get_irks, "BondList_GetIRKs");
    look_up(g.api.write_enable, "NVR2_WriteEnable");
    // Counted only after every lookup succeeded, so once power_on() sees one boot the table is
    // complete.
    g.boots++;
    for (;;) {
        if (g.job) {
            (*g.job)(g.api);
            g.job = nullptr;
            g.done = true;
        }
        vchip::cpu_wait_event();
    }
}

} // namespace

const char *outcome_name(Outcome o)
{
    switch (o) {
    case Outcome::DONE:
        return "done";
    case Outcome::POWER_LOST:
        return "power lost";
    case Outcome::STUCK:
        return "stuck";
    }
    return "?";
}

void power_on(const std::vector<uint8_t> &content)
{
    if (!content.empty())
        vchip::flash::set_power_on_content(content);
    g = Runner{};
    std::string error;
    ASSERT_TRUE(vchip::chip_power_on(std::string(TB_MODULE_DIR) + "/bondlist.so", entry, error)) << error;
    vchip::chip_run_until(vchip::now() + SEC, [] { return g.boots == 1; });
    ASSERT_EQ(g.boots, 1) << "the module did not start";
}

void power_off() { vchip::chip_power_off(); }

Outcome run(const std::function<void(const BondApi &)> &job, vchip::Time max)
{
    int boots_before = g.boots;
    g.done = false;
    // Only the address is kept, so the caller's function object must outlive its use on the CPU
    // thread.
    g.job = &job;
    vchip::schedule_in(0, [] {}); // wakes the idle loop
    vchip::chip_run_until(vchip::now() + max, [&] { return g.done || g.boots != boots_before; });
    EXPECT_TRUE(vchip::chip_faults().empty()) << vchip::chip_faults().front();
    // Checked before the boot count, so a job that returned counts as done even if a reset
    // followed.
    if (g.done)
        return Outcome::DONE;
    if (g.boots != boots_before)
        return Outcome::POWER_LOST;
    return Outcome::STUCK;
}

int boots() { return g.boots; }

BondInfo_Type bond(uint8_t n, uint8_t addr_type, bool with_irk)
{
    BondInfo_Type b;
    // Clears any padding too, which same() would otherwise compare as random bytes.
    std::memset(&b, 0, sizeof b);
    b.STATE = BOND_INFO_STATE_ERASED;
    // The multipliers keep neighbouring bonds apart: n = 1 starts LTK at 0x13, CSRK at 0x85 and
    // IRK at 0x47, n = 2 at 0x16, 0x8A and 0x4E.
    for (int i = 0; i < GAP_KEY_LEN; i++) {
        b.LTK[i] = static_cast<uint8_t>(0x10 + n * 3 + i);
        b.CSRK[i] = static_cast<uint8_t>(0x80 + n * 5 + i);
        b.IRK[i] = with_irk ? static_cast<uint8_t>(0x40 + n * 7 + i) : 0;
    }
    b.EDIV = static_cast<uint16_t>(0x1000 + n);
    for (int i = 0; i < BD_ADDR_LEN; i++)
        b.ADDR[i] = static_cast<uint8_t>(n + 0x21 * i);
    b.ADDR_TYPE = addr_type;
    for (int i = 0; i < GAP_RAND_NB_LEN; i++)
        b.RAND[i] = static_cast<uint8_t>(0xC0 + n + i);
    return b;
}

void put(uint8_t slot, const BondInfo_Type &record, uint8_t state)
{
    BondInfo_Type r = stored(record, slot);
    // Replaces the slot + 1 that stored() has just set, so a test can lay down any state.
    r.STATE = state;
    std::memcpy(vchip::flash::nvr2_data() + BONDLIST_RECORD_SIZE * slot, &r, sizeof r);
}

BondInfo_Type at(uint8_t slot)
{
    BondInfo_Type r;
    std::memcpy(&r, vchip::flash::nvr2_data() + BONDLIST_RECORD_SIZE * slot, sizeof r);
    return r;
}

BondInfo_Type stored(const BondInfo_Type &record, uint8_t slot)
{
    BondInfo_Type r = record;
    r.STATE = static_cast<uint8_t>(slot + 1);
    std::memset(r.RESERVED0, 0, sizeof r.RESERVED0);
    std::memset(r.RESERVED1, 0, sizeof r.RESERVED1);
    r.RESERVED2 = 0;
    return r;
}

bool slot_erased(uint8_t slot)
{
    const uint8_t *p = vchip::flash::nvr2_data() + BONDLIST_RECORD_SIZE * slot;
    for (uint32_t i = 0; i < BONDLIST_RECORD_SIZE; i++)
        if (p[i] != 0xFF)
            return false;
    return true;
}

// Compares every byte, STATE and reserved fields included, so a record read from a slot has to be
// compared with stored(), not with the plain bond().
bool same(const BondInfo_Type &a, const BondInfo_Type &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace bondtest
