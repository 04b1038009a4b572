// The bond list's operations on sectors laid out as earlier runs would leave them.
#include <cstring>

#include "harness.h"
#include "kestrel.h"
#include "module_chip.h"
#include "vchip/chip.h"
#include "vchip/irq.h"

namespace {

using namespace bondtest;
using vchip::flash::calls;
using vchip::flash::Op;

// Checks single bond-list operations against sectors whose content is laid out by hand. A test
// places records with put(), calls the module inside run() and then compares slots with at(),
// stored() and same(), or the whole sector with an earlier copy. The call counters show whether
// flash was touched at all, and armed failures or a disobedient flash controller show how an
// operation ends when the hardware does not play along. Result variables start with the opposite
// of what is expected, so a call that did nothing is noticed.
int flash_calls() { return calls(Op::WRITE_BUFFER) + calls(Op::WRITE_WORD_PAIR) + calls(Op::ERASE_SECTOR); }

using BondListTest = ModuleTest;

TEST_F(BondListTest, ABlankSectorIsAnEmptyListAndTheFirstBondGoesToSlot0)
{
    BondInfo_Type probe = bond(9), untouched = probe, added = bond(1);
    uint8_t size = 0xEE, irks = 0xEE;
    bool by_addr = true, by_irk = true, cleared = false, ok = false;
    gap_sec_key keys[BONDLIST_MAX_BONDS];
    // Opened before the first run, so that it also covers the add whose text is searched below.
    tbtest::TraceCapture trace(vchip::trace::flash);
    ASSERT_EQ(run([&](const BondApi &b) {
                  size = b.size();
                  by_addr = b.find_by_addr(added.ADDR, added.ADDR_TYPE, &probe);
                  by_irk = b.find_by_irk(added.IRK, &probe);
                  irks = b.get_irks(keys);
                  cleared = b.remove_all();
              }),
              Outcome::DONE);
    EXPECT_EQ(size, 0);
    EXPECT_FALSE(by_addr);
    EXPECT_FALSE(by_irk);
    EXPECT_TRUE(same(probe, untouched)) << "a miss leaves the result alone";
    EXPECT_EQ(irks, 0);
    EXPECT_TRUE(cleared);
    // The counters include the remove_all above: an empty list succeeds without an erase.
    EXPECT_EQ(flash_calls(), 0) << "a blank sector is not erased";

    ASSERT_EQ(run([&](const BondApi &b) { ok = b.add(&added); }), Outcome::DONE);
    EXPECT_TRUE(ok);
    EXPECT_EQ(added.STATE, 1) << "the caller's record takes the slot's STATE";
    EXPECT_TRUE(same(at(0), stored(bond(1), 0)));
    for (uint8_t slot = 1; slot < BONDLIST_SLOT_COUNT; slot++)
        EXPECT_TRUE(slot_erased(slot)) << slot;
    // The STATE pair goes last, and the trace tells operations, never key bytes.
    std::string text = trace.text();
    // The key body starts 8 bytes into the record. Its 16 words and the 2 of the pair make 18
    // words, or 72 bytes per slot.
    size_t body = text.find("write buffer 0x00080808, 16 words: ok");
    size_t pair = text.find("write word pair 0x00080800, 2 words: ok");
    ASSERT_NE(body, std::string::npos) << text;
    ASSERT_NE(pair, std::string::npos) << text;
    // The order is what makes a record valid as a whole: keys first, STATE last.
    EXPECT_LT(body, pair);
    // The first four LTK bytes are searched for in both ways of printing hex, run together and
    // separated by spaces.
    EXPECT_EQ(text.find(vchip::trace::hex(added.LTK, 4, "")), std::string::npos) << text;
    EXPECT_EQ(text.find(vchip::trace::hex(added.LTK, 4, " ")), std::string::npos) << text;
    EXPECT_FALSE(vchip::flash::nvr2_unlocked()) << "the bracket closes after the write";
}

TEST_F(BondListTest, AppendTakesTheFirstErasedSlotAndNeverReusesRemovedOnes)
{
    // Slots 0, 2 and 4 are valid, 1 and 3 removed. The size is therefore 3, and the new bond goes
    // to slot 5 with STATE 6.
    const uint8_t states[] = {1, 0, 3, 0, 5};
    for (uint8_t slot = 0; slot < 5; slot++)
        put(slot, bond(slot), states[slot]);
    BondInfo_Type added = bond(7);
    uint8_t size = 0;
    bool ok = false;
    ASSERT_EQ(run([&](const BondApi &b) {
                  size = b.size();
                  ok = b.add(&added);
              }),
              Outcome::DONE);
    EXPECT_EQ(size, 3);
    EXPECT_TRUE(ok);
    EXPECT_EQ(added.STATE, 6);
    EXPECT_TRUE(same(at(5), stored(bond(7), 5)));
    EXPECT_EQ(at(1).STATE, 0);
    EXPECT_EQ(at(3).STATE, 0);
}

TEST_F(BondListTest, TwentyBondsRefuseAnotherAndFlashIsNotTouched)
{
    // Twenty valid records among removed ones, slot 27 in use: neither append nor compaction.
    for (uint8_t slot = 0; slot < BONDLIST_SLOT_COUNT; slot++)
        put(slot, bond(slot), slot % 3 == 2 && slot < 24 ? 0 : static_cast<uint8_t>(slot + 1));
    // Slots 2, 5, 8 and so on up to 23 are removed, eight in all, which leaves 28 - 8 = 20 valid.
    // The full list must win over the compaction that slot 27 would otherwise call for.
    std::vector<uint8_t> before = vchip::flash::nvr2();
    BondInfo_Type added = bond(50);
    uint8_t size = 0;
    bool ok = true;
    ASSERT_EQ(run([&](const BondApi &b) {
                  size = b.size();
                  ok = b.add(&added);
              }),
              Outcome::DONE);
    EXPECT_EQ(size, 20);
    EXPECT_FALSE(ok);
    EXPECT_EQ(vchip::flash::nvr2(), before);
    EXPECT_EQ(flash_calls(), 0);
    // The refusal comes before STATE is assigned, so the caller's record keeps the value that
    // bond() gave it.
    EXPECT_EQ(added.STATE, BOND_INFO_STATE_ERASED);
}

TEST_F(BondListTest, WithSlot27InUseAddCompactsTheValidRecordsAndPutsTheNewOneLast)
{
    const uint8_t valid[] = {3, 9, 15, 22, 27};
    // Marks all slots as removed first; the loop below then overwrites five of them with valid
    // records.
    for (uint8_t slot = 0; slot < BONDLIST_SLOT_COUNT; slot++)
        put(slot, bond(slot), 0);
    for (uint8_t slot : valid)
        put(slot, bond(slot), static_cast<uint8_t>(slot + 1));
    BondInfo_Type added = bond(40), next = bond(41);
    // A recognisable value that is no slot's STATE, to show whether a compaction writes to the
    // caller's record.
    added.STATE = 0x42;
    bool ok = false, ok_next = false;
    ASSERT_EQ(run([&](const BondApi &b) { ok = b.add(&added); }), Outcome::DONE);
    EXPECT_TRUE(ok);
    EXPECT_EQ(added.STATE, 0x42) << "a compaction leaves the caller's record alone";
    EXPECT_EQ(calls(Op::ERASE_SECTOR), 1);
    // The old bonds move up in slot order and take the STATE of their new slots: the one from slot
    // 9 is now in slot 1 with STATE 2.
    for (uint8_t i = 0; i < 5; i++)
        EXPECT_TRUE(same(at(i), stored(bond(valid[i]), i))) << "slot " << int(i);
    EXPECT_TRUE(same(at(5), stored(bond(40), 5)));
    std::vector<uint8_t> sector = vchip::flash::nvr2();
    // Six records are stored, so from byte 6 * 72 = 432 on the sector must be blank.
    for (size_t i = 6 * BONDLIST_RECORD_SIZE; i < sector.size(); i++)
        ASSERT_EQ(sector[i], 0xFF) << "byte " << i;

    ASSERT_EQ(run([&](const BondApi &b) { ok_next = b.add(&next); }), Outcome::DONE);
    EXPECT_TRUE(ok_next);
    // The list is short again, so this is an ordinary append to slot 6, which does set the
    // caller's STATE.
    EXPECT_EQ(next.STATE, 7);
    EXPECT_TRUE(same(at(6), stored(bond(41), 6)));
    EXPECT_EQ(calls(Op::ERASE_SECTOR), 1) << "an append after a compaction erases nothing";
}

// One search by address: the type in flash, the type asked for, and what should come back.
// reported_type has no meaning when found is false.
struct TypeCase {
    uint8_t stored_type;
    uint8_t searched_type;
    bool found;
    uint8_t reported_type;
};

TEST_F(BondListTest, FindByAddrMatchesTheStoredTypeExactlyAndReportsItsBit0)
{
    // The match uses the whole byte while the report keeps bit 0: a stored 0x03 is not found as
    // ADDR_RAND, but when searched as 0x03 it is reported as ADDR_RAND. Likewise 0x02 comes back
    // as ADDR_PUBLIC.
    const TypeCase cases[] = {
        {ADDR_RAND, ADDR_PUBLIC, false, 0},
        {ADDR_RAND, ADDR_RAND, true, ADDR_RAND},
        {ADDR_PUBLIC, ADDR_PUBLIC, true, ADDR_PUBLIC},
        {ADDR_PUBLIC, ADDR_RAND, false, 0},
        {0x03, ADDR_RAND, false, 0},
        {0x03, 0x03, true, ADDR_RAND},
        {0x02, 0x02, true, ADDR_PUBLIC},
    };
    for (const TypeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "stored " << int(c.stored_type) << ", searched " << int(c.searched_type));
        for (uint8_t slot = 0; slot < BONDLIST_SLOT_COUNT; slot++)
            std::memset(vchip::flash::nvr2_data() + BONDLIST_RECORD_SIZE * slot, 0xFF, BONDLIST_RECORD_SIZE);
        // The other record has the searched type and sits in front of the target, so a comparison
        // that stopped short of the last address byte would return the wrong bond.
        BondInfo_Type other = bond(2, c.searched_type), target = bond(5, c.stored_type);
        other.ADDR[5] ^= 0x01; // one address bit apart
        put(0, other, 1);
        put(1, target, 2);
        BondInfo_Type result = bond(9), untouched = result;
        bool found = false;
        ASSERT_EQ(run([&](const BondApi &b) { found = b.find_by_addr(target.ADDR, c.searched_type, &result); }),
                  Outcome::DONE);
        EXPECT_EQ(found, c.found);
        if (!c.found) {
            EXPECT_TRUE(same(result, untouched));
            continue;
        }
        // Apart from the type, the result must be the record as stored, including the STATE of
        // slot 1.
        BondInfo_Type expect = stored(target, 1);
        expect.ADDR_TYPE = c.reported_type;
        EXPECT_TRUE(same(result, expect));
    }
}

