// The device's link layer against the simulated central over the air: advertising, connection
// events, acknowledgement and retransmission, fragmentation, data length, PHY and parameter
// procedures, termination and the way reports reach the host.
#include <gtest/gtest.h>

#include <algorithm>

#include "air_fixture.h"
#include "vchip/ll/crc.h"

namespace linktest {
namespace {

using namespace vchip::ll;
using vchip::ll::Dir;

// Each case acts through the simulated central or the fake host, lets simulated time run, then
// compares the packets captured in seen with what the two ends recorded. Order matters: loss rules
// and host settings such as accept_params go in before the traffic they have to affect, and seen
// is cleared where only later packets may count. ASSERT guards the steps that later lines depend
// on, while EXPECT lets the remaining checks go on.
class Link : public LinkTest {};

// The whole PDU as it goes on air, without the CRC. The second byte is the payload length and has
// to follow a change of the elements: 0x1F is 31, made of 6 address bytes, 3 for Flags, 17 for the
// name and 5 for the manufacturer element.
Bytes sensor_adv_ind()
{
    static const uint8_t pdu[] = {0x40, 0x1F, 0x94, 0x11, 0x22, 0xFF, 0xFF, 0xE5, 0x02, 0x01, 0x06,
                                  0x10, 0x09, 'T',  'a',  'r',  'n',  'b',  'e',  'a',  'c',  'o',
                                  'n',  '_',  'U',  'A',  'R',  'T',  0x04, 0xFF, 0xFF, 0xFF, 0x03};
    return Bytes(pdu, pdu + sizeof pdu);
}

TEST_F(Link, AdvertisingGoesOutOnTheThreeChannelsAtTheIntervalPlusDelay)
{
    // An event takes at most 50 ms from the previous one, so 400 ms hold at least eight events of
    // three packets, which is the 24 asked for below.
    sim.run_for(400 * MS);
    std::vector<Packet> adv;
    for (auto &s : seen)
        if (s.p.access_address == ADV_ACCESS_ADDRESS)
            adv.push_back(s.p);
    ASSERT_GE(adv.size(), 24u);
    // The index stands for the place within an event, so the list must begin with a packet on
    // channel 37: packet 4 is the second of the second event and belongs on 38. The CRC is
    // computed afresh from the captured PDU rather than taken from a constant.
    for (size_t i = 0; i < adv.size(); i++) {
        EXPECT_EQ(adv[i].pdu, sensor_adv_ind());
        EXPECT_EQ(adv[i].channel, 37 + i % 3);
        uint8_t crc[3];
        crc24_bytes(ADV_CRC_INIT, adv[i].pdu.data(), adv[i].pdu.size(), crc);
        EXPECT_EQ(Bytes(crc, crc + 3), Bytes(adv[i].crc, adv[i].crc + 3));
    }
    // Events 40 ms apart plus a delay of 0 to 10 ms that is not always the same.
    std::vector<vchip::Time> gaps;
    // Stepping by three compares the first packets of neighbouring events, which share a channel.
    // The spacing of the three packets inside an event therefore does not enter the gap.
    for (size_t i = 3; i < adv.size(); i += 3) {
        vchip::Time gap = adv[i].start - adv[i - 3].start;
        EXPECT_GE(gap, 40 * MS);
        EXPECT_LE(gap, 50 * MS);
        gaps.push_back(gap);
    }
    // Smallest and largest gap are equal if the delay is constant, and that fails here. The check
    // for 24 packets above also keeps gaps from being empty, so both iterators may be
    // dereferenced.
    EXPECT_NE(*std::min_element(gaps.begin(), gaps.end()), *std::max_element(gaps.begin(), gaps.end()));
}

TEST_F(Link, AScanRequestIsAnsweredWithTheScanResponseAfterTifs)
{
    central->scan();
    ASSERT_TRUE(run().ok) << central->last().text;
    ASSERT_EQ(central->reports().size(), 1u);
    const sim::AdvReport &r = central->reports()[0];
    EXPECT_EQ(r.name, "Tarnbeacon_UART");
    EXPECT_EQ(r.address.type, 1);
    EXPECT_EQ(r.scan_rsp, (Bytes{0x04, 0xFF, 0xFF, 0xFF, 0x03}));
    const Packet *req = nullptr, *rsp = nullptr;
    // Picks the first request and then the first response after it, so a pair is never built
    // backwards. The mask 0x0F leaves only the PDU type, since the upper header bits carry the
    // address types. The pointers refer to elements of seen, so the simulation must not run again
    // before they have been used.
    for (auto &s : seen) {
        if (s.p.access_address != ADV_ACCESS_ADDRESS)
            continue;
        if ((s.p.pdu[0] & 0x0F) == SCAN_REQ && !req)
            req = &s.p;
        if ((s.p.pdu[0] & 0x0F) == SCAN_RSP && req && !rsp)
            rsp = &s.p;
    }
    ASSERT_TRUE(req && rsp);
    EXPECT_EQ(rsp->start, req->end + T_IFS);
    EXPECT_EQ(rsp->channel, req->channel);
}

TEST_F(Link, ConnectionEventsFollowTheIntervalWithTheCentralFirst)
{
    ASSERT_TRUE(connect()) << central->last().text;
    sim.run_for(300 * MS);
    ASSERT_TRUE(host.connected_now);
    EXPECT_TRUE(host.saw("advertising ended by a connection"));
    EXPECT_EQ(host.connected_info.peer.addr[0], 0x77);
    // Interval units are 1.25 ms and timeout units 10 ms: 24 stands for 30 ms and 500 for 5 s.
    // Other cases rely on these two defaults, among them the one that resets the chip.
    EXPECT_EQ(host.connected_info.params.interval, 24);
    EXPECT_EQ(host.connected_info.params.timeout, 500);

    const Packet *ind = nullptr;
    for (auto &s : seen)
        if (s.p.access_address == ADV_ACCESS_ADDRESS && (s.p.pdu[0] & 0x0F) == CONNECT_IND)
            ind = &s.p;
    ASSERT_TRUE(ind);
    auto c2p = data(Dir::CENTRAL_TO_PERIPHERAL, false), p2c = data(Dir::PERIPHERAL_TO_CENTRAL, false);
    // About ten events of 30 ms fit into the 300 ms run. Asking for nine leaves room for the time
    // before the first one.
    ASSERT_GE(c2p.size(), 9u);
    // The first packet opens the transmit window 1.25 ms after the CONNECT_IND; then one event
    // every 30 ms, each answered T_IFS after the central's packet.
    EXPECT_EQ(c2p[0].p.start, ind->end + 1250 * US);
    // Start times are compared, not ends, because the central's packets mark the start of each
    // event whatever their length.
    for (size_t i = 1; i < 9; i++)
        EXPECT_EQ(c2p[i].p.start - c2p[i - 1].p.start, 30 * MS) << i;
    for (size_t i = 0; i < 9; i++) {
        // The answer is timed from the end of the central's packet, so this holds for a packet of
        // any length. Both packets of an event share one channel; the hop comes between events.
        EXPECT_EQ(p2c[i].p.start, c2p[i].p.end + T_IFS);
        EXPECT_EQ(p2c[i].p.channel, c2p[i].p.channel);
    }
}

TEST_F(Link, ReportsWaitWhileTheCpuMasksInterrupts)
{
    // Set before the connection is started, because the link has to come up while the mask still
    // holds. The case proves something only if the central is connected before 300 ms and the host
    // hears of it at 300 ms or later; the last two checks pin both sides of that.
    sim.global<volatile uint32_t>("probe_mask_ms") = 300;
    central->connect();
    ASSERT_TRUE(settle());
    ASSERT_TRUE(central->connected());
    vchip::Time linked = sim.now();
    // The two ends disagree on purpose here: the central already counts the link as up, the host
    // does not. Waiting for the host before this line would hide the delay being tested.
    EXPECT_FALSE(host.connected_now) << "the host heard of the link while interrupts were masked";
    ASSERT_TRUE(until([&] { return host.connected_now; }, 1 * SEC));
    EXPECT_GE(host.events.back().t, 300 * MS);
    EXPECT_LT(linked, 300 * MS);
}

TEST_F(Link, ALostPduIsSentAgainAndDeliveredOnce)
{
    ASSERT_TRUE(connect());
    // The first notification from the device is lost on air.
    bool dropped = false;
    // Matches opcode 0x1B and the handle, low byte first, in packets from the device. The
    // assignment in the return both drops the packet and disarms the rule, so the repeat gets
    // through; without the flag each repeat would be lost too.
    air->lose_if([&](const Packet &p) {
        if (dropped || p.dir != Dir::PERIPHERAL_TO_CENTRAL || !carries(p, {0x1B, H_TB1 & 0xFF, 0x00}))
            return false;
        return dropped = true;
    });
    host.notify(H_TB1, {9, 8, 7, 6});
    ASSERT_TRUE(until([&] { return !host.notify_done.empty(); }));
    // The outcome is already known at this point. The extra 200 ms, more than six events, give a
    // wrongly repeated notification time to show up before the count is taken.
    sim.run_for(200 * MS);
    ASSERT_EQ(central->notifications().size(), 1u);
    EXPECT_EQ(central->notifications()[0].value, (Bytes{9, 8, 7, 6}));
    EXPECT_EQ(host.notify_done, std::vector<bool>{true});
    std::vector<Seen> sent;
    for (auto &s : data(Dir::PERIPHERAL_TO_CENTRAL))
        if (carries(s.p, {0x1B}))
            sent.push_back(s);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].lost);
    EXPECT_FALSE(sent[1].lost);
    // Bit 0x08 of the header is SN. A repeat must keep it, as the receiver tells a copy from new
    // data by this bit alone.
    EXPECT_EQ(sent[0].p.pdu[0] & 0x08, sent[1].p.pdu[0] & 0x08) << "the same SN again";
    // The comparison starts at the length byte and leaves the first header byte out, because NESN
    // and MD may change between the two transmissions while length and payload may not.
    EXPECT_EQ(Bytes(sent[0].p.pdu.begin() + 1, sent[0].p.pdu.end()),
              Bytes(sent[1].p.pdu.begin() + 1, sent[1].p.pdu.end()));
}

