// The RX value through the air: every accepted write leaves the UART byte for byte, in the order
// of the writes; what the stack or the service refuses never reaches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "bridge_air.h"
#include "vchip/heap.h"
#include "vchip/trace.h"

namespace bridgeair {
namespace {

// n bytes counting up from next, so that any byte out of place shows.
Bytes counting(uint8_t &next, size_t n)
{
    Bytes out(n);
    for (auto &b : out)
        b = next++;
    return out;
}

TEST_F(BridgeAir, WritesOfEveryAdmittedLengthLeaveTheUartByteForByteInTheOrderOfTheWrites)
{
    connect_and_settle();
    Bytes sent;
    std::vector<size_t> sizes;
    uint8_t next = 0;
    auto note = [&](const Bytes &v) {
        sent.insert(sent.end(), v.begin(), v.end());
        sizes.push_back(v.size());
    };

    // Requests back to back, each sent once the one before is answered.
    for (size_t n = 1; n <= 10; n++) {
        Bytes v = counting(next, n);
        central->write(RX, v);
        note(v);
    }
    ASSERT_TRUE(settle());
    // Commands in a burst: the link carries them back to back within one connection event.
    std::vector<Bytes> burst;
    for (size_t n = 10; n >= 1; n--) {
        burst.push_back(counting(next, n));
        note(burst.back());
    }
    size_t burst_first = rx_write_times().size();
    ASSERT_TRUE(central->stream_write_commands(RX, burst));
    sim.run_until([&] { return rx_write_times().size() == sizes.size(); }, 1 * SEC);
    // Requests and commands in turn with pauses longer than the UART timer's period.
    for (size_t n = 1; n <= 10; n++) {
        Bytes v = counting(next, n);
        if (n % 2)
            central->write(RX, v);
        else
            central->write_command(RX, v);
        note(v);
        ASSERT_TRUE(settle());
        sim.run_for(25 * MS);
    }
    ASSERT_TRUE(drain());

    for (auto &r : central->results()) {
        if (r.op == "write" || r.op == "write-cmd") {
            EXPECT_TRUE(r.ok) << r.text;
        }
    }
    std::vector<Time> taken = rx_write_times();
    ASSERT_EQ(taken.size(), sizes.size()) << "every write reached the application once";
    EXPECT_LT(taken[burst_first + burst.size() - 1] - taken[burst_first], 30 * MS) << "the burst shared one event";
    EXPECT_EQ(uart_bytes(), sent);

    // No byte leaves before the application took the write that carried it.
    const auto &line = uart_line();
    ASSERT_EQ(line.size(), sent.size());
    size_t at = 0;
    for (size_t k = 0; k < sizes.size(); k++)
        for (size_t j = 0; j < sizes[k]; j++, at++)
            EXPECT_GE(line[at].t, taken[k]) << "byte " << at << " of write " << k;
}

TEST_F(BridgeAir, ABurstFollowedBySilenceLeavesTheUartWithoutAnotherWrite)
{
    connect_and_settle();
    std::vector<Bytes> burst;
    Bytes sent;
    uint8_t next = 0x40;
    for (int i = 0; i < 12; i++) {
        burst.push_back(counting(next, 10));
        sent.insert(sent.end(), burst.back().begin(), burst.back().end());
    }
    ASSERT_TRUE(central->stream_write_commands(RX, burst));
    sim.run_until([&] { return rx_write_times().size() == burst.size(); }, 1 * SEC);
    ASSERT_EQ(rx_write_times().size(), burst.size());
    sim.run_for(10 * US); // the last one's handler has run
    EXPECT_GT(queued_packets(), 0u) << "the burst outran the line";

    ASSERT_TRUE(drain(2 * SEC));
    EXPECT_EQ(rx_write_times().size(), burst.size()) << "no later write moved the queue";
    EXPECT_EQ(uart_bytes(), sent);
    // While bytes wait the line never rests: each byte starts one frame after the one before.
    const auto &line = uart_line();
    for (size_t i = 1; i < line.size(); i++)
        EXPECT_NEAR(static_cast<double>(line[i].t - line[i - 1].t), static_cast<double>(FRAME), 1000.0)
            << "before byte " << i;
}

TEST_F(BridgeAir, OnALossyAirEveryWriteLeavesTheUartOnceAndInOrder)
{
    connect_and_settle();
    air->set_loss_rate(0.3, 3); // lost packets are sent again; what arrives twice is taken once
    size_t lost = 0;
    air->add_observer([&](const vchip::ll::Packet &, bool was_lost) { lost += was_lost; });
    Bytes sent;
    uint8_t next = 0;
    for (size_t i = 0; i < 40; i++) {
        Bytes v = counting(next, 1 + i % 10);
        if (i % 2)
            central->write(RX, v);
        else
            central->write_command(RX, v);
        sent.insert(sent.end(), v.begin(), v.end());
    }
    ASSERT_TRUE(settle());
    ASSERT_TRUE(drain());
    for (auto &r : central->results())
        EXPECT_TRUE(r.ok) << r.text;
    EXPECT_GT(lost, 20u);
    EXPECT_EQ(rx_write_times().size(), 40u);
    EXPECT_EQ(uart_bytes(), sent);
}

// The shortest connection interval: one write request per event.
class BridgeAirFast : public BridgeAir {
protected:
    static sim::Central::Config fast()
    {
        sim::Central::Config c;
        c.interval = 6; // 7.5 ms
        return c;
    }
    BridgeAirFast() : BridgeAir(fast()) {}
};

// Ten bytes every 7.5 ms is an eighth of the line, but each write needs two transfers.
TEST_F(BridgeAirFast, ASteadyStreamOfTenByteRequestsLosesNothing)
{
    connect_and_settle();
    Bytes sent;
    uint8_t next = 0;
    for (int i = 0; i < 400; i++) { // 3 s, more than the heap could hold queued
        Bytes v = counting(next, 10);
        central->write(RX, v);
        sent.insert(sent.end(), v.begin(), v.end());
    }
    size_t most = 0;
    sim.run_until(
        [&] {
            most = std::max(most, queued_packets());
            return central->idle();
        },
        10 * SEC);
    ASSERT_TRUE(central->idle());
    EXPECT_LE(most, 2u) << "the queue does not grow with the stream";
    ASSERT_TRUE(drain());
    for (auto &r : central->results())
        EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(rx_write_times().size(), 400u);
    EXPECT_EQ(uart_bytes(), sent);
}

// A write command has no answer, so bytes the service has no room for are lost without a word to
// the central: the timeline counts them per link.
TEST_F(BridgeAir, WriteCommandsWithoutRoomAreCountedAsLostInTheTimeline)
{
    connect_and_settle();
    const Bytes w = {1, 2, 3, 4, 5, 6}, ten = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    central->write_command(RX, w); // fits the transmitter whole: no queue node
    ASSERT_TRUE(settle());
    tbtest::TraceCapture trace(vchip::trace::att);
    const size_t limit = vchip::heap::limit();
    vchip::heap::set_limit(0); // ten bytes need a queue node, and there is no room for one
    central->write_command(RX, ten);
    central->write_command(RX, ten);
    ASSERT_TRUE(settle());
    vchip::heap::set_limit(limit);
    drain();
    EXPECT_EQ(uart_bytes(), w);
    const std::string lost = "write command to 0x" + vchip::trace::fmt("%04X", RX) + " not taken (0x11): 10 bytes lost, ";
    EXPECT_TRUE(trace.contains(lost + "10 on this link")) << trace.text();
    EXPECT_TRUE(trace.contains(lost + "20 on this link")) << trace.text();
}

TEST_F(BridgeAir, WritesTheStackOrTheServiceRefusesSendNothingToTheUart)
{
    connect_and_settle();
    const Bytes eleven = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    struct Case {
        const char *what;
        std::function<void(sim::Central &)> start;
        uint8_t att_error; // 0: a command, which has no answer
    } cases[] = {
        {"eleven bytes by request", [&](sim::Central &c) { c.write(RX, eleven); }, 0x0D},
        {"eleven bytes by command", [&](sim::Central &c) { c.write_command(RX, eleven); }, 0},
        {"eleven bytes in two queued pieces",
         [&](sim::Central &c) {
             c.prepare_write(RX, 0, Bytes(eleven.begin(), eleven.begin() + 6));
             c.prepare_write(RX, 6, Bytes(eleven.begin() + 6, eleven.end()));
             c.execute_write();
         },
         0x0D},
        {"a queued piece at offset 2", [](sim::Central &c) {
             c.prepare_write(RX, 2, {0xAA, 0xBB});
             c.execute_write();
         },
         0x07},
        {"a queued piece of one byte at offset 9", [](sim::Central &c) {
             c.prepare_write(RX, 9, {0xCC});
             c.execute_write();
         },
         0x07},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.start(*central);
        const sim::Result &r = run();
        if (c.att_error) {
            EXPECT_FALSE(r.ok) << r.text;
            EXPECT_EQ(r.att_error, c.att_error) << r.text;
        } else {
            EXPECT_TRUE(r.ok) << r.text;
        }
        sim.run_for(50 * MS);
        EXPECT_TRUE(uart_bytes().empty());
        EXPECT_EQ(queued_packets(), 0u);
        central->read(RX);
        EXPECT_EQ(run().value, Bytes(10, 0)) << "the RX value is unchanged";
        central->read(TB);
        EXPECT_EQ(run().value.at(4), 0) << "no accepted write drew a test byte";
    }

    // The road itself works: an accepted write after all this goes out.
    central->write(RX, {0x5A, 0xA5});
    ASSERT_TRUE(run().ok);
    ASSERT_TRUE(drain());
    EXPECT_EQ(uart_bytes(), (Bytes{0x5A, 0xA5}));
}

} // namespace
} // namespace bridgeair