TEST_F(BondListTest, FindsReturnTheFirstValidMatchInSlotOrder)
{
    // Same address and IRK in both, with just the first LTK byte different, which shows which copy
    // was returned.
    BondInfo_Type older = bond(3, ADDR_RAND), newer = bond(3, ADDR_RAND);
    older.LTK[0] = 0xA1;
    newer.LTK[0] = 0xB2;
    put(0, bond(3, ADDR_RAND), 0); // a removed copy comes first
    put(1, older, 2);
    put(2, newer, 3);
    BondInfo_Type by_addr, by_irk;
    bool a = false, i = false;
    ASSERT_EQ(run([&](const BondApi &b) {
                  a = b.find_by_addr(older.ADDR, ADDR_RAND, &by_addr);
                  i = b.find_by_irk(older.IRK, &by_irk);
              }),
              Outcome::DONE);
    ASSERT_TRUE(a);
    ASSERT_TRUE(i);
    EXPECT_TRUE(same(by_addr, stored(older, 1)));
    EXPECT_TRUE(same(by_irk, stored(older, 1)));
}

TEST_F(BondListTest, FindByIRKIgnoresTheAddressTypeAndNeverTakesTheZeroKeyOfABondWithoutIRK)
{
    // This record's stored IRK equals the zero key searched for below, so a plain comparison would
    // find it.
    put(0, bond(1, ADDR_PUBLIC, false), 1);
    put(1, bond(4, 0x03), 2);
    BondInfo_Type result;
    bool found = false, missing = true, zero = true;
    BondInfo_Type absent = bond(8), no_irk = bond(1, ADDR_PUBLIC, false);
    ASSERT_EQ(run([&](const BondApi &b) {
                  zero = b.find_by_irk(no_irk.IRK, &result);
                  missing = b.find_by_irk(absent.IRK, &result);
                  // The search has to come last, as the three lookups share one result and its
                  // content is checked afterwards.
                  found = b.find_by_irk(bond(4).IRK, &result);
              }),
              Outcome::DONE);
    EXPECT_FALSE(zero) << "the zero IRK means the central gave none";
    ASSERT_TRUE(found);
    EXPECT_FALSE(missing);
    // Unlike the search by address, this one hands back the stored type byte as it is, here 0x03.
    EXPECT_TRUE(same(result, stored(bond(4, 0x03), 1)));
}

