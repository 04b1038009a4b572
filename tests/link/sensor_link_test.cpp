// sensor_image's peripheral manager on a link: advertising, the connection and its set-up,
// parameter updates, the GAP device information, the disconnection and the service chains.
#include "link_fixture.h"

namespace {

using namespace tbtest;
using vchip::kernel::LogEntry;

TEST_F(SensorLink, AdvertisingCarriesTheNameAndTheManufacturerElement)
{
    start();
    EXPECT_EQ(ble().state, APPM_ADVERTISING);
    auto cmds = messages(GAPM_START_ADVERTISE_CMD);
    ASSERT_EQ(cmds.size(), 1u);
    auto c = record_of<gapm_start_advertise_cmd>(cmds[0]);
    EXPECT_EQ(c.op.code, GAPM_ADV_UNDIRECT);
    EXPECT_EQ(c.op.addr_src, GAPM_STATIC_ADDR);
    EXPECT_EQ(c.info.host.mode, GAP_GEN_DISCOVERABLE);
    EXPECT_EQ(c.info.host.adv_filt_policy, 0);
    // The 15-character name takes 17 bytes with its length and type, and the manufacturer element
    // takes 5, together 22.
    EXPECT_EQ(c.info.host.adv_data_len, 22);

    ASSERT_EQ(fake.advertising_started.size(), 1u);
    const auto &p = fake.advertising_started[0];
    EXPECT_EQ(p.type, vchip::ble::AdvType::CONNECTABLE_UNDIRECTED);
    EXPECT_EQ(p.interval_min, 64);
    EXPECT_EQ(p.interval_max, 64);
    EXPECT_EQ(p.channel_map, 7);
    EXPECT_EQ(p.filter_policy, 0);
    // The length byte 0x10 counts the type and the 15 characters. The three Flags bytes in front
    // are not part of the application's 22, so 25 bytes go on air.
    Bytes want = cat(cat({0x02, 0x01, 0x06, 0x10, 0x09}, text("Tarnbeacon_UART")), {0x04, 0xFF, 0xFF, 0xFF, 0x03});
    EXPECT_EQ(p.adv_data, want) << "the stack's Flags element, then the application's 22 bytes";
    EXPECT_EQ(p.scan_rsp, (Bytes{0x04, 0xFF, 0xFF, 0xFF, 0x03}));
    // The address is stored low byte first. The top two bits of the last byte, 0xE5, are set, as a
    // static random address requires, and the type 1 below marks it as random.
    EXPECT_EQ(Bytes(p.own.addr, p.own.addr + 6), (Bytes{0x94, 0x11, 0x22, 0xFF, 0xFF, 0xE5}));
    EXPECT_EQ(p.own.type, 1);
}

TEST_F(SensorLink, TheAdvertisingDataMakesRoomForALongNameFirst)
{
    start();
    using Build = uint8_t (*)(uint8_t *, const uint8_t *, uint8_t);
    // The builder is called directly by its symbol, because the image's own name has one fixed
    // length and could not reach the limits.
    auto build = reinterpret_cast<Build>(sim.symbol<void>("Advertising_BuildData"));
    ASSERT_NE(build, nullptr);
    // A name costs its length plus 2, the manufacturer element 5. Length 19 gives 21 + 5 = 26 with
    // both; at 20 the name stands alone with 22. The name is cut at 26 characters, which fills 28
    // bytes, so 30 gives the same result as 26. An empty name gets no element at all, leaving 5.
    struct Case {
        uint8_t name_len, want_len, want_name;
        bool manufacturer;
    } cases[] = {
        {15, 22, 15, true}, {19, 26, 19, true}, {20, 22, 20, false},
        {26, 28, 26, false}, {30, 28, 26, false}, {0, 5, 0, true},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(int(k.name_len));
        Bytes name(k.name_len, 'n');
        uint8_t out[64] = {};
        uint8_t len = build(out, name.data(), k.name_len);
        EXPECT_EQ(len, k.want_len);
        size_t at = 0;
        if (k.want_name) {
            // The length byte counts the type byte as well as the characters, but not itself.
            EXPECT_EQ(out[0], k.want_name + 1);
            EXPECT_EQ(out[1], 0x09);
            // Steps over the length and type bytes and the name. With an empty name it stays 0 and
            // the manufacturer element must come first.
            at = k.want_name + 2u;
        }
        if (k.manufacturer) {
            EXPECT_EQ(Bytes(out + at, out + at + 5), (Bytes{0x04, 0xFF, 0xFF, 0xFF, 0x03}));
        }
    }
}

TEST_F(SensorLink, AdvertisingStartsOnlyFromReady)
{
    start();
    // A connection indication without a valid link calls Advertising_Start and nothing else.
    gapc_connection_req_ind ind{};
    for (uint8_t state : {APPM_INIT, APPM_CREATE_DB, APPM_ADVERTISING, APPM_CONNECTING, APPM_CONNECTED, APPM_READY}) {
        SCOPED_TRACE(int(state));
        // The state is forced in each round, so the rounds don't depend on what the previous one
        // left behind. Clearing the log next makes the counts below belong to this state alone.
        ble().state = state;
        vchip::kernel::clear_log();
        // The invalid link is given by the instance in the sender's task id, not by a field of the
        // record, which is all zeros.
        send(GAPC_CONNECTION_REQ_IND, TASK_APP, ind, KE_BUILD_ID(TASK_GAPC, GAP_INVALID_CONIDX));
        sim.run_for(1 * MS);
        EXPECT_EQ(ble().conidx, GAP_INVALID_CONIDX);
        if (state == APPM_READY) {
            EXPECT_EQ(count(GAPM_START_ADVERTISE_CMD), 1u);
            EXPECT_EQ(ble().state, APPM_ADVERTISING);
        } else {
            EXPECT_EQ(count(GAPM_START_ADVERTISE_CMD), 0u);
            EXPECT_EQ(ble().state, state);
        }
        EXPECT_EQ(count(GAPC_CONNECTION_CFM), 0u);
    }
}

TEST_F(SensorLink, AConnectionProducesItsFiveRequestsForTheLinkOfTheIndication)
{
    start();
    vchip::kernel::clear_log();
    auto info = FakeController::default_link();
    // Link 2, handle 7 and these parameters all differ from one another and from zero, so a mix-up
    // of link index and connection handle, or a link number fixed at 0, would show.
    info.handle = 7;
    info.params = {36, 2, 500};
    fake.connect(2, info);
    sim.run_for(2 * MS);

    EXPECT_EQ(ble().state, APPM_CONNECTED);
    EXPECT_EQ(ble().conidx, 2);
    EXPECT_EQ(ble().conhdl, 7);
    EXPECT_EQ(ble().con_interval, 36);
    EXPECT_EQ(ble().con_latency, 2);
    EXPECT_EQ(ble().time_out, 500);

    auto adv_done = messages(GAPM_CMP_EVT);
    ASSERT_EQ(adv_done.size(), 1u);
    EXPECT_EQ(record_of<gapm_cmp_evt>(adv_done[0]).operation, GAPM_ADV_UNDIRECT);
    EXPECT_EQ(record_of<gapm_cmp_evt>(adv_done[0]).status, 0) << "connectable advertising ends with the connection";

    std::vector<LogEntry> sent;
    // The log also holds the stack's own messages. Filtering by sender leaves the application's
    // requests in their sending order, which the indexes below rely on.
    for (auto &e : vchip::kernel::log())
        if (e.src == TASK_APP)
            sent.push_back(e);
    // Guards the indexing that follows and also proves that no sixth request went out.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].id, GAPC_CONNECTION_CFM);
    // The link is encoded in the destination's instance, here 2, and each of the five requests has
    // to carry it.
    EXPECT_EQ(sent[0].dest, KE_BUILD_ID(TASK_GAPC, 2));
    auto cfm = record_of<gapc_connection_cfm>(sent[0]);
    EXPECT_EQ(cfm.auth, GAP_AUTH_REQ_NO_MITM_NO_BOND);
    EXPECT_FALSE(cfm.ltk_present);

    EXPECT_EQ(sent[1].id, GAPC_SET_LE_PKT_SIZE_CMD);
    EXPECT_EQ(sent[1].dest, KE_BUILD_ID(TASK_GAPC, 2));
    auto pkt = record_of<gapc_set_le_pkt_size_cmd>(sent[1]);
    EXPECT_EQ(pkt.operation, GAPC_SET_LE_PKT_SIZE);
    EXPECT_EQ(pkt.tx_octets, 13);
    EXPECT_EQ(pkt.tx_time, 216);

    EXPECT_EQ(sent[2].id, GATTC_EXC_MTU_CMD);
    EXPECT_EQ(sent[2].dest, KE_BUILD_ID(TASK_GATTC, 2));
    EXPECT_EQ(record_of<gattc_exc_mtu_cmd>(sent[2]).operation, GATTC_MTU_EXCH);

    EXPECT_EQ(sent[3].id, GAPC_SET_PHY_CMD);
    EXPECT_EQ(sent[3].dest, KE_BUILD_ID(TASK_GAPC, 2));
    auto phy = record_of<gapc_set_phy_cmd>(sent[3]);
    EXPECT_EQ(phy.operation, GAPC_SET_PHY);
    EXPECT_EQ(phy.tx_rates, 2);
    EXPECT_EQ(phy.rx_rates, 2);

    EXPECT_EQ(sent[4].id, BASS_ENABLE_REQ);
    EXPECT_EQ(sent[4].dest, KE_BUILD_ID(BASS_TASK, 2));
    auto en = record_of<bass_enable_req>(sent[4]);
    EXPECT_EQ(en.conidx, 2);
    // This is what turns battery notifications on for the link without a CCCD write by the
    // central.
    EXPECT_EQ(en.ntf_cfg, 1);

    // The stack refuses the 13-octet data length before the controller hears of it; the
    // MTU exchange and the PHY request reach the link.
    auto done = messages(GAPC_CMP_EVT);
    // One completion at this point: the PHY request has reached the fake controller, but no
    // completion for it is in the log yet.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(record_of<gapc_cmp_evt>(done[0]).operation, GAPC_SET_LE_PKT_SIZE);
    EXPECT_EQ(record_of<gapc_cmp_evt>(done[0]).status, GAP_ERR_INVALID_PARAM);
    EXPECT_TRUE(fake.data_length_asks.empty());
    ASSERT_EQ(fake.phy_asks.size(), 1u);
    EXPECT_EQ(fake.phy_asks[0].link, 2);
    // The offered size follows the opcode 0x02 with its low byte first: 00 02 is 0x0200, or 512.
    EXPECT_EQ(fake.att_sent_op(2, 0x02), (std::vector<Bytes>{{0x02, 0x00, 0x02}})) << "MTU 512 offered";
}

TEST_F(SensorLink, EveryParameterUpdateIsAccepted)
{
    start_connected();
    // The wishes run from the shortest interval to all zeros and all ones. The application is
    // expected to accept them without any range check of its own, even the senseless ones.
    struct Case {
        vchip::ble::ConnParams wanted;
        uint16_t imin, imax;
    } cases[] = {{{6, 0, 10}, 6, 6}, {{3200, 499, 3200}, 3200, 3200}, {{0, 0, 0}, 0, 0}, {{0xFFFF, 0xFFFF, 0xFFFF}, 1, 0xFFFF}};
    for (auto &k : cases) {
        fake.param_request(0, k.wanted, k.imin, k.imax);
        sim.run_for(1 * MS);
    }
    // One reply for each request, so none was dropped or answered twice.
    ASSERT_EQ(fake.param_replies.size(), 4u);
    for (auto &r : fake.param_replies) {
        EXPECT_EQ(r.link, 0);
        EXPECT_TRUE(r.accept);
        EXPECT_EQ(r.ce_len_min, 0xFFFF);
        EXPECT_EQ(r.ce_len_max, 0xFFFF);
    }
    // An update lands in fields of its own: updated_con_interval becomes 40 while con_interval
    // still holds the 24 the link started with. Code that needs the current interval has to know
    // which of the two it reads.
    fake.params_updated(0, {40, 1, 600});
    sim.run_for(1 * MS);
    EXPECT_EQ(ble().updated_con_interval, 40);
    EXPECT_EQ(ble().updated_latency, 1);
    EXPECT_EQ(ble().updated_suo_to, 600);
    EXPECT_EQ(ble().con_interval, 24) << "the connection's own parameters are kept";
}

TEST_F(SensorLink, ADisconnectionDisablesTheServicesAndAdvertisesAgain)
{
    start_connected();
    // Recognisable values are planted before the drop so that a wiped field would show. The two
    // fields that must change, cs state and the battery enable flag, are first set away from their
    // expected end values; the flag would otherwise be false already and prove nothing.
    cs().tb2_value = 0xAABBCCDD;
    cs().tb3_cccd_value = 0x0100;
    cs().state = CS_ALL_ATTS_DISCOVERED;
    bass().enable = true;
    // A copy, not a reference, since cs() refers to the live structure that the disconnection
    // changes.
    cs_env_tag before = cs();
    fake.drop(0, 0x13);
    sim.run_for(2 * MS);

    auto ind = messages(GAPC_DISCONNECT_IND);
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(record_of<gapc_disconnect_ind>(ind[0]).reason, 0x13);
    EXPECT_EQ(ble().state, APPM_ADVERTISING);
    // The log has not been cleared since start-up, so 2 means the first advertising plus one
    // restart.
    EXPECT_EQ(count(GAPM_START_ADVERTISE_CMD), 2u);
    EXPECT_EQ(fake.advertising_started.size(), 2u);
    EXPECT_FALSE(bass().enable);
    EXPECT_EQ(cs().state, CS_INIT);
    cs_env_tag after = cs();
    // The state was checked above and the other four may move with the tick, so they are set back
    // to their old values. The comparison then covers all that is left of the structure in one go,
    // fields added later included.
    after.state = before.state;
    after.tb1_value = before.tb1_value; // the tick may have run meanwhile
    after.send_tb_ntf = before.send_tb_ntf;
    after.enable = before.enable;
    after.sentSuccess = before.sentSuccess;
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "values and CCCDs untouched";
    EXPECT_EQ(cs().tb3_cccd_value, 0x0100u);
    // The link index is not reset by the disconnection: it still says 0, so it does not tell
    // whether a link is up. The state does.
    EXPECT_EQ(ble().conidx, 0);
}

TEST_F(SensorLink, EachConnectionRunsTheEnableListOnce)
{
    start();
    // Repeating the connection shows that the enable list starts afresh each time. The index reads
    // 1 after each connect, and three rounds give three requests rather than one.
    for (int round = 0; round < 3; round++) {
        connect(1);
        EXPECT_EQ(ble().next_svc_enable, 1);
        fake.drop(1);
        sim.run_for(2 * MS);
    }
    auto enables = messages(BASS_ENABLE_REQ);
    ASSERT_EQ(enables.size(), 3u);
    for (auto &e : enables)
        EXPECT_EQ(record_of<bass_enable_req>(e).conidx, 1);
    // Each request is answered for its own connection, with success, although the link was dropped
    // and made again in between.
    EXPECT_EQ(messages(BASS_ENABLE_RSP).size(), 3u);
    for (auto &e : messages(BASS_ENABLE_RSP))
        EXPECT_EQ(record_of<bass_enable_rsp>(e).status, 0);
    EXPECT_FALSE(bass().enable) << "sensor images have no row for the enable response";
}

TEST_F(SensorLink, TheAddChainRunsEachAddFunctionOnceThenAdvertises)
{
    start();
    auto &log = vchip::kernel::log();
    std::vector<ke_msg_id_t> app_sends;
    for (auto &e : log)
        if (e.src == TASK_APP)
            app_sends.push_back(e.id);
    // The full list, in order, of what the application sends until it advertises. An add function
    // run twice, or advertising before the last add, would change it.
    EXPECT_EQ(app_sends, (std::vector<ke_msg_id_t>{GAPM_RESET_CMD, GAPM_SET_DEV_CONFIG_CMD, GAPM_PROFILE_TASK_ADD_CMD,
                                                   GATTM_ADD_SVC_REQ, GAPM_START_ADVERTISE_CMD}));
    // Two add functions have run: the profile add for the Battery Service and the service add for
    // the sensor service.
    EXPECT_EQ(ble().next_svc, 2);
    // The sensor service follows directly on the Battery Service's 10..14, so its first handle is
    // 15. The handles used by the other tests depend on this order of adding.
    EXPECT_EQ(s(), H_CUSTOM);
    auto added = messages(GAPM_PROFILE_ADDED_IND);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(record_of<gapm_profile_added_ind>(added[0]).prf_task_id, TASK_ID_BASS);
    EXPECT_EQ(record_of<gapm_profile_added_ind>(added[0]).prf_task_nb, BASS_TASK);
    EXPECT_EQ(record_of<gapm_profile_added_ind>(added[0]).start_hdl, H_BATT_SERVICE);
}

TEST_F(SensorLink, AProfileAddedIndicationOutsideTheAddChainChangesNothing)
{
    start();
    // APPM_CREATE_DB is left out because there the indication belongs to the add chain and moves
    // it on.
    for (uint8_t state : {APPM_READY, APPM_ADVERTISING, APPM_CONNECTED}) {
        SCOPED_TRACE(int(state));
        ble().state = state;
        ble_env_tag before = ble();
        vchip::kernel::clear_log();
        gapm_profile_added_ind ind{TASK_ID_BASS, BASS_TASK, H_BATT_SERVICE};
        send(GAPM_PROFILE_ADDED_IND, TASK_APP, ind, TASK_GAPM);
        sim.run_for(1 * MS);
        // Compares the whole environment, so a moved chain index would be noticed as well as a
        // changed state.
        EXPECT_EQ(std::memcmp(&before, &ble(), sizeof before), 0);
        for (auto &e : vchip::kernel::log())
            EXPECT_NE(e.src, TASK_APP) << "nothing sent";
    }
}

TEST_F(SensorLink, AFailedServiceAddStillEndsInAdvertising)
{
    // The forced status has to be in place before start(), because the add happens during
    // start-up.
    vchip::stack::force_status(GATTM_ADD_SVC_RSP, 0, GAP_ERR_INVALID_PARAM);
    start();
    auto rsp = messages(GATTM_ADD_SVC_RSP);
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(record_of<gattm_add_svc_rsp>(rsp[0]).status, GAP_ERR_INVALID_PARAM);
    // The handle is taken from the response without regard to its status, so a failed add leaves
    // 0. Advertising still starts, and the device can be connected to without its sensor service.
    EXPECT_EQ(s(), 0) << "the handle it carries is stored";
    EXPECT_EQ(ble().state, APPM_ADVERTISING);
    EXPECT_EQ(fake.advertising_started.size(), 1u);
}

TEST_F(SensorLink, ARefusedProfileAddStopsTheChainInCreateDb)
{
    // The operation narrows the forced failure to the profile add. Reset and device configuration
    // complete first and must succeed for the chain to reach APPM_CREATE_DB.
    vchip::stack::force_status(GAPM_CMP_EVT, GAPM_PROFILE_TASK_ADD, GAP_ERR_INVALID_PARAM);
    // start() can't be used, as it asserts that advertising is reached. A fixed second is far more
    // than the 200 ms that start() allows.
    sim.run_for(1 * SEC);
    EXPECT_EQ(count(GAPM_PROFILE_ADDED_IND), 0u);
    // The next add waits for the profile-added indication, which a refusal does not bring, so the
    // sensor service is not even requested.
    EXPECT_EQ(count(GATTM_ADD_SVC_REQ), 0u);
    EXPECT_EQ(ble().state, APPM_CREATE_DB);
    EXPECT_TRUE(fake.advertising_started.empty());
    EXPECT_EQ(prf_env_get(TASK_ID_BASS), nullptr) << "the refused profile is not there";
}

TEST_F(SensorLink, TheCentralReadsTheNameAndAppearanceFromTheApplication)
{
    start_connected();
    EXPECT_EQ(request(read_req(H_DEVICE_NAME)), cat({0x0B}, text("Tarnbeacon_UART")));
    EXPECT_EQ(request(read_req(H_APPEARANCE)), (Bytes{0x0B, 0x00, 0x00}));
    auto asks = messages(GAPC_GET_DEV_INFO_REQ_IND);
    // One question for each of the two reads: the stack passes both on to the application, so the
    // answers are the application's and not values held by the stack.
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_EQ(asks[0].src, KE_BUILD_ID(TASK_GAPC, 0));
    auto answers = messages(GAPC_GET_DEV_INFO_CFM);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].dest, KE_BUILD_ID(TASK_GAPC, 0)) << "answered to the asking task";
    EXPECT_EQ(answers[0].src, TASK_APP);
    auto name = record_of<gapc_get_dev_info_cfm>(answers[0]);
    EXPECT_EQ(name.info.name.length, 15);
    // The name's bytes follow the fixed structure, and the message is sized to fit: the structure
    // plus 15. The length field is what marks the end of the name.
    EXPECT_EQ(answers[0].param.size(), sizeof(gapc_get_dev_info_cfm) + 15) << "no terminating zero";
}

