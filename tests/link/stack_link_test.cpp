// The stack model's GAP side and its own GATT operations: advertising checks, profile adds,
// data length and PHY procedures, the device's MTU exchange and its notifications.
#include "link_fixture.h"

namespace {

using namespace tbtest;

class StackLink : public SensorLink {
protected:
    // The base command that the tests alter: undirected, general discoverable, on all three
    // channels (bits 0 to 2 of the map), every 64 units of 0.625 ms, which is 40 ms.
    gapm_start_advertise_cmd adv()
    {
        gapm_start_advertise_cmd c{};
        c.op.code = GAPM_ADV_UNDIRECT;
        c.intv_min = c.intv_max = 64;
        c.channel_map = 7;
        c.info.host.mode = GAP_GEN_DISCOVERABLE;
        return c;
    }
    uint8_t last_gapm_status()
    {
        auto e = messages(GAPM_CMP_EVT);
        // 0xFF stands for no completion so far, so an absent answer cannot pass for success.
        return e.empty() ? 0xFF : record_of<gapm_cmp_evt>(e.back()).status;
    }
    std::vector<gapc_cmp_evt> gapc_done()
    {
        std::vector<gapc_cmp_evt> out;
        for (auto &e : messages(GAPC_CMP_EVT))
            out.push_back(record_of<gapc_cmp_evt>(e));
        return out;
    }
};

TEST_F(StackLink, AdvertisingCommandsTheStackRefuses)
{
    start_connected(); // the connection ended the firmware's advertising
    // Rows change the base command just enough to break one rule. The stack puts three bytes of
    // Flags before the data, so 29 bytes would make 32 on air. An interval of 0x1F is 19.375 ms,
    // and a minimum of 100 exceeds the maximum of 64.
    struct Case {
        const char *what;
        void (*change)(gapm_start_advertise_cmd &);
        uint8_t status;
    } cases[] = {
        {"data longer than 31 bytes on air", [](gapm_start_advertise_cmd &c) { c.info.host.adv_data_len = 29; }, 0x40},
        {"scan response too long", [](gapm_start_advertise_cmd &c) { c.info.host.scan_rsp_data_len = 32; }, 0x40},
        {"filter policy while discoverable", [](gapm_start_advertise_cmd &c) { c.info.host.adv_filt_policy = 1; }, 0x40},
        {"limited discoverable filtering", [](gapm_start_advertise_cmd &c) {
             c.info.host.mode = GAP_LIM_DISCOVERABLE;
             c.info.host.adv_filt_policy = 3;
         }, 0x40},
        {"no channel", [](gapm_start_advertise_cmd &c) { c.channel_map = 0; }, 0x40},
        {"interval below 20 ms", [](gapm_start_advertise_cmd &c) { c.intv_min = c.intv_max = 0x1F; }, 0x40},
        {"interval range upside down", [](gapm_start_advertise_cmd &c) { c.intv_min = 100; }, 0x40},
        {"directed advertising", [](gapm_start_advertise_cmd &c) { c.op.code = GAPM_ADV_DIRECT; }, 0x40},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        auto c = adv();
        k.change(c);
        send(GAPM_START_ADVERTISE_CMD, TASK_GAPM, c);
        sim.run_for(1 * MS);
        EXPECT_EQ(last_gapm_status(), k.status);
    }
    // The one start counted is the firmware's own, from before the connection.
    EXPECT_EQ(fake.advertising_started.size(), 1u) << "none reached the controller";

    // Filtering is allowed when not discoverable; the stack's Flags then say so.
    auto c = adv();
    c.info.host.mode = GAP_NON_DISCOVERABLE;
    c.info.host.adv_filt_policy = 3;
    // The largest length that fits: 28 bytes and the three of the Flags fill all 31.
    c.info.host.adv_data_len = 28;
    send(GAPM_START_ADVERTISE_CMD, TASK_GAPM, c);
    sim.run_for(1 * MS);
    ASSERT_EQ(fake.advertising_started.size(), 2u);
    EXPECT_EQ(fake.advertising_started[1].adv_data.size(), 31u);
    // A Flags element of length 2 and type 0x01. The value 0x04 says BR/EDR is not supported and
    // leaves both discoverable bits clear.
    EXPECT_EQ(Bytes(fake.advertising_started[1].adv_data.begin(), fake.advertising_started[1].adv_data.begin() + 3),
              (Bytes{0x02, 0x01, 0x04}));
    EXPECT_EQ(fake.advertising_started[1].filter_policy, 3);

    // The count before the command proves that the refusal is a new completion, not the last one
    // read again.
    size_t before = count(GAPM_CMP_EVT);
    send(GAPM_START_ADVERTISE_CMD, TASK_GAPM, adv());
    sim.run_for(1 * MS);
    EXPECT_EQ(count(GAPM_CMP_EVT), before + 1);
    EXPECT_EQ(last_gapm_status(), GAP_ERR_COMMAND_DISALLOWED) << "already advertising";

    // The controller stopping advertising by itself reports the operation cancelled.
    fake.advertising_on = false;
    {
        // The inner scope ends this object's life before simulated time moves on.
        vchip::Internal in;
        vchip::ble::host()->advertising_ended(false);
    }
    sim.run_for(1 * MS);
    EXPECT_EQ(last_gapm_status(), GAP_ERR_CANCELED);
}

TEST_F(StackLink, AConnectionEndsTheAdvertisingOperationOnceWhateverTheControllerReports)
{
    start();
    fake.connect(0, FakeController::default_link(), false);
    sim.run_for(2 * MS);
    {
        vchip::Internal in;
        vchip::ble::host()->advertising_ended(true); // a late report changes nothing
    }
    fake.drop(0);
    sim.run_for(2 * MS);
    std::vector<gapm_cmp_evt> adv;
    for (auto &e : messages(GAPM_CMP_EVT))
        if (record_of<gapm_cmp_evt>(e).operation == GAPM_ADV_UNDIRECT)
            adv.push_back(record_of<gapm_cmp_evt>(e));
    // The advertising restarted after the drop is still running and has not completed, so the one
    // completion belongs to the operation that the connection ended.
    ASSERT_EQ(adv.size(), 1u);
    EXPECT_EQ(adv[0].status, 0);
    EXPECT_EQ(fake.advertising_started.size(), 2u) << "advertising again after the disconnection";
}

TEST_F(StackLink, ProfilesAreAddedByTheirApiIdOnly)
{
    start();
    // 0x30 is an API id that the stack does not know. The add must fail without a second added
    // indication.
    gapm_profile_task_add_cmd unknown{GAPM_PROFILE_TASK_ADD, 0, 0x30, TASK_APP, 0};
    send(GAPM_PROFILE_TASK_ADD_CMD, TASK_GAPM, unknown);
    sim.run_for(1 * MS);
    EXPECT_EQ(count(GAPM_PROFILE_ADDED_IND), 1u) << "only the Battery Service of start-up";
    EXPECT_NE(last_gapm_status(), 0);

    send_raw(GAPM_PROFILE_TASK_ADD_CMD, TASK_GAPM,
             {GAPM_PROFILE_TASK_ADD, 0, TASK_ID_BASS, 0, TASK_APP, 0, 0, 0, 1, 1, 0});
    sim.run_for(1 * MS);
    EXPECT_EQ(last_gapm_status(), GAP_ERR_COMMAND_DISALLOWED) << "the Battery Service is there already";

    // The Device Information server: nine characteristics, values asked of the application.
    Bytes diss = {GAPM_PROFILE_TASK_ADD, 0, TASK_ID_DISS, 0, TASK_APP, 0, 0, 0, 0xFF, 0x01};
    send_raw(GAPM_PROFILE_TASK_ADD_CMD, TASK_GAPM, diss);
    sim.run_for(1 * MS);
    auto added = messages(GAPM_PROFILE_ADDED_IND);
    ASSERT_EQ(added.size(), 2u);
    auto ind = record_of<gapm_profile_added_ind>(added[1]);
    EXPECT_EQ(ind.prf_task_id, TASK_ID_DISS);
    // The new profile gets the task number after the Battery Service's and the first handle after
    // the sensor service, whose last one is H_CUSTOM + 16.
    EXPECT_EQ(ind.prf_task_nb, BASS_TASK + 1);
    EXPECT_EQ(ind.start_hdl, H_CUSTOM + 17);
    EXPECT_EQ(last_gapm_status(), 0);
    auto *env = static_cast<prf_env_tag *>(prf_env_get(TASK_ID_DISS));
    ASSERT_NE(env, nullptr);
    // The source task is made of the profile's task number and the connection index, here 3.
    EXPECT_EQ(prf_src_task_get(&env->prf_env, 3), KE_BUILD_ID(BASS_TASK + 1, 3));

    connect();
    // The read goes in through fake.att() because its answer has to wait for the application's
    // confirmation, which the test plays itself below.
    size_t from = fake.sent.size();
    fake.att(0, read_req(ind.start_hdl + 2)); // the manufacturer name
    sim.run_for(1 * MS);
    auto ask = messages(DISS_VALUE_REQ_IND);
    ASSERT_EQ(ask.size(), 1u);
    EXPECT_EQ(ask[0].param[0], 0);
    // The confirmation goes to the task that asked and holds the value's index 0, the length 10
    // and the ten characters.
    send_raw(DISS_VALUE_CFM, ask[0].src, cat({0, 10}, text("Tarnbeacon")));
    sim.run_for(1 * MS);
    EXPECT_EQ(fake.att_sent_op(0, 0x0B, from), (std::vector<Bytes>{cat({0x0B}, text("Tarnbeacon"))}));
    // Nine declarations exist, but a response at the default MTU of 23 holds a two-byte header and
    // three entries of seven bytes.
    EXPECT_EQ(request(range_req(0x08, ind.start_hdl, 0xFFFF, le16(0x2803))).size(), 2u + 3 * 7);
}

TEST_F(StackLink, DataLengthRequestsOutsideTheLimitsNeverReachTheController)
{
    start_connected();
    // The accepted range is 27 to 251 octets and 328 to 2120 microseconds. The rows take both ends
    // and one step outside them, plus a pair with both numbers too small.
    struct Case {
        uint16_t octets, time;
        bool accepted;
    } cases[] = {{26, 328, false}, {252, 2120, false}, {27, 327, false}, {251, 2121, false},
                 {13, 216, false}, {27, 328, true},    {251, 2120, true}};
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.octets << "/" << k.time);
        vchip::kernel::clear_log();
        size_t asks = fake.data_length_asks.size();
        send(GAPC_SET_LE_PKT_SIZE_CMD, KE_BUILD_ID(TASK_GAPC, 0),
             gapc_set_le_pkt_size_cmd{GAPC_SET_LE_PKT_SIZE, k.octets, k.time});
        sim.run_for(1 * MS);
        if (!k.accepted) {
            EXPECT_EQ(fake.data_length_asks.size(), asks);
            // A refusal completes at once with an error, so the application is not left waiting
            // for a procedure that never started.
            ASSERT_EQ(gapc_done().size(), 1u);
            EXPECT_EQ(gapc_done()[0].status, GAP_ERR_INVALID_PARAM);
            continue;
        }
        ASSERT_EQ(fake.data_length_asks.size(), asks + 1);
        EXPECT_EQ(fake.data_length_asks.back().tx_octets, k.octets);
        EXPECT_TRUE(gapc_done().empty()) << "completes when the procedure has";
        // The controller reports the new lengths, transmit direction first. This lets the pending
        // command complete.
        fake.data_length_changed(0, {k.octets, k.time, 251, 2120});
        sim.run_for(1 * MS);
        auto ind = messages(GAPC_LE_PKT_SIZE_IND);
        ASSERT_EQ(ind.size(), 1u);
        EXPECT_EQ(record_of<gapc_le_pkt_size_ind>(ind[0]).max_tx_octets, k.octets);
        ASSERT_EQ(gapc_done().size(), 1u);
        EXPECT_EQ(gapc_done()[0].operation, GAPC_SET_LE_PKT_SIZE);
        EXPECT_EQ(gapc_done()[0].status, 0);
        // The application must learn the new size before it is told that the command is done.
        EXPECT_GT(first_message(GAPC_CMP_EVT), first_message(GAPC_LE_PKT_SIZE_IND));
    }
}

