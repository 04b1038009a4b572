// sensor_image booted on the virtual chip with a fake controller in place of the link layer, and
// a few helpers to play the central's part.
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
#include "cellgauge.h"
#include "fake_controller.h"
#include "harness.h"
#include "vchip/chip.h"
#include "vchip/kernel.h"
#include "vchip/stack.h"

namespace tbtest {

using Bytes = std::vector<uint8_t>;

// Handles the stack gives sensor_image: GAP 1..5, GATT 6..9, Battery Service 10..14, then the
// sensor service.
constexpr uint16_t H_DEVICE_NAME = 3, H_APPEARANCE = 5, H_SERVICE_CHANGED = 8;
constexpr uint16_t H_BATT_SERVICE = 10, H_BATT_LEVEL = 12, H_BATT_CCCD = 13, H_BATT_FORMAT = 14;
constexpr uint16_t H_CUSTOM = 15;
constexpr uint8_t BASS_TASK = TASK_PRF_FIRST; // the first profile added

inline Bytes le16(uint16_t v) { return {uint8_t(v & 0xFF), uint8_t(v >> 8)}; }
inline Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

// ATT requests as a central sends them.
inline Bytes read_req(uint16_t h) { return cat({0x0A}, le16(h)); }
inline Bytes read_blob_req(uint16_t h, uint16_t off) { return cat(cat({0x0C}, le16(h)), le16(off)); }
inline Bytes write_req(uint16_t h, const Bytes &v) { return cat(cat({0x12}, le16(h)), v); }
inline Bytes write_cmd(uint16_t h, const Bytes &v) { return cat(cat({0x52}, le16(h)), v); }
inline Bytes prepare_req(uint16_t h, uint16_t off, const Bytes &v) { return cat(cat(cat({0x16}, le16(h)), le16(off)), v); }
inline Bytes execute_req(uint8_t flags) { return {0x18, flags}; }
inline Bytes range_req(uint8_t op, uint16_t start, uint16_t end, const Bytes &type)
{
    return cat(cat(cat({op}, le16(start)), le16(end)), type);
}
inline Bytes error_rsp(uint8_t op, uint16_t h, uint8_t code) { return cat(cat({0x01, op}, le16(h)), {code}); }

class SensorLink : public ImageTest {
protected:
    SensorLink() : ImageTest("sensor_image") {}

    void SetUp() override
    {
        ImageTest::SetUp();
        fake.install();
    }

    ble_env_tag &ble() { return sim.global<ble_env_tag>("ble_env"); }
    cs_env_tag &cs() { return sim.global<cs_env_tag>("cs_env"); }
    bass_support_env_tag &bass() { return sim.global<bass_support_env_tag>("bass_support_env"); }
    uint16_t s() { return cs().start_hdl; }

    // Start-up up to advertising, then a central on `link`.
    void start()
    {
        // The front ends are programmed before the stack gets going: wait for the advertising.
        sim.run_until([&] { return ble().state == APPM_ADVERTISING; }, 200 * MS);
        ASSERT_EQ(ble().state, APPM_ADVERTISING);
        sim.run_for(1 * MS);
    }
    void connect(int link = 0)
    {
        fake.connect(link);
        sim.run_for(2 * MS);
    }
    void start_connected(int link = 0)
    {
        start();
        connect(link);
    }

    // Sends a request and returns the server's answer (notifications and the device's own
    // requests are not answers); empty when nothing answered.
    Bytes request(const Bytes &pdu, int link = 0)
    {
        size_t from = fake.sent.size();
        fake.att(link, pdu);
        sim.run_for(2 * MS);
        for (auto &p : fake.att_sent(link, from))
            if (!p.empty() && p[0] != 0x1B && p[0] != 0x02)
                return p;
        return {};
    }

    // A kernel message as if the application (or another task) had sent it.
    template <typename T>
    void send(ke_msg_id_t id, ke_task_id_t dest, const T &rec, ke_task_id_t src = TASK_APP)
    {
        vchip::kernel::send_bytes(id, dest, src, &rec, sizeof rec);
    }
    void send_raw(ke_msg_id_t id, ke_task_id_t dest, const Bytes &param, ke_task_id_t src = TASK_APP)
    {
        vchip::kernel::send_bytes(id, dest, src, param.data(), static_cast<uint16_t>(param.size()));
    }

    size_t count(ke_msg_id_t id) { return messages(id).size(); }

    FakeController fake;
};

} // namespace tbtest