TEST_F(BondListTest, ARemovedRecordIsNeverFoundAgainThoughItsKeysStayInFlash)
{
    BondInfo_Type added = bond(6, ADDR_RAND), probe;
    gap_sec_key keys[BONDLIST_MAX_BONDS];
    bool ok = false, removed = false, by_addr = true, by_irk = true, again = true;
    uint8_t size = 0xEE, irks = 0xEE;
    ASSERT_EQ(run([&](const BondApi &b) {
                  // The add sets STATE in the caller's record; the same record then serves as the
                  // target of the removal and of both lookups.
                  ok = b.add(&added);
                  removed = b.remove(&added);
                  by_addr = b.find_by_addr(added.ADDR, added.ADDR_TYPE, &probe);
                  by_irk = b.find_by_irk(added.IRK, &probe);
                  size = b.size();
                  irks = b.get_irks(keys);
              }),
              Outcome::DONE);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(by_addr);
    EXPECT_FALSE(by_irk);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(irks, 0);
    BondInfo_Type left = at(0), expect = stored(added, 0);
    // The removal zeroes the first 8 bytes of the record, which hold STATE and the first four LTK
    // bytes; the rest is expected as it was written.
    std::memset(&expect, 0, 8);
    EXPECT_TRUE(same(left, expect)) << "IRK, CSRK, RAND and LTK bytes 4..15 stay until a compaction";

    // The counters run on across jobs, so the second removal is measured against the value from
    // before it.
    int before = flash_calls();
    ASSERT_EQ(run([&](const BondApi &b) { again = b.remove(&added); }), Outcome::DONE);
    EXPECT_FALSE(again) << "removing an address that is not in the list";
    EXPECT_EQ(flash_calls(), before);
}

