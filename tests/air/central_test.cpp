// The simulated central's GATT procedures against a small server, and what it answers the device.
#include <gtest/gtest.h>

#include "air_fixture.h"

namespace linktest {
namespace {

using sim::Uuid;

class Central : public LinkTest {};

// A text that does not parse is recorded as a failure, but the test goes on with whatever u then
// holds.
Uuid uuid(const char *text)
{
    Uuid u;
    EXPECT_TRUE(Uuid::parse(text, u)) << text;
    return u;
}

TEST_F(Central, DiscoveryFindsServicesCharacteristicsAndDescriptorsPageByPage)
{
    ASSERT_TRUE(connect());
    central->discover(); // MTU 23: every kind of request needs more than one page
    const sim::Result &r = run();
    ASSERT_TRUE(r.ok) << r.text;
    // These counts follow FakeHost::attributes(): the services are GAP, the custom one and
    // battery; the characteristics are name, BEC1, BEC2 and level; the descriptors are two CCCDs
    // and one description. A new attribute there changes this text.
    EXPECT_EQ(r.text, "discover: 3 services, 4 characteristics, 3 descriptors");
    const auto &db = central->database();
    ASSERT_EQ(db.size(), 3u);
    EXPECT_EQ(db[0].uuid, Uuid::from16(0x1800));
    EXPECT_EQ(db[1].uuid, uuid("uuid:e093f3b5-00a3-a9e5-9eca-40016e0edc24"));
    EXPECT_EQ(db[1].start, H_CUSTOM);
    EXPECT_EQ(db[1].end, H_LONG);
    // The last service has no successor to bound it, so the server reports its end as 0xFFFF.
    EXPECT_EQ(db[2].end, 0xFFFF);
    ASSERT_EQ(db[1].characteristics.size(), 2u);
    const sim::GattCharacteristic &tb1 = db[1].characteristics[0];
    EXPECT_EQ(tb1.uuid, Uuid::from16(0xBEC1));
    EXPECT_EQ(tb1.value_handle, H_TB1);
    // 0x12 is read (0x02) together with notify (0x10).
    EXPECT_EQ(tb1.properties, 0x12);
    // A characteristic reaches up to the handle before the next declaration, so its descriptors
    // are included.
    EXPECT_EQ(tb1.end_handle, H_TB1_DESC);
    ASSERT_EQ(tb1.descriptors.size(), 2u);
    EXPECT_EQ(tb1.descriptors[0].handle, H_TB1_CCCD);
    EXPECT_EQ(tb1.descriptors[1].uuid, Uuid::from16(0x2901));
    EXPECT_TRUE(db[1].characteristics[1].descriptors.empty());
}

// One request and the answer expected for it. An att_error of 0 with ok false means that the
// procedure failed without an error code from the server. An empty value is not compared. The name
// becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct Access {
    const char *name;
    std::function<void(sim::Central &)> start;
    bool ok;
    uint8_t att_error;
    Bytes value;
};

class CentralAccess : public LinkTest, public ::testing::WithParamInterface<Access> {};

TEST_P(CentralAccess, ReportsTheServersAnswer)
{
    ASSERT_TRUE(connect());
    GetParam().start(*central);
    const sim::Result &r = run();
    EXPECT_EQ(r.ok, GetParam().ok) << r.text;
    EXPECT_EQ(r.att_error, GetParam().att_error) << r.text;
    if (!GetParam().value.empty()) {
        EXPECT_EQ(r.value, GetParam().value) << r.text;
    }
}

// The error codes are those FakeHost::serve gives: 0x01 for a handle that does not exist, 0x0A
// when no attribute matches, 0x0D for a CCCD not two bytes long, 0x03 for a value that cannot be
// written, 0x04 for a PDU that is too short and 0x07 for an offset past the end.
INSTANTIATE_TEST_SUITE_P(
    Table, CentralAccess,
    ::testing::Values(
        Access{"Read", [](sim::Central &c) { c.read(H_TB1); }, true, 0, {1, 2, 3, 4}},
        Access{"ReadByUuid", [](sim::Central &c) { c.read(Uuid::from16(0xBEC1)); }, true, 0, {1, 2, 3, 4}},
        Access{"ReadOfAMissingHandle", [](sim::Central &c) { c.read(0x0099); }, false, 0x01, {}},
        Access{"ReadByAnUnknownUuid", [](sim::Central &c) { c.read(Uuid::from16(0xABCD)); }, false, 0x0A, {}},
        Access{"WriteOfACccd",
               [](sim::Central &c) {
                   c.write(H_TB1_CCCD, {1, 0});
               },
               true,
               0,
               {}},
        Access{"WriteOfACccdWithOneByte", [](sim::Central &c) { c.write(H_TB1_CCCD, {1}); }, false, 0x0D, {}},
        Access{"WriteOfAReadOnlyValue", [](sim::Central &c) { c.write(H_NAME, {1}); }, false, 0x03, {}},
        Access{"WriteByUuidDiscoversFirst",
               [](sim::Central &c) {
                   // Nothing has been discovered on this link yet, so the write can succeed only
                   // if the central looks up the handle by itself.
                   c.write(Uuid::from16(0xBEC2), {7, 7});
               },
               true,
               0,
               {}},
        Access{"WriteByAUuidThatIsNotThere", [](sim::Central &c) { c.write(Uuid::from16(0xABCD), {7}); }, false, 0, {}},
        Access{"MalformedRawRequest", [](sim::Central &c) { c.send_att({0x0A}, true); }, false, 0x04, {}},
        Access{"RawRequestWithABadOffset",
               [](sim::Central &c) {
                   // A Read Blob of handle 0x0006 at offset 0x0050. That is byte 80 of a value of
                   // four bytes, hence error 0x07.
                   c.send_att({0x0C, 0x06, 0x00, 0x50, 0x00}, true);
               },
               false,
               0x07,
               {}}),
    [](const ::testing::TestParamInfo<Access> &i) { return std::string(i.param.name); });

TEST_F(Central, LongValuesGoThroughReadBlobAndPreparedWrites)
{
    ASSERT_TRUE(connect());
    host.long_value.resize(100);
    // Each byte holds its own index, so a piece that is missing, repeated or out of place shows up
    // in the comparison.
    for (size_t i = 0; i < 100; i++)
        host.long_value[i] = static_cast<uint8_t>(i);
    Bytes expected = host.long_value;
    central->read(H_LONG);
    const sim::Result &r = run();
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value, expected);
    size_t blobs = std::count_if(host.att_in.begin(), host.att_in.end(), [](const Bytes &b) { return b[0] == 0x0C; });
    // The 100 bytes arrive as 22 from the Read and then 22, 22, 22 and 12 from the blobs.
    EXPECT_EQ(blobs, 4u); // 22 bytes per response at MTU 23: 22 + 4 blobs