TEST_F(StackLink, ProceduresTheControllerNeverEndsTimeOut)
{
    start_connected();
    // Start-up has already asked for a PHY change, and nothing in this test answers it.
    ASSERT_EQ(fake.phy_asks.size(), 1u);
    vchip::kernel::clear_log();
    // 41 s passes both the 30 s limit of an ATT transaction and the 40 s limit of a link layer
    // procedure.
    sim.run_for(41 * SEC);
    auto done = gapc_done();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].operation, GAPC_SET_PHY);
    EXPECT_EQ(done[0].status, GAP_ERR_TIMEOUT);
    // Notifications complete through the same event during these 41 s, so the MTU exchange is
    // filtered out by its operation.
    std::vector<gattc_cmp_evt> mtu;
    for (auto &e : messages(GATTC_CMP_EVT))
        if (record_of<gattc_cmp_evt>(e).operation == GATTC_MTU_EXCH)
            mtu.push_back(record_of<gattc_cmp_evt>(e));
    ASSERT_EQ(mtu.size(), 1u) << "the central never answered the MTU exchange";
    EXPECT_EQ(mtu[0].status, GAP_ERR_TIMEOUT);
}

TEST_F(StackLink, ThePhyUpdateAndTheMtuExchangeCompleteForTheApplication)
{
    start_connected();
    // The PHY request and the MTU exchange of start-up are still pending. Clearing the log leaves
    // just their completions to count.
    vchip::kernel::clear_log();
    fake.phy_updated(0, 0, 2, 2);
    // An Exchange MTU Response in which the central offers 247.
    fake.att(0, cat({0x03}, le16(247)));
    sim.run_for(1 * MS);
    auto phy = messages(GAPC_LE_PHY_IND);
    ASSERT_EQ(phy.size(), 1u);
    EXPECT_EQ(record_of<gapc_le_phy_ind>(phy[0]).tx_rate, 2);
    ASSERT_EQ(gapc_done().size(), 1u);
    EXPECT_EQ(gapc_done()[0].operation, GAPC_SET_PHY);
    EXPECT_EQ(gapc_done()[0].status, 0);

    auto mtu = messages(GATTC_MTU_CHANGED_IND);
    ASSERT_EQ(mtu.size(), 1u);
    EXPECT_EQ(record_of<gattc_mtu_changed_ind>(mtu[0]).mtu, 247);
    auto done = messages(GATTC_CMP_EVT);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(record_of<gattc_cmp_evt>(done[0]).operation, GATTC_MTU_EXCH);
    EXPECT_EQ(record_of<gattc_cmp_evt>(done[0]).status, 0);
    // As with the data length, the change is reported before the completion.
    EXPECT_GT(first_message(GATTC_CMP_EVT), first_message(GATTC_MTU_CHANGED_IND));

    // A second exchange while none is pending is the central's error answer this time.
    send(GATTC_EXC_MTU_CMD, KE_BUILD_ID(TASK_GATTC, 0), gattc_exc_mtu_cmd{GATTC_MTU_EXCH, 5});
    sim.run_for(1 * MS);
    // The central's error code 0x06, request not supported, comes through unchanged as the
    // completion's status. The sequence number 5 ties it to this command.
    fake.att(0, error_rsp(0x02, 0, 0x06));
    sim.run_for(1 * MS);
    done = messages(GATTC_CMP_EVT);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(record_of<gattc_cmp_evt>(done[1]).status, 0x06);
    EXPECT_EQ(record_of<gattc_cmp_evt>(done[1]).seq_num, 5);
}

