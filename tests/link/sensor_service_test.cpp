// The sensor data service as a central sees it: discovery, reads, writes, notifications and
// the one-at-a-time send gate.
#include "link_fixture.h"

namespace {

using namespace tbtest;

// One Read By Type entry for a characteristic declaration, unpacked. Its seven bytes are the
// declaration's handle, the properties, the value handle and a 16-bit UUID.
struct Characteristic {
    uint16_t decl, value;
    uint8_t props;
    uint16_t uuid;
};

class SensorService : public SensorLink {
protected:
    // Read By Type / Read By Group Type until the server says Attribute Not Found.
    std::vector<Bytes> entries(uint8_t op, uint16_t start, uint16_t end, uint16_t type)
    {
        // Responses are split into entries of rsp[1] bytes, and the next request starts just past
        // the last handle seen. Entries of different lengths cannot share a response, so a list
        // that mixes them takes several rounds.
        std::vector<Bytes> out;
        while (start <= end) {
            Bytes rsp = request(range_req(op, start, end, le16(type)));
            // A response opcode is the request's plus one, such as 0x11 for 0x10. An error
            // response has opcode 0x01 and ends the walk whatever its reason, which is why the
            // callers check the count of entries.
            if (rsp.size() < 2 || rsp[0] != op + 1)
                break;
            uint16_t last = 0;
            for (size_t at = 2; at + rsp[1] <= rsp.size(); at += rsp[1]) {
                out.push_back(Bytes(rsp.begin() + at, rsp.begin() + at + rsp[1]));
                // A service entry holds its group's end handle in bytes 2 and 3, so the walk jumps
                // over the whole service. An attribute entry has its own handle in bytes 0 and 1.
                last = op == 0x10 ? uint16_t(rsp[at + 2] | rsp[at + 3] << 8) : uint16_t(rsp[at] | rsp[at + 1] << 8);
            }
            start = last + 1;
        }
        return out;
    }
};

TEST_F(SensorService, DiscoveryFindsFourNotifiableValuesInTheSensorService)
{
    start_connected();
    auto services = entries(0x10, 1, 0xFFFF, ATT_DECL_PRIMARY_SERVICE);
    ASSERT_EQ(services.size(), 4u) << "GAP, GATT, Battery, sensor";
    // The UUID in air order, low byte first. Its 16 bytes make this entry 20 bytes long, against 6
    // for a service with a 16-bit UUID.
    const Bytes uuid = {0x24, 0xDC, 0x0E, 0x6E, 0x01, 0x40, 0xCA, 0x9E, 0xE5, 0xA9, 0xA3, 0x00, 0xB5, 0xF3, 0x93, 0xE0};
    // The service spans 17 handles: its declaration, then four characteristics of four attributes.
    EXPECT_EQ(services[3], cat(cat(le16(s()), le16(s() + 16)), uuid));
    EXPECT_EQ(services[2], cat(cat(le16(H_BATT_SERVICE), le16(H_BATT_FORMAT)), le16(0x180F)));

    std::vector<Characteristic> chars;
    for (auto &e : entries(0x08, s(), s() + 16, ATT_DECL_CHARACTERISTIC))
        chars.push_back({uint16_t(e[0] | e[1] << 8), uint16_t(e[3] | e[4] << 8), e[2], uint16_t(e[5] | e[6] << 8)});
    ASSERT_EQ(chars.size(), 4u);
    for (int n = 0; n < 4; n++) {
        SCOPED_TRACE(n);
        // The four attributes are declaration, value, CCCD and description, in that order. For n =
        // 2 they sit at s() + 9 to s() + 12.
        EXPECT_EQ(chars[n].decl, s() + 1 + 4 * n);
        EXPECT_EQ(chars[n].value, s() + 2 + 4 * n);
        EXPECT_EQ(chars[n].props, 0x12) << "read, notify";
        EXPECT_EQ(chars[n].uuid, 0xBEC1 + n);
        // Find Information over the two handles after the value. Format 0x01 in the reply means
        // pairs of handle and 16-bit UUID.
        Bytes info = request(range_req(0x04, s() + 3 + 4 * n, s() + 4 + 4 * n, {}));
        EXPECT_EQ(info, cat(cat(cat(cat({0x05, 0x01}, le16(s() + 3 + 4 * n)), le16(0x2902)), le16(s() + 4 + 4 * n)),
                            le16(0x2901)))
            << "one CCCD and one user description";
    }
    // Find By Type Value looks the service up by its UUID and must give the same handle range as
    // the walk above.
    Bytes found = request(cat(range_req(0x06, 1, 0xFFFF, le16(ATT_DECL_PRIMARY_SERVICE)), uuid));
    EXPECT_EQ(found, cat(cat({0x07}, le16(s())), le16(s() + 16)));
}

TEST_F(SensorService, ReadsAreAnsweredByteForByte)
{
    start_connected();
    // All sixteen bytes differ, so a reply with swapped bytes or the wrong value cannot match by
    // chance.
    cs().tb1_value = 0x11223344;
    cs().tb2_value = 0x55667788;
    cs().tb3_value = 0x99AABBCC;
    cs().tb4_value = 0xDDEEFF01;
    // The index counts from the first characteristic declaration, so index 5 is handle s() + 6,
    // the second value. A value's reply holds its four bytes, low byte first, then those of the
    // next value; after the fourth come zeros.
    struct Case {
        uint16_t index;
        Bytes reply;
    } cases[] = {
        {1, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}},
        {5, {0x88, 0x77, 0x66, 0x55, 0xCC, 0xBB, 0xAA, 0x99}},
        {13, {0x01, 0xFF, 0xEE, 0xDD, 0x00, 0x00, 0x00, 0x00}},
        {2, {0x01, 0x00}},
        {6, {0x00, 0x00}},
        {14, {0x00, 0x00}},
        {3, text("LED1_VALUE")},
        {15, text("LED4_VALUE")},
        {0, cat(cat({0x12}, le16(H_CUSTOM + 2)), le16(0xBEC1))}, // the stack builds declarations
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.index);
        EXPECT_EQ(request(read_req(s() + 1 + k.index)), cat({0x0B}, k.reply));
    }
    // Offset 4 skips "LED1" of the first description.
    EXPECT_EQ(request(read_blob_req(s() + 4, 4)), cat({0x0D}, text("_VALUE")));
}