TEST_F(Link, ALostAcknowledgementLeadsToARepeatThatIsNotDeliveredTwice)
{
    ASSERT_TRUE(connect());
    // The device's answer to the packet that carries the write request is lost: the central
    // does not see its PDU acknowledged and sends it again; the device must drop the copy.
    bool write_seen = false, dropped = false;
    // The request itself passes, since the first branch only notes it. The next packet from the
    // device is the one that would have acknowledged it, and just that one is dropped. Testing the
    // directions in this order keeps earlier and later answers untouched.
    air->lose_if([&](const Packet &p) {
        if (p.dir == Dir::CENTRAL_TO_PERIPHERAL && carries(p, {0x12, H_TB1_CCCD, 0x00}))
            write_seen = true;
        else if (write_seen && !dropped && p.dir == Dir::PERIPHERAL_TO_CENTRAL)
            return dropped = true;
        return false;
    });
    central->write(H_TB1_CCCD, {0x01, 0x00});
    ASSERT_TRUE(run().ok) << central->last().text;
    EXPECT_TRUE(dropped);
    size_t requests = 0;
    for (auto &s : data(Dir::CENTRAL_TO_PERIPHERAL))
        if (carries(s.p, {0x12, H_TB1_CCCD, 0x00}))
            requests++;
    EXPECT_EQ(requests, 2u);
    // Counted in the PDUs that reached the host, not on air: two transmissions of the request must
    // leave one entry with opcode 0x12.
    size_t delivered =
        std::count_if(host.att_in.begin(), host.att_in.end(), [](const Bytes &b) { return b[0] == 0x12; });
    EXPECT_EQ(delivered, 1u);
}