TEST_F(SensorLink, DeviceInfoRequestsTheStackNeverMakesAreAnsweredToo)
{
    start();
    // The preferred parameters are four 16-bit values, low byte first: 8, 10, 0 and 200. Request 7
    // stands for an unknown kind and must yield zeros.
    struct Case {
        uint8_t req;
        Bytes info; // the bytes after the req field's padding
    } cases[] = {
        {GAPC_DEV_SLV_PREF_PARAMS, {8, 0, 10, 0, 0, 0, 200, 0}},
        {7, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(int(k.req));
        vchip::kernel::clear_log();
        gapc_get_dev_info_req_ind ind{k.req};
        // Sent by hand in the name of the GAP task of link 0, since no read by the central leads
        // to these requests.
        send(GAPC_GET_DEV_INFO_REQ_IND, TASK_APP, ind, KE_BUILD_ID(TASK_GAPC, 0));
        sim.run_for(1 * MS);
        auto cfm = messages(GAPC_GET_DEV_INFO_CFM);
        ASSERT_EQ(cfm.size(), 1u);
        // An unknown request is answered with 0 in place of its own number, so the asker gets a
        // reply in either case.
        EXPECT_EQ(cfm[0].param[0], k.req == 7 ? 0 : k.req);
        // Skips the padding after the req byte, so the comparison starts at the first byte of the
        // information.
        size_t at = offsetof(gapc_get_dev_info_cfm, info);
        EXPECT_EQ(Bytes(cfm[0].param.begin() + at, cfm[0].param.begin() + at + 8), k.info);
    }
}

TEST_F(SensorLink, AConnectedRunGivesTheSameTraceTwice)
{
    auto run = [&] {
        // The capture begins before start-up, so the trace compared covers booting, the
        // connection, the drop and the advertising after it.
        TraceCapture cap;
        start_connected();
        request(range_req(0x10, 1, 0xFFFF, le16(ATT_DECL_PRIMARY_SERVICE)));
        // Handle 18, reached from the service at 15. Writing 1 switches its notifications on, so
        // the second that follows has periodic traffic to compare.
        request(write_req(H_CUSTOM + 3, {0x01, 0x00}));
        sim.run_for(1 * SEC);
        fake.drop(0);
        sim.run_for(100 * MS);
        return cap.text();
    };
    std::string first = run();
    reboot();
    // The old fake still holds the PDUs and advertising of the first run, which would make the
    // second start from a different state. SetUp doesn't run again, so the new one has to be
    // installed here, after the reboot.
    fake = FakeController{};
    fake.install();
    std::string second = run();
    // Makes sure the trace has the notifications in it. Two runs that both sent nothing would
    // otherwise count as equal.
    EXPECT_NE(first.find("Handle Value Notification"), std::string::npos);
    EXPECT_EQ(first, second);
}

} // namespace
