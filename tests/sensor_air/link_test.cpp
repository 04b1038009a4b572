// sensor_image's links through the air: what a connection sets up and what the link ends up with,
// the central's parameter update, and what the next central finds after a disconnection.
#include "sensor_air.h"

namespace sensorair {
namespace {

using vchip::kernel::LogEntry;

// The packets of one link in one direction.
std::vector<const Packet *> on_link(const std::vector<Packet> &seen, uint32_t aa, Dir dir)
{
    std::vector<const Packet *> out;
    for (auto &p : seen)
        if (p.access_address == aa && p.dir == dir)
            out.push_back(&p);
    return out;
}

std::vector<int> control_opcodes(const std::vector<const Packet *> &packets)
{
    std::vector<int> out;
    for (auto *p : packets)
        if (control_opcode(*p) >= 0)
            out.push_back(control_opcode(*p));
    return out;
}

bool contains(const std::vector<int> &v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The firmware's side is read from the kernel log and the link's side from the packets and the
// central's state, so a request that was sent but had no effect, or the reverse, shows up.
TEST_F(SensorAir, AConnectionSendsItsFiveRequestsAndTheLinkEndsOnTwoMegabit)
{
    ASSERT_TRUE(connect());
    sim.run_for(1 * SEC); // the PHY changes at an instant six events ahead

    auto &log = vchip::kernel::log();
    int at = first_message(GAPC_CONNECTION_REQ_IND);
    ASSERT_GE(at, 0);
    // The connection index is part of the task id that sent the indication. It is read from there
    // instead of being assumed, and the expected destinations below are built from it.
    uint8_t conidx = KE_IDX_GET(log[at].src);
    auto added = messages(GAPM_PROFILE_ADDED_IND);
    ASSERT_EQ(added.size(), 1u);
    // The Battery Service's task number is known only from the event that reported the profile as
    // added. Exactly one such event is required above, so the first one is the right one.
    uint8_t bass = uint8_t(record_of<gapm_profile_added_ind>(added[0]).prf_task_nb);
    std::vector<LogEntry> sent;
    // Collects the first five messages the application sends after the connection indication,
    // whatever they are. An extra or missing request therefore shifts the list and fails the
    // comparison of ids, and anything the application sends later is not looked at.
    for (size_t i = at + 1; i < log.size() && sent.size() < 5; i++)
        if (log[i].src == TASK_APP)
            sent.push_back(log[i]);
    ASSERT_EQ(sent.size(), 5u);
    std::vector<ke_msg_id_t> ids;
    std::vector<ke_task_id_t> dests;
    for (auto &e : sent) {
        ids.push_back(e.id);
        dests.push_back(e.dest);
    }
    EXPECT_EQ(ids, (std::vector<ke_msg_id_t>{GAPC_CONNECTION_CFM, GAPC_SET_LE_PKT_SIZE_CMD, GATTC_EXC_MTU_CMD,
                                             GAPC_SET_PHY_CMD, BASS_ENABLE_REQ}));
    EXPECT_EQ(dests, (std::vector<ke_task_id_t>{KE_BUILD_ID(TASK_GAPC, conidx), KE_BUILD_ID(TASK_GAPC, conidx),
                                                KE_BUILD_ID(TASK_GATTC, conidx), KE_BUILD_ID(TASK_GAPC, conidx),
                                                KE_BUILD_ID(bass, conidx)}));
    EXPECT_EQ(record_of<gapc_connection_cfm>(sent[0]).auth, GAP_AUTH_REQ_NO_MITM_NO_BOND);
    auto pkt = record_of<gapc_set_le_pkt_size_cmd>(sent[1]);
    // 13 octets is below 27, the smallest maximum payload the LE data length allows, which is why
    // the completion checked further down carries an error.
    EXPECT_EQ(pkt.tx_octets, 13);
    EXPECT_EQ(pkt.tx_time, 216);
    EXPECT_EQ(record_of<gattc_exc_mtu_cmd>(sent[2]).operation, GATTC_MTU_EXCH);
    auto phy = record_of<gapc_set_phy_cmd>(sent[3]);
    EXPECT_EQ(phy.tx_rates, GAP_RATE_LE_2MBPS);
    EXPECT_EQ(phy.rx_rates, GAP_RATE_LE_2MBPS);
    EXPECT_EQ(record_of<bass_enable_req>(sent[4]).conidx, conidx);
    EXPECT_EQ(record_of<bass_enable_req>(sent[4]).ntf_cfg, 1);

    // The stack refuses the 13 octets; the link keeps the default data length.
    std::vector<gapc_cmp_evt> done;
    for (auto &e : messages(GAPC_CMP_EVT))
        done.push_back(record_of<gapc_cmp_evt>(e));
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].operation, GAPC_SET_LE_PKT_SIZE);
    EXPECT_EQ(done[0].status, GAP_ERR_INVALID_PARAM);
    EXPECT_EQ(done[1].operation, GAPC_SET_PHY);
    EXPECT_EQ(done[1].status, GAP_ERR_NO_ERROR);

