// sensor_b_image on the air with the simulated central: the two front ends' samples as the
// central receives them, tick by tick.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "central_fixture.h"
#include "sim/afe_board.h"

namespace sensorbair {

using namespace tbtest;
using sim::Bytes;
namespace afe = sim::afe;

// Start-up programs both chips in 79 frames; every tick then reads them in 12.
constexpr size_t STARTUP_FRAMES = 79;
constexpr size_t TICK_FRAMES = 12;

// A reading as it leaves the device: the tag n << 4, then the 24-bit sample, most significant
// byte first.
inline Bytes tagged(int n, uint32_t sample)
{
    return {uint8_t(n << 4), uint8_t(sample >> 16), uint8_t(sample >> 8), uint8_t(sample)};
}

// The board's samples: AFE1 registers 46 and 47, then AFE2 registers 46 and 47 (values 1 to 4).
inline void set_samples(const uint32_t (&s)[4])
{
    afe::set_reg(1, afe::REG_SAMPLE1, s[0]);
    afe::set_reg(1, afe::REG_SAMPLE2, s[1]);
    afe::set_reg(2, afe::REG_SAMPLE1, s[2]);
    afe::set_reg(2, afe::REG_SAMPLE2, s[3]);
}

inline std::string hex(const Bytes &b)
{
    std::string s;
    char buf[4];
    for (uint8_t v : b) {
        snprintf(buf, sizeof buf, "%s%02x", s.empty() ? "" : " ", v);
        s += buf;
    }
    return s;
}

class SecondBoardAir : public CentralTest {
protected:
    SecondBoardAir() : CentralTest("sensor_b_image") {}

    // Connects without touching any client configuration, discovers the sensor service and
    // starts the notification record afresh.
    void connect_and_discover()
    {
        ASSERT_TRUE(connect());
        central->discover();
        ASSERT_TRUE(run().ok);
        for (int n = 0; n < 4; n++) {
            const sim::GattCharacteristic *c = central->find_characteristic(sim::Uuid::from16(uint16_t(0xBEC1 + n)));
            ASSERT_NE(c, nullptr) << "value " << n + 1;
            value[n] = c->value_handle;
            for (auto &d : c->descriptors)
                if (d.uuid == sim::Uuid::from16(0x2902))
                    cccd[n] = d.handle;
            ASSERT_NE(cccd[n], 0) << "value " << n + 1 << " has a client configuration";
        }
        central->clear_notifications();
    }

    // Start times of the ticks that have begun reading the front ends.
    static std::vector<vchip::Time> tick_starts()
    {
        std::vector<vchip::Time> out;
        const auto &f = afe::frames();
        for (size_t i = STARTUP_FRAMES; i < f.size(); i += TICK_FRAMES)
            out.push_back(f[i].start);
        return out;
    }

    struct Tick {
        vchip::Time start;
        std::vector<sim::Notification> notified; // from its start to the next tick's
    };
    // Every tick that started at or after `from` and whose successor has started too.
    std::vector<Tick> per_tick(vchip::Time from = 0) const
    {
        std::vector<Tick> out;
        std::vector<vchip::Time> t = tick_starts();
        for (size_t k = 0; k + 1 < t.size(); k++) {
            if (t[k] < from)
                continue;
            Tick w{t[k], {}};
            for (auto &n : central->notifications())
                if (n.t >= t[k] && n.t < t[k + 1])
                    w.notified.push_back(n);
            out.push_back(w);
        }
        return out;
    }

    // Runs until the central holds `count` more notifications than now.
    bool until_notified(size_t count, vchip::Time limit = 400 * MS)
    {
        size_t want = central->notifications().size() + count;
        sim.run_until([&] { return central->notifications().size() >= want; }, limit);
        return central->notifications().size() >= want;
    }

    // The four notifications of one tick are values 1 to 4 in order, carrying these samples.
    void expect_readings(const std::vector<sim::Notification> &tick, const uint32_t (&samples)[4],
                         const std::string &where) const
    {
        ASSERT_EQ(tick.size(), 4u) << where;
        for (int n = 0; n < 4; n++) {
            EXPECT_EQ(tick[n].handle, value[n]) << where << ", notification " << n + 1;
            EXPECT_EQ(hex(tick[n].value), hex(tagged(n + 1, samples[n]))) << where << ", value " << n + 1;
            EXPECT_FALSE(tick[n].indication);
        }
    }

    uint16_t value[4] = {}, cccd[4] = {};
};

} // namespace sensorbair
