// The DMA controller and the UART, driven from the test thread on a bare chip.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kestrel.h"
#include "vchip/chip.h"
#include "vchip/dma.h"
#include "vchip/irq.h"
#include "vchip/mem.h"
#include "vchip/pads.h"
#include "vchip/regs.h"
#include "vchip/uart.h"

namespace {

using vchip::MS;
using vchip::Time;
using vchip::US;

constexpr uint32_t TX_CFG = 0x000A4017; // linear, source steps, memory to UART
constexpr uint32_t RX_CFG = 0x006A0829; // circular, destination steps, UART to memory, interrupts
constexpr uint32_t RAM = 0x20010000;

// One word holds one transferred byte in these tests, so the 64 words have room for 64 bytes of
// traffic.
uint32_t ram_words[64]; // stands for the image's RAM; outlives every test

std::vector<uint8_t> line_bytes(const std::vector<vchip::uart::LineByte> &log)
{
    std::vector<uint8_t> out;
    for (auto &b : log)
        out.push_back(b.byte);
    return out;
}

class DmaUart : public ::testing::Test {
protected:
    // The order matters: the RAM must be mapped before a channel uses it, and SystemCoreClock must
    // be set before uart_on(), which hands it to the driver together with the baud rate.
    void SetUp() override
    {
        vchip::chip_bare_power_on();
        vchip::mem::map_region(RAM, sizeof ram_words, ram_words, "test ram");
        std::memset(ram_words, 0, sizeof ram_words);
        SystemCoreClock = 8000000;
        uart_on(115200, UART_CTRL_DMA_MODE);
    }
    // Any fault the chip recorded fails the test, even when its own checks passed. The message is
    // built only on failure, so front() is never called on an empty list.
    void TearDown() override { EXPECT_TRUE(vchip::chip_faults().empty()) << vchip::chip_faults().front(); }