    Bytes value(60, 0xC3);
    central->write(H_LONG, value);
    ASSERT_TRUE(run().ok) << central->last().text;
    size_t prepares =
        std::count_if(host.att_in.begin(), host.att_in.end(), [](const Bytes &b) { return b[0] == 0x16; });
    // A prepared write spends 5 of the 23 bytes on opcode, handle and offset, so 60 bytes go as
    // 18, 18, 18 and 6.
    EXPECT_EQ(prepares, 4u); // 18 bytes each
    // Only the first 60 bytes are compared, because executing prepared writes does not shorten the
    // server's value, which still has its 100 bytes.
    EXPECT_EQ(Bytes(host.long_value.begin(), host.long_value.begin() + 60), value);
}

TEST_F(Central, PreparedWritesByHandTakeEffectOnExecute)
{
    ASSERT_TRUE(connect());
    central->prepare_write(H_LONG, 0, {1, 2});
    central->prepare_write(H_LONG, 2, {3, 4});
    ASSERT_TRUE(run().ok);
    // Both pieces were acknowledged but are only queued, so the value is still empty.
    EXPECT_TRUE(host.long_value.empty());
    central->execute_write();
    ASSERT_TRUE(run().ok) << central->last().text;
    EXPECT_EQ(host.long_value, (Bytes{1, 2, 3, 4}));
    central->prepare_write(H_LONG, 0, {9});
    // Executing with false drops the queue: the 9 never reaches the value, yet the procedure
    // itself succeeds.
    central->execute_write(false);
    ASSERT_TRUE(run().ok);
    EXPECT_EQ(host.long_value, (Bytes{1, 2, 3, 4}));
    // A value that cannot be written is refused when the piece is prepared, not at the execute.
    central->prepare_write(H_NAME, 0, {9});
    EXPECT_EQ(run().att_error, 0x03);
}

