// The register file and the chip's memory map, without an image.
#include <gtest/gtest.h>

#include "kestrel.h"
#include "vchip/chip.h"
#include "vchip/mem.h"
#include "vchip/pads.h"
#include "vchip/regs.h"

namespace {

class RegsTest : public ::testing::Test {
protected:
    void SetUp() override { vchip::chip_bare_power_on(); }
};

TEST_F(RegsTest, BitBandAliasesReachTheirWordAndBit)
{
    // DIO CFG[6] at 0x40000718: bit 0 through its alias word.
    uint32_t alias = 0x42000000u + (0x40000718u - 0x40000000u) * 32u + 0 * 4u;
    // Each register bit has an alias word of its own, and bit 0 of this register is at 0x4200E300.
    // The pad starts as a low output, so writing 1 to the alias must change that single bit and
    // drive the pad high.
    vchip::regs::write(0x40000718, 4, DIO_MODE_GPIO_OUT_0);
    vchip::regs::write(alias, 4, 1);
    EXPECT_EQ(vchip::regs::read(0x40000718, 4), DIO_MODE_GPIO_OUT_1);
    EXPECT_EQ(vchip::regs::read(alias, 4), 1u);
    EXPECT_EQ(vchip::pads::level(6), 1);
    EXPECT_EQ(vchip::regs::read(KESTREL_BITBAND(0x40000740, 6), 4), 1u) << "DATA bit 6 reads the pad";
}

TEST_F(RegsTest, ByteAndHalfwordWritesChangeOnlyTheirLanes)
{
    // Lanes are little-endian: offset 2 holds bits 16 to 23, so 0xAB replaces 0x22. The halfword
    // at offset 0 then replaces 0x3344, and the byte at offset 3 stays 0x11.
    vchip::regs::write(0x40001304, 4, 0x11223344);
    vchip::regs::write(0x40001306, 1, 0xAB);
    EXPECT_EQ(vchip::regs::read(0x40001304, 4), 0x11AB3344u);
    vchip::regs::write(0x40001304, 2, 0xBEEF);
    EXPECT_EQ(vchip::regs::read(0x40001304, 4), 0x11ABBEEFu);
    EXPECT_EQ(vchip::regs::read(0x40001307, 1), 0x11u);
}

TEST_F(RegsTest, AnAccessToAnUnclaimedAddressFaults)
{
    // A bad read records a fault and returns 0 rather than ending the test, so the write below can
    // add a second fault.
    EXPECT_EQ(vchip::regs::read(0x40007000, 4), 0u);
    ASSERT_EQ(vchip::chip_faults().size(), 1u);
    EXPECT_NE(vchip::chip_faults()[0].find("0x40007000"), std::string::npos);
    vchip::regs::write(0x5000000, 4, 1);
    EXPECT_EQ(vchip::chip_faults().size(), 2u);
}

TEST_F(RegsTest, TheRomJumpTableHoldsRoutineAddresses)
{
    for (uint32_t vector : {0x3Cu, 0x40u, 0x5Cu, 0x30u}) {
        uint32_t word = vchip::mem::rom_word(vector);
        EXPECT_NE(word, 0u) << vector;
        // The table can be read in two ways, by rom_word() and through mapped host memory, and
        // both must give the same routine address.
        auto *mapped = static_cast<const uint32_t *>(vchip::mem::host_pointer(vector, 4));
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(*mapped, word);
    }
}

} // namespace
