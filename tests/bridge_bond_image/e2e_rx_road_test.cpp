// The RX road of bridge_bond_image as a phone uses it: a bonded, encrypted central on the 2M PHY
// with long data PDUs writes 244-byte values back to back, as requests and as a burst of
// commands that ends in silence; every byte leaves the UART once, in order, and none that a
// request had acknowledged is missing.
#include <gtest/gtest.h>

#include <string>

#include "bond.h"

namespace bondimg {
namespace {

using sim::Bytes;

constexpr size_t VALUE = 244; // MTU 247 less the write's header

Bytes value(uint8_t seed)
{
    Bytes v(VALUE);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = static_cast<uint8_t>(seed * 37 + i);
    return v;
}

class BondRxRoad : public BondAir {
protected:
    // Pairs on a fast link: MTU 247, data length 251, 2M PHY.
    void pair_on_a_fast_link()
    {
        connect_and_settle();
        central->exchange_mtu(247);
        ASSERT_TRUE(run().ok);
        central->set_data_length(251);
        ASSERT_TRUE(run().ok);
        central->set_phy(vchip::ll::PHY_BIT_2M, vchip::ll::PHY_BIT_2M);
        ASSERT_TRUE(run().ok);
        central->pair();
        ASSERT_TRUE(run().ok) << central->last().text;
        ASSERT_EQ(central->mtu(), 247);
    }
};

TEST_F(BondRxRoad, WriteRequestsBackToBackLeaveTheUartWholeAndInOrder)
{
    pair_on_a_fast_link();
    Bytes sent;
    for (uint8_t i = 0; i < 12; i++) {
        const Bytes v = value(i);
        central->write(RX, v);
        sent.insert(sent.end(), v.begin(), v.end());
    }
    ASSERT_TRUE(settle(10 * SEC));
    Bytes acknowledged;
    uint8_t i = 0;
    for (const sim::Result &r : central->results())
        if (r.op == "write") {
            const Bytes v = value(i);
            if (r.ok)
                acknowledged.insert(acknowledged.end(), v.begin(), v.end());
            else
                EXPECT_EQ(r.att_error, ATT_ERR_INSUFF_RESOURCE) << r.text;
            i++;
        }
    ASSERT_EQ(i, 12);
    ASSERT_TRUE(drain(5 * SEC));
    EXPECT_EQ(uart_out(), acknowledged) << "every acknowledged byte, in order, and no other";
    EXPECT_EQ(acknowledged, sent) << "a write answered at once never outruns the line's heap";
}

// The burst outruns the line; the queue's tail goes on when the transmitter is idle, with no
// later write to push it.
TEST_F(BondRxRoad, ABurstOfWriteCommandsFollowedBySilenceEndsWithEveryByteOut)
{
    pair_on_a_fast_link();
    std::vector<Bytes> burst;
    Bytes sent;
    for (uint8_t i = 0; i < 8; i++) {
        burst.push_back(value(static_cast<uint8_t>(100 + i)));
        sent.insert(sent.end(), burst.back().begin(), burst.back().end());
    }
    const size_t writes_before = messages(GATTC_WRITE_REQ_IND).size();
    ASSERT_TRUE(central->stream_write_commands(RX, burst));
    sim.run_until([&] { return messages(GATTC_WRITE_REQ_IND).size() == writes_before + burst.size(); }, 2 * SEC);
    ASSERT_EQ(messages(GATTC_WRITE_REQ_IND).size(), writes_before + burst.size());
    sim.run_for(10 * US);
    EXPECT_NE(sim.global<overflow_packet_t *>("unhandled_packets"), nullptr) << "the burst outran the line";
    ASSERT_TRUE(drain(5 * SEC));
    EXPECT_EQ(messages(GATTC_WRITE_REQ_IND).size(), writes_before + burst.size()) << "no later write";
    EXPECT_EQ(uart_out(), sent);
}

} // namespace
} // namespace bondimg
