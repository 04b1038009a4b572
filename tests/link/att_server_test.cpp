// The stack model's ATT server: what it refuses before a request reaches the application, and
// how it waits for the application and for the connection's confirmation.
#include "link_fixture.h"

namespace {

using namespace tbtest;

// Plays the central against the stack model's ATT server and compares its answers byte for byte.
// Most tests connect first and use request, which sends one PDU and returns the reply. Where
// timing matters, they hand PDUs to the fake central, check that nothing has been answered yet,
// and only then let simulated time run, using an index into the sent packets to tell new ones from
// old. The kernel's message log shows what reached the application.
class AttServer : public SensorLink {};

TEST_F(AttServer, HostileAndMalformedRequestsGetTheirErrors)
{
    start_connected();
    const uint16_t s = H_CUSTOM;
    // error_rsp takes the opcode of the refused request, the handle at fault and the ATT error
    // code. The value behind s + 4 is ten bytes long, so a blob read at offset 10 gets an empty
    // response and one at 11 gets an invalid offset error. Bit 0x40 of an opcode marks a command,
    // which must not be answered: 0x3F earns an error, 0x7F silence.
    struct Case {
        const char *what;
        Bytes req;
        Bytes reply; // empty: no answer at all
    } cases[] = {
        {"empty PDU", {}, {}},
        {"read, handle cut short", {0x0A, 0x03}, error_rsp(0x0A, 0, 0x04)},
        {"read, one byte too many", {0x0A, 0x03, 0x00, 0x00}, error_rsp(0x0A, 0, 0x04)},
        {"read of handle 0", read_req(0), error_rsp(0x0A, 0, 0x01)},
        {"read past the database", read_req(0xFFFF), error_rsp(0x0A, 0xFFFF, 0x01)},
        {"read of an indicate-only value", read_req(H_SERVICE_CHANGED), error_rsp(0x0A, H_SERVICE_CHANGED, 0x02)},
        {"blob offset past the value", read_blob_req(s + 4, 11), error_rsp(0x0C, s + 4, 0x07)},
        {"blob offset at the end", read_blob_req(s + 4, 10), {0x0D}},
        {"find information from 0", range_req(0x04, 0, 5, {}), error_rsp(0x04, 0, 0x01)},
        {"find information backwards", range_req(0x04, 5, 4, {}), error_rsp(0x04, 5, 0x01)},
        {"find information past the end", range_req(0x04, 0x100, 0xFFFF, {}), error_rsp(0x04, 0x100, 0x0A)},
        {"find by type value, short", {0x06, 0x01, 0x00, 0xFF, 0xFF, 0x00}, error_rsp(0x06, 0, 0x04)},
        {"group of characteristics", range_req(0x10, 1, 0xFFFF, le16(0x2803)), error_rsp(0x10, 1, 0x10)},
        {"group type of 4 bytes", range_req(0x10, 1, 0xFFFF, {0, 0x28, 0, 0}), error_rsp(0x10, 0, 0x04)},
        {"read by type, backwards", range_req(0x08, 9, 1, le16(0x2803)), error_rsp(0x08, 9, 0x01)},
        {"read by type, nothing there", range_req(0x08, 1, 0xFFFF, le16(0x2A37)), error_rsp(0x08, 1, 0x0A)},
        {"read by type of an unreadable value", range_req(0x08, 1, 0xFFFF, le16(0x2A05)), error_rsp(0x08, H_SERVICE_CHANGED, 0x02)},
        {"write to a declaration", write_req(1, {0x00, 0x18}), error_rsp(0x12, 1, 0x03)},
        {"write to the battery level", write_req(H_BATT_LEVEL, {50}), error_rsp(0x12, H_BATT_LEVEL, 0x03)},
        {"write, handle cut short", {0x12, 0x03}, error_rsp(0x12, 0, 0x04)},
        {"prepare to a read-only value", prepare_req(s + 2, 0, {1}), error_rsp(0x16, s + 2, 0x03)},
        {"prepare to no attribute", prepare_req(0x0200, 0, {1}), error_rsp(0x16, 0x0200, 0x01)},
        {"execute with unknown flags", execute_req(2), error_rsp(0x18, 0, 0x04)},
        {"execute with nothing queued", execute_req(1), {0x19}},
        {"read multiple", {0x0E, 0x03, 0x00, 0x05, 0x00}, error_rsp(0x0E, 0, 0x06)},
        {"unknown request", {0x3F, 0x01}, error_rsp(0x3F, 0, 0x06)},
        {"unknown command", {0x7F, 0x01}, {}},
        {"write command to a read-only value", write_cmd(s + 2, {1}), {}},
        {"signed write", {0xD2, 0x03, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, {}},
        {"unsolicited response", {0x0B, 0x01}, {}},
    };
    // All cases share one connection, so each also shows that the server still works after the one
    // before. The execute with nothing queued relies on both earlier prepares having been refused.
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(request(k.req), k.reply);
    }
    EXPECT_TRUE(messages(GATTC_WRITE_REQ_IND).empty()) << "no refused write reached the application";
}

TEST_F(AttServer, QueuedWritesAreCheckedAgainstTheLengthBeforeAnyIsDelivered)
{
    start_connected();
    const uint16_t cccd = H_CUSTOM + 3;
    // The target holds two bytes. Offset 3 lies beyond its end and gives 0x07; two bytes at offset
    // 1 and three at offset 0 both end at 3, which gives the length error 0x0D.
    struct Case {
        uint16_t offset;
        Bytes value;
        uint8_t error;
    } cases[] = {{3, {0x01}, 0x07}, {1, {0x01, 0x00}, 0x0D}, {0, {0x01, 0x00, 0x00}, 0x0D}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.offset);
        // This valid piece goes to another handle. If pieces were delivered while they are being
        // checked, it would be written before the bad one is found.
        ASSERT_EQ(request(prepare_req(H_CUSTOM + 7, 0, {0x01, 0x00}))[0], 0x17) << "a good piece first";
        // The bad piece is accepted into the queue; its offset and length are judged only when the
        // queue is executed.
        ASSERT_EQ(request(prepare_req(cccd, k.offset, k.value))[0], 0x17);
        EXPECT_EQ(request(execute_req(1)), error_rsp(0x18, cccd, k.error));
    }
    EXPECT_TRUE(messages(GATTC_WRITE_REQ_IND).empty());
    EXPECT_EQ(cs().tb2_cccd_value, 0u) << "not even the good piece was written";
    // If the pieces were still queued, this execute would meet the bad one again and fail.
    EXPECT_EQ(request(execute_req(1)), Bytes{0x19}) << "the queue was emptied";
}

