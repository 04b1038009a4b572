// Start-up of bridge_bond_image: the privacy configuration, the two timers, both controller lists
// loaded from the bond list before the first service is added, the completions the bonding
// manager acts on, and its handler table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bond.h"
#include "vchip/flash.h"
#include "vchip/stack.h"

namespace bondimg {
namespace {

using BondBringUp = BondTest;

// Gives the position of the first logged message with this id, or -1 if there is none. Positions
// compare as order of sending, and a later repeat of the same id does not change the answer.
int index_of(ke_msg_id_t id)
{
    auto &log = vchip::kernel::log();
    for (size_t i = 0; i < log.size(); i++)
        if (log[i].id == id)
            return static_cast<int>(i);
    return -1;
}

TEST_F(BondBringUp, TheConfigurationAsksForControllerPrivacyWithTheChipsIrkPairingAndTheDefaultDataLength)
{
    start();
    auto cfgs = messages(GAPM_SET_DEV_CONFIG_CMD);
    ASSERT_EQ(cfgs.size(), 1u);
    auto c = record_of<gapm_set_dev_config_cmd>(cfgs[0]);
    EXPECT_EQ(c.operation, GAPM_SET_DEV_CONFIG);
    EXPECT_EQ(c.role, GAP_ROLE_PERIPHERAL);
    EXPECT_EQ(c.renew_dur, 15000);
    // The bytes run from the least significant to the most significant, so 0xC7 is the top byte.
    // Its two highest bits are 11, which marks a static random address.
    EXPECT_EQ(Bytes(c.addr.addr, c.addr.addr + 6), (Bytes{0x94, 0x00, 0x00, 0xFF, 0xFF, 0xC7}));
    EXPECT_EQ(c.addr_type, 5) << "a static random address with controller privacy";
    EXPECT_EQ(std::memcmp(c.irk.key, chip_keys().irk, GAP_KEY_LEN), 0) << "the chip's own IRK";
    EXPECT_EQ(c.pairing_mode, 3) << "legacy and secure connections";
    EXPECT_EQ(c.gap_start_hdl, 0);
    EXPECT_EQ(c.gatt_start_hdl, 0);
    EXPECT_EQ(c.att_cfg, 0x0080);
    // 27 octets and 328 us belong together: a packet with 27 payload bytes carries 14 more for
    // preamble, access address, header, MIC and CRC, and 41 bytes at 1 Mbit/s take 328 us. Change
    // one and the other has to follow.
    EXPECT_EQ(c.sugg_max_tx_octets, 27);
    EXPECT_EQ(c.sugg_max_tx_time, 328);
    EXPECT_EQ(c.max_mtu, 512);
    EXPECT_EQ(c.max_mps, 512);
    EXPECT_EQ(c.max_nb_lecb, 0);
    EXPECT_EQ(c.audio_cfg, 0);
    EXPECT_EQ(c.tx_pref_rates, 0);
    EXPECT_EQ(c.rx_pref_rates, 0);
    EXPECT_TRUE(vchip::stack::config().configured) << "the stack took it";
    EXPECT_EQ(sim.global<uint8_t>("bdaddr_type"), 5);
}

TEST_F(BondBringUp, TheResetCompletionArmsTheTickAndTheLedOnly)
{
    // 10 ms is long enough to get through the reset completion and short enough that the 200 ms
    // timers are still pending when they are read.
    sim.run_for(10 * MS);
    auto reset_done = messages(GAPM_CMP_EVT).at(0);
    auto timers = vchip::kernel::pending_timers();
    // The tick and the LED timer fall due at the same moment, so sorting by due time would leave
    // their order open. The sequence number in which they were set decides it.
    std::sort(timers.begin(), timers.end(), [](auto &a, auto &b) { return a.set_seq < b.set_seq; });
    std::vector<std::pair<ke_msg_id_t, Time>> got;
    // Due times are taken relative to the reset completion, which makes the expected values plain
    // periods and keeps the boot time out of them.
    for (auto &t : timers)
        got.push_back({t.id, t.due - reset_done.t});
    // The advertising start arms its own timer; the UART timer has its row but never starts.
    EXPECT_EQ(got, (std::vector<std::pair<ke_msg_id_t, Time>>{
                       {APP_TEST_TIMER, 200 * MS}, {LED_TIMER, 200 * MS}, {APP_ADV_REDUCED_POWER, 30 * SEC}}));
    sim.run_for(1 * SEC);
    EXPECT_TRUE(messages(UART_TEST_TIMER).empty());
}

TEST_F(BondBringUp, StoredBondsReachBothListsBeforeTheFirstServiceIsAdded)
{
    // The four slots cover the cases that matter: 2 and 24 have an IRK, 5 has none, and 7 is a
    // removed bond. The gaps between them check that the scan passes over empty slots and does not
    // stop at the first.
    BondInfo_Type b2 = bond(2), b5 = bond(5, ADDR_PUBLIC, false), b24 = bond(24, ADDR_RAND);
    b24.ADDR_TYPE = 3; // as the stack reported it; copied unchanged
    BondInfo_Type removed = bond(7);
    Slots slots = {{2, b2}, {5, b5}, {7, removed}, {24, b24}};
    Bytes content = sector(slots);
    // The state is the first byte of a record, so this offset turns slot 7 into a removed bond
    // while its address and IRK stay readable. A loader that looked at those bytes without
    // checking the state would put it in both lists.
    content[BONDLIST_RECORD_SIZE * 7] = BOND_INFO_STATE_REMOVED; // its other bytes still in flash
    vchip::flash::set_power_on_content(content);
    reboot();
    start();

    auto wl = messages(GAPM_WHITE_LIST_MGT_CMD);
    auto ral = messages(GAPM_RAL_MGT_CMD);
    ASSERT_EQ(wl.size(), 1u);
    ASSERT_EQ(ral.size(), 1u);
    // index_of cannot be used here, because completions of different operations share the id
    // GAPM_CMP_EVT. The operation inside the record tells which one ended the configuration.
    int config_done = -1;
    auto &log = vchip::kernel::log();
    for (size_t i = 0; i < log.size(); i++)
        if (log[i].id == GAPM_CMP_EVT && record_of<gapm_cmp_evt>(log[i]).operation == GAPM_SET_DEV_CONFIG)
            config_done = static_cast<int>(i);
    // The chain of comparisons fixes the whole order: configuration completed, white list,
    // resolving list, first service. The message counts asserted above rule out a -1 for either
    // list command.
    EXPECT_LT(config_done, index_of(GAPM_WHITE_LIST_MGT_CMD));
    EXPECT_LT(index_of(GAPM_WHITE_LIST_MGT_CMD), index_of(GAPM_RAL_MGT_CMD));
    EXPECT_LT(index_of(GAPM_RAL_MGT_CMD), index_of(GAPM_PROFILE_TASK_ADD_CMD));

    auto w = record_of<gapm_white_list_mgt_cmd>(wl[0]);
    EXPECT_EQ(w.operation, GAPM_ADD_DEV_IN_WLIST);
    ASSERT_EQ(w.nb, 3);
    // The expected bytes are built by hand so that the layout is checked too. A white-list entry
    // is the address followed by its type, 7 bytes, so three bonds make 21.
    Bytes want_wl;
    for (auto *b : {&b2, &b5, &b24}) {
        want_wl.insert(want_wl.end(), b->ADDR, b->ADDR + BD_ADDR_LEN);
        want_wl.push_back(b->ADDR_TYPE);
    }
    EXPECT_EQ(tail(wl[0], offsetof(gapm_white_list_mgt_cmd, devices)), want_wl) << "slots 2, 5, 24, exactly 3 entries";

    auto r = record_of<gapm_ral_mgt_cmd>(ral[0]);
    EXPECT_EQ(r.operation, GAPM_ADD_DEV_IN_RAL);
    ASSERT_EQ(r.nb, 2) << "slot 5 has no IRK";
    // A resolving-list entry has the type first, then the address, the central's IRK and the
    // chip's own IRK. With 16-byte keys that is 39 bytes, so two bonds make 78. The chip's IRK is
    // repeated in both entries.
    Bytes want_ral;
    const ChipKeys keys = chip_keys();
    for (auto *b : {&b2, &b24}) {
        want_ral.push_back(b->ADDR_TYPE);
        want_ral.insert(want_ral.end(), b->ADDR, b->ADDR + BD_ADDR_LEN);
        want_ral.insert(want_ral.end(), b->IRK, b->IRK + GAP_KEY_LEN);
        want_ral.insert(want_ral.end(), keys.irk, keys.irk + GAP_KEY_LEN);
    }
    EXPECT_EQ(tail(ral[0], offsetof(gapm_ral_mgt_cmd, devices)), want_ral);

    // The count follows the white list with its three entries, not the resolving list, which has
    // two.
    EXPECT_EQ(whitelist().device_num, 3);
    EXPECT_EQ(slot().bond_info.STATE, 0) << "left as the start cleared it";
}

TEST_F(BondBringUp, ABlankBondListSendsNoListCommandAndMarksTheSlotWithoutBond)
{
    // Without list commands no list completion arrives either, so the start-up has to go on to the
    // service by itself. The last expectation checks that it does.
    start();
    EXPECT_TRUE(messages(GAPM_WHITE_LIST_MGT_CMD).empty());
    EXPECT_TRUE(messages(GAPM_RAL_MGT_CMD).empty());
    EXPECT_EQ(whitelist().device_num, 0);
    EXPECT_EQ(slot().bond_info.STATE, BOND_INFO_STATE_ERASED);
    EXPECT_EQ(messages(GAPM_PROFILE_TASK_ADD_CMD).size(), 1u);
}

// A sector holding more valid records than the bond list allows (damaged, or written by
// something else) loads the list's limit and no more.
TEST_F(BondBringUp, ADamagedSectorWithTwentyFourValidRecordsLoadsTwenty)
{
    boot_with(bonds(24));
    start();
    auto wl = messages(GAPM_WHITE_LIST_MGT_CMD);
    auto ral = messages(GAPM_RAL_MGT_CMD);
    ASSERT_EQ(wl.size(), 1u);
    ASSERT_EQ(ral.size(), 1u);
    EXPECT_EQ(record_of<gapm_white_list_mgt_cmd>(wl[0]).nb, 20);
    // The count field alone would not show a message that was allocated for 24 entries and
    // labelled 20, so the length of the entries is checked against the count as well.
    EXPECT_EQ(tail(wl[0], offsetof(gapm_white_list_mgt_cmd, devices)).size(), 20 * sizeof(gap_bdaddr));
    EXPECT_EQ(record_of<gapm_ral_mgt_cmd>(ral[0]).nb, 20);
    EXPECT_EQ(whitelist().device_num, 20);
}

TEST_F(BondBringUp, OnlyACancelledAdvertisingStartsAgain)
{
    start();
    // The field starts is the number of additional advertising commands the completion should
    // cause, not a total.
    struct Case {
        uint8_t operation, status;
        size_t starts;
    } cases[] = {
        {GAPM_ADV_UNDIRECT, GAP_ERR_CANCELED, 1},
        {GAPM_ADV_UNDIRECT, GAP_ERR_NO_ERROR, 0}, // a central connected
        {GAPM_ADV_UNDIRECT, GAP_ERR_COMMAND_DISALLOWED, 0},
        {GAPM_ADD_DEV_IN_WLIST, GAP_ERR_NO_ERROR, 0},
        {GAPM_RESOLV_ADDR, GAP_ERR_NO_ERROR, 0},
        {GAPM_PROFILE_TASK_ADD, GAP_ERR_INVALID_PARAM, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "operation " << int(c.operation) << " status " << int(c.status));
        // All cases run on one boot, and start-up has already sent an advertising command, so each
        // case is measured as a difference from the count just before it.
        size_t before = messages(GAPM_START_ADVERTISE_CMD).size();
        gapm_cmp(c.operation, c.status);
        EXPECT_EQ(messages(GAPM_START_ADVERTISE_CMD).size(), before + c.starts);
        EXPECT_TRUE(messages(GAPC_CONNECTION_CFM).empty());
        EXPECT_EQ(slot().state, APPM_ADVERTISING);
    }
}

TEST_F(BondBringUp, TheSlotLookupsFindOnlyConnectedSlots)
{
    start();
    // The symbol lookup yields a bare address, so the signatures written here must agree with the
    // functions in the image; the compiler cannot check them.
    auto find = reinterpret_cast<int (*)(uint8_t)>(sim.symbol<void>("Find_Connected_Device_Index"));
    auto peers = reinterpret_cast<uint8_t (*)()>(sim.symbol<void>("Connected_Peer_Num"));
    ASSERT_NE(find, nullptr);
    ASSERT_NE(peers, nullptr);
    for (uint8_t state : {APPM_READY, APPM_ADVERTISING, APPM_CONNECTED}) {
        SCOPED_TRACE(int(state));
        slot().state = state;
        // The link index is 0 in all three states, so a hit or a miss for index 0 depends on the
        // state alone. Index 1 has to miss even while the slot is connected.
        slot().conidx = 0;
        bool connected = state == APPM_CONNECTED;
        EXPECT_EQ(find(0), connected ? 0 : -1);
        EXPECT_EQ(find(1), -1);
        EXPECT_EQ(peers(), connected ? 1 : 0);
    }
}

TEST_F(BondBringUp, TheHandlerTableHasTheBondingRowsInOrderAndTheEndOfTheWhiteListWindow)
{
    auto *desc = sim.symbol<ke_task_desc>("TASK_DESC_APP");
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->state_handler, nullptr);
    EXPECT_EQ(desc->state_max, 5) << "no APPM_CONNECTING";
    EXPECT_EQ(desc->idx_max, 1);
    // The ids are written as numbers, not as the enum names, so a shift in the message numbering
    // fails here as well as a missing, extra or reordered row.
    const std::vector<std::pair<ke_msg_id_t, std::string>> want = {
        {0xFFFF, "Msg_Handler"},
        {0x0D00, "GAPM_CmpEvt"},
        {0x0D1C, "GAPM_ProfileAddedInd"},
        {0x0E01, "GAPC_ConnectionReqInd"},
        {0x0E00, "GAPC_CmpEvt"},
        {0x0E03, "GAPC_DisconnectInd"},
        {0x0E0A, "GAPC_GetDevInfoReqInd"},
        {0x0E11, "GAPC_ParamUpdatedInd"},
        {0x0E0F, "GAPC_ParamUpdateReqInd"},
        {0x0D0C, "GAPM_GetWhiteListSizeInd"},
        {0x2401, "Batt_EnableRsp_Server"},
        {0x2404, "Batt_LevelNtfCfgInd"},
        {0x0E13, "GAPC_BondReqInd"},
        {0x0E15, "GAPC_BondInd"},
        {0x0E17, "GAPC_EncryptReqInd"},
        {0x0E19, "GAPC_EncryptInd"},
        {0x0D15, "GAPM_AddrSolvedInd"},
        {0x1402, "DeviceInfo_ValueReqInd"},
        {0x0C13, "GATTC_ReadReqInd"},
        {0x0C15, "GATTC_WriteReqInd"},
        {0x0B01, "GATTM_AddSvcRsp"},
        {0x0C00, "GATTC_CmpEvt"},
        {0x0F01, "APP_Timer"},
        {0x0F04, "LED_Timer"},
        {0x0000, "UART_Timer"},
        {0x0F03, "APP_DeactivateDeviceFiltering"},
    };
    std::vector<std::pair<ke_msg_id_t, std::string>> got;
    const ke_state_handler *table = desc->default_handler;
    for (uint16_t i = 0; i < table->msg_cnt; i++) {
        // Cleared first, because dladdr leaves the structure unfilled when it fails. It can also
        // succeed without finding a symbol name, and a string must not be built from a null
        // pointer, hence the "?" below.
        Dl_info info{};
        dladdr(reinterpret_cast<void *>(table->msg_table[i].func), &info);
        got.push_back({table->msg_table[i].id, info.dli_sname ? info.dli_sname : "?"});
    }
    EXPECT_EQ(got, want);
}

TEST_F(BondBringUp, AWhiteListSizeReportAndTheReducedPowerExpiryChangeNothing)
{
    boot_with(bonds(2));
    start();
    // Marks the end of the start-up traffic, so that the loop below looks at later messages alone.
    size_t log = vchip::kernel::log().size();
    gapm_white_list_size_ind size{8};
    deliver(GAPM_WHITE_LIST_SIZE_IND, TASK_GAPM, size);
    after_timer(APP_ADV_REDUCED_POWER);
    std::vector<ke_msg_id_t> after;
    for (size_t i = log; i < vchip::kernel::log().size(); i++) {
        auto &e = vchip::kernel::log()[i];
        // The type is compared without the instance number, so a message sent from an instance of
        // the application task counts too.
        if (KE_TYPE_GET(e.src) == TASK_APP)
            after.push_back(e.id);
    }
    // Only the cancel of the white-list window, 10 s in, and nothing for the 30 s expiry.
    EXPECT_EQ(after, std::vector<ke_msg_id_t>{GAPM_CANCEL_CMD});
    EXPECT_EQ(cs().reduced_power_mode, 0);
}

} // namespace
} // namespace bondimg
