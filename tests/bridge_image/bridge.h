// A freshly booted bridge_image, and the ways tests talk to it as the stack would.
#pragma once

#include <cstdint>
#include <vector>

#include "app.h"
#include "ble_custom.h"
#include "ble_std.h"
#include "cellgauge.h"
#include "harness.h"
#include "uart.h"

namespace bridge {

using tbtest::MS;
using tbtest::SEC;
using tbtest::US;
using vchip::Time;

class BridgeTest : public tbtest::ImageTest {
protected:
    BridgeTest() : ImageTest("bridge_image") {}

    // The service's start handle: the stack places GAP, GATT and the Battery Service first.
    static constexpr uint16_t S = 0x000F;
    static constexpr uint16_t RX_HANDLE = S + 1 + CS_IDX_RX_VALUE_VAL;

    // Runs the start-up chain until the device advertises.
    void start();

    cs_env_tag &cs() { return sim.global<cs_env_tag>("cs_env"); }
    ble_env_tag &ble() { return sim.global<ble_env_tag>("ble_env"); }
    app_env_tag &app() { return sim.global<app_env_tag>("app_env"); }

    // A write request as the stack delivers it; returns the confirmation's status.
    uint8_t write(uint16_t handle, const std::vector<uint8_t> &bytes, uint16_t offset = 0);
    uint8_t write_rx(const std::vector<uint8_t> &bytes) { return write(RX_HANDLE, bytes); }
    // A read request; the confirmation's value, its status in status.
    std::vector<uint8_t> read(uint16_t handle, uint8_t &status);

    // Payloads waiting in the packet queue, oldest first.
    std::vector<std::vector<uint8_t>> queue();
    // Every byte out of the UART since power-on.
    static std::vector<uint8_t> uart_out();
    // Length of the transmit channel's current transfer, and whether it runs.
    static uint32_t tx_length();
    static bool tx_running();

    // Runs until just after the next expiry of this timer.
    void after_timer(ke_msg_id_t timer);
    // Runs until the queue is empty and the line is quiet.
    void drain(Time max = 2 * SEC);
};

} // namespace bridge