TEST_F(AttServer, ThePrepareQueueHoldsThirtyTwoPieces)
{
    start_connected();
    // Every piece has the same handle and offset, so the limit counts pieces and not distinct
    // attributes.
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(request(prepare_req(H_CUSTOM + 3, 0, {0x01}))[0], 0x17) << i;
    // The thirty-third piece gets 0x09, the prepare queue full error.
    EXPECT_EQ(request(prepare_req(H_CUSTOM + 3, 0, {0x01})), error_rsp(0x16, H_CUSTOM + 3, 0x09));
    // Flag 0 discards the queue, so nothing is delivered although all the pieces were valid.
    EXPECT_EQ(request(execute_req(0)), Bytes{0x19}) << "cancelled";
    EXPECT_TRUE(messages(GATTC_WRITE_REQ_IND).empty());
    EXPECT_EQ(request(prepare_req(H_CUSTOM + 3, 0, {0x01}))[0], 0x17) << "room again";
}

TEST_F(AttServer, RequestsWaitForTheConnectionConfirmation)
{
    start();
    // No simulated time passes between connecting and the two reads, so the application has had no
    // chance to confirm the connection.
    fake.connect(0);
    size_t from = fake.sent.size();
    fake.att(0, read_req(H_CUSTOM + 3));
    fake.att(0, read_req(H_CUSTOM + 7));
    EXPECT_TRUE(fake.att_sent(0, from).empty()) << "nothing answered before GAPC_CONNECTION_CFM";
    sim.run_for(2 * MS);
    auto out = fake.att_sent(0, from);
    std::vector<Bytes> answers;
    // Other PDUs may go out in the same period, so only read responses, opcode 0x0B, are compared.
    for (auto &p : out)
        if (p[0] == 0x0B)
            answers.push_back(p);
    // The two values differ, 1 and 0, which makes a swapped order visible.
    EXPECT_EQ(answers, (std::vector<Bytes>{{0x0B, 0x01, 0x00}, {0x0B, 0x00, 0x00}})) << "in order, one at a time";
    EXPECT_LT(first_message(GAPC_CONNECTION_CFM), first_message(GATTC_READ_REQ_IND));
}

