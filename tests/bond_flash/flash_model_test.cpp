// The virtual chip's NVR2 sector, its controller registers and the ROM flash routines.
#include <cstring>

#include "kestrel.h"
#include "module_chip.h"
#include "vchip/chip.h"
#include "vchip/flash.h"
#include "vchip/regs.h"
#include "vchip/time.h"

namespace {

using vchip::flash::Op;

// Gives a host pointer for a chip address, so the tests see the sector as firmware reads would.
// static_cast cannot drop qualifiers, so const_cast goes first.
const uint8_t *mapped(uint32_t addr) { return static_cast<const uint8_t *>(const_cast<const void *>(Sys_MemoryMap(addr))); }

uint32_t word(uint32_t addr)
{
    uint32_t w;
    // Copying the bytes avoids reading through a cast pointer, which alignment and aliasing rules
    // might forbid. The word comes out in host byte order.
    std::memcpy(&w, mapped(addr), 4);
    return w;
}

// NVR2 has to be selected before the key is written, because a key written without that selection
// does not unlock.
void unlock(uint32_t key = FLASH_NVR_WRITE_UNLOCK_KEY)
{
    FLASH->NVR_CTRL = FLASH_NVR_CTRL_NVR2;
    FLASH->NVR_WRITE_UNLOCK = key;
}

// These tests call the ROM routines straight from the test body, without bondtest::run. Each
// starts from a fresh power-on with the sector erased and locked, so a test that programs must
// call unlock() first.
class FlashModelTest : public ::testing::Test {
protected:
    void SetUp() override { vchip::chip_bare_power_on(); }
};

TEST_F(FlashModelTest, NVR2StartsErasedOrFromThePowerOnContentAndReadsThroughTheMemoryMap)
{
    for (uint32_t a = FLASH_NVR2_BASE; a < FLASH_NVR2_BASE + FLASH_NVR2_SIZE; a += 4)
        ASSERT_EQ(word(a), 0xFFFFFFFFu) << std::hex << a;
    std::vector<uint8_t> content(FLASH_NVR2_SIZE);
    // The values wrap at 256, so byte 37 holds 259 - 256 = 3. Neighbouring bytes differ, which
    // makes content loaded at a shifted offset show up.
    for (size_t i = 0; i < content.size(); i++)
        content[i] = static_cast<uint8_t>(i * 7);
    // This only stages the content; the next power-on puts it into the sector and uses it up.
    vchip::flash::set_power_on_content(content);
    vchip::chip_bare_power_on();
    EXPECT_EQ(std::memcmp(mapped(FLASH_NVR2_BASE), content.data(), content.size()), 0);
    vchip::chip_bare_power_on();
    EXPECT_EQ(word(FLASH_NVR2_BASE), 0xFFFFFFFFu) << "the content is for one power-on";
}

// ctrl and key are written in that order to a sector that is already unlocked, and unlocked is the
// state expected afterwards.
struct LockCase {
    const char *name;
    uint32_t ctrl;
    uint32_t key;
    bool unlocked;
};

TEST_F(FlashModelTest, OnlyTheKeyWithNVR2SelectedUnlocksAndAnyOtherValueLocks)
{
    const LockCase cases[] = {
        {"key", FLASH_NVR_CTRL_NVR2, FLASH_NVR_WRITE_UNLOCK_KEY, true},
        {"wrong key", FLASH_NVR_CTRL_NVR2, FLASH_NVR_WRITE_UNLOCK_KEY ^ 1u, false},
        {"zero", FLASH_NVR_CTRL_NVR2, 0, false},
        {"key, NVR2 not selected", 0x1, FLASH_NVR_WRITE_UNLOCK_KEY, false},
    };
    for (const LockCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts unlocked. A case that expects a locked sector thus shows that the
        // write itself locked it, not merely that it failed to unlock.
        unlock();
        ASSERT_EQ(FLASH->IF_STATUS & FLASH_IF_STATUS_UNLOCK_MASK, FLASH_IF_STATUS_NVR2_UNLOCKED);
        FLASH->NVR_CTRL = c.ctrl;
        FLASH->NVR_WRITE_UNLOCK = c.key;
        EXPECT_EQ(FLASH->IF_STATUS & FLASH_IF_STATUS_UNLOCK_MASK, c.unlocked ? FLASH_IF_STATUS_NVR2_UNLOCKED : 0u);
        EXPECT_EQ(uint32_t(FLASH->NVR_WRITE_UNLOCK), 0u) << "the key does not read back";
    }
}

TEST_F(FlashModelTest, ALockedSectorRefusesEveryChange)
{
    const uint32_t data[2] = {0, 0};
    EXPECT_EQ(Flash_WriteWordPair(FLASH_NVR2_BASE, 0, 0), uint32_t(FLASH_ERR_WRITE_NOT_ENABLED));
    EXPECT_EQ(Flash_WriteBuffer(FLASH_NVR2_BASE, 2, data), uint32_t(FLASH_ERR_WRITE_NOT_ENABLED));
    unlock();
    // Leaves a recognisable word behind, so the refused erase below can be seen to have changed
    // nothing.
    ASSERT_EQ(Flash_WriteWordPair(FLASH_NVR2_BASE, 0x12345678u, 0), uint32_t(FLASH_ERR_NONE));
    FLASH->NVR_WRITE_UNLOCK = 0;
    EXPECT_EQ(Flash_EraseSector(FLASH_NVR2_BASE), uint32_t(FLASH_ERR_WRITE_NOT_ENABLED));
    EXPECT_EQ(word(FLASH_NVR2_BASE), 0x12345678u);
}

TEST_F(FlashModelTest, ProgrammingOnlyClearsBitsAndARefusedWriteChangesNothing)
{
    unlock();
    const uint32_t first[4] = {0xF0F0F0F0u, 0xFFFF0000u, 0x0F0F0F0Fu, 0x0000FFFFu};
    ASSERT_EQ(Flash_WriteBuffer(FLASH_NVR2_BASE, 4, first), uint32_t(FLASH_ERR_NONE));
    // Clearing more bits is fine; the last word would set bits back, so none of it is written.
    const uint32_t second[4] = {0x70F0F0F0u, 0x0F0F0000u, 0x0F0F0F0Fu, 0x0001FFFFu};
    // Word 3 holds 0x0000FFFF and 0x0001FFFF needs bit 16 back. The first two words would only
    // clear bits, yet they must keep their old values too: a buffer is accepted or refused as a
    // whole.
    EXPECT_EQ(Flash_WriteBuffer(FLASH_NVR2_BASE, 4, second), uint32_t(FLASH_ERR_PROG_FAILED));
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(word(FLASH_NVR2_BASE + 4u * i), first[i]) << i;
    // Same as the second buffer but for the last word: 0x00000001 only keeps a bit that is still
    // set in 0x0000FFFF. Word 2 is programmed with the value it already has, which is allowed.
    const uint32_t third[4] = {0x70F0F0F0u, 0x0F0F0000u, 0x0F0F0F0Fu, 0x00000001u};
    EXPECT_EQ(Flash_WriteBuffer(FLASH_NVR2_BASE, 4, third), uint32_t(FLASH_ERR_NONE));
    EXPECT_EQ(word(FLASH_NVR2_BASE), 0x70F0F0F0u);
    EXPECT_EQ(word(FLASH_NVR2_BASE + 4), 0x0F0F0000u);
    EXPECT_EQ(word(FLASH_NVR2_BASE + 12), 0x00000001u);
    // The word there is 0x0F0F0F0F. All ones is not taken as "leave unchanged"; it asks for
    // cleared bits to be set and is refused.
    EXPECT_EQ(Flash_WriteWordPair(FLASH_NVR2_BASE + 8, 0xFFFFFFFFu, 0), uint32_t(FLASH_ERR_PROG_FAILED));

    vchip::Time start = vchip::now();
    EXPECT_EQ(Flash_EraseSector(FLASH_NVR2_BASE + 0x123), uint32_t(FLASH_ERR_NONE)) << "any address in the sector";
    // The erase takes virtual time, so the clock has moved on by the time the call returns.
    EXPECT_GE(vchip::now() - start, vchip::flash::SECTOR_ERASE_TIME);
    for (uint32_t a = FLASH_NVR2_BASE; a < FLASH_NVR2_BASE + FLASH_NVR2_SIZE; a += 4)
        ASSERT_EQ(word(a), 0xFFFFFFFFu) << std::hex << a;
}

// length counts 32-bit words, not bytes.
struct BadCall {
    const char *name;
    uint32_t addr;
    uint32_t length;
    uint32_t status;
};

TEST_F(FlashModelTest, RoutinesRefuseAddressesAndLengthsOutsideTheSector)
{
    // With the sector unlocked, a refusal below cannot be put down to the lock.
    unlock();
    // Two words longer than the sector, 514 in all, so even the longest case passes a buffer that
    // is really that long. The zeros would show in the erased sector if a write at its start got
    // through.
    static const uint32_t data[FLASH_NVR2_SIZE / 4 + 2] = {};
    // The case "past the end" starts on the last word pair, at offset 2040, and its 16 bytes would
    // reach 2056 in a sector of 2048. Its start address is valid, so the end has to be checked as
    // well.
    const BadCall cases[] = {
        {"not on a word pair", FLASH_NVR2_BASE + 4, 2, FLASH_ERR_BAD_ADDRESS},
        {"below the sector", FLASH_NVR2_BASE - 8, 2, FLASH_ERR_BAD_ADDRESS},
        {"past the end", FLASH_NVR2_BASE + FLASH_NVR2_SIZE - 8, 4, FLASH_ERR_BAD_ADDRESS},
        {"main flash", 0x00100000u, 2, FLASH_ERR_BAD_ADDRESS},
        {"no words", FLASH_NVR2_BASE, 0, FLASH_ERR_BAD_LENGTH},
        {"more than the sector", FLASH_NVR2_BASE, FLASH_NVR2_SIZE / 4 + 2, FLASH_ERR_BAD_LENGTH},
    };
    for (const BadCall &c : cases)
        EXPECT_EQ(Flash_WriteBuffer(c.addr, c.length, data), c.status) << c.name;
    EXPECT_EQ(Flash_WriteWordPair(FLASH_NVR2_BASE + 4, 0, 0), uint32_t(FLASH_ERR_BAD_ADDRESS));
    EXPECT_EQ(Flash_EraseSector(0x00100000u), uint32_t(FLASH_ERR_BAD_ADDRESS));
    // The first address behind the sector is already outside it.
    EXPECT_EQ(Flash_EraseSector(FLASH_NVR2_BASE + FLASH_NVR2_SIZE), uint32_t(FLASH_ERR_BAD_ADDRESS));
    EXPECT_EQ(word(FLASH_NVR2_BASE), 0xFFFFFFFFu);
}

TEST_F(FlashModelTest, AnInjectedFailureHitsTheChosenCallOnlyAndChangesNothing)
{
    unlock();
    // The last argument picks the call that fails, counted from 1: the first write succeeds, the
    // second returns the error, and the third, with the same arguments, succeeds.
    vchip::flash::fail_call(Op::WRITE_WORD_PAIR, FLASH_ERR_COPIER_BUSY, 2);
    EXPECT_EQ(Flash_WriteWordPair(FLASH_NVR2_BASE, 0xFFFFFFFEu, 0xFFFFFFFFu), uint32_t(FLASH_ERR_NONE));
    EXPECT_EQ(Flash_WriteWordPair(FLASH_NVR2_BASE + 8, 0, 0), uint32_t(FLASH_ERR_COPIER_BUSY));
    EXPECT_EQ(word(FLASH_NVR2_BASE + 8), 0xFFFFFFFFu);
    EXPECT_EQ(Flash_WriteWordPair(FLASH_NVR2_BASE + 8, 0, 0), uint32_t(FLASH_ERR_NONE));
    // The failed call is counted as well.
    EXPECT_EQ(vchip::flash::calls(Op::WRITE_WORD_PAIR), 3);
}

TEST_F(FlashModelTest, TheControllerCanBeMadeToIgnoreTheUnlockOrTheLock)
{
    // The correct key has no effect in this mode, and IF_STATUS shows it. Code that reads the
    // status after unlocking can notice this before it tries to write.
    vchip::flash::set_controller(vchip::flash::Controller::IGNORES_UNLOCK);
    unlock();
    EXPECT_EQ(FLASH->IF_STATUS & FLASH_IF_STATUS_UNLOCK_MASK, 0u);
    EXPECT_EQ(Flash_WriteWordPair(FLASH_NVR2_BASE, 0, 0), uint32_t(FLASH_ERR_WRITE_NOT_ENABLED));
    // The new mode replaces the one before, so the key works again, but writing zero no longer
    // locks the sector.
    vchip::flash::set_controller(vchip::flash::Controller::IGNORES_LOCK);
    unlock();
    FLASH->NVR_WRITE_UNLOCK = 0;
    EXPECT_EQ(FLASH->IF_STATUS & FLASH_IF_STATUS_UNLOCK_MASK, FLASH_IF_STATUS_NVR2_UNLOCKED);
}

// ---- On the CPU thread: time, interrupts and power losses ----

using FlashOnCpuTest = bondtest::ModuleTest;
using bondtest::Outcome;

TEST_F(FlashOnCpuTest, EventsRunWhileARoutineProgramsAndResetsLockTheSectorButKeepItsContent)
{
    bool event_ran = false;
    vchip::Time start = vchip::now(), done_at = 0;
    uint32_t status = 1;
    ASSERT_EQ(bondtest::run([&](const bondtest::BondApi &) {
                  unlock();
                  // The event has to fall due while the buffer is still being programmed. It sets
                  // a variable outside the lambda, which is still there when the checks run.
                  vchip::schedule_in(100 * vchip::US, [&] { event_ran = true; });
                  // 18 words are 9 word pairs, hence the minimum time checked below. The last word
                  // lies at 17 * 4 = 68, the offset read after the reset.
                  static const uint32_t data[18] = {};
                  status = Flash_WriteBuffer(FLASH_NVR2_BASE, 18, data);
                  done_at = vchip::now();
              }),
              Outcome::DONE);
    EXPECT_EQ(status, uint32_t(FLASH_ERR_NONE));
    EXPECT_TRUE(event_ran);
    EXPECT_GE(done_at - start, 9 * vchip::flash::PAIR_PROGRAM_TIME);
    EXPECT_TRUE(vchip::flash::nvr2_unlocked());

    vchip::chip_request_reset("test");
    // The requested reset hits this run although its body is empty. Afterwards the lock is back,
    // while the programmed words remain.
    ASSERT_EQ(bondtest::run([](const bondtest::BondApi &) {}), Outcome::POWER_LOST);
    EXPECT_FALSE(vchip::flash::nvr2_unlocked());
    EXPECT_EQ(word(FLASH_NVR2_BASE + 68), 0u);
}

TEST_F(FlashOnCpuTest, APowerLossKeepsTheWordPairsProgrammedBeforeItAndNoneAfter)
{
    const uint32_t cuts[] = {vchip::flash::BEFORE, 1, 2, 5, 8, vchip::flash::AFTER};
    for (uint32_t cut : cuts) {
        SCOPED_TRACE(testing::Message() << "after " << cut << " words");
        // Refills the model's memory directly, without a flash routine. Words kept from an earlier
        // cut would otherwise look as if this pass had programmed them.
        std::memset(vchip::flash::nvr2_data(), 0xFF, FLASH_NVR2_SIZE);
        // The loss is armed before the run and strikes inside the next Flash_WriteBuffer call,
        // after the given number of words.
        vchip::flash::lose_power(Op::WRITE_BUFFER, cut);
        int boots = bondtest::boots();
        ASSERT_EQ(bondtest::run([&](const bondtest::BondApi &) {
                      // Needed in every pass, since each restart leaves the sector locked.
                      unlock();
                      static const uint32_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
                      Flash_WriteBuffer(FLASH_NVR2_BASE, 8, data);
                  }),
                  Outcome::POWER_LOST);
        EXPECT_EQ(bondtest::boots(), boots + 1) << "the module starts again";
        // Only whole pairs survive, so the cut is rounded down to an even number: 1 gives 0, 2
        // gives 2, 5 gives 4. After a cut at 5, words 0 to 3 read 1 to 4 and the rest stay erased.
        // AFTER is a marker for the finished call, so it is mapped to all 8 words.
        uint32_t kept = cut == vchip::flash::AFTER ? 8 : cut / 2 * 2;
        for (uint32_t i = 0; i < 8; i++)
            EXPECT_EQ(word(FLASH_NVR2_BASE + 4 * i), i < kept ? i + 1 : 0xFFFFFFFFu) << "word " << i;
    }
}

TEST_F(FlashOnCpuTest, APowerLossBeforeAnEraseKeepsTheSectorAndOneAfterItFindsItErased)
{
    // An erase is tested only before it starts and after it ends, with no cut in between.
    for (uint32_t cut : {vchip::flash::BEFORE, vchip::flash::AFTER}) {
        // Zeros everywhere make an untouched sector differ from an erased one in every bit.
        std::memset(vchip::flash::nvr2_data(), 0x00, FLASH_NVR2_SIZE);
        vchip::flash::lose_power(Op::ERASE_SECTOR, cut);
        ASSERT_EQ(bondtest::run([](const bondtest::BondApi &) {
                      unlock();
                      Flash_EraseSector(FLASH_NVR2_BASE);
                  }),
                  Outcome::POWER_LOST);
        // Offset 0x400 is the middle of the sector, away from the address passed to the erase.
        EXPECT_EQ(word(FLASH_NVR2_BASE + 0x400), cut == vchip::flash::BEFORE ? 0u : 0xFFFFFFFFu);
    }
}

} // namespace
