// Long seeded sequences of bond-list operations, with flash routines failing at random, checked
// after every step against a small model of the sector's slots.
#include <cstring>
#include <random>

#include "module_chip.h"

namespace {

using namespace bondtest;
using vchip::flash::Op;

// What a slot holds, as far as the list cares.
enum class Kind { ERASED, VALID, REMOVED, LEFTOVER /* keys programmed, STATE still erased */ };

// One slot as the model sees it. The record is meaningful only while kind is VALID; the other
// kinds are checked by their STATE or by being blank, not by their old contents.
struct Slot {
    Kind kind = Kind::ERASED;
    BondInfo_Type record{};
};

// The list's behaviour over slots, routine call by routine call, so that a failure armed for
// the nth call of a routine lands where it lands on the chip.
struct Model {
    Slot slots[BONDLIST_SLOT_COUNT];
    bool armed = false;
    // The routine that is to fail; read only while armed is set.
    Op fail_op{};
    // Matching calls left until the failure, the failing one included.
    int fail_nth = 0;

    bool call_fails(Op op)
    {
        // The order of the tests matters: the countdown moves only for the armed routine. With
        // fail_nth 3 on WRITE_BUFFER, two buffer writes pass and the third fails, however many
        // word pairs come between. A failure happens once and then disarms itself.
        if (armed && op == fail_op && --fail_nth == 0) {
            armed = false;
            return true;
        }
        return false;
    }

    int size() const
    {
        int n = 0;
        for (const Slot &s : slots)
            n += s.kind == Kind::VALID;
        return n;
    }

    // Writes one record: keys, then STATE.
    bool write(uint8_t i, const BondInfo_Type &r)
    {
        // A refused key write leaves the slot erased, so a later add can use it again.
        if (call_fails(Op::WRITE_BUFFER))
            return false;
        // The keys are in flash by now but STATE is not, so the slot is neither valid nor free.
        if (call_fails(Op::WRITE_WORD_PAIR)) {
            slots[i].kind = Kind::LEFTOVER;
            return false;
        }
        slots[i] = {Kind::VALID, stored(r, i)};
        return true;
    }

    bool remove_all()
    {
        bool blank = true;
        for (const Slot &s : slots)
            blank = blank && s.kind == Kind::ERASED;
        // A blank sector succeeds without a flash call, so an armed erase failure isn't used up
        // here.
        if (blank)
            return true;
        // A failed erase leaves the slots as they were, and the old bonds stay valid.
        if (call_fails(Op::ERASE_SECTOR))
            return false;
        for (Slot &s : slots)
            s = Slot{};
        return true;
    }

    bool add(BondInfo_Type &b)
    {
        // The limit is checked before anything else, so a full list is refused without a flash
        // call and without a change to the caller's STATE.
        if (size() >= static_cast<int>(BONDLIST_MAX_BONDS))
            return false;
        // Each round retires one leftover or ends the add. With a leftover in slot 3, the first
        // round marks it removed and the second writes to the next erased slot.
        for (;;) {
            // The last slot alone decides between append and compaction; a removed record or a
            // leftover there counts as in use. It also bounds the search below, which stops at the
            // last slot at the latest because that one is erased.
            if (slots[BONDLIST_SLOT_COUNT - 1].kind != Kind::ERASED)
                return compact(b);
            uint8_t i = 0;
            while (slots[i].kind != Kind::ERASED && slots[i].kind != Kind::LEFTOVER)
                i++;
            if (slots[i].kind == Kind::ERASED) {
                // Set before the write, so the caller sees the new STATE even when the write then
                // fails. For slot 5 it is 6.
                b.STATE = static_cast<uint8_t>(i + 1);
                return write(i, b);
            }
            // Retiring a leftover costs a word-pair call and so moves the countdown. If the second
            // pair is to fail, the retirement passes and the STATE write of the new bond fails.
            if (call_fails(Op::WRITE_WORD_PAIR))
                return false;
            slots[i].kind = Kind::REMOVED;
        }
    }

