// The sensor data service and the Battery Service as a central sees them through the air:
// discovery, reads byte for byte, the write rules, and the notifications with their send gate.
#include "sensor_air.h"

namespace sensorair {
namespace {

// The service takes 17 handles: its declaration and four for each characteristic, in the order
// declaration, value, CCCD, description. For value 2, where i is 1, they are start + 5 to start +
// 8, and value 4's description is the end at start + 16. The other tests rely on this layout when
// they expect value 1 at start_hdl + 2.
TEST_F(SensorAir, DiscoveryFindsTheSensorServiceWithItsFourCharacteristics)
{
    connect_and_discover();
    const auto &db = central->database();
    std::vector<Uuid> uuids;
    for (auto &s : db)
        uuids.push_back(s.uuid);
    EXPECT_EQ(uuids, (std::vector<Uuid>{Uuid::from16(0x1800), Uuid::from16(0x1801), Uuid::from16(0x180F),
                                        SENSOR_SERVICE}))
        << "GAP, GATT, Battery and the one 128-bit service";
    const sim::GattService &s = db.back();
    EXPECT_EQ(s.start, cs().start_hdl);
    EXPECT_EQ(s.end, s.start + 16);
    ASSERT_EQ(s.characteristics.size(), 4u);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i + 1);
        const sim::GattCharacteristic &c = s.characteristics[i];
        EXPECT_EQ(c.uuid, Uuid::from16(uint16_t(0xBEC1 + i)));
        // 0x12 is the read bit 0x02 together with the notify bit 0x10. No write bit is set, in
        // keeping with the refused write to value 1 in the write test.
        EXPECT_EQ(c.properties, 0x12) << "read, notify";
        EXPECT_EQ(c.decl_handle, s.start + 1 + 4 * i);
        EXPECT_EQ(c.value_handle, s.start + 2 + 4 * i);
        ASSERT_EQ(c.descriptors.size(), 2u);
        EXPECT_EQ(c.descriptors[0].uuid, Uuid::from16(0x2902));
        EXPECT_EQ(c.descriptors[0].handle, s.start + 3 + 4 * i);
        EXPECT_EQ(c.descriptors[1].uuid, Uuid::from16(0x2901));
        EXPECT_EQ(c.descriptors[1].handle, s.start + 4 + 4 * i);
    }
}

TEST_F(SensorAir, ReadsAreAnsweredByteForByte)
{
    connect_and_discover();
    // Before any write: only value 1 counts as subscribed.
    const Bytes cccds[] = {{0x01, 0x00}, {0x00, 0x00}, {0x00, 0x00}, {0x00, 0x00}};
    for (int n = 1; n <= 4; n++) {
        SCOPED_TRACE(n);
        sim::Result r = read(cccd(n));
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.value, cccds[n - 1]);
        r = read(description(n));
        ASSERT_TRUE(r.ok) << r.text;
        std::string want = "LED" + std::to_string(n) + "_VALUE";
        EXPECT_EQ(r.value, text(want.c_str())) << "10 bytes, no terminating zero";
    }

    // This build's tick writes only value 1 (every 200 ms); the others keep what they are given.
    cs().tb2_value = 0x55667788;
    cs().tb3_value = 0x99AABBCC;
    cs().tb4_value = 0xDDEEFF01;
    // Stopping just after a tick leaves almost the whole 200 ms for the read, so value 1 should
    // not change between noting it and reading it. The assertion after the read confirms that it
    // did not.
    run_past_tick();
    uint32_t tb1 = cs().tb1_value;
    sim::Result r = read(value(1));
    ASSERT_EQ(cs().tb1_value, tb1) << "no tick during the read";
    ASSERT_TRUE(r.ok) << r.text;
    // A read returns eight bytes, the value and the one stored after it, each little-endian:
    // 0x55667788 arrives as 88 77 66 55 behind the four bytes of value 1.
    EXPECT_EQ(r.value, cat(le32(tb1), le32(0x55667788)));
    const Bytes others[] = {cat(le32(0x55667788), le32(0x99AABBCC)), cat(le32(0x99AABBCC), le32(0xDDEEFF01)),
                            cat(le32(0xDDEEFF01), {0x00, 0x00, 0x00, 0x00})};
    for (int n = 2; n <= 4; n++) {
        SCOPED_TRACE(n);
        r = read(value(n));
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.value, others[n - 2]) << "value n, then value n + 1 (value 4: tb_test and three zeros)";
    }
}

