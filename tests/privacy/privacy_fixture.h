// sensor_image on the air with the simulated central, its own advertising cancelled so that the
// test plays the application: it loads the filter lists and advertises with the filter policy it
// wants, through the stack's message interface.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "ble_stack.h"
#include "central_fixture.h"
#include "vchip/ble_link.h"
#include "vchip/crypto.h"
#include "vchip/kernel.h"

namespace privacy {

using Bytes = std::vector<uint8_t>;
using vchip::ble::Address;
using tbtest::messages;
using tbtest::MS;
using tbtest::record_of;
using tbtest::SEC;

// The addresses a central may use: its identities and private addresses of two keys.
inline const Address CENTRAL_PUBLIC{{0x77, 0x1C, 0xF2, 0xDC, 0x1B, 0x00}, ADDR_PUBLIC};
inline const Address CENTRAL_STATIC{{0x5A, 0x3C, 0x1E, 0x2D, 0x4B, 0xC6}, ADDR_RAND};
inline const Address STRANGER_PUBLIC{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, ADDR_PUBLIC};
inline const std::array<uint8_t, 16> OTHER_IRK{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                               0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};

inline Address rpa_of(const std::array<uint8_t, 16> &irk, uint32_t prand)
{
    const uint8_t r[3] = {uint8_t(prand), uint8_t(prand >> 8), uint8_t(prand >> 16)};
    vchip::crypto::Address out{};
    EXPECT_TRUE(vchip::crypto::make_rpa(irk, std::span<const uint8_t, 3>(r, 3), out));
    Address a{};
    std::memcpy(a.addr, out.data(), 6);
    a.type = ADDR_RAND;
    return a;
}

inline gap_bdaddr bdaddr_of(const Address &a)
{
    gap_bdaddr d{};
    std::memcpy(d.addr.addr, a.addr, BD_ADDR_LEN);
    d.addr_type = a.type;
    return d;
}

inline gap_ral_dev_info ral_entry(const Address &identity, const std::array<uint8_t, 16> &irk)
{
    gap_ral_dev_info d{};
    d.addr_type = identity.type;
    std::memcpy(d.addr.addr, identity.addr, BD_ADDR_LEN);
    std::memcpy(d.peer_irk.key, irk.data(), GAP_KEY_LEN);
    return d;
}

// The header of a list command and its entries, packed as the stack reads them.
template <typename Entry>
Bytes list_command(uint8_t operation, const std::vector<Entry> &entries)
{
    Bytes b{operation, static_cast<uint8_t>(entries.size())};
    for (const Entry &e : entries) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&e);
        b.insert(b.end(), p, p + sizeof e);
    }
    return b;
}

class PrivacyAir : public tbtest::CentralTest {
protected:
    PrivacyAir() : CentralTest("sensor_image") {}

    void SetUp() override
    {
        CentralTest::SetUp();
        sim.run_until([] { return !messages(GAPM_START_ADVERTISE_CMD).empty(); }, 500 * MS);
        sim.run_for(5 * MS);
        stop_advertising();
    }

    // Sends a command as the application would; the status of the completion of `operation`
    // that it brought (0xFF when none came).
    uint8_t command(ke_msg_id_t id, const Bytes &param, uint8_t operation)
    {
        size_t from = vchip::kernel::log().size();
        vchip::kernel::send_bytes(id, TASK_GAPM, TASK_APP, param.data(), static_cast<uint16_t>(param.size()));
        sim.run_for(2 * MS);
        auto &log = vchip::kernel::log();
        for (size_t i = from; i < log.size(); i++)
            if (log[i].id == GAPM_CMP_EVT && record_of<gapm_cmp_evt>(log[i]).operation == operation)
                return record_of<gapm_cmp_evt>(log[i]).status;
        return 0xFF;
    }
    template <typename Entry>
    uint8_t list(ke_msg_id_t id, uint8_t operation, const std::vector<Entry> &entries)
    {
        return command(id, list_command(operation, entries), operation);
    }

    // Ends whatever runs (a link, the firmware's own advertising) so the lists may change.
    void stop_advertising()
    {
        if (central->connected()) {
            central->disconnect();
            settle();
            sim.run_for(20 * MS);
        }
        if (vchip::ble::controller()->advertising()) {
            ASSERT_EQ(command(GAPM_CANCEL_CMD, {GAPM_CANCEL}, GAPM_CANCEL), GAP_ERR_NO_ERROR);
        }
    }

    // Starts the test's own advertising; true once the controller advertises.
    bool advertise(uint8_t mode, uint8_t policy)
    {
        gapm_start_advertise_cmd c{};
        c.op.code = GAPM_ADV_UNDIRECT;
        c.op.addr_src = GAPM_STATIC_ADDR;
        c.intv_min = c.intv_max = 0x20;
        c.channel_map = 7;
        c.info.host.mode = mode;
        c.info.host.adv_filt_policy = policy;
        c.info.host.scan_rsp_data_len = 3;
        c.info.host.scan_rsp_data[0] = 2;
        c.info.host.scan_rsp_data[1] = 0xFF;
        c.info.host.scan_rsp_data[2] = 0x42;
        Bytes b(reinterpret_cast<const uint8_t *>(&c), reinterpret_cast<const uint8_t *>(&c) + sizeof c);
        vchip::kernel::send_bytes(GAPM_START_ADVERTISE_CMD, TASK_GAPM, TASK_APP, b.data(),
                                  static_cast<uint16_t>(b.size()));
        sim.run_for(2 * MS);
        return vchip::ble::controller()->advertising();
    }

    // Whether a scan from `own` got the device's scan response.
    bool scan_answered(const Address &own)
    {
        central->scan(400 * MS, own);
        settle();
        for (auto &r : central->reports())
            if (r.has_scan_rsp)
                return true;
        return false;
    }
};

} // namespace privacy