    bool compact(const BondInfo_Type &b)
    {
        // The valid records must be copied out first, because remove_all clears the slots they
        // live in.
        std::vector<BondInfo_Type> list;
        for (const Slot &s : slots)
            if (s.kind == Kind::VALID)
                list.push_back(s.record);
        // The new bond goes last, behind the old ones in slot order.
        list.push_back(b);
        if (!remove_all())
            return false;
        // write() gives each record the STATE of its new slot. If a write fails, the records after
        // it are lost, since the sector has already been erased.
        for (uint8_t i = 0; i < list.size(); i++)
            if (!write(i, list[i]))
                return false;
        return true;
    }

    int find_addr(const uint8_t *addr, uint8_t type) const
    {
        // The whole type byte is compared, and the lowest matching slot wins when an address is
        // stored twice.
        for (int i = 0; i < static_cast<int>(BONDLIST_SLOT_COUNT); i++)
            if (slots[i].kind == Kind::VALID && slots[i].record.ADDR_TYPE == type &&
                std::memcmp(slots[i].record.ADDR, addr, BD_ADDR_LEN) == 0)
                return i;
        return -1;
    }

    int find_irk(const uint8_t *irk) const
    {
        static const uint8_t none[GAP_KEY_LEN] = {};
        // An IRK of zeros means that the central gave none, so it must not match a bond stored
        // without one.
        if (std::memcmp(irk, none, GAP_KEY_LEN) == 0)
            return -1;
        for (int i = 0; i < static_cast<int>(BONDLIST_SLOT_COUNT); i++)
            if (slots[i].kind == Kind::VALID && std::memcmp(slots[i].record.IRK, irk, GAP_KEY_LEN) == 0)
                return i;
        return -1;
    }