    const vchip::ll::Connection *link = central->link();
    ASSERT_NE(link, nullptr);
    auto from_device = on_link(seen, link->access_address(), Dir::PERIPHERAL_TO_CENTRAL);
    auto from_central = on_link(seen, link->access_address(), Dir::CENTRAL_TO_PERIPHERAL);
    // The refusal happens inside the device, so no length request may appear on the air and both
    // directions stay at 27 octets.
    EXPECT_FALSE(contains(control_opcodes(from_device), vchip::ll::LL_LENGTH_REQ));
    EXPECT_EQ(link->length().max_tx_octets, 27);
    EXPECT_EQ(link->length().max_rx_octets, 27);
    int phy_req = 0;
    for (auto *p : from_device)
        if (control_opcode(*p) == vchip::ll::LL_PHY_REQ) {
            phy_req++;
            // The first two bytes are the data channel header. What follows is the control opcode
            // and one bit mask for each direction, in which 0x02 is the 2M bit.
            EXPECT_EQ(Bytes(p->pdu.begin() + 2, p->pdu.end()), (Bytes{vchip::ll::LL_PHY_REQ, 0x02, 0x02}))
                << "tx 2M, rx 2M";
        }
    EXPECT_EQ(phy_req, 1);
    // The change of PHY is checked in three places: the central's link state, the last packet
    // actually sent in each direction, and the single indication given to the firmware.
    EXPECT_EQ(link->tx_phy(), vchip::ll::Phy::LE_2M);
    EXPECT_EQ(link->rx_phy(), vchip::ll::Phy::LE_2M);
    EXPECT_EQ(from_device.back()->phy, vchip::ll::Phy::LE_2M);
    EXPECT_EQ(from_central.back()->phy, vchip::ll::Phy::LE_2M);
    auto ind = messages(GAPC_LE_PHY_IND);
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(record_of<gapc_le_phy_ind>(ind[0]).tx_rate, GAP_RATE_LE_2MBPS);
    EXPECT_EQ(record_of<gapc_le_phy_ind>(ind[0]).rx_rate, GAP_RATE_LE_2MBPS);
    EXPECT_EQ(ble().state, APPM_CONNECTED);
    EXPECT_EQ(ble().conidx, conidx);
}

// Each case powers the device on again with another central MTU, as the exchange belongs to one
// connection. The last case is the one that shows the device's own limit: a central offering 517
// ends at 512, while 23, 247 and 512 pass through unchanged.
TEST_F(SensorAir, TheMtuIsTheSmallerOfTheCentralsAnd512)
{
    struct Case {
        uint16_t central, mtu;
    } cases[] = {{23, 23}, {247, 247}, {512, 512}, {517, 512}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.central);
        sim::Central::Config c;
        c.mtu = k.central;
        restart_with(c);
        ASSERT_TRUE(connect());
        sim.run_for(300 * MS);
        EXPECT_EQ(central->mtu(), k.mtu);
        auto changed = messages(GATTC_MTU_CHANGED_IND);
        ASSERT_FALSE(changed.empty());
        EXPECT_EQ(record_of<gattc_mtu_changed_ind>(changed.back()).mtu, k.mtu);
        // The device's own Exchange MTU Request offers 512.
        int requests = 0;
        for (auto *p : on_link(seen, central->link()->access_address(), Dir::PERIPHERAL_TO_CENTRAL))
            if (att_opcode(*p) == 0x02) {
                requests++;
                // Six bytes are skipped, two of link layer header and four of L2CAP header. The
                // rest is the opcode 0x02 and the MTU in little-endian order, so 00 02 is 0x0200,
                // or 512.
                EXPECT_EQ(Bytes(p->pdu.begin() + 6, p->pdu.end()), (Bytes{0x02, 0x00, 0x02}));
            }
        EXPECT_EQ(requests, 1);
        // A notification still arrives whole.
        ASSERT_FALSE(central->notifications().empty());
        EXPECT_EQ(central->notifications().back().value.size(), 4u);
    }
}

