// The advertising of sensor_image as a central receives it: the bytes of ADV_IND and SCAN_RSP, and
// the advertising events every 40 ms (plus the link layer's random delay) on all three channels.
#include "sensor_air.h"

namespace sensorair {
namespace {

TEST_F(SensorAir, TheCentralReceivesTheAdvertisingAndScanResponseBytes)
{
    central->scan();
    const sim::Result &r = run();
    ASSERT_TRUE(r.ok) << r.text;
    ASSERT_EQ(central->reports().size(), 1u);
    const sim::AdvReport &a = central->reports()[0];
    EXPECT_EQ(Bytes(a.address.addr, a.address.addr + 6), DEVICE_ADDRESS);
    EXPECT_EQ(a.address.type, 1) << "static random";
    EXPECT_EQ(a.pdu_type, vchip::ll::ADV_IND);
    EXPECT_EQ(a.adv_data, ADV_DATA) << "the stack's Flags (general discoverable), the name, the manufacturer element";
    EXPECT_EQ(a.name, "Tarnbeacon_UART");
    ASSERT_TRUE(a.has_scan_rsp);
    EXPECT_EQ(a.scan_rsp, SCAN_RSP);
}

TEST_F(SensorAir, AdvertisingEventsComeEvery40MsOnAllThreeChannels)
{
    sim.run_for(1 * SEC);
    // ADV_IND from the random address, then AdvA and the advertising data.
    const Bytes pdu = cat({0x40, uint8_t(6 + ADV_DATA.size())}, cat(DEVICE_ADDRESS, ADV_DATA));
    std::vector<std::vector<const Packet *>> events;
    for (auto &p : seen) {
        ASSERT_FALSE(is_data(p));
        EXPECT_EQ(p.pdu, pdu);
        if (p.channel == 37)
            events.emplace_back();
        ASSERT_FALSE(events.empty()) << "an event starts on channel 37";
        events.back().push_back(&p);
    }
    ASSERT_GE(events.size(), 18u) << "about 22 events in the 0.96 s since advertising began";
    for (size_t i = 0; i < events.size(); i++) {
        SCOPED_TRACE(i);
        std::vector<int> channels;
        for (auto *p : events[i])
            channels.push_back(p->channel);
        EXPECT_EQ(channels, (std::vector<int>{37, 38, 39}));
        if (i + 1 < events.size()) {
            vchip::Time gap = events[i + 1][0]->start - events[i][0]->start;
            EXPECT_GE(gap, 40 * MS);
            EXPECT_LE(gap, 50 * MS) << "advInterval plus advDelay of at most 10 ms";
        }
    }
}

} // namespace
} // namespace sensorair