    static void uart_on(uint32_t baud, uint32_t cfg)
    {
        // Pad 5 transmits and pad 4 receives, so the tests watch edges on 5 and let the board send
        // on 4.
        Sys_UART_DIOConfig(0x3500, 5, 4);
        Sys_UART_Enable(SystemCoreClock, baud, cfg);
    }
    // Each byte gets a 32-bit word of its own, because the channels here step through memory a
    // word at a time. first_word plus the number of bytes must stay within the 64 words.
    static void fill(const std::vector<uint8_t> &bytes, uint32_t first_word = 0)
    {
        for (size_t i = 0; i < bytes.size(); i++)
            ram_words[first_word + i] = bytes[i];
    }
    static void run(Time dt) { vchip::cpu_delay(dt); }
    // Reads the enable bit, bit 0 of the channel's first control register, through its bit-band
    // alias. These registers lie 4 bytes apart, so channel 1 is at DMA_BASE + 4.
    static bool enabled(int ch) { return vchip::regs::read(KESTREL_BITBAND(DMA_BASE + 4u * ch, 0), 4) != 0; }
    // The status registers form a block of their own, one word per channel: channel 1 is at
    // DMA_BASE + 0xE4.
    static uint32_t status(int ch) { return vchip::regs::read(DMA_BASE + 0xE0 + 4u * ch, 4); }
};

TEST_F(DmaUart, ALinearChannelFeedsTheUartAtItsPaceAndStopsAfterItsLength)
{
    fill({'H', 'e', 'l', 'l', 'o', '!'});
    Sys_DMA_ChannelConfig(0, TX_CFG, 6, 0, RAM, UART_TX_DATA_ADDR);
    EXPECT_EQ(vchip::dma::words_moved(0), 2u) << "one word on the line, one in the holding word";
    EXPECT_TRUE(enabled(0));
    // A frame is 10 bits, about 86.8 us at 115200 baud. Words 1 and 2 move at once and each
    // finished frame makes room for one more, so word 6 moves after four frames, at 347.2 us. The
    // 348 us waited here end just past that point.
    run(4 * 87 * US);
    EXPECT_FALSE(enabled(0)) << "the last word went into the holding word after four frames";
    EXPECT_TRUE(status(0) & vchip::dma::STATUS_COMPLETE);
    EXPECT_FALSE(vchip::irq::pending(DMA0_IRQn)) << "no interrupt enabled on the transmit channel";
    run(1 * MS);
    auto &log = vchip::uart::tx_log();
    EXPECT_EQ(line_bytes(log), (std::vector<uint8_t>{'H', 'e', 'l', 'l', 'o', '!'}));
    // Times are in nanoseconds and the log holds the start of each frame. Even a short idle gap
    // between two frames would exceed the tolerance of 1 ns.
    for (size_t i = 1; i < log.size(); i++)
        EXPECT_NEAR(static_cast<double>(log[i].t - log[i - 1].t), 86806.6, 1.0) << "back to back, 10 bits each";
    EXPECT_FALSE(vchip::uart::tx_busy());
}

TEST_F(DmaUart, TheLengthCanBeRaisedWhileTheChannelRunsButNotAfterItStopped)
{
    fill({1, 2, 3, 4, 5, 6, 7, 8});
    Sys_DMA_ChannelConfig(0, TX_CFG, 4, 0, RAM, UART_TX_DATA_ADDR);
    // After 100 us one frame has ended and three of the four words have moved. The channel is
    // still running, so the new length takes effect before the old end is reached.
    run(100 * US);
    ASSERT_TRUE(enabled(0));
    DMA_CTRL1(0)->TRANSFER_LENGTH_SHORT = 6;
    run(2 * MS);
    EXPECT_EQ(line_bytes(vchip::uart::tx_log()), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    ASSERT_FALSE(enabled(0));
    // Raising the length again leaves two words that were never sent, but the length alone doesn't
    // set the enable bit.
    DMA_CTRL1(0)->TRANSFER_LENGTH_SHORT = 8;
    run(2 * MS);
    EXPECT_EQ(vchip::uart::tx_log().size(), 6u) << "a stopped channel stays stopped";
}

TEST_F(DmaUart, ACircularChannelWrapsAndRaisesItsCounterAndCompletionEvents)
{
    Sys_DMA_ClearChannelStatus(1);
    // The buffer is six words long and the counter event is set for the third transfer, so the
    // first three bytes raise the counter flag well before the channel completes a round.
    Sys_DMA_ChannelConfig(1, RX_CFG, 6, 3, UART_RX_DATA_ADDR, RAM);
    // Configuring also starts the channel, so the started flag is left out of the check for a
    // clean status.
    ASSERT_EQ(status(1) & ~vchip::dma::STATUS_STARTED, 0u);
    vchip::uart::board_send(4, {10, 11, 12});
    run(vchip::uart::board_idle_at(4) - vchip::now());
    EXPECT_TRUE(status(1) & vchip::dma::STATUS_COUNTER);
    EXPECT_FALSE(status(1) & vchip::dma::STATUS_COMPLETE);
    EXPECT_TRUE(vchip::irq::pending(DMA1_IRQn));
    // Without this the pending bit from the counter event would still be set, and the later check
    // could not show that completion raises an interrupt as well.
    NVIC_ClearPendingIRQ(DMA1_IRQn);

    vchip::uart::board_send(4, {13, 14, 15, 16, 17});
    run(vchip::uart::board_idle_at(4) - vchip::now() + 100 * US);
    EXPECT_TRUE(status(1) & vchip::dma::STATUS_COMPLETE);
    EXPECT_TRUE(vchip::irq::pending(DMA1_IRQn));
    EXPECT_TRUE(enabled(1)) << "a circular channel keeps running";
    // Bytes 10 to 15 fill words 0 to 5, then 16 and 17 overwrite words 0 and 1. Word 6 lies just
    // past the buffer and must keep the zero from SetUp.
    EXPECT_EQ(std::vector<uint32_t>(ram_words, ram_words + 7), (std::vector<uint32_t>{16, 17, 12, 13, 14, 15, 0}))
        << "one byte per word, wrapped at the sixth";
    EXPECT_EQ(line_bytes(vchip::uart::rx_log()), (std::vector<uint8_t>{10, 11, 12, 13, 14, 15, 16, 17}));

    Sys_DMA_ClearChannelStatus(1);
    EXPECT_EQ(status(1), 0u) << "writing 0x1F00 clears every event flag";
}

TEST_F(DmaUart, DisablingStopsAChannelAndALengthOfZeroMovesNothing)
{
    fill({1, 2, 3, 4, 5, 6});
    Sys_DMA_ChannelConfig(0, TX_CFG, 6, 0, RAM, UART_TX_DATA_ADDR);
    // By now two words have left memory: one is in the shifter and one in the holding register.
    // Disabling the channel doesn't recall them, so the UART still sends both.
    Sys_DMA_ChannelDisable(0);
    run(2 * MS);
    EXPECT_EQ(line_bytes(vchip::uart::tx_log()), (std::vector<uint8_t>{1, 2})) << "what the UART already held";
    EXPECT_TRUE(status(0) & vchip::dma::STATUS_DISABLED);

    // Clearing the old flags makes sure that the completion seen below comes from the zero-length
    // start.
    Sys_DMA_ClearChannelStatus(0);
    Sys_DMA_ChannelConfig(0, TX_CFG, 0, 0, RAM, UART_TX_DATA_ADDR);
    EXPECT_FALSE(enabled(0));
    EXPECT_TRUE(status(0) & vchip::dma::STATUS_COMPLETE);
    run(2 * MS);
    // The two entries are those of the first transfer; the log isn't cleared in between.
    EXPECT_EQ(vchip::uart::tx_log().size(), 2u);
}

TEST_F(DmaUart, WithoutDmaModeTheUartGivesNoRequestsAndTheChannelWaits)
{
    // Replaces the DMA mode that SetUp chose. The channel below is enabled but gets no request
    // from the UART, so it neither moves a word nor faults.
    uart_on(115200, 0);
    fill({1, 2});
    Sys_DMA_ChannelConfig(0, TX_CFG, 2, 0, RAM, UART_TX_DATA_ADDR);
    run(1 * MS);
    EXPECT_TRUE(enabled(0));
    EXPECT_TRUE(vchip::uart::tx_log().empty());
    UART->TX_DATA = 'x'; // the CPU can still write it
    run(1 * MS);
    EXPECT_EQ(line_bytes(vchip::uart::tx_log()), std::vector<uint8_t>{'x'});
}

struct Rate {
    uint32_t clock, baud;
    // GoogleTest finds this function through the argument type and prints readable rates instead
    // of raw bytes.
    friend void PrintTo(const Rate &r, std::ostream *os) { *os << r.baud << " baud at " << r.clock << " Hz"; }
};

// SetUp of the base class still runs first at 8 MHz and 115200 baud, so the test has to set the
// clock and the UART again from its parameter.
class UartFrames : public DmaUart, public ::testing::WithParamInterface<Rate> {};

// Decodes the transmit pad's edges as a receiver on the line would: the frames show real start,
// data and stop bits at the rate the divider sets.
TEST_P(UartFrames, ThePadShowsEveryBitAtTheRateOfTheDivider)
{
    SystemCoreClock = GetParam().clock;
    uart_on(GetParam().baud, 0);
    std::vector<std::pair<Time, int>> edges;
    // The listener writes to a local vector, so it must be removed before the test function
    // returns.
    int id = vchip::pads::add_listener([&](int pad, int level) {
        if (pad == 5)
            edges.push_back({vchip::now(), level});
    });
    const std::vector<uint8_t> sent = {0x55, 0x00, 0xFF, 0xA3};
    Time t0 = vchip::now();
    for (uint8_t b : sent) {
        UART->TX_DATA = b;
        // Even at 9600 baud a frame takes only about 1.04 ms, so the line has long been idle when
        // the next byte is written. This is why each start time below is an exact multiple of 20
        // ms after t0.
        run(20 * MS); // far apart: each frame starts from an idle line
    }
    vchip::pads::remove_listener(id);

    double bit = 1e9 / GetParam().baud;
    // Finds the level at a moment by taking the last edge at or before it. Before the first edge
    // the answer is 1, the idle level of a UART line.
    auto level_at = [&](Time t) {
        int level = 1;
        for (auto &e : edges)
            if (e.first <= t)
                level = e.second;
        return level;
    };
    auto &log = vchip::uart::tx_log();
    ASSERT_EQ(log.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        Time start = log[i].t;
        EXPECT_EQ(start, t0 + i * 20 * MS);
        EXPECT_EQ(level_at(start), 0) << "start bit";
        uint8_t got = 0;
        // Data bit k lasts from 1 + k to 2 + k bit times after the start edge, so 1.5 + k is its
        // middle, where a small rate error does no harm. The lowest bit comes first: 0xA3 is read
        // as 1, 1, 0, 0, 0, 1, 0, 1.
        for (int k = 0; k < 8; k++)
            got |= static_cast<uint8_t>(level_at(start + static_cast<Time>((1.5 + k) * bit)) << k);
        EXPECT_EQ(got, sent[i]);
        EXPECT_EQ(level_at(start + static_cast<Time>(9.5 * bit)), 1) << "stop bit";
        // A second sample near the end of the frame shows that the stop bit lasts its full time.
        EXPECT_EQ(level_at(start + static_cast<Time>(9.9 * bit)), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, UartFrames,
                         ::testing::Values(Rate{8000000, 115200}, Rate{8000000, 9600}, Rate{3000000, 115200}),
                         [](const ::testing::TestParamInfo<Rate> &info) {
                             // Test names may not hold spaces or punctuation, so the rate becomes
                             // a name such as 9600BaudAt8000000Hz.
                             return std::to_string(info.param.baud) + "BaudAt" + std::to_string(info.param.clock) + "Hz";
                         });

TEST_F(DmaUart, TheReceiverListensOnlyToThePadUartSrcSelects)
{
    uart_on(115200, 0);
    // Pad 3 is set up here, but the UART still takes its input from pad 4, which uart_on()
    // selected. The byte 0x42 therefore goes unseen until UART_SRC changes, and it isn't delivered
    // later.
    DIO->CFG[3] = 0x353E;
    vchip::uart::board_send(3, {0x42});
    run(2 * MS);
    EXPECT_TRUE(vchip::uart::rx_log().empty());
    DIO->UART_SRC = 3;
    vchip::uart::board_send(3, {0x43});
    run(2 * MS);
    EXPECT_EQ(line_bytes(vchip::uart::rx_log()), std::vector<uint8_t>{0x43});
    EXPECT_EQ(UART->STATUS & vchip::uart::STATUS_RX_FULL, vchip::uart::STATUS_RX_FULL);
    EXPECT_EQ(UART->RX_DATA, 0x43u);
    EXPECT_EQ(UART->STATUS & vchip::uart::STATUS_RX_FULL, 0u) << "reading RX_DATA takes the byte";
}

TEST_F(DmaUart, AnUnreadByteIsKeptAndTheNextOneIsLostAsAnOverrun)
{
    uart_on(115200, 0);
    // Nothing reads RX_DATA between the two bytes, so the second one arrives while the first is
    // still waiting.
    vchip::uart::board_send(4, {1, 2});
    run(2 * MS);
    EXPECT_EQ(UART->STATUS & (vchip::uart::STATUS_RX_FULL | vchip::uart::STATUS_RX_OVERRUN),
              vchip::uart::STATUS_RX_FULL | vchip::uart::STATUS_RX_OVERRUN);
    EXPECT_EQ(UART->RX_DATA, 1u);
    // Writing the overrun bit as 1 clears it. The full flag has already gone with the read of
    // RX_DATA, which leaves the status at zero.
    UART->STATUS = vchip::uart::STATUS_RX_OVERRUN;
    EXPECT_EQ(UART->STATUS, 0u);
}

TEST_F(DmaUart, AFrameWithALowStopBitIsDroppedAsAFramingError)
{
    uart_on(115200, 0);
    // A start bit and a line that stays low past the stop bit.
    vchip::pads::set_external(4, vchip::pads::Drive::LOW);
    // At 115200 baud 2 ms is about 23 frame times, so the line is certainly low when the first
    // stop bit is due.
    run(2 * MS);
    vchip::pads::set_external(4, vchip::pads::Drive::HIGH);
    run(1 * MS);
    EXPECT_TRUE(vchip::uart::rx_log().empty());
    EXPECT_TRUE(UART->STATUS & vchip::uart::STATUS_RX_FRAME_ERROR);
}

// This is a plain TEST because the DmaUart fixture fails any test that leaves a fault behind, and
// here the faults are the expected result.
TEST(DmaFaults, AChannelOutsideRamOrWithoutAPeerFaultsLoudly)
{
    struct Case {
        const char *what;
        uint32_t cfg, src, dest;
        const char *message;
    } cases[] = {
        {"memory to memory into flash", 0x000A000F, RAM, 0x00100000, "not RAM"},
        {"paced by a request line no peripheral drives", 0x000A2017, RAM, UART_TX_DATA_ADDR, "request line 2"},
        {"from an unmapped address", 0x000A000F, 0x30000000, RAM, "unmapped bus address 0x30000000"},
    };
    for (auto &c : cases) {
        // Powering on again for each case starts it with an empty fault list, which the check for
        // exactly one fault depends on.
        vchip::chip_bare_power_on();
        vchip::mem::map_region(RAM, sizeof ram_words, ram_words, "test ram");
        Sys_DMA_ChannelConfig(2, c.cfg, 1, 0, c.src, c.dest);
        ASSERT_EQ(vchip::chip_faults().size(), 1u) << c.what;
        EXPECT_NE(vchip::chip_faults()[0].find(c.message), std::string::npos) << vchip::chip_faults()[0];
        // The fault must also stop the channel, not just be reported.
        EXPECT_FALSE(vchip::dma::channel_running(2)) << c.what;
    }
}

} // namespace