TEST_F(SensorAir, TheCentralsParameterUpdateIsAccepted)
{
    ASSERT_TRUE(connect());
    sim.run_for(300 * MS);
    // The interval counts in units of 1.25 ms and the timeout in units of 10 ms: 40 * 1.25 ms is
    // 50 ms and 400 * 10 ms is 4 s.
    central->update_params(40, 40, 2, 400); // 50 ms, latency 2, 4 s
    const sim::Result &r = run();
    ASSERT_TRUE(r.ok) << r.text;
    sim.run_for(2 * MS); // the device's side of the instant

    auto req = messages(GAPC_PARAM_UPDATE_REQ_IND);
    ASSERT_EQ(req.size(), 1u);
    auto cfm = messages(GAPC_PARAM_UPDATE_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].dest, KE_BUILD_ID(TASK_GAPC, ble().conidx));
    auto c = record_of<gapc_param_update_cfm>(cfm[0]);
    EXPECT_TRUE(c.accept);
    EXPECT_EQ(c.ce_len_min, 0xFFFF);
    EXPECT_EQ(c.ce_len_max, 0xFFFF);
    auto updated = messages(GAPC_PARAM_UPDATED_IND);
    ASSERT_EQ(updated.size(), 1u);
    auto u = record_of<gapc_param_updated_ind>(updated[0]);
    EXPECT_EQ(u.con_interval, 40);
    EXPECT_EQ(u.con_latency, 2);
    EXPECT_EQ(u.sup_to, 400);
    EXPECT_EQ(ble().updated_con_interval, 40);
    EXPECT_EQ(ble().updated_latency, 2);
    EXPECT_EQ(ble().updated_suo_to, 400);
    EXPECT_EQ(ble().con_interval, 24) << "the parameters of the connection itself are kept";

    // On the air: the request, the device's answer, the central's update; then 50 ms events.
    const vchip::ll::Connection *link = central->link();
    EXPECT_EQ(link->params().interval, 40);
    EXPECT_EQ(link->params().latency, 2);
    uint32_t aa = link->access_address();
    EXPECT_TRUE(contains(control_opcodes(on_link(seen, aa, Dir::CENTRAL_TO_PERIPHERAL)),
                         vchip::ll::LL_CONNECTION_PARAM_REQ));
    EXPECT_TRUE(contains(control_opcodes(on_link(seen, aa, Dir::PERIPHERAL_TO_CENTRAL)),
                         vchip::ll::LL_CONNECTION_PARAM_RSP));
    EXPECT_TRUE(contains(control_opcodes(on_link(seen, aa, Dir::CENTRAL_TO_PERIPHERAL)),
                         vchip::ll::LL_CONNECTION_UPDATE_IND));
    // The mark is taken after the update has taken effect, so the packets copied into later belong
    // to the new interval. The copy must stay alive through the loop, because on_link returns
    // pointers into it.
    size_t mark = seen.size();
    size_t notified = central->notifications().size();
    sim.run_for(1 * SEC);
    std::vector<Packet> later(seen.begin() + static_cast<long>(mark), seen.end());
    std::vector<vchip::Time> events;
    // The central opens each connection event, so its packets give the timing even with a
    // peripheral latency of 2. A packet starts a new event only when it comes more than 5 ms after
    // the last event's start: packets at 0, 1 and 50 ms count as two events, at 0 and 50.
    for (auto *p : on_link(later, aa, Dir::CENTRAL_TO_PERIPHERAL))
        if (events.empty() || p->start - events.back() > 5 * MS)
            events.push_back(p->start);
    // One second holds about 20 events of 50 ms, so 15 leaves room at both ends. The spacing below
    // is compared exactly, which virtual time makes possible.
    ASSERT_GE(events.size(), 15u);
    for (size_t i = 1; i < events.size(); i++)
        EXPECT_EQ(events[i] - events[i - 1], 50 * MS) << i;
    EXPECT_GT(central->notifications().size(), notified + 3) << "the notifications go on";
}

