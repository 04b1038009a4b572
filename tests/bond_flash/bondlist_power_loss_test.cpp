// Power lost in the middle of a bond-list write: the chip resets with the sector as far as the
// flash routine got, and the list must still hold only whole bonds.
#include <cstring>

#include "module_chip.h"
#include "vchip/chip.h"

namespace {

using namespace bondtest;
using vchip::flash::AFTER;
using vchip::flash::BEFORE;
using vchip::flash::Op;

// Cuts the power at chosen points inside the flash routines and checks what the restarted module
// makes of the sector. Each test lays out records, arms one Cut and runs a single add or remove
// that dies there, then compares the sector with its copy from before. The append and compaction
// tests go on to add another bond, to show that the list still works after the loss. The outcome
// hangs on the write order: a record's keys go first and its STATE pair last, so a half-written
// record never counts as valid.
struct Cut {
    // The flash routine during which power goes.
    Op op;
    // How many words the routine has done by then, or one of the markers BEFORE and AFTER.
    uint32_t after_words;
    // Which call of that routine is hit, counted from 1 from the moment the cut is armed.
    int nth;
};

std::string describe(const Cut &c)
{
    std::string words = c.after_words == AFTER ? "all" : std::to_string(c.after_words);
    return std::string(vchip::flash::op_name(c.op)) + " #" + std::to_string(c.nth) + " after " + words + " words";
}

// Every point at which an append's two writes can lose power.
std::vector<Cut> append_cuts()
{
    std::vector<Cut> cuts;
    // The upper bound is included: with all the key words written and no STATE yet, the record
    // must still not be valid. A record has 18 words, two of them the STATE pair, so this gives 17
    // cuts, for 0 to 16 words.
    for (uint32_t words = 0; words <= BONDLIST_RECORD_WORDS - 2; words++)
        cuts.push_back({Op::WRITE_BUFFER, words, 1});
    cuts.push_back({Op::WRITE_WORD_PAIR, BEFORE, 1});
    cuts.push_back({Op::WRITE_WORD_PAIR, AFTER, 1});
    return cuts;
}

class PowerLossTest : public ModuleTest {
protected:
    // Loses power at the cut during the job; the module has restarted when this returns.
    void run_cut(const Cut &c, const std::function<void(const BondApi &)> &job)
    {
        // Taken before the job, so that the check below proves exactly one restart.
        int before = boots();
        vchip::flash::lose_power(c.op, c.after_words, c.nth);
        ASSERT_EQ(run(job), Outcome::POWER_LOST);
        ASSERT_EQ(boots(), before + 1);
        // Disarms the fault, so that the follow-up operations of the test run undisturbed.
        vchip::flash::clear_faults();
    }
    // Writes the simulated sector directly, past the flash routines, so no armed fault can hit it.
    void erase() { std::memset(vchip::flash::nvr2_data(), 0xFF, FLASH_NVR2_SIZE); }
};

TEST_F(PowerLossTest, DuringAnAppendTheNewBondIsWholeOrNotValidAndTheOthersAreUntouched)
{
    for (const Cut &cut : append_cuts()) {
        SCOPED_TRACE(describe(cut));
        erase();
        // Slot 1 holds a removed record, so two bonds are valid and the append must go to slot 3,
        // the first erased slot.
        put(0, bond(1), 1);
        put(1, bond(2), 0);
        put(2, bond(3, ADDR_RAND), 3);
        std::vector<uint8_t> before = vchip::flash::nvr2();
        BondInfo_Type added = bond(4);
        run_cut(cut, [&](const BondApi &b) { b.add(&added); });

        std::vector<uint8_t> after = vchip::flash::nvr2();
        ASSERT_TRUE(std::equal(before.begin(), before.begin() + 3 * BONDLIST_RECORD_SIZE, after.begin()));
        // The bond counts once the STATE pair is written, even though add never got to return.
        bool whole = cut.op == Op::WRITE_WORD_PAIR && cut.after_words == AFTER;
        if (whole)
            EXPECT_TRUE(same(at(3), stored(bond(4), 3)));
        else
            EXPECT_EQ(at(3).STATE, BOND_INFO_STATE_ERASED);

        // The list goes on: the next bond is stored and every valid record is whole.
        BondInfo_Type next = bond(5), probe;
        // Where some key words were written without STATE, this add has to retire slot 3 and move
        // on to slot 4; after a cut at 0 words, slot 3 is still erased and can be used.
        bool ok = false, found = false;
        uint8_t size = 0;
        ASSERT_EQ(run([&](const BondApi &b) {
                      ok = b.add(&next);
                      size = b.size();
                      found = b.find_by_addr(next.ADDR, ADDR_PUBLIC, &probe);
                  }),
                  Outcome::DONE);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(found);
        // Two old bonds and the next one make 3; the interrupted one adds to that if it was whole.
        EXPECT_EQ(size, whole ? 4 : 3);
        for (uint8_t slot = 0; slot < BONDLIST_SLOT_COUNT; slot++) {
            BondInfo_Type r = at(slot);
            if (BondList_IsValidState(r.STATE)) {
                // The first address byte tells which bond() made the record, so the whole expected
                // record can be rebuilt from it.
                const uint8_t n = r.ADDR[0];
                EXPECT_TRUE(same(r, stored(bond(n, r.ADDR_TYPE), slot))) << "slot " << int(slot);
            }
        }
    }
}

TEST_F(PowerLossTest, DuringARemoveTheRecordIsEitherStillThereOrRemoved)
{
    for (uint32_t words : {BEFORE, AFTER}) {
        SCOPED_TRACE(words == BEFORE ? "before" : "after");
        erase();
        for (uint8_t slot = 0; slot < 4; slot++)
            put(slot, bond(slot), static_cast<uint8_t>(slot + 1));
        std::vector<uint8_t> before = vchip::flash::nvr2();
        BondInfo_Type target = bond(2);
        run_cut({Op::WRITE_WORD_PAIR, words, 1}, [&](const BondApi &b) { b.remove(&target); });
        std::vector<uint8_t> after = vchip::flash::nvr2();
        const size_t first = 2 * BONDLIST_RECORD_SIZE;
        for (size_t i = 0; i < after.size(); i++) {
            // A removal zeroes the first 8 bytes of the record, STATE among them. For slot 2 these
            // are bytes 144 to 151 of the sector, as a record has 72 bytes.
            bool cleared = words == AFTER && i >= first && i < first + 8;
            ASSERT_EQ(after[i], cleared ? 0 : before[i]) << "byte " << i;
        }
    }
}

struct CompactionCut {
    Cut cut;
    // Also the index of the first slot that must not be valid; -1 means that the erase never
    // happened.
    int survivors; // of the six records the compaction writes
};

TEST_F(PowerLossTest, DuringACompactionOnlyTheRecordsNotYetRewrittenAreLost)
{
    const uint8_t valid[] = {3, 9, 15, 22, 27};
    const uint8_t rewritten[] = {3, 9, 15, 22, 27, 40}; // the new bond last
    // A compaction writes each record with one buffer write and one word pair, so the nth call
    // belongs to the nth record. A cut in the fourth buffer write leaves 3 survivors; one after
    // the fifth pair leaves 5.
    const CompactionCut cases[] = {
        {{Op::ERASE_SECTOR, BEFORE, 1}, -1}, // the sector as it was
        {{Op::ERASE_SECTOR, AFTER, 1}, 0},
        {{Op::WRITE_BUFFER, 8, 1}, 0},
        {{Op::WRITE_WORD_PAIR, BEFORE, 1}, 0},
        {{Op::WRITE_WORD_PAIR, AFTER, 1}, 1},
        {{Op::WRITE_BUFFER, 0, 4}, 3},
        {{Op::WRITE_BUFFER, 15, 5}, 4},
        {{Op::WRITE_WORD_PAIR, AFTER, 5}, 5},
        {{Op::WRITE_WORD_PAIR, BEFORE, 6}, 5},
        {{Op::WRITE_WORD_PAIR, AFTER, 6}, 6},
    };
    for (const CompactionCut &c : cases) {
        SCOPED_TRACE(describe(c.cut));
        // With all slots programmed and slot 27 in use, add can't append and has to compact.
        for (uint8_t slot = 0; slot < BONDLIST_SLOT_COUNT; slot++)
            put(slot, bond(slot), 0);
        for (uint8_t slot : valid)
            put(slot, bond(slot), static_cast<uint8_t>(slot + 1));
        std::vector<uint8_t> before = vchip::flash::nvr2();
        BondInfo_Type added = bond(40);
        run_cut(c.cut, [&](const BondApi &b) { b.add(&added); });

        uint8_t size = 0;
        ASSERT_EQ(run([&](const BondApi &b) { size = b.size(); }), Outcome::DONE);
        if (c.survivors < 0) {
            EXPECT_EQ(vchip::flash::nvr2(), before);
            continue;
        }
        // What is lost: every old bond not yet rewritten, and the new one unless it was reached.
        EXPECT_EQ(size, c.survivors);
        for (int i = 0; i < c.survivors; i++)
            EXPECT_TRUE(same(at(static_cast<uint8_t>(i)), stored(bond(rewritten[i]), static_cast<uint8_t>(i))))
                << "slot " << i;
        for (uint8_t slot = static_cast<uint8_t>(c.survivors); slot < BONDLIST_SLOT_COUNT; slot++)
            EXPECT_FALSE(BondList_IsValidState(at(slot).STATE)) << "slot " << int(slot);

        // A slot left with keys but no STATE must not block the list: the next add succeeds and
        // raises the count by one.
        BondInfo_Type next = bond(41);
        bool ok = false;
        ASSERT_EQ(run([&](const BondApi &b) {
                      ok = b.add(&next);
                      size = b.size();
                  }),
                  Outcome::DONE);
        EXPECT_TRUE(ok);
        EXPECT_EQ(size, c.survivors + 1);
    }
}

} // namespace