TEST_F(SensorService, WritesFollowTheStackAndServiceRules)
{
    start_connected();
    cs().tb2_cccd_value = 0x0100; // reads back 00 01
    // The rows run in order on one connection, and an execute row acts on the piece queued by the
    // row before it, so they must not be reordered.
    struct Case {
        const char *what;
        Bytes req;
        Bytes reply;
    } cases[] = {
        {"value 1's CCCD to 00 00", write_req(s() + 3, {0x00, 0x00}), {0x13}},
        {"one byte to a CCCD holding 00 01", write_req(s() + 7, {0x00}), {0x13}},
        {"value 3's CCCD", write_req(s() + 11, {0x01, 0x00}), {0x13}},
        {"a value", write_req(s() + 2, {0x01}), error_rsp(0x12, s() + 2, 0x03)},
        {"a description", write_req(s() + 4, {0x01}), error_rsp(0x12, s() + 4, 0x03)},
        {"three bytes to a CCCD", write_req(s() + 15, {1, 0, 0}), error_rsp(0x12, s() + 15, 0x0D)},
        {"no attribute", write_req(0x0100, {0}), error_rsp(0x12, 0x0100, 0x01)},
        {"queued at offset 1", prepare_req(s() + 15, 1, {0x01}), cat(prepare_req(s() + 15, 1, {0x01}), {})},
        {"... executed", execute_req(1), error_rsp(0x18, s() + 15, 0x07)},
        {"queued at offset 0", prepare_req(s() + 15, 0, {0x01, 0x00}), {}},
        {"... executed", execute_req(1), {0x19}},
    };
    // A Prepare Write Response echoes the request with opcode 0x17 in place of 0x16, so the
    // expected bytes are made from the request itself.
    cases[7].reply[0] = 0x17;
    cases[9].reply = prepare_req(s() + 15, 0, {0x01, 0x00});
    cases[9].reply[0] = 0x17;
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(request(k.req), k.reply);
    }
    EXPECT_EQ(cs().tb1_cccd_value, 0u);
    EXPECT_EQ(cs().tb2_cccd_value, 0x0100u) << "only the low byte was written";
    EXPECT_EQ(request(read_req(s() + 7)), (Bytes{0x0B, 0x00, 0x01}));
    EXPECT_EQ(cs().tb3_cccd_value, 1u);
    EXPECT_EQ(cs().tb4_cccd_value, 1u) << "set by the executed queue, not by the refused piece";
    // Writes the stack refuses never reach the application; the queued piece at offset 1 did.
    std::vector<uint16_t> reached;
    for (auto &e : messages(GATTC_WRITE_REQ_IND))
        reached.push_back(record_of<gattc_write_req_ind>(e).handle);
    // The last handle appears twice, once for the piece at offset 1 and once for the piece at
    // offset 0. The value, the description, the three-byte write and the unknown handle are
    // absent.
    EXPECT_EQ(reached, (std::vector<uint16_t>{uint16_t(s() + 3), uint16_t(s() + 7), uint16_t(s() + 11),
                                              uint16_t(s() + 15), uint16_t(s() + 15)}));
}