TEST_F(AttServer, AReadOfTheApplicationsValueWaitsForItsConfirmation)
{
    start_connected();
    size_t from = fake.sent.size();
    fake.att(0, read_req(H_CUSTOM + 4));
    // The appearance is answered without asking the application, as the single indication below
    // shows, yet its answer must wait behind the read that came first.
    fake.att(0, read_req(H_APPEARANCE));
    EXPECT_TRUE(fake.att_sent(0, from).empty()) << "held until GATTC_READ_CFM";
    auto pending = messages(GATTC_READ_REQ_IND);
    // The log lists a message only once it has been delivered, which needs simulated time.
    ASSERT_EQ(pending.size(), 0u) << "queued, not yet delivered";
    sim.run_for(2 * MS);
    auto ind = messages(GATTC_READ_REQ_IND);
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0].src, KE_BUILD_ID(TASK_GATTC, 0));
    EXPECT_EQ(ind[0].dest, TASK_APP);
    EXPECT_EQ(record_of<gattc_read_req_ind>(ind[0]).handle, H_CUSTOM + 4);
    std::vector<Bytes> answers;
    for (auto &p : fake.att_sent(0, from))
        if (p[0] == 0x0B)
            answers.push_back(p);
    EXPECT_EQ(answers, (std::vector<Bytes>{cat({0x0B}, text("LED1_VALUE")), {0x0B, 0x00, 0x00}}));
}

TEST_F(AttServer, ALateConfirmationForAnotherHandleIsIgnored)
{
    start_connected();
    // A confirmation nobody waits for changes nothing and the server keeps serving.
    Bytes cfm = cat(cat(le16(H_CUSTOM + 2), le16(1)), {0x00, 0x55});
    send_raw(GATTC_READ_CFM, KE_BUILD_ID(TASK_GATTC, 0), cfm);
    send(GATTC_WRITE_CFM, KE_BUILD_ID(TASK_GATTC, 0), gattc_write_cfm{H_CUSTOM + 3, 0});
    sim.run_for(1 * MS);
    // Had the stray confirmation been stored, this read could return 0x55 or lose its answer; it
    // must return the application's own value.
    EXPECT_EQ(request(read_req(H_CUSTOM + 3)), (Bytes{0x0B, 0x01, 0x00}));
}

TEST_F(AttServer, TheCentralsMtuIsTakenUpToTheServersMaximum)
{
    start_connected();
    // The MTU used is the client's offer held between 23 and 512, so 600 becomes 512 and 10
    // becomes 23, while the response states 512 each time. The smallest offer comes last because
    // the name read after the loop depends on it.
    struct Case {
        uint16_t client, mtu;
    } cases[] = {{100, 100}, {600, 512}, {10, 23}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.client);
        // Clearing the log leaves only this case's change indication to be counted.
        vchip::kernel::clear_log();
        EXPECT_EQ(request(cat({0x02}, le16(k.client))), cat({0x03}, le16(512)));
        sim.run_for(1 * MS);
        auto changed = messages(GATTC_MTU_CHANGED_IND);
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_EQ(record_of<gattc_mtu_changed_ind>(changed[0]).mtu, k.mtu);
    }
    // Back at 23: a read response holds at most 22 value bytes; the 15-byte name fits.
    EXPECT_EQ(request(read_req(H_DEVICE_NAME)).size(), 16u);
}

