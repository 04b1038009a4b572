// A small application of the test's own: a native task in the application's place on the bare
// probe image. It configures the stack as a peripheral with a static random address, lets the
// test add what it needs, advertises general discoverable and lets the central connect; the test
// answers the stack's messages in on_message.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ble_stack.h"
#include "central_fixture.h"
#include "vchip/kernel.h"

namespace tbtest {

// A record sent from the application's task (len: fewer bytes than the record, for short sends).
template <typename T>
void send_from_app(ke_msg_id_t id, ke_task_id_t dest, const T &record, uint16_t len = sizeof(T))
{
    vchip::kernel::send_bytes(id, dest, TASK_APP, &record, len);
}

class ProbeApp : public CentralTest {
protected:
    explicit ProbeApp(const uint8_t (&address)[6]) : CentralTest(PROBE_IMAGE), address_(address) {}

    virtual void on_message(const vchip::kernel::Message &m) = 0;

    // Configured with this pairing mode; before_advertising runs once the stack is configured.
    void start_app(uint8_t pairing_mode, const std::function<void()> &before_advertising = {})
    {
        sim.run_for(2 * MS); // the image starts the stack
        vchip::kernel::create_native_task(TASK_APP, 1, "APP", [this](const vchip::kernel::Message &m) {
            on_message(m);
            return KE_MSG_CONSUMED;
        });
        gapm_reset_cmd reset{GAPM_RESET};
        send_from_app(GAPM_RESET_CMD, TASK_GAPM, reset);
        gapm_set_dev_config_cmd cfg{};
        cfg.operation = GAPM_SET_DEV_CONFIG;
        cfg.role = GAP_ROLE_PERIPHERAL;
        cfg.renew_dur = 150;
        std::memcpy(cfg.addr.addr, address_, 6);
        cfg.addr_type = GAPM_CFG_ADDR_PRIVATE;
        cfg.pairing_mode = pairing_mode;
        cfg.sugg_max_tx_octets = 27;
        cfg.sugg_max_tx_time = 328;
        cfg.max_mtu = 23;
        cfg.max_mps = 23;
        send_from_app(GAPM_SET_DEV_CONFIG_CMD, TASK_GAPM, cfg);
        if (before_advertising) {
            sim.run_for(2 * MS); // configured first
            before_advertising();
        }
        gapm_start_advertise_cmd adv{};
        adv.op.code = GAPM_ADV_UNDIRECT;
        adv.op.addr_src = GAPM_STATIC_ADDR;
        adv.intv_min = adv.intv_max = 64;
        adv.channel_map = 7;
        adv.info.host.mode = GAP_GEN_DISCOVERABLE;
        send_from_app(GAPM_START_ADVERTISE_CMD, TASK_GAPM, adv);
        sim.run_for(5 * MS);
        ASSERT_TRUE(connect()) << central->last().text;
        sim.run_for(50 * MS);
    }

private:
    const uint8_t (&address_)[6];
};

} // namespace tbtest