TEST_F(Link, SeededLossStillDeliversEverythingInOrder)
{
    ASSERT_TRUE(connect());
    // The rate applies to both directions, so data and acknowledgements get lost alike. The fixed
    // seed makes a failure repeatable.
    air->set_loss_rate(0.2, 7);
    for (uint8_t i = 0; i < 20; i++)
        host.notify(H_TB1, {i});
    // The limit is generous because each loss costs at least one more 30 ms event. The values 0 to
    // 19 double as sequence numbers, so a missing, doubled or swapped notification shows up in the
    // loop below.
    ASSERT_TRUE(until([&] { return host.notify_done.size() == 20; }, 30 * SEC));
    ASSERT_EQ(central->notifications().size(), 20u);
    for (uint8_t i = 0; i < 20; i++)
        EXPECT_EQ(central->notifications()[i].value, Bytes{i});
    // Without this the case could pass on a run in which nothing was lost.
    EXPECT_GT(air->lost(), 0u);
}

TEST_F(Link, L2capFramesAreCutToTheDataLengthInBothDirections)
{
    ASSERT_TRUE(connect());
    // The default MTU of 23 cannot carry 200 bytes in one ATT PDU. After the exchange the write is
    // a single PDU of 203 bytes, so the cutting seen below is the link layer's work and not ATT's.
    central->exchange_mtu(247);
    ASSERT_TRUE(run().ok);
    Bytes value(200);
    for (size_t i = 0; i < value.size(); i++)
        value[i] = static_cast<uint8_t>(i);
    central->write(H_LONG, value);
    ASSERT_TRUE(run().ok) << central->last().text;
    EXPECT_EQ(host.long_value, value);
    central->read(H_LONG);
    ASSERT_TRUE(run().ok);
    EXPECT_EQ(central->last().value, value);
    // 207 bytes of L2CAP frame (ATT 203 + 4) each way: a start and continuations of at most 27.
    for (Dir d : {Dir::CENTRAL_TO_PERIPHERAL, Dir::PERIPHERAL_TO_CENTRAL}) {
        size_t starts = 0, continuations = 0, total = 0;
        for (auto &s : data(d)) {
            uint8_t llid = s.p.pdu[0] & 3, len = s.p.pdu[1];
            EXPECT_LE(len, 27);
            // Only a full start opens the long frame. Short requests and responses fit into one
            // start of fewer than 27 bytes and are passed over, and total stays zero until the
            // long frame begins, so a stray continuation is not counted.
            if (llid == LLID_START && len == 27) {
                starts++;
                total = len;
            } else if (llid == LLID_CONTINUATION && total) {
                continuations++;
                total += len;
            }
        }
        // The write frame is 207 bytes, or 7 x 27 + 18. The read response has a one-byte ATT
        // header and gives 205, or 7 x 27 + 16. Both need eight fragments, one start and seven
        // continuations.
        EXPECT_EQ(starts, 1u);
        EXPECT_EQ(continuations, 7u);
    }
}