    bool remove(const uint8_t *addr, uint8_t type)
    {
        int i = find_addr(addr, type);
        // A miss makes no flash call and leaves the countdown alone. With duplicates, one call
        // removes the first copy and the later ones stay valid.
        if (i < 0 || call_fails(Op::WRITE_WORD_PAIR))
            return false;
        slots[i].kind = Kind::REMOVED;
        return true;
    }
};

// Compares the real sector with the model, slot by slot. An ASSERT here leaves just this function,
// so the caller has to ask HasFatalFailure() before it goes on.
void check_sector(const Model &m, int step)
{
    for (uint8_t i = 0; i < BONDLIST_SLOT_COUNT; i++) {
        const Slot &s = m.slots[i];
        BondInfo_Type r = at(i);
        switch (s.kind) {
        case Kind::ERASED:
            ASSERT_TRUE(slot_erased(i)) << "step " << step << ", slot " << int(i);
            break;
        case Kind::VALID:
            ASSERT_TRUE(same(r, s.record)) << "step " << step << ": valid record in slot " << int(i) << " damaged";
            break;
        case Kind::REMOVED:
            ASSERT_EQ(r.STATE, 0) << "step " << step << ", slot " << int(i);
            break;
        case Kind::LEFTOVER:
            ASSERT_EQ(r.STATE, BOND_INFO_STATE_ERASED) << "step " << step << ", slot " << int(i);
            // Together with the erased STATE this tells a leftover from a blank slot: some key
            // byte must have been programmed.
            ASSERT_FALSE(slot_erased(i)) << "step " << step << ", slot " << int(i);
            break;
        }
    }
    // The bytes between the last slot and the end of the sector belong to no record and must stay
    // erased.
    const uint8_t *tail = vchip::flash::nvr2_data() + BONDLIST_SLOT_COUNT * BONDLIST_RECORD_SIZE;
    for (uint32_t i = 0; i < FLASH_NVR2_SIZE - BONDLIST_SLOT_COUNT * BONDLIST_RECORD_SIZE; i++)
        ASSERT_EQ(tail[i], 0xFF) << "step " << step << ": bytes behind the slots were written";
}

// Counts how often the rarer paths were taken, since a random run that missed them would pass
// without proving much.
struct Coverage {
    int compactions = 0, failed_adds = 0, failed_removes = 0, refused_full = 0, leftovers_retired = 0;
};

class BondListRandomTest : public ModuleTest, public ::testing::WithParamInterface<uint32_t> {};

// Each step performs one random operation on the model first and then on the module, with the same
// failure armed in both, and compares results and sector. The wanted result seeds its opposite
// into got, so a job that did not store its answer would fail the comparison.
TEST_P(BondListRandomTest, TheSectorHoldsExactlyTheModelsBondsAfterEveryStep)
{
    std::mt19937 rng(GetParam());
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    Model m;
    Coverage cov;
    // Six centrals, each with either address type, so that adds repeat and removes miss.
    auto make_bond = [&](int who, uint8_t type) {
        BondInfo_Type b;
        std::memset(&b, 0, sizeof b);
        auto *bytes = reinterpret_cast<uint8_t *>(&b);
        for (size_t i = 0; i < sizeof b; i++)
            bytes[i] = static_cast<uint8_t>(rng());
        // The address depends on who alone: central 2 starts with 0x30 + 0x22 = 0x52 and counts
        // up. The keys stay random, so two bonds of one central can be told apart.
        for (int i = 0; i < BD_ADDR_LEN; i++)
            b.ADDR[i] = static_cast<uint8_t>(0x30 + who * 0x11 + i);
        b.ADDR_TYPE = type;
        if (pick(4) == 0)
            std::memset(b.IRK, 0, GAP_KEY_LEN);
        return b;
    };

    const int steps = 1000;
    for (int step = 0; step < steps; step++) {
        if (pick(5) == 0) {
            static const Op ops[] = {Op::WRITE_BUFFER, Op::WRITE_WORD_PAIR, Op::ERASE_SECTOR};
            m.armed = true;
            m.fail_op = ops[pick(3)];
            m.fail_nth = pick(2) == 0 ? 1 : 2 + pick(8); // later calls land inside a compaction
            // The error code is random because the model treats whatever code comes back as a
            // plain failure; routine and call number must be the same on both sides.
            vchip::flash::fail_call(m.fail_op, static_cast<uint32_t>(1 + pick(8)), m.fail_nth);
        }
        int who = pick(6);
        uint8_t type = static_cast<uint8_t>(pick(2));
        int roll = pick(100);
        if (roll < 45) {
            BondInfo_Type b = make_bond(who, type), expect = b;
            // Both flags have to be taken before the model's add changes the slots.
            bool full = m.size() >= static_cast<int>(BONDLIST_MAX_BONDS);
            bool compacting = !full && m.slots[BONDLIST_SLOT_COUNT - 1].kind != Kind::ERASED;
            auto leftovers = [&] {
                int n = 0;
                for (const Slot &s : m.slots)
                    n += s.kind == Kind::LEFTOVER;
                return n;
            };
            int leftovers_before = leftovers();
            bool want = m.add(expect), got = !want;
            ASSERT_EQ(run([&](const BondApi &api) { got = api.add(&b); }), Outcome::DONE);
            ASSERT_EQ(got, want) << "step " << step << ": add";
            ASSERT_EQ(b.STATE, expect.STATE) << "step " << step << ": the caller's STATE";
            cov.refused_full += full;
            cov.compactions += compacting && want;
            cov.failed_adds += !want && !full;
            cov.leftovers_retired += !compacting && leftovers() < leftovers_before;
        } else if (roll < 67) {
            BondInfo_Type target = make_bond(who, type);
            bool want = m.remove(target.ADDR, type), got = !want;
            ASSERT_EQ(run([&](const BondApi &api) { got = api.remove(&target); }), Outcome::DONE);
            ASSERT_EQ(got, want) << "step " << step << ": remove";
            // If the address is still in the model after a failed remove, flash refused the write;
            // otherwise it was a plain miss.
            cov.failed_removes += !want && m.find_addr(target.ADDR, type) >= 0;
        } else if (roll < 78) {
            BondInfo_Type key = make_bond(who, type), result = make_bond(0, 0), untouched = result;
            int i = m.find_addr(key.ADDR, type);
            bool got = i < 0;
            ASSERT_EQ(run([&](const BondApi &api) { got = api.find_by_addr(key.ADDR, type, &result); }),
                      Outcome::DONE);
            ASSERT_EQ(got, i >= 0) << "step " << step << ": find by address";
            // On a miss the result buffer must keep the bytes it had before the call.
            BondInfo_Type expect = untouched;
            if (i >= 0) {
                expect = m.slots[i].record;
                expect.ADDR_TYPE &= 1;
            }
            ASSERT_TRUE(same(result, expect)) << "step " << step;
        } else if (roll < 89) {
            // Mostly the key of a stored bond, sometimes one nobody has.
            BondInfo_Type key = make_bond(who, type);
            int stored_at = pick(BONDLIST_SLOT_COUNT);
            // Two times in three the key comes from the picked slot, if that slot is valid. It may
            // be a zero IRK, which must miss as well.
            if (pick(3) != 0 && m.slots[stored_at].kind == Kind::VALID)
                key = m.slots[stored_at].record;
            int i = m.find_irk(key.IRK);
            BondInfo_Type result{};
            bool got = i < 0;
            ASSERT_EQ(run([&](const BondApi &api) { got = api.find_by_irk(key.IRK, &result); }), Outcome::DONE);
            ASSERT_EQ(got, i >= 0) << "step " << step << ": find by IRK";
            if (i >= 0) {
                ASSERT_TRUE(same(result, m.slots[i].record)) << "step " << step;
            }
        } else if (roll < 99) {
            gap_sec_key keys[BONDLIST_MAX_BONDS];
            uint8_t n = 0, size = 0;
            ASSERT_EQ(run([&](const BondApi &api) {
                          n = api.get_irks(keys);
                          size = api.size();
                      }),
                      Outcome::DONE);
            ASSERT_EQ(size, m.size()) << "step " << step;
            ASSERT_EQ(n, m.size()) << "step " << step;
            // Keys come packed in slot order, so k moves on for valid slots only.
            int k = 0;
            for (const Slot &s : m.slots) {
                if (s.kind == Kind::VALID) {
                    ASSERT_EQ(std::memcmp(keys[k++].key, s.record.IRK, GAP_KEY_LEN), 0) << "step " << step;
                }
            }
        } else {
            bool want = m.remove_all(), got = !want;
            ASSERT_EQ(run([&](const BondApi &api) { got = api.remove_all(); }), Outcome::DONE);
            ASSERT_EQ(got, want) << "step " << step << ": remove all";
        }
        // A failure whose call never came would otherwise reach into the next step; both sides are
        // disarmed together.
        vchip::flash::clear_faults();
        m.armed = false;
        ASSERT_FALSE(vchip::flash::nvr2_unlocked()) << "step " << step << ": the bracket was left open";
        check_sector(m, step);
        if (HasFatalFailure())
            return;
    }
    // The sequences must have reached the paths that matter.
    EXPECT_GT(cov.compactions, 0);
    EXPECT_GT(cov.failed_adds, 0);
    EXPECT_GT(cov.failed_removes, 0);
    // Either path satisfies this check; the three above must each have been reached.
    EXPECT_GT(cov.refused_full + cov.leftovers_retired, 0);
    RecordProperty("compactions", cov.compactions);
    RecordProperty("failed_adds", cov.failed_adds);
    RecordProperty("failed_removes", cov.failed_removes);
}

// Fixed seeds make a failing run repeatable, as mt19937 gives the same sequence for the same seed.
INSTANTIATE_TEST_SUITE_P(Seeds, BondListRandomTest, ::testing::Values(1u, 2u, 3u, 20240611u));

} // namespace
