// What a central finds on bridge_image: the Battery Service, then the bridge service with its TX,
// RX and TB characteristics at the handles the service's start handle gives.
#include <gtest/gtest.h>

#include "bridge_air.h"

namespace bridgeair {
namespace {

using sim::Uuid;

TEST_F(BridgeAir, DiscoveryFindsTheBridgeServiceWithItsThreeCharacteristics)
{
    ASSERT_TRUE(connect());
    central->discover();
    ASSERT_TRUE(run().ok) << central->last().text;
    const auto &db = central->database();
    // Fixes the count before the indexing below: the Battery Service is at index 2 and the bridge
    // service last, at 3.
    ASSERT_EQ(db.size(), 4u);
    EXPECT_EQ(db[2].uuid, Uuid::from16(0x180F));
    ASSERT_EQ(db[2].characteristics.size(), 1u);
    EXPECT_EQ(db[2].characteristics[0].value_handle, BATT_LEVEL);
    ASSERT_FALSE(db[2].characteristics[0].descriptors.empty());
    EXPECT_EQ(db[2].characteristics[0].descriptors[0].handle, BATT_CCCD);

    const sim::GattService &s = db[3];
    EXPECT_EQ(s.uuid.text(), "uuid:e093f3b5-00a3-a9e5-9eca-40016e0edc24");
    EXPECT_EQ(s.start, S);
    // Attribute indexes count from the handle after the service declaration, S + 1, so the last of
    // CS_IDX_NB attributes sits at S + CS_IDX_NB.
    EXPECT_EQ(s.end, S + CS_IDX_NB);
    // Properties are GATT bit flags: 0x12 is read (0x02) plus notify (0x10), and 0x0E is read
    // (0x02), write without response (0x04) and write (0x08).
    struct Want {
        const char *uuid;
        uint16_t value_handle;
        uint8_t properties;
    } want[] = {
        {"uuid:e093f3b5-00a3-a9e5-9eca-40026e0edc24", TX, 0x12},
        {"uuid:e093f3b5-00a3-a9e5-9eca-40036e0edc24", RX, 0x0E},
        {"uuid:BECC", TB, 0x12},
    };
    ASSERT_EQ(s.characteristics.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        SCOPED_TRACE(want[i].uuid);
        const sim::GattCharacteristic &c = s.characteristics[i];
        EXPECT_EQ(c.uuid.text(), want[i].uuid);
        EXPECT_EQ(c.value_handle, want[i].value_handle);
        EXPECT_EQ(c.properties, want[i].properties);
        ASSERT_EQ(c.descriptors.size(), 2u);
        // 0x2902 is the client configuration, which must directly follow the value; 0x2901 is the
        // user description.
        EXPECT_EQ(c.descriptors[0].uuid, Uuid::from16(0x2902));
        EXPECT_EQ(c.descriptors[0].handle, want[i].value_handle + 1);
        EXPECT_EQ(c.descriptors[1].uuid, Uuid::from16(0x2901));
    }
    central->read(TB_CCCD);
    // The configuration is sent low byte first, so 01 00 is 0x0001, notifications on, though this
    // central has written nothing.
    EXPECT_EQ(run().value, (Bytes{0x01, 0x00})) << "the TB value counts as subscribed from start-up";
}

} // namespace
} // namespace bridgeair