TEST_F(StackLink, NotificationsNeedTheNotifyPropertyAndAreCutToTheMtu)
{
    start_connected();
    cs().tb1_cccd_value = 0; // the firmware stops; the stack does not look at CCCDs
    sim.run_for(1 * MS);
    // Builds the command as raw bytes because the value follows the fixed fields and varies in
    // length. The fields up to the value's offset are copied, then come the bytes 0, 1, 2 and so
    // on.
    auto cmd = [](uint16_t handle, uint16_t len) {
        gattc_send_evt_cmd hdr{};
        hdr.operation = GATTC_NOTIFY;
        hdr.seq_num = 9;
        hdr.handle = handle;
        hdr.length = len;
        Bytes b(offsetof(gattc_send_evt_cmd, value) + len);
        std::memcpy(b.data(), &hdr, offsetof(gattc_send_evt_cmd, value));
        for (uint16_t i = 0; i < len; i++)
            b[offsetof(gattc_send_evt_cmd, value) + i] = uint8_t(i);
        return b;
    };
    // With the default MTU of 23, 30 value bytes are cut to 20, and the opcode and handle bring
    // the PDU back to 23. Four value bytes give 7.
    struct Case {
        uint16_t handle, len;
        uint8_t status;
        size_t on_air; // PDU bytes, 0 for none
    } cases[] = {
        {H_CUSTOM + 2, 30, 0, 23},                           // cut to MTU - 3 value bytes
        {H_CUSTOM + 6, 4, 0, 7},                             // another notifiable value
        {H_CUSTOM + 3, 2, GAP_ERR_NOT_SUPPORTED, 0},         // a CCCD is not notifiable
        {0x0300, 2, ATT_ERR_INVALID_HANDLE, 0},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.handle);
        vchip::kernel::clear_log();
        size_t from = fake.sent.size();
        send_raw(GATTC_SEND_EVT_CMD, KE_BUILD_ID(TASK_GATTC, 0), cmd(k.handle, k.len));
        sim.run_for(3 * MS);
        auto done = messages(GATTC_CMP_EVT);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(record_of<gattc_cmp_evt>(done[0]).operation, GATTC_NOTIFY);
        EXPECT_EQ(record_of<gattc_cmp_evt>(done[0]).status, k.status);
        // Refused commands return their sequence number too, so the sender can match a failure to
        // its command.
        EXPECT_EQ(record_of<gattc_cmp_evt>(done[0]).seq_num, 9);
        auto air = fake.att_sent_op(0, 0x1B, from);
        if (k.on_air) {
            ASSERT_EQ(air.size(), 1u);
            EXPECT_EQ(air[0].size(), k.on_air);
            EXPECT_EQ(Bytes(air[0].begin(), air[0].begin() + 3), cat({0x1B}, le16(k.handle)));
        } else {
            EXPECT_TRUE(air.empty());
        }
    }
}

