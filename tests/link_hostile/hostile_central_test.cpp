// sensor_image against a central that sends what no well-behaved central would: connection
// updates and channel maps that cannot run a link, control PDUs of the wrong length, signalling
// commands a peripheral does not serve and SMP codes that do not exist. The device must end or
// keep the link as the link layer's rules say, answer what it refuses, and never hang.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ble_stack.h"
#include "central_fixture.h"
#include "vchip/ll/l2cap.h"
#include "vchip/ll/pdu.h"

namespace hostile {
namespace {

using namespace tbtest;
using namespace vchip::ll;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t INTERVAL = 24; // the central's 30 ms

class HostileCentral : public CentralTest {
protected:
    HostileCentral() : CentralTest("sensor_image") {}
    void SetUp() override
    {
        CentralTest::SetUp();
        ASSERT_TRUE(connect_watched());
    }
    // Connects, watching the data channels, once whatever the device starts on its own is over.
    bool connect_watched()
    {
        air->add_observer([this](const Packet &p, bool) {
            if (p.access_address != ADV_ACCESS_ADDRESS)
                seen.push_back(p);
        });
        if (!connect())
            return false;
        sim.run_for(1 * SEC);
        seen.clear();
        return central->connected();
    }
    // A fresh chip and central after a case that ended the link.
    bool reconnect_if_gone()
    {
        if (central->connected())
            return true;
        restart();
        return connect_watched();
    }

    bool until(const std::function<bool()> &cond, vchip::Time limit)
    {
        sim.run_until(cond, limit);
        return cond();
    }
    bool central_saw_end() const { return !central->disconnections().empty(); }

    // The reasons the device's stack reported for its disconnections.
    static std::vector<uint8_t> device_disconnect_reasons()
    {
        std::vector<uint8_t> out;
        for (auto &e : messages(GAPC_DISCONNECT_IND))
            out.push_back(record_of<gapc_disconnect_ind>(e).reason);
        return out;
    }
    static size_t device_param_updates() { return messages(GAPC_PARAM_UPDATED_IND).size(); }

    // Control PDUs (opcode and data) the device sent, from packet `from` of `seen` on.
    std::vector<Bytes> device_controls(size_t from = 0) const
    {
        std::vector<Bytes> out;
        for (size_t i = from; i < seen.size(); i++) {
            const Packet &p = seen[i];
            if (p.dir == Dir::PERIPHERAL_TO_CENTRAL && (p.pdu[0] & 3) == LLID_CONTROL)
                out.emplace_back(p.pdu.begin() + 2, p.pdu.end());
        }
        return out;
    }
    // Payloads of the single-PDU L2CAP frames the device sent on `cid`, from packet `from` on.
    std::vector<Bytes> device_frames(uint16_t cid, size_t from = 0) const
    {
        std::vector<Bytes> out;
        for (size_t i = from; i < seen.size(); i++) {
            const Packet &p = seen[i];
            if (p.dir != Dir::PERIPHERAL_TO_CENTRAL || (p.pdu[0] & 3) != LLID_START || p.pdu.size() < 6)
                continue;
            if (get16(&p.pdu[4]) == cid && get16(&p.pdu[2]) + 6u == p.pdu.size())
                out.emplace_back(p.pdu.begin() + 6, p.pdu.end());
        }
        return out;
    }