TEST_F(Central, SubscribingWritesTheClientConfigurationOfTheCharacteristic)
{
    ASSERT_TRUE(connect());
    // No discovery came before this, so the central has to find the characteristic and its CCCD as
    // part of subscribing.
    central->subscribe(Uuid::from16(0xBEC1));
    const sim::Result &r = run();
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "subscribe: uuid:BEC1: CCCD 0x0007 = 01 00: ok");
    EXPECT_EQ(host.tb1_cccd, 1);
    central->subscribe(Uuid::from16(0xBEC1), false);
    ASSERT_TRUE(run().ok);
    EXPECT_EQ(host.tb1_cccd, 0);
    central->subscribe(Uuid::from16(0xBEC2)); // no CCCD
    EXPECT_FALSE(run().ok);
}

TEST_F(Central, NotificationsAreKeptWithTheTimeTheyArrived)
{
    ASSERT_TRUE(connect());
    for (int i = 0; i < 3; i++) {
        // FakeHost::notify does not look at the CCCD, so no subscription is needed here.
        host.notify(H_TB1, {static_cast<uint8_t>(i), 0, 0, 0});
        sim.run_for(100 * MS);
    }
    const auto &n = central->notifications();
    ASSERT_EQ(n.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(n[i].handle, H_TB1);
        EXPECT_EQ(n[i].value[0], i);
    }
    // One each 100 ms, each in the first connection event after it was sent.
    EXPECT_GE(n[1].t - n[0].t, 70 * MS);
    // Arrivals fall on connection events, so the spacing may stray from 100 ms in either
    // direction.
    EXPECT_LE(n[1].t - n[0].t, 130 * MS);
    std::vector<Seen> ntf;
    // carries() finds the opcode byte anywhere after the PDU header, so the values sent must not
    // contain 0x1B themselves.
    for (auto &s : data(vchip::ll::Dir::PERIPHERAL_TO_CENTRAL))
        if (carries(s.p, {0x1B}))
            ntf.push_back(s);
    ASSERT_EQ(ntf.size(), 3u);
    // The time kept is the end of the packet on air, not the moment the host queued it.
    EXPECT_EQ(n[0].t, ntf[0].p.end);
}

TEST_F(Central, AnswersTheDevicesOwnRequestsWithoutADatabase)
{
    ASSERT_TRUE(connect());
    host.request_mtu(512);
    host.send_att({0x0A, 0x03, 0x00});                         // Read
    host.send_att({0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28}); // Read By Group Type
    host.send_att({0x52, 0x03, 0x00, 0x01});                   // Write Command: no answer
    host.send_att({0x3F, 0x00});                               // unknown request
    sim.run_for(300 * MS);
    std::vector<Bytes> answers(host.att_in.begin(), host.att_in.end());
    // Five PDUs went out and four answers came back, in the order of the requests; the Write
    // Command gets none. An error answer holds 0x01, the opcode refused, the handle with its low
    // byte first, and the code.
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0], (Bytes{0x03, 0xF7, 0x00}));
    EXPECT_EQ(answers[1], (Bytes{0x01, 0x0A, 0x03, 0x00, 0x01}));
    EXPECT_EQ(answers[2], (Bytes{0x01, 0x10, 0x01, 0x00, 0x0A}));
    EXPECT_EQ(answers[3], (Bytes{0x01, 0x3F, 0x00, 0x00, 0x06}));
    // Both sides settle on the smaller offer: 512 from the device against 247 (0xF7) from the
    // central.
    EXPECT_EQ(host.mtu, 247);
    EXPECT_EQ(central->mtu(), 247);
}