TEST_F(SensorAir, WritesFollowTheRulesOfTheStackAndTheService)
{
    connect_and_discover();
    // Queues one byte at offset 1 of value 1's CCCD. The queueing itself succeeds and the error
    // comes only when the queue is executed, so the two results are checked separately. One run()
    // covers both, which makes the queued write the second result from the end.
    central->prepare_write(cccd(1), 1, {0x00});
    central->execute_write();
    const sim::Result &executed = run();
    const sim::Result &queued = central->results()[central->results().size() - 2];
    EXPECT_TRUE(queued.ok) << queued.text;
    EXPECT_FALSE(executed.ok);
    EXPECT_EQ(executed.att_error, ATT_ERR_INVALID_OFFSET) << executed.text;

    struct Case {
        const char *what;
        uint16_t handle;
        Bytes value;
        uint8_t error;
    } cases[] = {
        {"value 1", value(1), {1, 2, 3, 4}, ATT_ERR_WRITE_NOT_PERMITTED},
        {"value 1's description", description(1), text("LED9_VALUE"), ATT_ERR_WRITE_NOT_PERMITTED},
        {"two bytes to value 2's CCCD", cccd(2), {0x07, 0x01}, 0},
        {"one byte to value 2's CCCD", cccd(2), {0x00}, 0},
    };
    // An error of 0 stands for a write that must succeed. The order of the cases matters, since
    // the one-byte write to value 2's CCCD acts on what the two-byte write before it stored.
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        sim::Result r = write(k.handle, k.value);
        EXPECT_EQ(r.ok, k.error == 0) << r.text;
        EXPECT_EQ(r.att_error, k.error) << r.text;
    }
    EXPECT_EQ(read(cccd(1)).value, (Bytes{0x01, 0x00})) << "the refused queued write stored nothing";
    // The two-byte write stored 07 01 and the one-byte write then replaced only the 07, which
    // leaves 00 01.
    EXPECT_EQ(read(cccd(2)).value, (Bytes{0x00, 0x01})) << "the one-byte write changed only the low byte";
    EXPECT_EQ(read(description(1)).value, text("LED1_VALUE"));

    // The stack refuses the value and the description itself; the firmware sees the rest.
    std::vector<uint16_t> reached;
    for (auto &e : messages(GATTC_WRITE_REQ_IND))
        reached.push_back(record_of<gattc_write_req_ind>(e).handle);
    // Value 1's CCCD appears once, for the executed queue, and value 2's twice, for its two direct
    // writes. So the invalid offset was answered after the firmware had seen the request, unlike
    // the two writes the stack refused by itself.
    EXPECT_EQ(reached, (std::vector<uint16_t>{cccd(1), cccd(2), cccd(2)}));
}

// What the firmware handed to the stack as notifications, in order: handle and value.
std::vector<std::pair<uint16_t, Bytes>> sent_notifications(size_t from = 0)
{
    std::vector<std::pair<uint16_t, Bytes>> out;
    auto &log = vchip::kernel::log();
    for (size_t i = from; i < log.size(); i++) {
        if (log[i].id != GATTC_SEND_EVT_CMD)
            continue;
        auto cmd = record_of<gattc_send_evt_cmd>(log[i]);
        EXPECT_EQ(cmd.operation, GATTC_NOTIFY);
        const uint8_t *v = log[i].param.data() + offsetof(gattc_send_evt_cmd, value);
        out.emplace_back(cmd.handle, Bytes(v, v + cmd.length));
    }
    return out;
}

