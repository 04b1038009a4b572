/*
 * Sends the same writes to the bridge twice, first with a pad listener attached and then without,
 * and requires the same result. The session text pairs each byte the UART sent with its time, so
 * one string comparison covers both value and timing.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "short_cuts.h"
#include "vchip/trace.h"
#include "vchip/uart.h"

namespace {

class ShortCutsBridge : public tbtest::CentralTest {
protected:
    ShortCutsBridge() : CentralTest("bridge_image") {}

    // Writes of several sizes, requests and commands, back to back: frames follow one another
    // and wait in the holding register.
    std::string session()
    {
        if (!connect())
            return "no connection";
        const sim::Bytes values[] = {{0x48, 0x65, 0x6c, 0x6c, 0x6f}, {0x01}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
        for (const sim::Bytes &v : values) {
            central->write(0x0015, v);
            central->write_command(0x0015, v);
        }
        run();
        sim.run_for(200 * tbtest::MS);
        std::string out;
        for (const vchip::uart::LineByte &b : vchip::uart::tx_log())
            out += vchip::trace::fmt("%llu %02x\n", static_cast<unsigned long long>(b.t), b.byte);
        return out;
    }
};

TEST_F(ShortCutsBridge, BytesOutOfTheUartAndTheTimelineMatchTheBitByBitLine)
{
    tbtest::Seen by_bit = tbtest::run_session(true, [this] { return session(); });
    // The second session needs its own start, because the logs are compared with their absolute
    // times.
    restart();
    tbtest::Seen by_frame = tbtest::run_session(false, [this] { return session(); });
    ASSERT_NE(by_bit.extra, "no connection");
    // The values hold 5 + 1 + 10 = 16 bytes, each sent as request and as command: 32 lines.
    EXPECT_EQ(std::count(by_bit.extra.begin(), by_bit.extra.end(), '\n'), 32) << "every byte left";
    EXPECT_EQ(by_frame.extra, by_bit.extra);
    EXPECT_EQ(by_frame.trace, by_bit.trace);
    EXPECT_LT(by_frame.events, by_bit.events) << "the frames took no edge events";
}

} // namespace