    std::vector<Packet> seen;
};

Bytes conn_update(uint8_t win_size, uint16_t win_offset, uint16_t interval, uint16_t latency, uint16_t timeout,
                  uint16_t instant)
{
    ConnUpdateInd u;
    u.win_size = win_size;
    u.win_offset = win_offset;
    u.interval = interval;
    u.latency = latency;
    u.timeout = timeout;
    u.instant = instant;
    return ctrl_conn_update(u);
}

struct BadUpdate {
    const char *what;
    uint8_t win_size;
    uint16_t win_offset, interval, latency, timeout;
};

// Every one of these would have been applied at its instant; interval 0 hung the simulator there.
const BadUpdate BAD_UPDATES[] = {
    {"interval 0", 1, 0, 0, 0, 500},
    {"interval 1", 1, 0, 1, 0, 500},
    {"interval 5, one below the least", 1, 0, 5, 0, 500},
    {"interval 3201, one above the most", 1, 0, 3201, 0, 500},
    {"interval 65535", 1, 0, 65535, 0, 500},
    {"latency 500", 1, 0, 24, 500, 3200},
    {"latency 65535", 1, 0, 24, 65535, 3200},
    {"timeout 0", 1, 0, 24, 0, 0},
    {"timeout 9, one below the least", 1, 0, 6, 0, 9},
    {"timeout 3201", 1, 0, 24, 0, 3201},
    {"timeout shorter than the interval", 1, 0, 800, 0, 100},
    {"timeout exactly twice the interval", 1, 0, 400, 0, 100},
    {"timeout exactly twice (1 + latency) intervals", 1, 0, 80, 4, 100},
    {"window size 0", 0, 0, 24, 0, 500},
    {"window size 9", 9, 0, 24, 0, 500},
    {"window size equal to the interval", 6, 0, 6, 0, 500},
    {"window offset beyond the interval", 1, 25, 24, 0, 500},
};

TEST_F(HostileCentral, AConnectionUpdateThatCannotRunTheLinkEndsItWithInvalidParameters)
{
    for (const BadUpdate &c : BAD_UPDATES) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(reconnect_if_gone());
        uint16_t instant = static_cast<uint16_t>(central->link()->event_counter() + 10);
        central->send_ll_control(conn_update(c.win_size, c.win_offset, c.interval, c.latency, c.timeout, instant));
        ASSERT_TRUE(until([&] { return central_saw_end(); }, 2 * SEC)) << "the device must say why it ends";
        EXPECT_EQ(central->disconnections().back(), ERR_INVALID_LL_PARAMETERS);
        ASSERT_TRUE(until([&] { return !device_disconnect_reasons().empty(); }, 1 * SEC));
        EXPECT_EQ(device_disconnect_reasons().back(), ERR_INVALID_LL_PARAMETERS);
        EXPECT_EQ(device_param_updates(), 0u);
        sim.run_for(1 * SEC); // past the instant: simulated time goes on
    }
}

TEST_F(HostileCentral, AnInstantThatHasPassedEndsTheLinkWithInstantPassed)
{
    struct Case {
        const char *what;
        std::function<Bytes(uint16_t counter)> pdu;
    };
    const Case cases[] = {
        {"connection update", [](uint16_t n) { return conn_update(1, 0, 12, 0, 500, static_cast<uint16_t>(n - 1)); }},
        {"channel map", [](uint16_t n) { return ctrl_channel_map(0xFF, static_cast<uint16_t>(n - 3)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(reconnect_if_gone());
        size_t before = device_disconnect_reasons().size();
        central->send_ll_control(c.pdu(central->link()->event_counter()));
        ASSERT_TRUE(until([&] { return device_disconnect_reasons().size() > before; }, 2 * SEC));
        EXPECT_EQ(device_disconnect_reasons().back(), ERR_INSTANT_PASSED);
        // The device just stops; the central runs into its supervision timeout.
        ASSERT_TRUE(until([&] { return central_saw_end(); }, 6 * SEC));
        EXPECT_EQ(central->disconnections().back(), ERR_CONNECTION_TIMEOUT);
        EXPECT_EQ(device_param_updates(), 0u);
    }
}

TEST_F(HostileCentral, AChannelMapWithFewerThanTwoDataChannelsEndsTheLink)
{
    const std::pair<const char *, uint64_t> maps[] = {
        {"no channel", 0},
        {"one channel", 1ull << 17},
        {"one data channel and the reserved bits", (1ull << 3) | (7ull << 37)},
    };
    for (auto &[what, map] : maps) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(reconnect_if_gone());
        uint16_t instant = static_cast<uint16_t>(central->link()->event_counter() + 10);
        central->send_ll_control(ctrl_channel_map(map, instant));
        ASSERT_TRUE(until([&] { return central_saw_end(); }, 2 * SEC));
        EXPECT_EQ(central->disconnections().back(), ERR_INVALID_LL_PARAMETERS);
        EXPECT_EQ(device_disconnect_reasons().back(), ERR_INVALID_LL_PARAMETERS);
    }
}

TEST_F(HostileCentral, AValidChannelMapTakesEffectAtItsInstantOnBothSides)
{
    const uint64_t map = 0xFFull | (0xFFull << 24); // channels 0-7 and 24-31
    central->update_channel_map(map);
    sim.run_for(1 * SEC);
    ASSERT_TRUE(central->connected());
    EXPECT_EQ(central->link()->channel_map(), map);

    // One connection event per central packet train: a gap of more than half an interval starts
    // the next. Each event's channel, and whether the device answered in it.
    struct Event {
        uint8_t channel;
        bool answered = false;
        bool carries_map = false;
    };
    std::vector<Event> events;
    vchip::Time last = 0;
    for (const Packet &p : seen) {
        if (p.dir == Dir::CENTRAL_TO_PERIPHERAL) {
            if (events.empty() || p.start - last > INTERVAL * 1250 * US / 2)
                events.push_back(Event{p.channel});
            last = p.start;
            if ((p.pdu[0] & 3) == LLID_CONTROL && p.pdu.size() > 2 && p.pdu[2] == LL_CHANNEL_MAP_IND)
                events.back().carries_map = true;
        } else if (p.dir == Dir::PERIPHERAL_TO_CENTRAL && !events.empty()) {
            events.back().answered = true;
        }
    }
    size_t sent = 0;
    while (sent < events.size() && !events[sent].carries_map)
        sent++;
    ASSERT_LT(sent + Connection::INSTANT_DISTANCE + 5, events.size());
    size_t instant = sent + Connection::INSTANT_DISTANCE;
    bool old_channel_before_instant = false;
    for (size_t i = 0; i < events.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(events[i].answered) << "the device is on the central's channel in every event";
        bool in_map = map & (1ull << events[i].channel);
        if (i >= instant)
            EXPECT_TRUE(in_map) << int(events[i].channel);
        else if (i > sent && !in_map)
            old_channel_before_instant = true;
    }
    EXPECT_TRUE(old_channel_before_instant) << "this run should hop outside the new map before the instant";
}

TEST_F(HostileCentral, AParameterRequestOutsideTheRangesIsRejectedWithInvalidParameters)
{
    struct Case {
        const char *what;
        uint16_t min, max, latency, timeout;
    };
    const Case cases[] = {
        {"interval 0", 0, 0, 0, 500},
        {"minimum above maximum", 40, 24, 0, 500},
        {"latency 500", 24, 24, 500, 3200},
        {"timeout too short for the longest interval", 6, 400, 0, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t mark = seen.size();
        ConnParamReq r;
        r.interval_min = c.min;
        r.interval_max = c.max;
        r.latency = c.latency;
        r.timeout = c.timeout;
        central->send_ll_control(ctrl_conn_param(LL_CONNECTION_PARAM_REQ, r));
        ASSERT_TRUE(until([&] { return !device_controls(mark).empty(); }, 1 * SEC));
        EXPECT_EQ(device_controls(mark)[0], ctrl_reject_ext(LL_CONNECTION_PARAM_REQ, ERR_INVALID_LL_PARAMETERS));
    }
    EXPECT_TRUE(messages(GAPC_PARAM_UPDATE_REQ_IND).empty()) << "the application never hears of them";
    EXPECT_TRUE(central->connected());
}

// The central's own side of the same check: asked for parameters that cannot run a link, it
// refuses at once instead of sending them (and, at the instant, scheduling its events at 0 ms).
TEST_F(HostileCentral, TheCentralRefusesToAskForParametersThatCannotRunALink)
{
    central->update_params(0, 0, 0, 500);
    const sim::Result &r = run(2 * SEC);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.text.find("0x1e"), std::string::npos) << r.text;
    sim.run_for(1 * SEC);
    EXPECT_TRUE(central->connected());
    EXPECT_EQ(central->link()->params().interval, INTERVAL);
    EXPECT_EQ(device_param_updates(), 0u);
}

TEST_F(HostileCentral, AControlPduOfTheWrongLengthIsNotAppliedAndAnsweredWithUnknownRsp)
{
    std::vector<Bytes> sent;
    for (int op = 0; op < 256; op++) {
        int want = ctrl_data_length(static_cast<uint8_t>(op));
        if (want < 0)
            continue;
        // One octet short (where there is one) and one long.
        for (int n : {want - 1, want + 1})
            if (n >= 0) {
                sent.push_back(Bytes(static_cast<size_t>(n) + 1, 0x0A));
                sent.back()[0] = static_cast<uint8_t>(op);
            }
    }
    for (uint8_t unknown : {0x3F, 0x7F, 0xFF})
        sent.push_back(Bytes{unknown, 0x00});
    ASSERT_GE(sent.size(), 35u) << "every known opcode, short and long";
    for (const Bytes &b : sent)
        central->send_ll_control(b);
    ASSERT_TRUE(run().ok);
    ASSERT_TRUE(until([&] { return device_controls().size() >= sent.size(); }, 10 * SEC))
        << device_controls().size() << " answers" << (sim.faults().empty() ? "" : sim.faults().front());
    sim.run_for(500 * MS);

    std::vector<Bytes> expected;
    for (const Bytes &b : sent)
        expected.push_back(ctrl_unknown_rsp(b[0]));
    EXPECT_EQ(device_controls(), expected);
    EXPECT_TRUE(central->connected()) << "a short LL_TERMINATE_IND does not end the link";
    EXPECT_EQ(device_param_updates(), 0u);
    EXPECT_EQ(central->link()->channel_map(), ALL_DATA_CHANNELS);
}

TEST_F(HostileCentral, SignallingCommandsThePeripheralDoesNotServeGetACommandReject)
{
    struct Case {
        const char *what;
        Bytes command;
        bool rejected;
    };
    const Case cases[] = {
        {"connection parameter update request from the central",
         signaling_command(SIG_CONN_PARAM_UPDATE_REQ, 0x07, {0x18, 0x00, 0x28, 0x00, 0x00, 0x00, 0xF4, 0x01}), true},
        {"unknown code", signaling_command(0x7E, 0x09, {}), true},
        {"disconnection request", signaling_command(0x06, 0x0A, {0x40, 0x00, 0x40, 0x00}), true},
        {"LE credit based connection request",
         signaling_command(0x14, 0x0B, {0x80, 0x00, 0x40, 0x00, 0x17, 0x00, 0x17, 0x00, 0x01, 0x00}), true},
        {"a command cut after its identifier", Bytes{0x12, 0x0C}, true},
        {"an unasked-for response", signaling_command16(SIG_CONN_PARAM_UPDATE_RSP, 0x0D, 0x0000), false},
        {"a command reject (never answered)", signaling_command16(SIG_COMMAND_REJECT, 0x0E, 0x0000), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t mark = seen.size();
        ASSERT_TRUE(central->send_l2cap_raw(CID_SIGNALING, c.command));
        sim.run_for(300 * MS);
        std::vector<Bytes> answers = device_frames(CID_SIGNALING, mark);
        if (!c.rejected) {
            EXPECT_TRUE(answers.empty());
            continue;
        }
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], signaling_command16(SIG_COMMAND_REJECT, c.command[1], SIG_REJECT_NOT_UNDERSTOOD));
    }
    EXPECT_TRUE(central->connected());
    EXPECT_EQ(device_param_updates(), 0u);
}

TEST_F(HostileCentral, AnSmpCodeThatDoesNotExistGetsPairingFailedCommandNotSupported)
{
    const Bytes unknown[] = {{0x00}, {0x0F, 0x01, 0x02}, {0x3E}, {0xFF}};
    for (const Bytes &pdu : unknown) {
        SCOPED_TRACE(int(pdu[0]));
        size_t mark = seen.size();
        ASSERT_TRUE(central->send_l2cap_raw(CID_SMP, pdu));
        sim.run_for(300 * MS);
        EXPECT_EQ(device_frames(CID_SMP, mark), std::vector<Bytes>{Bytes({0x05, 0x07})});
    }
    EXPECT_TRUE(central->connected());
}

} // namespace
} // namespace hostile