TEST_F(BondListTest, RemovingTheRecordInSlot7ZeroesTheEightBytesAt0x809F8AndNothingElse)
{
    for (uint8_t slot = 0; slot < 10; slot++)
        put(slot, bond(slot), static_cast<uint8_t>(slot + 1));
    std::vector<uint8_t> before = vchip::flash::nvr2();
    BondInfo_Type target;
    // Fills STATE and the keys with values that fit no record, so a removal that relied on them
    // would fail or hit the wrong slot.
    std::memset(&target, 0xEE, sizeof target); // only ADDR and ADDR_TYPE count
    std::memcpy(target.ADDR, bond(7).ADDR, BD_ADDR_LEN);
    target.ADDR_TYPE = ADDR_PUBLIC;
    bool removed = false;
    ASSERT_EQ(run([&](const BondApi &b) { removed = b.remove(&target); }), Outcome::DONE);
    EXPECT_TRUE(removed);
    std::vector<uint8_t> after = vchip::flash::nvr2();
    // Slot 7 starts at 7 * 72 = 504 = 0x1F8, which added to the sector's start at 0x80800 gives
    // 0x809F8.
    const size_t first = 0x809F8 - FLASH_NVR2_BASE;
    for (size_t i = 0; i < after.size(); i++) {
        if (i >= first && i < first + 8)
            EXPECT_EQ(after[i], 0) << "byte " << i;
        else
            ASSERT_EQ(after[i], before[i]) << "byte " << i;
    }
}