TEST_F(Link, DataLengthAndPhySetTheLimitsAndAirTimesOfEachDirection)
{
    host.data_length_on_connect = 251;
    ASSERT_TRUE(connect());
    ASSERT_TRUE(until([&] { return !host.lengths.empty(); }));
    // The central sends at most 27 octets: the device may send 251 but receives 27.
    EXPECT_EQ(host.lengths.back().max_tx_octets, 251);
    EXPECT_EQ(host.lengths.back().max_rx_octets, 27);
    central->exchange_mtu(247);
    ASSERT_TRUE(run().ok);
    host.long_value.assign(240, 0x5A);
    central->read(H_LONG);
    central->write(H_LONG, Bytes(240, 0x5A));
    ASSERT_TRUE(run().ok) << central->last().text;
    size_t longest_in = 0, longest_out = 0;
    for (auto &s : data(Dir::PERIPHERAL_TO_CENTRAL))
        longest_out = std::max<size_t>(longest_out, s.p.pdu[1]);
    for (auto &s : data(Dir::CENTRAL_TO_PERIPHERAL))
        longest_in = std::max<size_t>(longest_in, s.p.pdu[1]);
    // The frame is 240 value bytes, 1 byte of ATT opcode and 4 of L2CAP header, 245 in all and
    // below the 251 the device may send. The write of the same value still arrives in pieces of
    // 27.
    EXPECT_EQ(longest_out, 245u); // the whole read response in one PDU
    EXPECT_EQ(longest_in, 27u);

    // The central raises its own side; then both go to 2M.
    central->set_data_length(100);
    ASSERT_TRUE(run().ok) << central->last().text;
    EXPECT_EQ(host.lengths.back().max_rx_octets, 100);
    vchip::ble::controller()->set_phy(host.link, PHY_BIT_2M, PHY_BIT_2M);
    ASSERT_TRUE(until([&] { return !host.phys.empty(); }));
    // Emptied only after the host was told of the new PHY, so the loops below may demand 2M of
    // each packet they look at.
    seen.clear();
    central->write(H_LONG, Bytes(240, 0x33));
    ASSERT_TRUE(run().ok);
    central->read(H_LONG);
    ASSERT_TRUE(run().ok);
    bool some_in = false;
    for (auto &s : data(Dir::CENTRAL_TO_PERIPHERAL)) {
        EXPECT_LE(s.p.pdu[1], 100);
        EXPECT_EQ(s.p.phy, Phy::LE_2M);
        // On 2M a byte takes 4 us, and the PDU is surrounded by 2 bytes of preamble, 4 of access
        // address and 3 of CRC. A PDU with 100 octets is 102 bytes with its header, so it lasts
        // 111 x 4 = 444 us.
        EXPECT_EQ(s.p.end - s.p.start, (2 + 4 + s.p.pdu.size() + 3) * 4 * US);
        some_in |= s.p.pdu[1] == 100;
    }
    // Shows that the new limit is used and not merely respected: the write frame of 247 bytes goes
    // out as 100, 100 and 47.
    EXPECT_TRUE(some_in);
    for (auto &s : data(Dir::PERIPHERAL_TO_CENTRAL))
        EXPECT_EQ(s.p.end - s.p.start, (2 + 4 + s.p.pdu.size() + 3) * 4 * US);
}