// Brings the central's view into the same pairs as sent_notifications(), so that the two lists
// compare directly, and checks on the way that each one is a notification and not an indication.
std::vector<std::pair<uint16_t, Bytes>> received(const std::vector<sim::Notification> &n)
{
    std::vector<std::pair<uint16_t, Bytes>> out;
    for (auto &x : n) {
        EXPECT_FALSE(x.indication);
        out.emplace_back(x.handle, x.value);
    }
    return out;
}

TEST_F(SensorAir, NotificationsFlowBeforeSubscribingStopAfterZeroAndResumeAfterANonZeroWrite)
{
    ASSERT_TRUE(connect());
    sim.run_for(1 * SEC);
    EXPECT_TRUE(messages(GATTC_WRITE_REQ_IND).empty()) << "the central has written nothing";
    auto got = received(central->notifications());
    ASSERT_GE(got.size(), 4u) << "one per 200 ms tick";
    auto sent = sent_notifications();
    ASSERT_GE(sent.size(), got.size());
    // The firmware may have handed over a notification that the central has not received yet. The
    // check above makes sure that this only shortens the list, so the comparison covers the
    // received part in order.
    sent.resize(got.size()); // the last may still be on its way
    EXPECT_EQ(got, sent);
    for (auto &g : got) {
        EXPECT_EQ(g.first, cs().start_hdl + 2) << "value 1";
        EXPECT_EQ(g.second.size(), 4u);
    }

    central->subscribe(Uuid::from16(0xBEC1), false); // writes 00 00 to value 1's CCCD
    ASSERT_TRUE(run().ok) << central->last().text;
    // Both marks are taken after the write to the CCCD has completed. Notifications sent before it
    // took effect would otherwise count against the silent second.
    central->clear_notifications();
    size_t from = vchip::kernel::log().size();
    sim.run_for(1 * SEC);
    EXPECT_TRUE(central->notifications().empty());
    EXPECT_TRUE(sent_notifications(from).empty());
    // The tick goes on marking the value while nothing may be sent. The flag therefore stays set,
    // and there is something to send as soon as the CCCD is non-zero again.
    EXPECT_EQ(cs().send_tb_ntf, 1) << "the value stays pending";

    central->subscribe(Uuid::from16(0xBEC1));
    ASSERT_TRUE(run().ok) << central->last().text;
    // 500 ms holds at least two ticks of 200 ms, hence the two notifications expected.
    sim.run_for(500 * MS);
    EXPECT_GE(central->notifications().size(), 2u);
}

TEST_F(SensorAir, AValueTickedBeforeTheConnectionLeavesOnTheFirstPassAfterIt)
{
    sim.run_for(1 * SEC);
    EXPECT_TRUE(messages(GATTC_SEND_EVT_CMD).empty()) << "nothing is sent without a link";
    run_past_tick();
    EXPECT_EQ(cs().send_tb_ntf, 1);
    // Only the value is replaced; the pending flag was already set by the tick. The next tick
    // would overwrite the mark, so the connection has to be made before it, which the tick count
    // taken here is used to verify.
    cs().tb1_value = 0x00ABCDEF; // marks the value pending at the connection
    size_t ticks = messages(APP_TEST_TIMER).size();
    ASSERT_TRUE(connect());
    sim.run_for(5 * MS);
    auto connected = messages(GAPC_CONNECTION_REQ_IND);
    auto sends = messages(GATTC_SEND_EVT_CMD);
    ASSERT_EQ(connected.size(), 1u);
    ASSERT_FALSE(sends.empty());
    ASSERT_EQ(messages(APP_TEST_TIMER).size(), ticks) << "no tick since the mark";
    // Both times are virtual, so equality means that the send was made at the very instant of the
    // connection indication.
    EXPECT_EQ(sends[0].t, connected[0].t) << "sent at once, not at the next tick";
    ASSERT_FALSE(central->notifications().empty());
    EXPECT_EQ(central->notifications()[0].value, le32(0x00ABCDEF));
}