// A service whose task answers by hand: a value the stack keeps and one the task keeps, both
// taking write commands as the bridge builds' RX value does.
TEST_F(AttServer, WriteCommandsAndKeptValuesOfAnotherService)
{
    start_connected();
    const ke_task_id_t task = KE_BUILD_ID(TASK_APP, 1); // nothing handles it: the test answers
    // Builds a descriptor with a 16-bit UUID, stored low byte first in the first two bytes of the
    // field; the rest stays zero.
    auto att = [](uint16_t uuid, uint16_t perm, uint16_t max_len, uint16_t ext) {
        gattm_att_desc d{};
        d.uuid[0] = uuid & 0xFF;
        d.uuid[1] = uuid >> 8;
        d.perm = perm;
        d.max_len = max_len;
        d.ext_perm = ext;
        return d;
    };
    const uint16_t writable = PERM_MASK_RD | PERM_MASK_WRITE_COMMAND | PERM_MASK_WRITE_REQ;
    // Each value follows its characteristic declaration. The two differ in maximum length and in
    // PERM_MASK_RI, which is set on the value the task keeps for itself.
    gattm_att_desc atts[] = {att(0x2803, PERM_MASK_RD, 0, 0), att(0xFEE1, writable, 4, 0),
                             att(0x2803, PERM_MASK_RD, 0, 0), att(0xFEE2, writable, 10, PERM_MASK_RI)};
    gattm_svc_desc svc{};
    svc.task_id = task;
    svc.nb_att = 4;
    svc.uuid[0] = 0xED;
    svc.uuid[1] = 0xFE;
    // The request is the service record with the attribute array directly behind it, so nb_att has
    // to match the number of descriptors appended.
    Bytes req(reinterpret_cast<uint8_t *>(&svc), reinterpret_cast<uint8_t *>(&svc) + sizeof svc);
    req.insert(req.end(), reinterpret_cast<uint8_t *>(atts), reinterpret_cast<uint8_t *>(atts) + sizeof atts);
    send_raw(GATTM_ADD_SVC_REQ, TASK_GATTM, req, task);
    sim.run_for(1 * MS);
    auto rsp = messages(GATTM_ADD_SVC_RSP);
    // The first response belongs to the sensor service added at start-up, so this service's
    // response is the second.
    ASSERT_EQ(rsp.size(), 2u);
    auto added = record_of<gattm_add_svc_rsp>(rsp[1]);
    ASSERT_EQ(added.status, 0);
    // The service declaration takes start_hdl and each characteristic the next two handles, which
    // puts the values at +2 and +4.
    const uint16_t kept = added.start_hdl + 2, theirs = added.start_hdl + 4;
    EXPECT_EQ(s(), H_CUSTOM) << "the sensor service's record is untouched";

    auto write_ind = [&] { return messages(GATTC_WRITE_REQ_IND); };
    // Plays the part of the task: it sends the confirmation in the task's name, then lets the
    // stack act on it.
    auto confirm = [&](uint16_t handle, uint8_t status) {
        send(GATTC_WRITE_CFM, KE_BUILD_ID(TASK_GATTC, 0), gattc_write_cfm{handle, status}, task);
        sim.run_for(1 * MS);
    };

    EXPECT_EQ(request(read_req(kept)), Bytes{0x0B}) << "the stack answers from its empty value";
    EXPECT_TRUE(messages(GATTC_READ_REQ_IND).empty());

    size_t from = fake.sent.size();
    fake.att(0, write_req(kept, {1, 2}));
    sim.run_for(1 * MS);
    ASSERT_EQ(write_ind().size(), 1u);
    EXPECT_EQ(write_ind()[0].dest, task);
    EXPECT_TRUE(fake.att_sent_op(0, 0x13, from).empty()) << "waits for the task";
    confirm(kept, 0);
    EXPECT_EQ(fake.att_sent_op(0, 0x13, from).size(), 1u);
    EXPECT_EQ(request(read_req(kept)), (Bytes{0x0B, 1, 2})) << "kept once confirmed";

    from = fake.sent.size();
    fake.att(0, write_cmd(theirs, {7, 8, 9}));
    sim.run_for(1 * MS);
    ASSERT_EQ(write_ind().size(), 2u);
    EXPECT_EQ(record_of<gattc_write_req_ind>(write_ind()[1]).length, 3);
    // The task refuses the write, but the request was a command, so even this error must not reach
    // the central.
    confirm(theirs, ATT_ERR_WRITE_NOT_PERMITTED);
    // Five bytes exceed the four this value allows, so the stack drops the command without an
    // answer.
    fake.att(0, write_cmd(kept, {1, 2, 3, 4, 5})); // longer than the value may be
    sim.run_for(1 * MS);
    // Notifications, opcode 0x1B, are part of everything sent, so the two counts can only be
    // equal: nothing but notifications went out.
    EXPECT_TRUE(fake.att_sent(0, from).size() <= fake.att_sent_op(0, 0x1B, from).size())
        << "commands are never answered, whatever the task says";
    EXPECT_EQ(write_ind().size(), 2u) << "the long one never reached the task";
    EXPECT_EQ(request(read_req(kept)), (Bytes{0x0B, 1, 2}));
}

TEST_F(AttServer, TheTraceShowsEachRequestAndResponse)
{
    start_connected();
    // Capturing starts after the connection is up and only for the att category, so the searched
    // text holds just these two exchanges.
    TraceCapture cap(vchip::trace::att);
    request(read_req(H_CUSTOM + 3));
    // This value is read-only, so the write produces the error line checked last.
    request(write_req(H_CUSTOM + 2, {0x01}));
    EXPECT_TRUE(cap.contains("link 0 <- Read Request handle 0x0012")) << cap.text();
    EXPECT_TRUE(cap.contains("link 0 -> Read Response 01 00")) << cap.text();
    EXPECT_TRUE(cap.contains("link 0 <- Write Request handle 0x0011 value 01")) << cap.text();
    EXPECT_TRUE(cap.contains("-> Error Response to Write Request, handle 0x0011, error 0x03")) << cap.text();
}

} // namespace
