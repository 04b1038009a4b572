// bridge_bond_image end to end, as far as the platform goes today: its advertising on the air, a
// bonded central recognised by its address and served, a stranger connected but not served, the
// battery level for bonded centrals only, and a bonded central coming back with a private address
// after a device reset, resolved by the stack.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bond.h"
#include "vchip/adc.h"

namespace bondimg {
namespace {

using sim::Bytes;

// A resolvable private address of the central owning `irk` (LSO first, as bonds store keys):
// prand with 01 on top, then its hash ah(irk, prand). On air, least significant byte first.
vchip::ble::Address private_address(const uint8_t irk[GAP_KEY_LEN], uint32_t prand)
{
    prand = (prand & 0x3FFFFF) | 0x400000;
    uint8_t key[16], block[16] = {}, out[16];
    std::reverse_copy(irk, irk + 16, key);
    block[13] = static_cast<uint8_t>(prand >> 16);
    block[14] = static_cast<uint8_t>(prand >> 8);
    block[15] = static_cast<uint8_t>(prand);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 128);
    mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, block, out);
    mbedtls_aes_free(&aes);
    vchip::ble::Address a{{out[15], out[14], out[13], static_cast<uint8_t>(prand), static_cast<uint8_t>(prand >> 8),
                           static_cast<uint8_t>(prand >> 16)},
                          ADDR_RAND};
    return a;
}

gapc_connection_cfm last_confirmation()
{
    auto cfms = messages(GAPC_CONNECTION_CFM);
    if (cfms.empty()) {
        ADD_FAILURE() << "no confirmation";
        return {};
    }
    return record_of<gapc_connection_cfm>(cfms.back());
}

TEST_F(BondAir, TheDeviceAdvertisesItsLongNameAndTheManufacturerElementOnlyInTheScanResponse)
{
    central->scan();
    ASSERT_TRUE(run().ok);
    ASSERT_FALSE(central->reports().empty());
    const sim::AdvReport &r = central->reports().front();
    EXPECT_EQ(r.address.type, ADDR_RAND);
    EXPECT_EQ(Bytes(r.address.addr, r.address.addr + 6), (Bytes{0x94, 0x00, 0x00, 0xFF, 0xFF, 0xC7}));
    EXPECT_EQ(r.name, "Peripheral_HeartRate");
    const std::string name = "Peripheral_HeartRate";
    Bytes adv = {0x02, 0x01, 0x06, 0x15, 0x09};
    adv.insert(adv.end(), name.begin(), name.end());
    EXPECT_EQ(r.adv_data, adv) << "22 bytes of the application's behind the stack's flags";
    ASSERT_TRUE(r.has_scan_rsp);
    EXPECT_EQ(r.scan_rsp, (Bytes{0x04, 0xFF, 0xFF, 0xFF, 0x03}));
}

TEST_F(BondAir, ABondedCentralIsRecognisedByItsAddressAndServed)
{
    const BondInfo_Type b = bond_of(central_addr(), ADDR_PUBLIC, 3);
    boot_with({{5, b}});
    connect_and_settle();
    auto c = last_confirmation();
    EXPECT_TRUE(c.ltk_present);
    EXPECT_EQ(std::memcmp(c.rcsrk.key, b.CSRK, GAP_KEY_LEN), 0);
    EXPECT_EQ(slot().bond_info.STATE, 6);
    EXPECT_TRUE(bass().enable) << "the profile serves the bonded link";

    central->read(TB);
    EXPECT_EQ(run().value, Bytes(6, 0));
    central->read(static_cast<uint16_t>(S + 1 + CS_IDX_RX_VALUE_USR_DSCP));
    EXPECT_EQ(run().value, (Bytes{'R', 'X', '_', 'V', 'A', 'L', 'U', 'E'}));
    central->read(TX);
    EXPECT_EQ(run().value, Bytes(248, 0)) << "read whole, with Read Blob";

    // The RX value asks for an encrypted link, and this bonded central has not encrypted its
    // link: the stack refuses both with Insufficient Encryption (it has a key, it need only
    // encrypt), and nothing reaches the UART.
    central->write(RX, Bytes(244, 0x5A));
    EXPECT_EQ(run().att_error, ATT_ERR_INSUFF_ENC);
    central->read(RX);
    EXPECT_EQ(run().att_error, ATT_ERR_INSUFF_ENC);
    central->write_command(RX, Bytes(10, 0x5A));
    run();
    sim.run_for(100 * MS);
    EXPECT_TRUE(uart_out().empty());
    EXPECT_TRUE(messages(GATTC_WRITE_REQ_IND).empty());

    central->disconnect();
    ASSERT_TRUE(run().ok);
    sim.run_for(10 * MS);
    EXPECT_EQ(slot().state, APPM_ADVERTISING);
    EXPECT_FALSE(bass().enable);
    auto adv = record_of<gapm_start_advertise_cmd>(messages(GAPM_START_ADVERTISE_CMD).back());
    EXPECT_EQ(adv.info.host.adv_filt_policy, 3) << "white list only again";
}