// A peer that differs from the fixture's central, so that the tests can tell the links apart. The
// address is stored least significant byte first; its last byte, 0xC6, has the two top bits set,
// as a static random address requires.
sim::Central::Config second_central()
{
    sim::Central::Config c;
    c.address = {{0x5A, 0x3C, 0x1E, 0x2D, 0x4B, 0xC6}, 1}; // C6:4B:2D:1E:3C:5A, static random
    c.seed = 7;
    c.name = "central2";
    return c;
}

// Both procedures are queued and then run together. The result is false when the central is still
// busy after 20 s and also when it has finished without a connection, so callers need only this
// one check.
bool connect_second(sim::Simulator &sim, sim::Central &second)
{
    second.scan();
    second.connect();
    sim.run_until([&] { return second.idle(); }, 20 * SEC);
    return second.idle() && second.connected();
}

TEST_F(SensorAir, AfterADisconnectionTheDeviceAdvertisesAgainForTheNextCentral)
{
    ASSERT_TRUE(connect());
    sim.run_for(500 * MS);
    central->disconnect();
    ASSERT_TRUE(run().ok) << central->last().text;
    sim.run_for(2 * MS);
    EXPECT_EQ(ble().state, APPM_ADVERTISING);
    // The kernel log covers the time since power-on: one start of advertising is from then and the
    // second follows the disconnection.
    EXPECT_EQ(messages(GAPM_START_ADVERTISE_CMD).size(), 2u);
    size_t notified = central->notifications().size();

    sim::Central second(*air, second_central());
    size_t mark = seen.size();
    ASSERT_TRUE(connect_second(sim, second)) << second.last().text;
    size_t adv = 0;
    // Counts only the connectable advertising sent after the mark. The low four bits of the first
    // byte are the PDU type on the advertising channels, so data packets have to be excluded
    // before it is looked at.
    for (size_t i = mark; i < seen.size(); i++)
        if (!is_data(seen[i]) && (seen[i].pdu[0] & 0x0F) == vchip::ll::ADV_IND)
            adv++;
    EXPECT_GT(adv, 0u);
    ASSERT_EQ(second.reports().size(), 1u);
    EXPECT_EQ(second.reports()[0].adv_data, ADV_DATA);

    auto ind = messages(GAPC_CONNECTION_REQ_IND);
    ASSERT_EQ(ind.size(), 2u);
    auto peer = record_of<gapc_connection_req_ind>(ind[1]);
    // The indication holds the address in the same byte order as the central's configuration,
    // least significant byte first, so the two compare without reversing.
    EXPECT_EQ(Bytes(peer.peer_addr.addr, peer.peer_addr.addr + 6), (Bytes{0x5A, 0x3C, 0x1E, 0x2D, 0x4B, 0xC6}));
    EXPECT_EQ(peer.peer_addr_type, 1);
    EXPECT_EQ(messages(BASS_ENABLE_REQ).size(), 2u) << "the Battery Service is enabled for the new link";

    sim.run_for(1 * SEC);
    EXPECT_GE(second.notifications().size(), 4u) << "without subscribing, as for the first central";
    for (auto &n : second.notifications())
        EXPECT_EQ(n.handle, cs().start_hdl + 2);
    // The first central still exists and must not receive what is now sent to the second one.
    EXPECT_EQ(central->notifications().size(), notified);
}

