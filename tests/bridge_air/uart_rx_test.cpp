// Bytes arriving on the UART's receive line while a central is connected: the receive ring takes
// them, and nothing of them reaches the air.
#include <gtest/gtest.h>

#include "bridge_air.h"
#include "sim/script.h"
#include "vchip/mem.h"
#include "vchip/regs.h"

namespace bridgeair {
namespace {

TEST_F(BridgeAir, ReceivedUartBytesLandInTheReceiveRingAndNeverOnTheAir)
{
    connect_and_settle();
    central->write(TX_CCCD, {0x01, 0x00}); // even a central that asks for the TX value gets nothing
    ASSERT_TRUE(run().ok);
    size_t att_in = tbtest::messages(GATTC_WRITE_REQ_IND).size() + tbtest::messages(GATTC_READ_REQ_IND).size();

    const sim::BoardCommand *rx = sim::find_board_command("uart-rx");
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(rx->run({"0102030405060708"}), "uart-rx 8 bytes into DIO4: 01 02 03 04 05 06 07 08");
    sim.run_for(500 * MS);

    // One byte per word, wrapping after six words.
    const uint32_t *ring = static_cast<const uint32_t *>(vchip::mem::host_pointer(vchip::regs::peek(0x40000644), 24));
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(std::vector<uint32_t>(ring, ring + 6), (std::vector<uint32_t>{0x07, 0x08, 0x03, 0x04, 0x05, 0x06}));
    EXPECT_TRUE(notifications_on(TX).empty());
    EXPECT_EQ(tbtest::messages(GATTC_WRITE_REQ_IND).size() + tbtest::messages(GATTC_READ_REQ_IND).size(), att_in);
    EXPECT_TRUE(uart_bytes().empty()) << "nothing echoed";
    central->read(TX);
    EXPECT_EQ(run().value, Bytes(10, 0)) << "the TX value stays ten zeros";
    central->read(RX);
    EXPECT_EQ(run().value, Bytes(10, 0));
    EXPECT_TRUE(sim.faults().empty());
}

} // namespace
} // namespace bridgeair