TEST_F(StackLink, SecurityTheLinkLacksIsRequired)
{
    start();
    // A Device Information server with the authentication level that idplate asks for.
    send_raw(GAPM_PROFILE_TASK_ADD_CMD, TASK_GAPM, {GAPM_PROFILE_TASK_ADD, 4, TASK_ID_DISS, 0, TASK_APP, 0, 0, 0, 0x01, 0x00});
    // The profile is in place before the central connects.
    sim.run_for(1 * MS);
    connect();
    // The added service starts right after the sensor service, and its first value follows the
    // service and characteristic declarations.
    uint16_t value = H_CUSTOM + 17 + 2;
    EXPECT_EQ(request(read_req(value)), error_rsp(0x0A, value, ATT_ERR_INSUFF_AUTHEN));
    // The stack refuses the read before the profile is involved, so the application is never asked
    // for the value.
    EXPECT_TRUE(messages(DISS_VALUE_REQ_IND).empty());
}

TEST_F(StackLink, APairingRequestIsRefused)
{
    start_connected();
    // A Pairing Request on channel 6, the Security Manager's: no input or output, no OOB data,
    // bonding, a 16-byte key and three key types each way.
    fake.l2cap(0, 6, {0x01, 0x03, 0x00, 0x01, 0x10, 0x07, 0x07});
    // No simulated time passes in between, so the refusal has to be sent within the l2cap() call
    // itself.
    ASSERT_FALSE(fake.sent.empty());
    EXPECT_EQ(fake.sent.back().cid, 6);
    EXPECT_EQ(fake.sent.back().pdu, (Bytes{0x05, 0x05})) << "Pairing Failed: pairing not supported";
}

} // namespace
