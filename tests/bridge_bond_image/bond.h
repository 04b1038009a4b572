// A freshly booted bridge_bond_image, the bond list in its flash before power-on, and the ways
// tests talk to it as the stack would; end-to-end tests add the air and the simulated central.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "app.h"
#include "ble_custom.h"
#include "ble_std.h"
#include "bondguard.h"
#include "cellgauge.h"
#include "central_fixture.h"
#include "harness.h"
#include "uart.h"
#include "vchip/kernel.h"

namespace bondimg {

using Bytes = std::vector<uint8_t>;
using tbtest::messages;
using tbtest::MS;
using tbtest::record_of;
using tbtest::SEC;
using tbtest::US;
using vchip::Time;

// The stack places GAP, GATT and the Battery Service before the bridge service.
constexpr uint16_t S = 0x000F;
constexpr uint16_t TX = S + 1 + CS_IDX_TX_VALUE_VAL;
constexpr uint16_t RX = S + 1 + CS_IDX_RX_VALUE_VAL;
constexpr uint16_t TB = S + 1 + CS_IDX_TB_VALUE_VAL;
constexpr uint16_t BATT_LEVEL = 0x000C;

// ---- Bonds and sectors ----
// A bond whose keys and address all derive from n; STATE as the list would set it for a slot.
BondInfo_Type bond(uint8_t n, uint8_t addr_type = ADDR_PUBLIC, bool with_irk = true);
// A bond record for a central with this address.
BondInfo_Type bond_of(const uint8_t addr[BD_ADDR_LEN], uint8_t addr_type, uint8_t n);
// A sector with each record in its slot (STATE = slot + 1), every other slot erased.
using Slots = std::vector<std::pair<uint8_t, BondInfo_Type>>;
Bytes sector(const Slots &slots);
// The record in a slot of the chip's sector as it is now.
BondInfo_Type slot_record(uint8_t slot);
bool same_record(const BondInfo_Type &a, const BondInfo_Type &b);
// n valid bonds in slots 0 to n - 1.
Slots bonds(uint8_t n);

// ---- Keys ----
struct ChipKeys {
    uint8_t irk[GAP_KEY_LEN];
    uint8_t csrk[GAP_KEY_LEN];
};
ChipKeys chip_keys();

// Every byte out of the UART since power-on.
Bytes uart_bytes();

// The value bytes of a message that ends in a flexible array, from `offset` on.
Bytes tail(const vchip::kernel::LogEntry &e, size_t offset);

class BondTest : public tbtest::ImageTest {
protected:
    BondTest() : ImageTest("bridge_bond_image") {}
    // These tests answer the resolution and the cancel themselves, as the stack would.
    void SetUp() override;
    void TearDown() override;

    // Powers the chip on again with the bond list in flash.
    void boot_with(const Slots &slots);
    // Runs the start-up chain until the device advertises.
    void start();

    ble_env_tag &slot() { return sim.global<ble_env_tag>("ble_env"); }
    cs_env_tag &cs() { return sim.global<cs_env_tag>("cs_env"); }
    app_env_tag &app() { return sim.global<app_env_tag>("app_env"); }
    ble_whitelist_info &whitelist() { return sim.global<ble_whitelist_info>("whitelist_info"); }
    bass_support_env_tag &bass() { return sim.global<bass_support_env_tag>("bass_support_env"); }

    // A message from the stack to the application task, handled before the call returns (with
    // whatever the handler sent delivered too).
    void deliver(ke_msg_id_t id, ke_task_id_t src, const void *param, uint16_t len, uint8_t app_instance = 0);
    template <typename T>
    void deliver(ke_msg_id_t id, ke_task_id_t src, const T &record, uint8_t app_instance = 0)
    {
        deliver(id, src, &record, sizeof record, app_instance);
    }
    // A central connects on link conidx.
    void connect(const uint8_t addr[BD_ADDR_LEN], uint8_t addr_type, uint8_t conidx = 0);
    void disconnect(uint8_t conidx = 0);
    void gapm_cmp(uint8_t operation, uint8_t status, uint8_t app_instance = 0);

    // The stack's security requests on link conidx; the answer, when there was one.
    bool bond_req(const gapc_bond_req_ind &req, gapc_bond_cfm &cfm, uint8_t conidx = 0);
    void bond_ind(const gapc_bond_ind &ind, uint8_t conidx = 0);
    bool encrypt_req(uint16_t ediv, const uint8_t rand[GAP_RAND_NB_LEN], gapc_encrypt_cfm &cfm, uint8_t conidx = 0);

    // A write or read as the stack delivers it; the confirmation's status (and value).
    uint8_t write(uint16_t handle, const Bytes &bytes, uint16_t offset = 0);
    Bytes read(uint16_t handle, uint8_t &status);

    // Payloads waiting in the packet queue, oldest first; every byte out of the UART.
    std::vector<Bytes> queue();
    static Bytes uart_out() { return uart_bytes(); }
    // Runs until the queue is empty and the line is quiet.
    void drain(Time max = 2 * SEC);
    // Runs until just after the next expiry of this timer.
    void after_timer(ke_msg_id_t timer);
    static bool timer_pending(ke_msg_id_t timer, Time *due = nullptr);
};

// End to end: the air and the simulated central around the image.
class BondAir : public tbtest::CentralTest {
protected:
    BondAir() : CentralTest("bridge_bond_image") {}

    // Powers the chip on with the bond list in flash, and lets it start (white list applied).
    void boot_with(const Slots &slots);
    ble_env_tag &slot() { return sim.global<ble_env_tag>("ble_env"); }
    cs_env_tag &cs() { return sim.global<cs_env_tag>("cs_env"); }
    app_env_tag &app() { return sim.global<app_env_tag>("app_env"); }
    bass_support_env_tag &bass() { return sim.global<bass_support_env_tag>("bass_support_env"); }
    // The central's own address, as it connects by default.
    const uint8_t *central_addr() { return central->config().address.addr; }
    // Connects and lets the link come up.
    void connect_and_settle();

    // Runs until the white-list window has ended: the firmware cancelled the advertising and the
    // controller advertises again, open to everyone.
    bool await_open_advertising(Time max = 11 * SEC);
    std::vector<sim::Notification> notifications_on(uint16_t handle, Time from = 0) const;
    static Bytes uart_out() { return uart_bytes(); }
    bool drain(Time max = 2 * SEC);
};

} // namespace bondimg