// A connection interval of 400 ms: the 200 ms tick outpaces the link, so the send gate decides.
sim::Central::Config slow_link()
{
    sim::Central::Config c;
    c.interval = 320;
    c.timeout = 600;
    return c;
}

using SensorAirSlowLink = SensorAirWith<slow_link>;

TEST_F(SensorAirSlowLink, OneNotificationIsOutstandingAtATime)
{
    ASSERT_TRUE(connect());
    size_t from = vchip::kernel::log().size();
    sim.run_for(4 * SEC);
    // The send commands and their completions in the order the kernel delivered them.
    std::string order;
    // Ticks are counted over the same stretch of the log as the sends, so that the two numbers can
    // be compared at the end.
    size_t ticks = 0;
    auto &log = vchip::kernel::log();
    for (size_t i = from; i < log.size(); i++) {
        if (log[i].id == APP_TEST_TIMER)
            ticks++;
        if (log[i].id == GATTC_SEND_EVT_CMD)
            order += 'S';
        if (log[i].id == GATTC_CMP_EVT && record_of<gattc_cmp_evt>(log[i]).operation == GATTC_NOTIFY) {
            EXPECT_EQ(record_of<gattc_cmp_evt>(log[i]).status, GAP_ERR_NO_ERROR);
            order += 'C';
        }
    }
    ASSERT_GE(order.size(), 6u) << order;
    // Sends and completions must alternate, starting with a send, as in SCSCS. Two S in a row
    // would mean that a second notification was handed over while the first was still outstanding.
    for (size_t i = 0; i < order.size(); i++)
        EXPECT_EQ(order[i], i % 2 ? 'C' : 'S') << "at " << i << " of " << order;
    // Rounding up counts a last send whose completion has not come yet: SCSCS has five letters and
    // three sends. About 20 ticks fall into the 4 s, and the sends must be fewer.
    size_t sends = (order.size() + 1) / 2;
    EXPECT_LT(sends, ticks) << "ticks while a notification was outstanding sent nothing";
    auto got = received(central->notifications());
    auto sent = sent_notifications(from);
    ASSERT_GE(sent.size(), got.size());
    sent.resize(got.size());
    EXPECT_EQ(got, sent);
}

TEST_F(SensorAir, TheBatteryLevelIsReadFromTheBatteryService)
{
    connect_and_discover();
    const sim::GattService *bas = nullptr;
    for (auto &s : central->database())
        if (s.uuid == Uuid::from16(0x180F))
            bas = &s;
    ASSERT_NE(bas, nullptr);
    ASSERT_EQ(bas->characteristics.size(), 1u);
    const sim::GattCharacteristic &level = bas->characteristics[0];
    EXPECT_EQ(level.uuid, Uuid::from16(0x2A19));
    EXPECT_EQ(level.properties, 0x12) << "read, notify";
    uint16_t format = 0;
    for (auto &d : level.descriptors)
        if (d.uuid == Uuid::from16(0x2904))
            format = d.handle;
    // Handle 0 is never valid in ATT, so it can stand for a descriptor that was not found.
    ASSERT_NE(format, 0) << "presentation format present";

    sim::Result r = read(level.value_handle);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value, Bytes{0x00}) << "the sensor builds never send a level";
    r = read(format);
    ASSERT_TRUE(r.ok) << r.text;
    // Seven bytes: format 04, exponent 00, the unit 0x27AD in little-endian order, namespace 01
    // and a two-byte description of 0.
    EXPECT_EQ(r.value, (Bytes{0x04, 0x00, 0xAD, 0x27, 0x01, 0x00, 0x00}))
        << "unsigned 8-bit, exponent 0, percentage, Bluetooth SIG namespace, description 0";
}

} // namespace
} // namespace sensorair