// While bonds exist, the ten seconds after each advertising start belong to the bonded centrals:
// a stranger gets no scan response and its connection request goes unanswered. After them it
// finds the device, connects, and is confirmed without keys, free to pair.
TEST_F(BondAir, AStrangerIsKeptOutDuringTheWhiteListWindowAndComesInAfterIt)
{
    boot_with({{0, bond(1)}});
    central->scan(2 * SEC);
    ASSERT_TRUE(run().ok);
    ASSERT_FALSE(central->reports().empty()) << "it still sees the advertising";
    for (auto &r : central->reports())
        EXPECT_FALSE(r.has_scan_rsp);
    EXPECT_EQ(central->reports().back().adv_data[2], 0x04) << "not discoverable";
    central->connect();
    EXPECT_FALSE(run().ok) << "its request is ignored";
    EXPECT_TRUE(messages(GAPC_CONNECTION_REQ_IND).empty());

    ASSERT_TRUE(await_open_advertising()) << "the window's end cancels the advertising and starts it again";
    auto adv = record_of<gapm_start_advertise_cmd>(messages(GAPM_START_ADVERTISE_CMD).back());
    EXPECT_EQ(adv.info.host.mode, GAP_GEN_DISCOVERABLE);
    EXPECT_EQ(adv.info.host.adv_filt_policy, 0);

    central->scan();
    ASSERT_TRUE(run().ok);
    EXPECT_TRUE(central->reports().back().has_scan_rsp);
    connect_and_settle();
    EXPECT_FALSE(last_confirmation().ltk_present);
    EXPECT_TRUE(messages(BASS_ENABLE_REQ).empty()) << "not served before it pairs";
    EXPECT_FALSE(bass().enable);
    central->read(TB);
    EXPECT_TRUE(run().ok) << "the link itself works";
}

TEST_F(BondAir, TheBatteryLevelGoesOnlyToABondedCentral)
{
    for (bool bonded : {false, true}) {
        SCOPED_TRACE(bonded ? "bonded" : "stranger");
        boot_with({{0, bonded ? bond_of(central_addr(), ADDR_PUBLIC, 1) : bond(1)}});
        vchip::adc::set_result(0, 5000); // level 31
        if (!bonded) {
            ASSERT_TRUE(await_open_advertising());
        }
        connect_and_settle();
        sim.run_until([&] { return app().send_batt_ntf != 0; }, 4 * SEC);
        sim.run_for(100 * MS);
        auto got = notifications_on(BATT_LEVEL);
        if (bonded) {
            ASSERT_EQ(got.size(), 1u) << "bass " << bass().enable << " levels " << messages(BASS_BATT_LEVEL_UPD_REQ).size();
            EXPECT_EQ(got[0].value, Bytes{31}) << "the measured average";
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_NE(app().send_batt_ntf, 0) << "the level waits for a bonded link";
        }
    }
}

// The bond is all that survives a reset; the central comes back with a fresh private address
// each time, after the white-list window, and the stack resolves it with the IRK the firmware
// offers.
TEST_F(BondAir, ABondedCentralComingBackWithAPrivateAddressAfterAResetIsServedOnceResolved)
{
    const uint8_t identity[BD_ADDR_LEN] = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36};
    const BondInfo_Type b = bond_of(identity, ADDR_PUBLIC, 4);
    boot_with({{0, b}});

    for (uint32_t prand : {0x123456u, 0x2ABCDEu}) {
        SCOPED_TRACE(prand);
        if (prand != 0x123456u) {
            vchip::kernel::clear_log();
            sim.reset("a device reset");
            sim.run_until([&] { return !central->connected(); }, 10 * SEC);
            ASSERT_FALSE(central->connected());
        }
        ASSERT_TRUE(await_open_advertising());
        vchip::kernel::clear_log();
        const vchip::ble::Address rpa = private_address(b.IRK, prand);
        ASSERT_EQ(rpa.addr[5] & 0xC0, 0x40);
        central->connect(rpa);
        ASSERT_TRUE(settle());
        ASSERT_TRUE(central->connected());

        auto cmds = messages(GAPM_RESOLV_ADDR_CMD);
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(tail(cmds[0], offsetof(gapm_resolv_addr_cmd, irk)), Bytes(b.IRK, b.IRK + GAP_KEY_LEN));
        auto solved = messages(GAPM_ADDR_SOLVED_IND);
        ASSERT_EQ(solved.size(), 1u);
        EXPECT_EQ(solved[0].dest, cmds[0].src) << "to the slot's instance that asked";
        EXPECT_LT(tbtest::first_message(GAPM_ADDR_SOLVED_IND), tbtest::first_message(GAPC_CONNECTION_CFM))
            << "confirmed only once resolved";

        central->read(TB);
        EXPECT_TRUE(run().ok) << central->last().text;
        EXPECT_TRUE(last_confirmation().ltk_present);
        EXPECT_EQ(Bytes(slot().bond_info.ADDR, slot().bond_info.ADDR + 6), Bytes(identity, identity + 6))
            << "known by its identity address";
        sim.run_for(50 * MS);
        EXPECT_TRUE(bass().enable);
    }
}

} // namespace
} // namespace bondimg
