// sensor_image on the virtual chip with the air and the simulated central: the whole road from
// the central's requests through the device's link layer, the stack model and the firmware, and
// back on the air.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "ble_custom.h"
#include "ble_stack.h"
#include "ble_std.h"
#include "central_fixture.h"
#include "vchip/ll/pdu.h"

namespace sensorair {

using namespace tbtest;
using Bytes = std::vector<uint8_t>;
using sim::Uuid;
using vchip::ll::Dir;
using vchip::ll::Packet;

inline Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }
inline Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// The device's address and its advertising as the stack sends it: its Flags element in front of
// the application's 22 bytes.
const Bytes DEVICE_ADDRESS = {0x94, 0x11, 0x22, 0xFF, 0xFF, 0xE5};
const Bytes ADV_DATA = cat(cat({0x02, 0x01, 0x06, 0x10, 0x09}, text("Tarnbeacon_UART")), {0x04, 0xFF, 0xFF, 0xFF, 0x03});
const Bytes SCAN_RSP = {0x04, 0xFF, 0xFF, 0xFF, 0x03};
const Uuid SENSOR_SERVICE = [] {
    Uuid u;
    sim::Uuid::parse("uuid:e093f3b5-00a3-a9e5-9eca-40016e0edc24", u);
    return u;
}();

// What a data channel PDU carries, read from its bytes.
inline bool is_data(const Packet &p) { return p.access_address != vchip::ll::ADV_ACCESS_ADDRESS; }
inline uint8_t llid(const Packet &p) { return p.pdu[0] & 3; }
// The control opcode of an LL control PDU, -1 for anything else.
inline int control_opcode(const Packet &p)
{
    return is_data(p) && llid(p) == vchip::ll::LLID_CONTROL && p.pdu.size() > 2 ? p.pdu[2] : -1;
}
// The ATT opcode of the first fragment of an ATT frame, -1 for anything else.
inline int att_opcode(const Packet &p)
{
    return is_data(p) && llid(p) == vchip::ll::LLID_START && p.pdu.size() > 6 && p.pdu[4] == 0x04 && p.pdu[5] == 0
               ? p.pdu[6]
               : -1;
}

class SensorAir : public CentralTest {
protected:
    explicit SensorAir(sim::Central::Config config = {}) : CentralTest("sensor_image", config) {}

    void SetUp() override
    {
        CentralTest::SetUp();
        observe();
    }
    void TearDown() override
    {
        EXPECT_TRUE(sim.faults().empty()) << sim.faults().front();
        CentralTest::TearDown();
    }
    // Powers on again with the fixture's central configuration.
    void restart_with(const sim::Central::Config &config)
    {
        config_ = config;
        restart();
        seen.clear();
        observe();
    }

    ble_env_tag &ble() { return sim.global<ble_env_tag>("ble_env"); }
    cs_env_tag &cs() { return sim.global<cs_env_tag>("cs_env"); }

    // Connects and discovers the database; the sensor characteristics are then at hand.
    void connect_and_discover()
    {
        ASSERT_TRUE(connect()) << central->last().text;
        central->discover();
        ASSERT_TRUE(run().ok) << central->last().text;
    }
    // Sensor value n (1..4) as discovered.
    const sim::GattCharacteristic &sensor(int n)
    {
        const sim::GattCharacteristic *c = central->find_characteristic(Uuid::from16(uint16_t(0xBEC0 + n)));
        if (!c) {
            ADD_FAILURE() << "no characteristic 0xBEC" << n;
            static sim::GattCharacteristic none;
            return none;
        }
        return *c;
    }
    uint16_t value(int n) { return sensor(n).value_handle; }
    uint16_t descriptor(int n, uint16_t uuid)
    {
        for (auto &d : sensor(n).descriptors)
            if (d.uuid == Uuid::from16(uuid))
                return d.handle;
        ADD_FAILURE() << "no descriptor " << std::hex << uuid << " of value " << n;
        return 0;
    }
    uint16_t cccd(int n) { return descriptor(n, 0x2902); }
    uint16_t description(int n) { return descriptor(n, 0x2901); }

    // One procedure, run to its end.
    sim::Result read(uint16_t handle)
    {
        central->read(handle);
        return run();
    }
    sim::Result write(uint16_t handle, const Bytes &v)
    {
        central->write(handle, v);
        return run();
    }

    // Runs until a message with this id is in the kernel log at or after `from`, for at most
    // `limit`; its index, -1 when none came.
    int run_until_message(ke_msg_id_t id, size_t from, vchip::Time limit)
    {
        int found = -1;
        sim.run_until(
            [&] {
                auto &log = vchip::kernel::log();
                for (; from < log.size() && found < 0; from++)
                    if (log[from].id == id)
                        found = static_cast<int>(from);
                return found >= 0;
            },
            limit);
        return found;
    }
    // Runs until the application has handled one more measurement tick.
    void run_past_tick()
    {
        ASSERT_GE(run_until_message(APP_TEST_TIMER, vchip::kernel::log().size(), 300 * MS), 0);
        sim.run_for(1 * MS); // the run may have stopped inside the handler
    }

    // Every packet on the air since power-on.
    std::vector<Packet> seen;

private:
    void observe()
    {
        air->add_observer([this](const Packet &p, bool) { seen.push_back(p); });
    }
};

// The fixture with a central configured by `Make`, for tests that need another link.
template <sim::Central::Config (*Make)()>
class SensorAirWith : public SensorAir {
protected:
    SensorAirWith() : SensorAir(Make()) {}
};

} // namespace sensorair
