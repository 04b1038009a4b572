// bridge_image end to end: the image freshly powered on, the air and the simulated central; what
// the central writes leaves the UART, what the device notifies arrives at the central.
#pragma once

#include <cstdint>
#include <vector>

#include "app.h"
#include "ble_custom.h"
#include "ble_std.h"
#include "cellgauge.h"
#include "central_fixture.h"
#include "uart.h"
#include "vchip/uart.h"

namespace bridgeair {

using Bytes = std::vector<uint8_t>;
using tbtest::MS;
using tbtest::SEC;
using tbtest::US;
using vchip::Time;

class BridgeAir : public tbtest::CentralTest {
protected:
    explicit BridgeAir(sim::Central::Config config = {}) : CentralTest("bridge_image", config) {}

    // The stack places GAP, GATT and the Battery Service before the bridge service.
    static constexpr uint16_t S = 0x000F;
    static constexpr uint16_t TX = S + 1 + CS_IDX_TX_VALUE_VAL;
    static constexpr uint16_t TX_CCCD = S + 1 + CS_IDX_TX_VALUE_CCC;
    static constexpr uint16_t RX = S + 1 + CS_IDX_RX_VALUE_VAL;
    static constexpr uint16_t TB = S + 1 + CS_IDX_TB_VALUE_VAL;
    static constexpr uint16_t TB_CCCD = S + 1 + CS_IDX_TB_VALUE_CCC;
    static constexpr uint16_t BATT_LEVEL = 0x000C;
    static constexpr uint16_t BATT_CCCD = 0x000D;
    // One 8N1 frame at 115200 baud.
    static constexpr Time FRAME = 86806;

    cs_env_tag &cs() { return sim.global<cs_env_tag>("cs_env"); }
    app_env_tag &app() { return sim.global<app_env_tag>("app_env"); }
    bass_support_env_tag &bass() { return sim.global<bass_support_env_tag>("bass_support_env"); }

    // Seeds the C library's generator, which the firmware draws its test values from, so a test
    // sees the same draws however the tests before it ran.
    void SetUp() override;
    // Connects and lets the device's own requests (data length, MTU, PHY) finish.
    void connect_and_settle();
    // Notifications on this handle that arrived at or after `from`.
    std::vector<sim::Notification> notifications_on(uint16_t handle, Time from = 0) const;
    // Every byte out of the UART since power-on, and the line's record of them with their times.
    static Bytes uart_bytes();
    static const std::vector<vchip::uart::LineByte> &uart_line() { return vchip::uart::tx_log(); }
    // Packets waiting in the firmware's queue.
    size_t queued_packets();
    // Runs until the queue is empty and the line is quiet; false when that took longer than max.
    bool drain(Time max = 2 * SEC);
    // Times at which the application took each RX write, in order.
    static std::vector<Time> rx_write_times();
    // Runs until just after the next 200 ms tick.
    void after_tick();
};

} // namespace bridgeair