// The handlers' own refusals, for requests that reach them however they came.
TEST_F(SensorService, TheHandlersRefuseWhatIsNotTheirs)
{
    // No central connects here. The indications are sent to the application as if from the GATT
    // task, so the stack's own checks cannot answer first.
    start();
    // H_CUSTOM + 17 is one past the service's last attribute, and H_CUSTOM + 3 is a writable CCCD,
    // refused here for its offset alone.
    struct Case {
        bool write;
        uint16_t handle, offset;
        uint8_t status;
    } cases[] = {
        {false, H_CUSTOM, 0, ATT_ERR_INVALID_HANDLE},         {false, 3, 0, ATT_ERR_INVALID_HANDLE},
        {false, H_CUSTOM + 1, 0, ATT_ERR_READ_NOT_PERMITTED}, {false, H_CUSTOM + 17, 0, ATT_ERR_READ_NOT_PERMITTED},
        {true, H_CUSTOM, 1, ATT_ERR_INVALID_HANDLE},          {true, H_CUSTOM + 3, 1, ATT_ERR_INVALID_OFFSET},
        {true, H_CUSTOM + 2, 0, ATT_ERR_WRITE_NOT_PERMITTED}, {true, H_CUSTOM + 17, 0, ATT_ERR_WRITE_NOT_PERMITTED},
    };
    uint32_t cccd = cs().tb1_cccd_value;
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << (k.write ? "write " : "read ") << k.handle);
        // With an empty log, the single confirmation found below must belong to this row.
        vchip::kernel::clear_log();
        if (k.write)
            send_raw(GATTC_WRITE_REQ_IND, TASK_APP, cat(cat(cat(le16(k.handle), le16(k.offset)), le16(1)), {0x00}),
                     KE_BUILD_ID(TASK_GATTC, 0));
        else
            send(GATTC_READ_REQ_IND, TASK_APP, gattc_read_req_ind{k.handle}, KE_BUILD_ID(TASK_GATTC, 0));
        sim.run_for(1 * MS);
        auto cfm = messages(k.write ? GATTC_WRITE_CFM : GATTC_READ_CFM);
        ASSERT_EQ(cfm.size(), 1u);
        // The answer has to go back to the connection instance that asked.
        EXPECT_EQ(cfm[0].dest, KE_BUILD_ID(TASK_GATTC, 0));
        if (k.write) {
            EXPECT_EQ(record_of<gattc_write_cfm>(cfm[0]).handle, k.handle);
            EXPECT_EQ(record_of<gattc_write_cfm>(cfm[0]).status, k.status);
        } else {
            EXPECT_EQ(record_of<gattc_read_cfm>(cfm[0]).handle, k.handle);
            EXPECT_EQ(record_of<gattc_read_cfm>(cfm[0]).status, k.status);
            EXPECT_EQ(record_of<gattc_read_cfm>(cfm[0]).length, 0);
        }
    }
    EXPECT_EQ(cs().tb1_cccd_value, cccd);
}

TEST_F(SensorService, NotificationsFlowBeforeSubscribingAndStopAfterZero)
{
    start_connected();
    size_t from = fake.sent.size();
    sim.run_for(1 * SEC);
    auto ntf = fake.att_sent_op(0, 0x1B, from);
    // Four in a second fits the 250 ms that the later tests allow for one notification.
    ASSERT_GE(ntf.size(), 4u);
    EXPECT_EQ(Bytes(ntf.back().begin(), ntf.back().begin() + 3), cat({0x1B}, le16(s() + 2)));
    // One opcode byte and two handle bytes come before the value, which makes seven.
    EXPECT_EQ(ntf.back().size(), 7u) << "the four bytes of value 1";
    uint32_t v = cs().tb1_value;
    EXPECT_EQ(Bytes(ntf.back().begin() + 3, ntf.back().end()), (Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}));

    ASSERT_EQ(request(write_req(s() + 3, {0x00, 0x00})), Bytes{0x13});
    from = fake.sent.size();
    sim.run_for(1 * SEC);
    EXPECT_TRUE(fake.att_sent_op(0, 0x1B, from).empty());
    // The pending flag survives the closed subscription, so writing 01 00 below is enough to start
    // the flow again.
    EXPECT_EQ(cs().send_tb_ntf, 1) << "the value stays pending";

    ASSERT_EQ(request(write_req(s() + 3, {0x01, 0x00})), Bytes{0x13});
    from = fake.sent.size();
    sim.run_for(300 * MS);
    EXPECT_FALSE(fake.att_sent_op(0, 0x1B, from).empty());
}