TEST_F(Link, APhyRequestOfTheDeviceEndsOn2MAtTheInstant)
{
    host.phy_on_connect = PHY_BIT_2M;
    ASSERT_TRUE(connect());
    ASSERT_TRUE(until([&] { return !host.phys.empty(); }));
    EXPECT_EQ(host.phys.back(), (std::pair<uint8_t, uint8_t>{2, 2}));
    EXPECT_EQ(central->link()->tx_phy(), Phy::LE_2M);
    // The update came with an instant: packets before it are on 1M, after it on 2M.
    uint16_t instant = 0;
    // Byte 2 is the opcode, bytes 3 and 4 the PHYs of the two directions, and the instant follows
    // at byte 5. A result of zero means that no update was found.
    for (auto &s : data(Dir::CENTRAL_TO_PERIPHERAL))
        if ((s.p.pdu[0] & 3) == LLID_CONTROL && s.p.pdu[2] == LL_PHY_UPDATE_IND)
            instant = get16(&s.p.pdu[5]);
    EXPECT_GT(instant, 0);
    sim.run_for(100 * MS);
    auto all = data(Dir::CENTRAL_TO_PERIPHERAL, false);
    EXPECT_EQ(all.front().p.phy, Phy::LE_1M);
    EXPECT_EQ(all.back().p.phy, Phy::LE_2M);
}

TEST_F(Link, CrossingPhyRequestsEndWithTheCentralsProcedure)
{
    ASSERT_TRUE(connect());
    sim.run_for(50 * MS);
    // Both sides ask before simulated time moves on, so neither has seen the other's request. The
    // host therefore gets two reports: its own request failing with status 35, which is 0x23, with
    // 1M still in use, and the central's with status 0.
    vchip::ble::controller()->set_phy(host.link, PHY_BIT_2M, PHY_BIT_2M);
    central->set_phy(PHY_BIT_2M, PHY_BIT_2M);
    ASSERT_TRUE(run().ok) << central->last().text;
    ASSERT_TRUE(until([&] { return host.phys.size() == 2; }));
    EXPECT_TRUE(host.saw("phy 1 1 status 35")) << "the device's request is refused as a collision";
    EXPECT_TRUE(host.saw("phy 2 2 status 0"));
    EXPECT_EQ(central->link()->rx_phy(), Phy::LE_2M);
}