TEST_F(BondListTest, RemoveZeroesTheSlotItFoundEvenWhenItsStateNamesAnother)
{
    // A damaged sector: the record in slot 4 carries the STATE of slot 1, which holds a bond of
    // its own. The removal must not hit that bond.
    put(1, bond(1), 2);
    // STATE 2 would name slot 1, so a removal that worked out its address from STATE would zero
    // bond 1.
    put(4, bond(4), 2);
    bool removed = false, still = false;
    BondInfo_Type probe, target = bond(4);
    ASSERT_EQ(run([&](const BondApi &b) {
                  removed = b.remove(&target);
                  still = b.find_by_addr(bond(1).ADDR, ADDR_PUBLIC, &probe);
              }),
              Outcome::DONE);
    EXPECT_TRUE(removed);
    EXPECT_TRUE(still);
    EXPECT_EQ(at(4).STATE, 0);
    EXPECT_TRUE(same(at(1), stored(bond(1), 1)));
}

TEST_F(BondListTest, GetIRKsGivesOneEntryPerValidRecordZeroWhereTheCentralGaveNone)
{
    // A removed record in slot 0 shows that entries are packed, not indexed by slot: slot 1 gives
    // keys[0] and slot 2 gives keys[1].
    put(0, bond(1), 0);
    put(1, bond(2), 2);
    put(2, bond(3, ADDR_PUBLIC, false), 3);
    gap_sec_key keys[BONDLIST_MAX_BONDS];
    // A marker that differs from both a zero key and an erased byte, so untouched entries can be
    // recognised.
    std::memset(keys, 0xEE, sizeof keys);
    uint8_t n = 0;
    ASSERT_EQ(run([&](const BondApi &b) { n = b.get_irks(keys); }), Outcome::DONE);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(std::memcmp(keys[0].key, bond(2).IRK, GAP_KEY_LEN), 0);
    const uint8_t zero[GAP_KEY_LEN] = {};
    EXPECT_EQ(std::memcmp(keys[1].key, zero, GAP_KEY_LEN), 0);
    EXPECT_EQ(keys[2].key[0], 0xEE) << "nothing beyond the count";
}

TEST_F(BondListTest, GetIRKsNeverWritesMoreThanTwentyKeysWhateverTheSectorHolds)
{
    // Fills all 28 slots with valid records, more than add would ever allow.
    for (uint8_t slot = 0; slot < BONDLIST_SLOT_COUNT; slot++)
        put(slot, bond(slot), static_cast<uint8_t>(slot + 1));
    // Eight spare entries hold what 28 valid records would spill beyond the limit of 20, so an
    // overrun shows up in the markers instead of damaging the stack.
    gap_sec_key keys[BONDLIST_MAX_BONDS + 8];
    std::memset(keys, 0xEE, sizeof keys);
    uint8_t n = 0;
    ASSERT_EQ(run([&](const BondApi &b) { n = b.get_irks(keys); }), Outcome::DONE);
    EXPECT_EQ(n, BONDLIST_MAX_BONDS);
    // The first twenty slots are the ones reported, so the last key comes from slot 19.
    EXPECT_EQ(std::memcmp(keys[19].key, bond(19).IRK, GAP_KEY_LEN), 0);
    for (unsigned i = BONDLIST_MAX_BONDS; i < BONDLIST_MAX_BONDS + 8; i++)
        EXPECT_EQ(keys[i].key[0], 0xEE) << i;
}