TEST_F(SensorService, OneNotificationIsOutstandingAtATime)
{
    // Deliveries never complete by themselves, so the first notification stays outstanding until
    // finish() is called.
    fake.delivery_delay = vchip::NEVER;
    start_connected();
    sim.run_for(1 * SEC);
    auto ntf = fake.att_sent_op(0, 0x1B);
    ASSERT_EQ(ntf.size(), 1u);
    EXPECT_FALSE(cs().enable);
    // Other PDUs may have gone out earlier, so the notification's index is searched for. The count
    // asserted above guarantees that the loop ends.
    size_t index = 0;
    while (fake.sent[index].pdu[0] != 0x1B)
        index++;
    fake.finish(index, true);
    sim.run_for(250 * MS);
    EXPECT_EQ(fake.att_sent_op(0, 0x1B).size(), 2u);
    auto done = messages(GATTC_CMP_EVT);
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(record_of<gattc_cmp_evt>(done[0]).operation, GATTC_NOTIFY);
    EXPECT_EQ(record_of<gattc_cmp_evt>(done[0]).status, 0);
}

// A refused or failed notify operation must not stop the notifications until the next reset.
TEST_F(SensorService, TheGateReopensWhateverTheNotifyCompletionSays)
{
    fake.delivery_delay = vchip::NEVER;
    start_connected();
    for (uint8_t status : {uint8_t(GAP_ERR_NOT_SUPPORTED), uint8_t(GAP_ERR_INVALID_PARAM), uint8_t(ATT_ERR_UNLIKELY_ERR),
                           uint8_t(GAP_ERR_NO_ERROR)}) {
        SCOPED_TRACE(int(status));
        sim.run_for(250 * MS);
        auto ntf = fake.att_sent_op(0, 0x1B);
        size_t sent = ntf.size();
        ASSERT_FALSE(cs().enable);
        // Replaces the status of the notify completion that the finish() calls below bring about.
        vchip::stack::force_status(GATTC_CMP_EVT, GATTC_NOTIFY, status);
        // Finishing everything sent so far includes the one outstanding notification, so its index
        // is not needed.
        for (size_t i = 0; i < fake.sent.size(); i++)
            fake.finish(i, true);
        sim.run_for(250 * MS);
        EXPECT_EQ(record_of<gattc_cmp_evt>(messages(GATTC_CMP_EVT).back()).status, status);
        EXPECT_EQ(fake.att_sent_op(0, 0x1B).size(), sent + 1) << "the next value went out";
    }
}

TEST_F(SensorService, ANotificationLostWithTheLinkLetsTheNextCentralReceive)
{
    fake.delivery_delay = vchip::NEVER;
    start_connected();
    sim.run_for(250 * MS);
    ASSERT_EQ(fake.att_sent_op(0, 0x1B).size(), 1u);
    fake.drop(0);
    sim.run_for(2 * MS);
    // Other GATT operations, such as the MTU exchange, complete through the same event, so the
    // notify completions are picked out.
    std::vector<gattc_cmp_evt> done;
    for (auto &e : messages(GATTC_CMP_EVT))
        if (record_of<gattc_cmp_evt>(e).operation == GATTC_NOTIFY)
            done.push_back(record_of<gattc_cmp_evt>(e));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, GAP_ERR_DISCONNECTED);
    EXPECT_TRUE(cs().enable);
    // Deliveries must complete again for the second central, or the gate would close after its
    // first notification.
    fake.delivery_delay = 1 * MS;
    connect(0);
    size_t from = fake.sent.size();
    sim.run_for(500 * MS);
    // The second notification shows that the gate also reopened after the first one on the new
    // link.
    EXPECT_GE(fake.att_sent_op(0, 0x1B, from).size(), 2u);
}

} // namespace