TEST_F(Link, TheCentralsParameterRequestGoesToTheHostAndAppliesAtTheInstant)
{
    ASSERT_TRUE(connect());
    central->update_params(12, 12, 0, 200);
    ASSERT_TRUE(run().ok) << central->last().text;
    EXPECT_TRUE(host.saw("param request"));
    ASSERT_TRUE(until([&] { return !host.params.empty(); }));
    EXPECT_EQ(host.params.back().interval, 12);
    EXPECT_EQ(host.params.back().timeout, 200);
    seen.clear();
    sim.run_for(100 * MS);
    auto c2p = data(Dir::CENTRAL_TO_PERIPHERAL, false);
    ASSERT_GE(c2p.size(), 3u);
    // 12 units of 1.25 ms are 15 ms. The first packet after the clear is left out, so the measured
    // gap lies wholly in the new timing.
    EXPECT_EQ(c2p[2].p.start - c2p[1].p.start, 15 * MS);
    EXPECT_EQ(vchip::ble::controller()->link(host.link).params.interval, 12);
}

TEST_F(Link, ARefusedParameterRequestKeepsTheParameters)
{
    host.accept_params = false;
    ASSERT_TRUE(connect());
    central->update_params(12, 12, 0, 200);
    const sim::Result &r = run();
    EXPECT_FALSE(r.ok);
    // Error 0x3b is the code for unacceptable connection parameters. It has to travel back to the
    // central, while the controller keeps the interval of 24 it started with.
    EXPECT_NE(r.text.find("0x3b"), std::string::npos) << r.text;
    EXPECT_EQ(vchip::ble::controller()->link(host.link).params.interval, 24);
}

TEST_F(Link, EitherSideEndsTheLinkWithTerminateInd)
{
    ASSERT_TRUE(connect());
    central->disconnect();
    ASSERT_TRUE(run().ok);
    ASSERT_TRUE(until([&] { return !host.disconnect_reasons.empty(); }));
    EXPECT_EQ(host.disconnect_reasons[0], ERR_REMOTE_USER_TERMINATED);

    // The fake host advertises again; now the device ends it.
    ASSERT_TRUE(connect());
    // The reason passed in is the one the peer gets to see. The device's own host is told
    // ERR_LOCAL_HOST_TERMINATED instead, so the same ending has a different code at each end.
    vchip::ble::controller()->disconnect(host.link, ERR_REMOTE_USER_TERMINATED);
    ASSERT_TRUE(until([&] { return host.disconnect_reasons.size() == 2; }));
    EXPECT_EQ(host.disconnect_reasons[1], ERR_LOCAL_HOST_TERMINATED);
    // The central may learn of the end at another moment than the device, hence a wait of its own.
    // Index 1 is this ending; index 0 belongs to the one the central started.
    ASSERT_TRUE(until([&] { return central->disconnections().size() == 2; }));
    EXPECT_EQ(central->disconnections()[1], ERR_REMOTE_USER_TERMINATED);
}

TEST_F(Link, AChipResetLeavesTheCentralToItsSupervisionTimeout)
{
    ASSERT_TRUE(connect());
    vchip::Time at = sim.now();
    // The reset device sends no LL_TERMINATE_IND, so the central can notice only by silence. The
    // timeout of 500 units is 5 s, and the upper bound allows 100 ms more.
    sim.reset("test");
    ASSERT_TRUE(until([&] { return !central->disconnections().empty(); }, 10 * SEC));
    EXPECT_EQ(central->disconnections()[0], ERR_CONNECTION_TIMEOUT);
    EXPECT_GE(sim.now() - at, 5 * SEC);
    EXPECT_LT(sim.now() - at, 5 * SEC + 100 * MS);
}

TEST_F(Link, AnUnknownControlPduIsAnsweredWithUnknownRsp)
{
    ASSERT_TRUE(connect());
    central->send_ll_control({0x3F, 0x01});
    ASSERT_TRUE(run().ok);
    sim.run_for(100 * MS);
    bool answered = false;
    // The response names the opcode it refuses in the byte after its own, so 0x3F at index 3 ties
    // the answer to the PDU sent above.
    for (auto &s : data(Dir::PERIPHERAL_TO_CENTRAL))
        if ((s.p.pdu[0] & 3) == LLID_CONTROL && s.p.pdu[2] == LL_UNKNOWN_RSP && s.p.pdu[3] == 0x3F)
            answered = true;
    EXPECT_TRUE(answered);
}

