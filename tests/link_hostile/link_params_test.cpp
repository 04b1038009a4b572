// The one check that CONNECT_IND and LL_CONNECTION_UPDATE_IND parameters pass, at the edges of
// each range: the last value taken and the first refused.
#include <gtest/gtest.h>

#include "vchip/ll/pdu.h"

namespace hostile {
namespace {

using namespace vchip::ll;

struct Params {
    uint16_t interval, latency, timeout;
    uint8_t win_size;
    uint16_t win_offset;
    bool ok;
};

const Params EDGES[] = {
    {6, 0, 10, 1, 0, true},       // the shortest interval and timeout
    {5, 0, 10, 1, 0, false},      //
    {3200, 0, 3200, 8, 3200, true}, // the longest interval, timeout, window and offset
    {3201, 0, 3200, 1, 0, false}, //
    {6, 499, 3200, 1, 0, true},   // the most latency: 500 x 7.5 ms x 2 < 32 s
    {6, 500, 3200, 1, 0, false},  //
    {24, 0, 9, 1, 0, false},      //
    {24, 0, 3201, 1, 0, false},   //
    {400, 0, 101, 1, 0, true},    // timeout just above twice the interval (1.01 s > 1 s)
    {400, 0, 100, 1, 0, false},   // exactly twice is too short
    {80, 4, 101, 1, 0, true},     // with latency: (1 + 4) x 100 ms x 2 = 1 s
    {80, 4, 100, 1, 0, false},    //
    {6, 0, 10, 5, 0, true},       // the window one unit shorter than the interval
    {6, 0, 10, 6, 0, false},      //
    {24, 0, 500, 0, 0, false},    //
    {24, 0, 500, 9, 0, false},    //
    {24, 0, 500, 1, 24, true},    // the offset at most one interval
    {24, 0, 500, 1, 25, false},   //
    {0, 0, 500, 1, 0, false},     // an interval of 0 must never reach the scheduler
    {65535, 65535, 65535, 255, 65535, false},
};

TEST(LinkParams, EachRangeTakesItsLastValueAndRefusesTheNext)
{
    for (const Params &p : EDGES) {
        SCOPED_TRACE(testing::Message() << "interval " << p.interval << " latency " << p.latency << " timeout "
                                        << p.timeout << " window " << int(p.win_size) << "+" << p.win_offset);
        const char *why = link_params_problem(p.interval, p.latency, p.timeout, p.win_size, p.win_offset);
        EXPECT_EQ(why == nullptr, p.ok) << (why ? why : "taken");
    }
}

TEST(LinkParams, AParameterRequestIsCheckedAtTheTopOfItsIntervalRange)
{
    EXPECT_EQ(param_request_problem(6, 3200, 0, 3200), nullptr);
    EXPECT_NE(param_request_problem(24, 12, 0, 500), nullptr) << "minimum above maximum";
    EXPECT_NE(param_request_problem(0, 24, 0, 500), nullptr);
    EXPECT_NE(param_request_problem(6, 400, 0, 100), nullptr) << "too short a timeout for the longest interval";
    EXPECT_EQ(param_request_problem(6, 399, 0, 100), nullptr);
}

TEST(LinkParams, AChannelMapNeedsTwoDataChannelsAndReservedBitsDoNotCount)
{
    EXPECT_FALSE(usable_channel_map(0));
    EXPECT_FALSE(usable_channel_map(1ull << 36));
    EXPECT_FALSE(usable_channel_map((1ull << 36) | (1ull << 37) | (1ull << 39)));
    EXPECT_TRUE(usable_channel_map((1ull << 0) | (1ull << 36)));
    EXPECT_TRUE(usable_channel_map(ALL_DATA_CHANNELS));
}

TEST(LinkParams, AChannelMapPduCarriesTheMapAndInstantAndReadsBack)
{
    const uint64_t map = 0x1F00000003ull;
    Bytes b = ctrl_channel_map(map, 0x1234);
    ASSERT_EQ(b.size(), 1u + static_cast<size_t>(ctrl_data_length(LL_CHANNEL_MAP_IND)));
    EXPECT_EQ(b, (Bytes{LL_CHANNEL_MAP_IND, 0x03, 0x00, 0x00, 0x00, 0x1F, 0x34, 0x12}));
    uint16_t instant = 0;
    EXPECT_EQ(parse_channel_map(b.data() + 1, instant), map);
    EXPECT_EQ(instant, 0x1234);
    EXPECT_EQ(describe_ctrl(b.data(), b.size()), "LL_CHANNEL_MAP_IND 7 data channels (0x1f00000003) instant 4660");
}

} // namespace
} // namespace hostile
