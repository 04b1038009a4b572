// bridge_bond_image with bonds in its flash, on the air: the lists it loads at start, and who gets
// in during the white-list window after an advertising start and after it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "bond.h"
#include "vchip/crypto.h"
#include "vchip/ll/pdu.h"
#include "vchip/trace.h"

namespace bondimg {
namespace {

using tbtest::TraceCapture;
using vchip::ble::Address;
using vchip::ll::address_text;

constexpr Time WINDOW = 10 * SEC;
const Address STRANGER{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, ADDR_PUBLIC};
const std::array<uint8_t, 16> STRANGER_IRK{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                           0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};

std::string named(const uint8_t addr[BD_ADDR_LEN], uint8_t type)
{
    Address a{};
    std::memcpy(a.addr, addr, BD_ADDR_LEN);
    a.type = type;
    return address_text(a) + (type ? " (random)" : " (public)");
}

std::string named(const Address &a) { return named(a.addr, a.type); }

Address stranger_rpa()
{
    const uint8_t prand[3] = {0x2C, 0x1B, 0x4A};
    vchip::crypto::Address out{};
    vchip::crypto::make_rpa(STRANGER_IRK, std::span<const uint8_t, 3>(prand, 3), out);
    Address a{};
    std::memcpy(a.addr, out.data(), BD_ADDR_LEN);
    a.type = ADDR_RAND;
    return a;
}

class BondWindow : public BondAir {
protected:
    // The index of the first trace line that starts with `prefix`, -1 when none.
    static int line_of(const TraceCapture &cap, const std::string &prefix)
    {
        for (size_t i = 0; i < cap.lines().size(); i++)
            if (cap.lines()[i].text.rfind(prefix, 0) == 0)
                return static_cast<int>(i);
        return -1;
    }
    uint8_t completion(uint8_t operation)
    {
        for (auto &e : messages(GAPM_CMP_EVT))
            if (record_of<gapm_cmp_evt>(e).operation == operation)
                return record_of<gapm_cmp_evt>(e).status;
        return 0xFF;
    }
    // The central's own bond: its public identity and the IRK it makes its private addresses with.
    BondInfo_Type central_bond()
    {
        BondInfo_Type b = bond_of(central_addr(), ADDR_PUBLIC, 3);
        std::memcpy(b.IRK, central->config().irk.data(), GAP_KEY_LEN);
        return b;
    }
    bool connect_from(const Address &own)
    {
        central->connect(own);
        settle();
        return central->connected();
    }
};

TEST_F(BondWindow, TheStoredBondsFillBothListsBeforeTheDeviceAdvertisesFromItsStaticAddress)
{
    const BondInfo_Type b2 = bond(2), b5 = bond(5, ADDR_PUBLIC, false), b24 = bond(24, ADDR_RAND);
    TraceCapture cap(vchip::trace::stack);
    boot_with({{2, b2}, {5, b5}, {24, b24}});
    sim.run_for(20 * MS);

    EXPECT_EQ(completion(GAPM_SET_DEV_CONFIG), GAP_ERR_NO_ERROR) << "controller privacy accepted";
    EXPECT_EQ(completion(GAPM_ADD_DEV_IN_WLIST), GAP_ERR_NO_ERROR);
    EXPECT_EQ(completion(GAPM_ADD_DEV_IN_RAL), GAP_ERR_NO_ERROR);
    int white = line_of(cap, "white list holds 3: " + named(b2.ADDR, ADDR_PUBLIC) + ", " +
                                 named(b5.ADDR, ADDR_PUBLIC) + ", " + named(b24.ADDR, ADDR_RAND));
    int resolving = line_of(cap, "resolving list holds 2: " + named(b2.ADDR, ADDR_PUBLIC) + ", " +
                                     named(b24.ADDR, ADDR_RAND));
    int advertising = line_of(cap, "advertising ADV_IND from C7:FF:FF:00:00:94 (random)");
    ASSERT_GE(white, 0) << cap.text();
    ASSERT_GE(resolving, 0) << "the bond without an IRK stays out";
    ASSERT_GE(advertising, 0) << "the static address asked for, not a private one";
    EXPECT_LT(white, advertising);
    EXPECT_LT(resolving, advertising);
    EXPECT_NE(cap.text().find("filter policy 3"), std::string::npos);
    EXPECT_EQ(cap.text().find(vchip::trace::hex(b2.IRK, GAP_KEY_LEN)), std::string::npos) << "no key in the timeline";
}

// Within the ten seconds after a start a stranger gets no scan response and no connection,
// whichever address it uses; the bonded central's fresh private address resolves through the
// resolving list to its white-listed identity, so it connects, and the firmware's own resolution
// brings its bond.
TEST_F(BondWindow, DuringTheWindowOnlyTheBondedCentralGetsInEvenWithAPrivateAddress)
{
    const BondInfo_Type b = central_bond();
    TraceCapture cap(vchip::trace::stack);
    boot_with({{0, b}});
    const Time started = sim.now();

    central->scan(500 * MS, STRANGER);
    settle();
    ASSERT_FALSE(central->reports().empty());
    EXPECT_FALSE(central->reports().front().has_scan_rsp);
    EXPECT_NE(cap.text().find("SCAN_REQ from " + named(STRANGER) + " dropped: filter policy 3"), std::string::npos);
    for (const Address &own : {STRANGER, stranger_rpa()}) {
        SCOPED_TRACE(named(own));
        EXPECT_FALSE(connect_from(own));
        EXPECT_NE(cap.text().find("CONNECT_IND from " + named(own) + " dropped"), std::string::npos);
    }
    EXPECT_NE(cap.text().find("address " + address_text(stranger_rpa()) + " not resolved"), std::string::npos);
    EXPECT_TRUE(messages(GAPC_CONNECTION_REQ_IND).empty());

    const Address rpa = central->fresh_private_address();
    ASSERT_EQ(rpa.addr[5] & 0xC0, 0x40);
    ASSERT_TRUE(connect_from(rpa)) << central->last().text;
    EXPECT_LT(sim.now() - started, WINDOW);
    EXPECT_TRUE(messages(GAPM_CANCEL_CMD).empty()) << "still in the window";
    EXPECT_NE(cap.text().find("address " + address_text(rpa) + " resolved to " + named(central_addr(), ADDR_PUBLIC)),
              std::string::npos);
    auto req = record_of<gapc_connection_req_ind>(messages(GAPC_CONNECTION_REQ_IND).at(0));
    EXPECT_EQ(req.peer_addr_type, ADDR_RAND) << "the address used on the air";
    EXPECT_EQ(std::memcmp(req.peer_addr.addr, rpa.addr, BD_ADDR_LEN), 0);

    sim.run_for(100 * MS);
    ASSERT_EQ(messages(GAPM_ADDR_SOLVED_IND).size(), 1u);
    auto cfm = record_of<gapc_connection_cfm>(messages(GAPC_CONNECTION_CFM).at(0));
    EXPECT_TRUE(cfm.ltk_present);
    EXPECT_EQ(Bytes(slot().bond_info.ADDR, slot().bond_info.ADDR + 6), Bytes(central_addr(), central_addr() + 6));
    central->read(TB);
    EXPECT_TRUE(run().ok) << central->last().text;
    EXPECT_TRUE(bass().enable) << "served as bonded";
}

// After the window the device is open: a stranger with a private address no bond resolves
// connects, the firmware's resolution finds nothing and the link is confirmed without keys.
TEST_F(BondWindow, AfterTheWindowAStrangersPrivateAddressConnectsAndIsConfirmedWithoutKeys)
{
    boot_with({{0, central_bond()}});
    ASSERT_TRUE(await_open_advertising());
    EXPECT_EQ(completion(GAPM_ADV_UNDIRECT), GAP_ERR_CANCELED) << "the window's advertising ended cancelled";
    vchip::kernel::clear_log();
    ASSERT_TRUE(connect_from(stranger_rpa())) << central->last().text;
    sim.run_for(100 * MS);
    ASSERT_EQ(messages(GAPM_RESOLV_ADDR_CMD).size(), 1u);
    EXPECT_TRUE(messages(GAPM_ADDR_SOLVED_IND).empty());
    EXPECT_EQ(completion(GAPM_RESOLV_ADDR), GAP_ERR_NOT_FOUND);
    auto cfms = messages(GAPC_CONNECTION_CFM);
    ASSERT_EQ(cfms.size(), 1u);
    EXPECT_FALSE(record_of<gapc_connection_cfm>(cfms[0]).ltk_present);
    EXPECT_FALSE(bass().enable);
}

} // namespace
} // namespace bondimg