TEST_F(BondListTest, BondsSurviveAChipResetAndAPowerOnWithTheSameContent)
{
    BondInfo_Type a = bond(1), c = bond(2, ADDR_RAND), probe;
    bool ok = false, found = false;
    uint8_t size = 0;
    // The second add runs only if the first succeeded, so ok covers both.
    ASSERT_EQ(run([&](const BondApi &b) { ok = b.add(&a) && b.add(&c); }), Outcome::DONE);
    ASSERT_TRUE(ok);
    vchip::chip_request_reset("test");
    // The job itself does nothing; running it lets the requested reset take place, which the
    // harness reports as POWER_LOST.
    ASSERT_EQ(run([](const BondApi &) {}), Outcome::POWER_LOST);
    EXPECT_EQ(boots(), 2);
    ASSERT_EQ(run([&](const BondApi &b) { found = b.find_by_addr(c.ADDR, ADDR_RAND, &probe); }), Outcome::DONE);
    EXPECT_TRUE(found);

    // The content has to be copied while the chip is still on; power_on(content) then starts a new
    // chip with it.
    std::vector<uint8_t> content = vchip::flash::nvr2();
    power_off();
    power_on(content);
    ASSERT_EQ(run([&](const BondApi &b) { size = b.size(); }), Outcome::DONE);
    EXPECT_EQ(size, 2);
    power_off();
    power_on();
    ASSERT_EQ(run([&](const BondApi &b) { size = b.size(); }), Outcome::DONE);
    EXPECT_EQ(size, 0) << "a power-on without content starts erased";
}

// ---- Flash routine failures: the operation says false, and nothing valid is damaged ----

TEST_F(BondListTest, AFailedAppendReportsFalseAndTheNextAddStillStoresItsBond)
{
    struct Case {
        Op op;
        const char *what;
    };
    for (Case c : {Case{Op::WRITE_BUFFER, "keys refused"}, Case{Op::WRITE_WORD_PAIR, "STATE refused"}}) {
        SCOPED_TRACE(c.what);
        // Each case starts from a blank sector with one valid bond, so the failed add aims at slot
        // 1 both times.
        std::memset(vchip::flash::nvr2_data(), 0xFF, FLASH_NVR2_SIZE);
        put(0, bond(1), 1);
        // One call is to fail, so the second add in the same job finds flash working again.
        vchip::flash::fail_call(c.op, FLASH_ERR_PROG_FAILED);
        BondInfo_Type failed = bond(2), next = bond(3), probe;
        bool ok = true, ok_next = false, found_failed = true;
        ASSERT_EQ(run([&](const BondApi &b) {
                      ok = b.add(&failed);
                      ok_next = b.add(&next);
                      // Looked up after the next add has succeeded, to show that later work on the
                      // list does not bring the failed bond to life.
                      found_failed = b.find_by_addr(failed.ADDR, ADDR_PUBLIC, &probe);
                  }),
                  Outcome::DONE);
        EXPECT_FALSE(ok);
        EXPECT_EQ(failed.STATE, 2) << "the caller's STATE is set before the write";
        EXPECT_FALSE(found_failed);
        EXPECT_TRUE(ok_next);
        EXPECT_FALSE(vchip::flash::nvr2_unlocked());
        EXPECT_TRUE(same(at(0), stored(bond(1), 0)));
        if (c.op == Op::WRITE_BUFFER) {
            EXPECT_TRUE(same(at(1), stored(next, 1))) << "a refused write leaves the slot erased for the next";
        } else {
            // The first add left keys in slot 1 without STATE. Flash that is already programmed
            // can't take a new record, so the next add zeroes the pair there and goes on to slot
            // 2.
            EXPECT_EQ(at(1).STATE, 0) << "a slot with keys but no STATE is retired";
            EXPECT_TRUE(same(at(2), stored(next, 2)));
        }
    }
}