// A supervision timeout of 1 s lets a link that went silent drop quickly.
sim::Central::Config short_timeout()
{
    sim::Central::Config c;
    c.timeout = 100;
    return c;
}

using SensorAirShortTimeout = SensorAirWith<short_timeout>;

// The firmware waits for the completion of one notification before it sends the next. A completion
// that reports a lost link has to release that wait too, or the device would stay silent for later
// centrals.
TEST_F(SensorAirShortTimeout, ANotificationOutstandingWhenTheLinkDropsDoesNotSilenceTheNextCentral)
{
    ASSERT_TRUE(connect());
    sim.run_for(500 * MS);
    ASSERT_FALSE(central->notifications().empty());
    // From the next notification on, the link hears nothing more in either direction.
    uint32_t aa = central->link()->access_address();
    bool cut = false;
    // The rule latches: the first notification PDU on this link sets cut, and from that packet on,
    // itself included, the link loses everything both ways. Packets with another access address,
    // such as advertising, still pass. The lambda refers to aa and cut in this test, and
    // clear_loss() below removes it.
    air->lose_if([&](const Packet &p) {
        if (p.access_address != aa)
            return false;
        if (p.dir == Dir::PERIPHERAL_TO_CENTRAL && att_opcode(p) == 0x1B)
            cut = true;
        return cut;
    });
    size_t received = central->notifications().size();
    // The search may start at index 0 because this is the first disconnection in the log. The 3 s
    // limit leaves ample time for the supervision timeout of 1 s.
    int dropped = run_until_message(GAPC_DISCONNECT_IND, 0, 3 * SEC);
    ASSERT_GE(dropped, 0);
    EXPECT_TRUE(cut);
    EXPECT_EQ(central->notifications().size(), received);
    EXPECT_EQ(record_of<gapc_disconnect_ind>(vchip::kernel::log()[dropped]).reason, 0x08) << "supervision timeout";

    // Every notification completed: all with success but the last, lost with the link.
    size_t sends = messages(GATTC_SEND_EVT_CMD).size();
    std::vector<uint8_t> statuses;
    for (auto &e : messages(GATTC_CMP_EVT))
        if (record_of<gattc_cmp_evt>(e).operation == GATTC_NOTIFY)
            statuses.push_back(record_of<gattc_cmp_evt>(e).status);
    // One completion for each send, so none is left unanswered by the lost link. The last status
    // is checked and taken off, and the rest are compared with a vector of the same length holding
    // only successes.
    ASSERT_EQ(statuses.size(), sends);
    EXPECT_EQ(statuses.back(), GAP_ERR_DISCONNECTED);
    statuses.pop_back();
    EXPECT_EQ(statuses, std::vector<uint8_t>(statuses.size(), GAP_ERR_NO_ERROR));
    EXPECT_TRUE(cs().enable) << "the gate is open again";

    air->clear_loss();
    sim::Central second(*air, second_central());
    // A connection alone would not prove much here: a gate left closed by the old link would still
    // let the second central connect, but the notifications expected after it would not come.
    ASSERT_TRUE(connect_second(sim, second)) << second.last().text;
    sim.run_for(1 * SEC);
    EXPECT_GE(second.notifications().size(), 4u);
}

} // namespace
} // namespace sensorair
