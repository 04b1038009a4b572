// End-to-end tests through the air: an image freshly powered on, the air, and a simulated central.
//
//     class SensorAir : public tbtest::CentralTest {
//     protected: SensorAir() : CentralTest("sensor_image") {}
//     };
//     TEST_F(SensorAir, ReadsValueOne) {
//         ASSERT_TRUE(connect());
//         central->read(0x0012);
//         EXPECT_TRUE(run().ok);
//     }
#pragma once

#include <memory>

#include "harness.h"
#include "sim/air.h"
#include "sim/central.h"

namespace tbtest {

class CentralTest : public ImageTest {
protected:
    explicit CentralTest(std::string image, sim::Central::Config config = {})
        : ImageTest(std::move(image)), config_(config)
    {
    }
    void SetUp() override;
    void TearDown() override;
    // Powers the chip on again with a new air and central.
    void restart();

    // Runs until the central has done everything queued; false when it did not within `limit`.
    bool settle(vchip::Time limit = 60 * SEC);
    // Settles and returns the result of the last procedure.
    const sim::Result &run(vchip::Time limit = 60 * SEC);
    // Scans (unless the central found a device already) and connects.
    bool connect(vchip::Time limit = 20 * SEC);

    std::unique_ptr<sim::Air> air;
    std::unique_ptr<sim::Central> central;
    sim::Central::Config config_;
};

} // namespace tbtest
