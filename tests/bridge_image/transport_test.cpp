// The UART transport of bridge_image, driven by RX writes as the stack delivers them: transfers,
// appending to a running one, the packet queue, long writes, and the receive ring.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "bridge.h"
#include "kestrel.h"
#include "vchip/chip.h"
#include "vchip/dma.h"
#include "vchip/heap.h"
#include "vchip/irq.h"
#include "vchip/mem.h"
#include "vchip/uart.h"

namespace bridge {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes bytes_from(uint8_t first, size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; i++)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

int transfers_started(const tbtest::TraceCapture &cap)
{
    int n = 0;
    for (auto &l : cap.lines())
        n += l.text.rfind("channel 0 start", 0) == 0;
    return n;
}

class BridgeTransport : public BridgeTest {
protected:
    void SetUp() override
    {
        BridgeTest::SetUp();
        start();
        // Every scenario starts at the same point of the timers' periods.
        after_timer(UART_TEST_TIMER);
        t0 = sim.now();
    }
    Time t0 = 0;
};

TEST_F(BridgeTransport, AWriteThatFitsAnIdleChannelGoesOutAsOneTransfer)
{
    tbtest::TraceCapture cap(vchip::trace::dma);
    const Bytes w = {'b', 'r', 'i', 'd', 'g', 'e'};
    EXPECT_EQ(write_rx(w), 0);
    EXPECT_EQ(tx_length(), 6u);
    EXPECT_TRUE(queue().empty());
    drain();
    EXPECT_EQ(uart_out(), w);
    EXPECT_EQ(transfers_started(cap), 1);
}

// A transfer of 4 words is kept running behind a full UART; then a second packet arrives.
TEST_F(BridgeTransport, APacketJoinsARunningTransferOnlyWhileTheWholeTransferStaysWithinSix)
{
    struct Case {
        const char *what;
        Time at;      // after the 4-word transfer was programmed
        Bytes packet;
        bool appended;
    } cases[] = {
        {"2 bytes beside 4, one word sent", 50 * US, {0xB0, 0xB1}, true},
        {"3 bytes beside 4, three words sent", 250 * US, {0xC0, 0xC1, 0xC2}, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != cases)
            SetUp(); // a freshly booted image for each case
        const Bytes w = bytes_from(0x10, 6), a = bytes_from(0xA0, 4);
        write_rx(w);
        sim.run_until(t0 + 400 * US); // w's last two bytes fill the UART
        write_rx(a);
        ASSERT_TRUE(tx_running());
        ASSERT_EQ(tx_length(), 4u);
        sim.run_until(t0 + 400 * US + c.at);
        EXPECT_EQ(write_rx(c.packet), 0);
        if (c.appended) {
            EXPECT_EQ(tx_length(), 6u);
            EXPECT_TRUE(queue().empty());
        } else {
            EXPECT_EQ(tx_length(), 4u) << "refused, even with most of the transfer gone out";
            EXPECT_EQ(queue(), std::vector<Bytes>{c.packet});
        }
        drain();
        EXPECT_EQ(uart_out(), concat({w, a, c.packet}));
        if (c.appended) {
            auto &log = vchip::uart::tx_log();
            Time gap = log[10].t - log[9].t;
            EXPECT_NEAR(static_cast<double>(gap), 86806.6, 1.0) << "the 2 bytes leave right after the 4";
        }
    }
}

// An interrupt that holds the CPU between two steps of the append, long enough for the running
// transfer to end there.
enum class Delay { AFTER_LENGTH_CHECK, AFTER_RAISE };
Delay delay_at;
bool delay_armed;
void hold_cpu() { vchip::cpu_delay(2 * MS); }
constexpr int DELAY_LINE = 12; // a line no part of the chip uses

TEST_F(BridgeTransport, ATransferEndingDuringTheAppendSendsThePacketOnceAndInOrder)
{
    struct Case {
        const char *what;
        Delay at;
        int transfers; // started for w and x
    } cases[] = {
        {"ends between the length check and the raise: a new transfer", Delay::AFTER_LENGTH_CHECK, 2},
        {"an interrupt after the raise waits until the check is done", Delay::AFTER_RAISE, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != cases)
            SetUp(); // a freshly booted image for each case
        vchip::irq::bind(DELAY_LINE, hold_cpu);
        NVIC_EnableIRQ(static_cast<IRQn_Type>(DELAY_LINE));
        delay_at = c.at;
        delay_armed = false;
        vchip::dma::set_access_observer([](uint32_t word_addr, bool is_write) {
            bool length_access = word_addr == DMA_BASE + 0x60;
            bool hit = delay_at == Delay::AFTER_LENGTH_CHECK ? (length_access && !is_write) : (length_access && is_write);
            if (delay_armed && hit) {
                delay_armed = false;
                vchip::irq::pend(DELAY_LINE);
            }
        });
        tbtest::TraceCapture cap(vchip::trace::dma);
        const Bytes w = bytes_from(0x20, 4), x = {0x30, 0x31};
        write_rx(w); // two words into the UART at once, the other two within 174 us
        sim.run_until(t0 + 50 * US);
        delay_armed = true;
        EXPECT_EQ(write_rx(x), 0);
        EXPECT_FALSE(delay_armed) << "the interrupt was raised";
        drain();
        EXPECT_EQ(uart_out(), concat({w, x})) << "no byte lost, none twice";
        EXPECT_EQ(transfers_started(cap), c.transfers);
        vchip::dma::set_access_observer({});
    }
}

// The queue example: P waits while a transfer of 2 words runs; Q queues behind P unoffered; once
// the channel is idle P starts a transfer and Q joins it, without waiting for a write; R, written
// while those 6 words go out, is queued.
TEST_F(BridgeTransport, QueuedPacketsGoFirstAndANewOneNeverOvertakesThem)
{
    tbtest::TraceCapture cap(vchip::trace::dma);
    const Bytes w = bytes_from(0x10, 6), a = {0xA0, 0xA1}, p = bytes_from(0x50, 5), q = {0x51}, r = {0x52, 0x53, 0x54};
    write_rx(w);
    sim.run_until(t0 + 400 * US);
    write_rx(a);
    ASSERT_EQ(tx_length(), 2u);
    write_rx(p);
    EXPECT_EQ(queue(), std::vector<Bytes>{p});
    write_rx(q);
    EXPECT_EQ(queue(), (std::vector<Bytes>{p, q})) << "q would fit beside the 2 words but must not pass p";
    EXPECT_EQ(tx_length(), 2u);

    sim.run_until([&] { return !tx_running(); }, 1 * MS);
    sim.run_for(1 * US);
    EXPECT_TRUE(tx_running());
    EXPECT_EQ(tx_length(), 6u) << "p started a transfer and q joined it";
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(transfers_started(cap), 3);
    write_rx(r);
    EXPECT_EQ(queue(), std::vector<Bytes>{r}) << "r does not fit beside the 6 words";
    drain();
    EXPECT_EQ(uart_out(), concat({w, a, p, q, r}));
}

// A write confirmed with status 0 is a promise that its bytes go out: one the heap has no room
// for is refused whole, before any of it reaches the UART, and the central may send it again.
TEST_F(BridgeTransport, AWriteWithoutRoomForItsNodeIsRefusedWithInsufficientResourcesAndSendsNothing)
{
    const Bytes w = bytes_from(0x10, 6), x = {0x60, 0x61, 0x62}, y = {0x70, 0x71}, z = bytes_from(0x80, 8);
    write_rx(w);
    write_rx(x);
    ASSERT_EQ(queue(), std::vector<Bytes>{x});
    const Bytes rx_before(cs().rx_value, cs().rx_value + sizeof(cs().rx_value));
    const uint8_t tb_test_before = cs().tb_test;
    size_t blocks = vchip::heap::blocks();

    vchip::heap::fail_next(1);
    EXPECT_EQ(write_rx(y), ATT_ERR_INSUFF_RESOURCE) << "behind a waiting packet";
    EXPECT_EQ(queue(), std::vector<Bytes>{x});
    EXPECT_EQ(vchip::heap::blocks(), blocks);
    EXPECT_EQ(Bytes(cs().rx_value, cs().rx_value + sizeof(cs().rx_value)), rx_before) << "a refused write stores nothing";
    EXPECT_EQ(cs().tb_test, tb_test_before);
    drain();
    EXPECT_EQ(uart_out(), concat({w, x}));
    EXPECT_EQ(vchip::heap::blocks(), blocks - 1) << "x's node was freed once sent";

    // Longer than a transfer on an idle channel: not even its first six bytes go.
    vchip::heap::fail_next(1);
    EXPECT_EQ(write_rx(z), ATT_ERR_INSUFF_RESOURCE);
    EXPECT_FALSE(tx_running());
    drain();
    EXPECT_EQ(uart_out(), concat({w, x}));

    EXPECT_EQ(write_rx(y), 0) << "sent again, it goes";
    drain();
    EXPECT_EQ(uart_out(), concat({w, x, y}));
}

// bridge_image admits 10-byte writes while a transfer holds 6: longer writes go out in pieces.
TEST_F(BridgeTransport, EveryByteOfWritesLongerThanATransferLeavesTheUartInOrder)
{
    tbtest::TraceCapture cap(vchip::trace::dma);
    const Bytes seven = bytes_from(0x01, 7);
    write_rx(seven);
    EXPECT_EQ(tx_length(), 6u);
    EXPECT_EQ(queue(), std::vector<Bytes>{{0x07}}) << "the seventh byte waits as the queue's head";
    drain();
    EXPECT_EQ(uart_out(), seven);
    EXPECT_EQ(transfers_started(cap), 2);

    // Writes of every admitted length, some while a transfer runs, some while the queue waits.
    Bytes sent = seven;
    const size_t sizes[] = {10, 8, 1, 9, 10, 2, 7, 10, 3, 6};
    uint8_t next = 0x40;
    for (size_t i = 0; i < std::size(sizes); i++) {
        Bytes b = bytes_from(next, sizes[i]);
        next = static_cast<uint8_t>(next + sizes[i]);
        EXPECT_EQ(write_rx(b), 0);
        sent.insert(sent.end(), b.begin(), b.end());
        sim.run_for((i % 3) * 300 * US);
    }
    drain();
    EXPECT_EQ(uart_out(), sent);
    EXPECT_EQ(vchip::heap::blocks(), 0u) << "every node freed";
}

TEST_F(BridgeTransport, ABurstFollowedBySilenceEndsWithEveryByteOutOfTheUart)
{
    Bytes sent;
    for (int i = 0; i < 24; i++) { // one connection event's worth, all at the same instant
        Bytes b = bytes_from(static_cast<uint8_t>(i * 10), static_cast<size_t>(1 + i % 10));
        write_rx(b);
        sent.insert(sent.end(), b.begin(), b.end());
    }
    ASSERT_FALSE(queue().empty());
    sim.run_for(1 * SEC); // no further write
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(uart_out(), sent);
}

// A transfer holds 6 bytes, so a burst or a long write leaves bytes queued behind it; they go on
// as soon as the channel is idle, without a later write, and the line never rests meanwhile.
TEST_F(BridgeTransport, WhileBytesWaitTheLineNeverRests)
{
    Bytes sent;
    for (int i = 0; i < 8; i++) { // all at the same instant, as from one connection event
        Bytes b = bytes_from(static_cast<uint8_t>(i * 16), 10);
        write_rx(b);
        sent.insert(sent.end(), b.begin(), b.end());
    }
    ASSERT_GE(queue().size(), 8u);
    const size_t writes = tbtest::messages(GATTC_WRITE_REQ_IND).size();
    drain(100 * MS);
    EXPECT_EQ(tbtest::messages(GATTC_WRITE_REQ_IND).size(), writes);
    EXPECT_EQ(uart_out(), sent);
    auto &log = vchip::uart::tx_log();
    for (size_t i = 1; i < log.size(); i++)
        EXPECT_NEAR(static_cast<double>(log[i].t - log[i - 1].t), 86806.6, 1000.0) << "byte " << i;
}

TEST_F(BridgeTransport, AZeroLengthWriteIsConfirmedAndProgramsNoTransfer)
{
    tbtest::TraceCapture cap(vchip::trace::dma);
    EXPECT_EQ(write_rx({}), 0);
    EXPECT_TRUE(cs().rx_value_changed);
    EXPECT_FALSE(tx_running());
    EXPECT_EQ(transfers_started(cap), 0);
    EXPECT_EQ(vchip::heap::blocks(), 0u) << "nothing queued";

    // Behind a waiting packet it adds nothing to the queue.
    const Bytes w = bytes_from(0x10, 6), x = {0x60};
    write_rx(w);
    write_rx(x);
    ASSERT_EQ(queue(), std::vector<Bytes>{x});
    EXPECT_EQ(write_rx({}), 0);
    EXPECT_EQ(queue(), std::vector<Bytes>{x});
    drain();
    EXPECT_EQ(uart_out(), concat({w, x}));
    EXPECT_EQ(vchip::heap::blocks(), 0u);
}

// A snapshot of the image's RAM, as the chip's bus sees it (the sanitizer's red zones between
// the image's globals included, hence unchecked).
__attribute__((no_sanitize("address"))) std::map<uint32_t, uint8_t> ram()
{
    std::map<uint32_t, uint8_t> out;
    for (uint32_t a = vchip::mem::RAM_BASE; a < vchip::mem::ram_end(); a++)
        if (auto *p = static_cast<const uint8_t *>(vchip::mem::host_pointer(a)))
            out[a] = *p;
    return out;
}

TEST_F(BridgeTransport, ReceivedBytesLandInTheReceiveRingAndNowhereElse)
{
    after_timer(APP_TEST_TIMER); // a window with no tick writing RAM
    const uint32_t ring = vchip::regs::peek(0x40000644);
    auto before = ram();
    size_t messages = vchip::kernel::log().size();
    vchip::uart::board_send(UART_RX_DIO, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    sim.run_until(vchip::uart::board_idle_at(UART_RX_DIO) + 10 * US);
    auto after = ram();

    std::map<uint32_t, uint8_t> changed;
    for (auto &[addr, v] : after)
        if (before[addr] != v)
            changed[addr] = v;
    // One byte per word, wrapping after six: words 0 and 1 hold the seventh and eighth.
    std::map<uint32_t, uint8_t> want = {{ring + 0, 0x77}, {ring + 4, 0x88}, {ring + 8, 0x33},
                                        {ring + 12, 0x44}, {ring + 16, 0x55}, {ring + 20, 0x66}};
    EXPECT_EQ(changed, want);
    EXPECT_TRUE(uart_out().empty());
    for (size_t i = messages; i < vchip::kernel::log().size(); i++)
        EXPECT_EQ(vchip::kernel::log()[i].id, UART_TEST_TIMER) << "no message but the UART timer";
    uint8_t status;
    EXPECT_EQ(read(S + 1 + CS_IDX_TX_VALUE_VAL, status), Bytes(10, 0)) << "the TX value stays zero";
    EXPECT_TRUE(sim.faults().empty());
}

TEST_F(BridgeTransport, AChipResetMidTransferLeavesATransportThatWorksFromScratch)
{
    const Bytes w = bytes_from(0x10, 6), x = bytes_from(0x30, 9);
    write_rx(w);
    write_rx({0x20, 0x21});
    sim.run_until(t0 + 130 * US); // the second byte is on the line
    sim.reset("test");
    sim.run_for(1 * MS);
    EXPECT_EQ(sim.resets(), 1);
    Bytes before = uart_out();
    EXPECT_EQ(before, (Bytes{0x10, 0x11})) << "a byte on the line when the chip resets is cut";
    start();
    after_timer(UART_TEST_TIMER);
    EXPECT_EQ(write_rx(x), 0);
    drain();
    EXPECT_EQ(uart_out(), concat({before, x}));
    EXPECT_TRUE(sim.faults().empty());
}

TEST_F(BridgeTransport, TheSameTrafficGivesTheSameTraceByteForByte)
{
    auto run = [&] {
        tbtest::TraceCapture cap;
        for (int i = 0; i < 12; i++) {
            write_rx(bytes_from(static_cast<uint8_t>(i * 16), static_cast<size_t>(1 + (i * 7) % 10)));
            sim.run_for(static_cast<Time>(i % 4) * 250 * US);
        }
        vchip::uart::board_send(UART_RX_DIO, bytes_from(0x80, 9));
        sim.run_for(300 * MS);
        return cap.text();
    };
    std::string first = run();
    SetUp();
    std::string second = run();
    EXPECT_NE(first.find("uart  tx "), std::string::npos);
    EXPECT_NE(first.find("rx 88"), std::string::npos);
    EXPECT_EQ(first, second);
}

} // namespace
} // namespace bridge
