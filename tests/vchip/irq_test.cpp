// The interrupt controller: which pending lines are served, and when.
#include <gtest/gtest.h>

#include <vector>

#include "kestrel.h"
#include "vchip/chip.h"
#include "vchip/irq.h"
#include "vchip/regs.h"

namespace {

// Handlers are plain functions without a context argument, so they report through this global,
// which SetUp empties.
std::vector<int> served;
void on_line_9() { served.push_back(9); }
void on_line_21() { served.push_back(21); }
void nesting_handler()
{
    served.push_back(24);
    vchip::irq::pend(9);
    vchip::irq::serve(); // a handler never nests
    served.push_back(-24);
}

class IrqTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vchip::chip_bare_power_on();
        served.clear();
        vchip::irq::bind(9, on_line_9);
        vchip::irq::bind(21, on_line_21);
        vchip::irq::bind(24, nesting_handler);
    }
    void enable(int line) { vchip::regs::write(0xE000E100 + 4 * (line / 32), 4, 1u << (line % 32)); }
};

TEST_F(IrqTest, APendingLineIsServedOnlyWhileEnabledAndUnmasked)
{
    // The line is pended just once. It has to survive every blocked serve() below and still be
    // there for the last one.
    vchip::irq::pend(9);
    vchip::irq::serve();
    EXPECT_TRUE(served.empty()) << "disabled";
    enable(9);
    vchip::irq::set_primask(1);
    vchip::irq::serve();
    EXPECT_TRUE(served.empty()) << "PRIMASK set";
    vchip::irq::set_primask(0);
    vchip::irq::set_faultmask(1);
    vchip::irq::serve();
    EXPECT_TRUE(served.empty()) << "FAULTMASK set";
    vchip::irq::set_faultmask(0);
    vchip::irq::serve();
    EXPECT_EQ(served, std::vector<int>{9});
    EXPECT_FALSE(vchip::irq::pending(9)) << "taking an interrupt clears its pending bit";
}

TEST_F(IrqTest, LowerLinesGoFirstAndHandlersNeverNest)
{
    enable(9);
    enable(21);
    enable(24);
    vchip::irq::pend(24);
    vchip::irq::pend(21);
    vchip::irq::serve();
    EXPECT_EQ(served, (std::vector<int>{21, 24, -24, 9}));
}

TEST_F(IrqTest, TheClearRegistersDisableAndUnpendEveryLine)
{
    enable(9);
    vchip::irq::pend(9);
    // Writing ones to the clear-enable register disables lines but leaves their pending bits,
    // which have a clear register of their own.
    vchip::regs::write(0xE000E180, 4, 0xFFFFFFFFu);
    EXPECT_FALSE(vchip::irq::enabled(9));
    EXPECT_TRUE(vchip::irq::pending(9));
    vchip::regs::write(0xE000E280, 4, 0xFFFFFFFFu);
    EXPECT_FALSE(vchip::irq::pending(9));
    EXPECT_EQ(vchip::regs::read(0xE000E200, 4), 0u);
}

} // namespace