TEST_F(BondListTest, AFailedEraseStopsTheCompactionBeforeAnythingIsWritten)
{
    // Slots 3, 7 and so on up to 27 are valid, seven in all. With the last slot in use and the
    // list not full, the add must compact.
    for (uint8_t slot = 0; slot < BONDLIST_SLOT_COUNT; slot++)
        put(slot, bond(slot), slot % 4 == 3 ? static_cast<uint8_t>(slot + 1) : 0);
    std::vector<uint8_t> before = vchip::flash::nvr2();
    vchip::flash::fail_call(Op::ERASE_SECTOR, FLASH_ERR_ERASE_FAILED);
    BondInfo_Type added = bond(50);
    bool ok = true;
    ASSERT_EQ(run([&](const BondApi &b) { ok = b.add(&added); }), Outcome::DONE);
    EXPECT_FALSE(ok);
    // The old bonds exist in flash until the erase succeeds, so stopping here loses none of them.
    EXPECT_EQ(vchip::flash::nvr2(), before);
    EXPECT_EQ(calls(Op::WRITE_BUFFER) + calls(Op::WRITE_WORD_PAIR), 0);
}

// ---- The write-enable bracket ----

struct StopCase {
    // How a controller reacts to the bracket and at which of its two edges the chip must stop. At
    // most one of the two flags is set; with neither, the job runs to its end.
    const char *name;
    vchip::flash::Controller controller;
    bool stops_on_unlock;
    bool stops_on_lock;
};

TEST_F(BondListTest, AControllerThatDoesNotFollowTheBracketStopsTheChip)
{
    const StopCase cases[] = {
        {"follows", vchip::flash::Controller::FOLLOWS, false, false},
        {"ignores the unlock", vchip::flash::Controller::IGNORES_UNLOCK, true, false},
        {"ignores the lock", vchip::flash::Controller::IGNORES_LOCK, false, true},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A stopped chip can't run another job, so each case gets a fresh one before its
        // controller is set.
        power_off();
        power_on();
        vchip::flash::set_controller(c.controller);
        // Tells how far the job got: 0 if it stopped in the unlock, 1 if in the lock, 2 if both
        // returned.
        int reached = 0;
        Outcome o = run([&](const BondApi &b) {
            // Two enabled interrupts and one pending are set up beforehand, so the checks below
            // can see that a stop disables the former and clears the latter, while a normal
            // bracket leaves them alone.
            NVIC_EnableIRQ(BLE_EVENT_IRQn);
            NVIC_EnableIRQ(DMA0_IRQn);
            NVIC_SetPendingIRQ(DIO3_IRQn);
            b.write_enable(true);
            reached = 1;
            b.write_enable(false);
            reached = 2;
        });
        bool stops = c.stops_on_unlock || c.stops_on_lock;
        EXPECT_EQ(o, stops ? Outcome::STUCK : Outcome::DONE) << outcome_name(o);
        EXPECT_EQ(reached, c.stops_on_unlock ? 0 : c.stops_on_lock ? 1 : 2);
        // STUCK alone would also fit an endless loop; this asks the chip whether its CPU has
        // really halted.
        EXPECT_EQ(vchip::chip_cpu_halted(), stops);
        EXPECT_EQ(vchip::irq::enabled(BLE_EVENT_IRQn), !stops);
        EXPECT_EQ(vchip::irq::enabled(DMA0_IRQn), !stops);
        EXPECT_EQ(vchip::irq::pending(DIO3_IRQn), !stops);
    }
}

TEST_F(BondListTest, AnAddThatCannotUnlockStopsBeforeWritingAndOneThatCannotLockAfter)
{
    BondInfo_Type added = bond(1);
    vchip::flash::set_controller(vchip::flash::Controller::IGNORES_UNLOCK);
    // The unlock comes before the first flash write of the add, so the slot stays blank and no
    // buffer write is counted.
    EXPECT_EQ(run([&](const BondApi &b) { b.add(&added); }), Outcome::STUCK);
    EXPECT_TRUE(slot_erased(0));
    EXPECT_EQ(calls(Op::WRITE_BUFFER), 0);

    power_off();
    power_on();
    vchip::flash::set_controller(vchip::flash::Controller::IGNORES_LOCK);
    // Here the record is complete when the chip stops, because the lock is checked after the STATE
    // pair has been written. The bond is in flash although add never returned.
    EXPECT_EQ(run([&](const BondApi &b) { b.add(&added); }), Outcome::STUCK);
    EXPECT_TRUE(same(at(0), stored(bond(1), 0))) << "the write ran; the lock did not take";
}

} // namespace