TEST_F(Central, AServerThatNeverAnswersEndsTheProcedureAfterThirtySeconds)
{
    ASSERT_TRUE(connect());
    // A mute host still records the requests in att_in but serves none of them.
    host.mute = true;
    vchip::Time t0 = sim.now();
    central->read(H_TB1);
    ASSERT_TRUE(settle(40 * SEC));
    EXPECT_FALSE(central->last().ok);
    EXPECT_GE(sim.now() - t0, 30 * SEC);
    EXPECT_NE(central->last().text.find("30 s"), std::string::npos);
    // ATT is over on this link; the link itself is not.
    central->read(H_TB1);
    // Settling within 1 s shows that the second read is refused outright and does not wait another
    // 30 s.
    ASSERT_TRUE(settle(1 * SEC));
    EXPECT_NE(central->last().text.find("timed out"), std::string::npos);
    EXPECT_TRUE(central->connected());
}

TEST_F(Central, ProceduresWithoutALinkFailAtOnce)
{
    central->read(H_TB1);
    central->write(H_TB1_CCCD, {1, 0});
    central->disconnect();
    ASSERT_TRUE(settle(1 * SEC));
    // Each refused procedure still leaves a result of its own, the disconnect included.
    ASSERT_EQ(central->results().size(), 3u);
    for (auto &r : central->results()) {
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.text.find("not connected"), std::string::npos) << r.text;
    }
}

TEST_F(Central, ConnectsWithARandomAddressOfItsOwn)
{
    // The address is stored low byte first, so 0xC6 is its top byte; the two high bits set there
    // mark a static random address, and type 1 says random.
    vchip::ble::Address own{{0x01, 0x02, 0x03, 0x04, 0x05, 0xC6}, 1};
    central->connect(own);
    ASSERT_TRUE(run().ok) << central->last().text;
    sim.run_for(50 * MS);
    EXPECT_EQ(host.connected_info.peer.type, 1);
    EXPECT_EQ(host.connected_info.peer.addr[5], 0xC6);
}

TEST_F(Central, AWriteCommandThatDoesNotFitTheMtuIsNotSent)
{
    ASSERT_TRUE(connect());
    // At the MTU of 23 a write command has 3 bytes of opcode and handle, which leaves 20 for the
    // value. The one with 21 must fail and not be cut short.
    central->write_command(H_LONG, Bytes(21, 1));
    EXPECT_FALSE(run().ok);
    central->write_command(H_LONG, Bytes(20, 1));
    EXPECT_TRUE(run().ok) << central->last().text;
    EXPECT_EQ(host.long_value, Bytes(20, 1));
}

TEST(Uuids, ParseTheScriptFormsAndCompareAcrossLengths)
{
    Uuid a, b;
    ASSERT_TRUE(Uuid::parse("uuid:bec1", a));
    // This is the Bluetooth base UUID with BEC1 filled in, so it equals the short form.
    ASSERT_TRUE(Uuid::parse("uuid:0000BEC1-0000-1000-8000-00805F9B34FB", b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.text(), "uuid:BEC1");
    EXPECT_EQ(a.wire(), (Bytes{0xC1, 0xBE}));
    ASSERT_TRUE(Uuid::parse("e093f3b5-00a3-a9e5-9eca-40016e0edc24", b));
    // The wire form is low byte first, so the last two digits of the text, 24, lead.
    EXPECT_EQ(b.wire()[0], 0x24);
    EXPECT_EQ(b.text(), "uuid:e093f3b5-00a3-a9e5-9eca-40016e0edc24");
    // In order: too few digits, too many, not hexadecimal, a short form without its prefix, a long
    // form one digit short, and a wrong separator. Only the long form may go without the prefix,
    // as b did above.
    for (const char *bad : {"uuid:BEC", "uuid:BEC12", "uuid:XYZW", "BEC1", "e093f3b5-00a3-a9e5-9eca-40016e0edc2",
                            "e093f3b5x00a3-a9e5-9eca-40016e0edc24"})
        EXPECT_FALSE(Uuid::parse(bad, a)) << bad;
}

} // namespace
} // namespace linktest