TEST_F(Link, LossByIndexHitsExactlyThosePacketsAndTheCaptureStillSeesThem)
{
    air->lose_indices({0, 1, 2});
    central->scan();
    ASSERT_TRUE(run().ok);
    ASSERT_GE(seen.size(), 6u);
    // Indices count packets on air from the first one, so 0 to 2 are the three channels of one
    // advertising event. Lost packets stay in seen with their flag set, which keeps the positions
    // in both lists the same.
    for (size_t i = 0; i < seen.size(); i++)
        EXPECT_EQ(seen[i].lost, i < 3) << i;
    // The first advertising event was lost: the central found the device in the second.
    EXPECT_GE(central->reports()[0].t, seen[3].p.end);
}

TEST_F(Link, ALostConnectIndEndsTheAttemptAfterSixEvents)
{
    // Every CONNECT_IND is dropped, so the device never learns of the link, while the central
    // starts its connection events regardless.
    air->lose_if(
        [](const Packet &p) { return p.access_address == ADV_ACCESS_ADDRESS && (p.pdu[0] & 0x0F) == CONNECT_IND; });
    central->connect();
    const sim::Result &r = run();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.text.find("0x3e"), std::string::npos) << r.text;
    EXPECT_FALSE(host.connected_now);
    // One packet per event without an answer, then the central gives up with 0x3e, the code for a
    // connection that failed to be established. It does not wait for the 5 s timeout of a link
    // that is up.
    EXPECT_EQ(data(Dir::CENTRAL_TO_PERIPHERAL, false).size(), 6u);
}

TEST_F(Link, SendingOnALinkThatIsGoneFailsTheFrame)
{
    ASSERT_TRUE(connect());
    // Kept before the link ends, so the final check asks about this link whatever host.link holds
    // by then.
    int link = host.link;
    central->disconnect();
    ASSERT_TRUE(run().ok);
    ASSERT_TRUE(until([&] { return !host.connected_now; }));
    host.notify(H_TB1, {1});
    ASSERT_TRUE(until([&] { return !host.notify_done.empty(); }));
    EXPECT_EQ(host.notify_done, std::vector<bool>{false});
    EXPECT_FALSE(vchip::ble::controller()->link(link).connected);
}

} // namespace
} // namespace linktest

namespace linktest {
namespace {

class Repeat : public LinkTest {
protected:
    // A session with loss; what went on air, as bytes and times.
    std::string session()
    {
        std::string out;
        int id = air->add_observer([&out](const Packet &p, bool lost) {
            out += vchip::trace::fmt("%llu %u %d ", static_cast<unsigned long long>(p.start), p.channel, lost) +
                   vchip::trace::hex(p.pdu.data(), p.pdu.size(), "") + "\n";
        });
        air->set_loss_rate(0.1, 3);
        host.data_length_on_connect = 251;
        central->connect();
        central->discover();
        central->write(H_LONG, Bytes(100, 0x42));
        central->read(H_LONG);
        settle();
        sim.run_for(200 * MS);
        // The observer holds a reference to the local string, so it must be gone before the
        // function returns.
        air->remove_observer(id);
        return out;
    }
};

TEST_F(Repeat, TheSameSessionGivesTheSameAirTrafficByteForByte)
{
    std::string first = session();
    // Guards against two empty or nearly empty sessions comparing as equal.
    ASSERT_GT(first.size(), 1000u);
    // Start times in the text are absolute, so the run-up from here has to reach session() at the
    // same simulated time and state as the first one did. The fresh host drops the settings and
    // records left from that session.
    restart();
    sim.run_for(2 * MS);
    host = FakeHost{};
    host.install();
    ASSERT_TRUE(host.start_advertising());
    EXPECT_EQ(session(), first);
}

} // namespace
} // namespace linktest
