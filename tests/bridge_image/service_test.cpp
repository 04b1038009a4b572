// The bridge data service: its attribute table as the stack receives it, and the read and write
// replies byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "bridge.h"
#include "sim/inject.h"

namespace bridge {
namespace {

using Bytes = std::vector<uint8_t>;

// The characters without the terminating zero, as the descriptions go on air.
Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

// Every test begins with the device advertising and the service registered at S.
class BridgeService : public BridgeTest {
protected:
    void SetUp() override
    {
        BridgeTest::SetUp();
        start();
    }
};

TEST_F(BridgeService, TheAddRequestCarriesTheServiceAndItsTwelveAttributes)
{
    auto reqs = tbtest::messages(GATTM_ADD_SVC_REQ);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].dest, TASK_GATTM);
    EXPECT_EQ(reqs[0].src, TASK_APP);
    const Bytes &p = reqs[0].param;
    // The parameter is one service descriptor with the attribute descriptors packed behind it. The
    // exact size is checked first, so the copies below stay inside the buffer.
    ASSERT_EQ(p.size(), sizeof(gattm_svc_desc) + 12 * sizeof(gattm_att_desc));

    gattm_svc_desc svc;
    std::memcpy(&svc, p.data(), sizeof svc);
    // The request leaves the start handle at 0; the stack's choice is S, which start() has already
    // checked.
    EXPECT_EQ(svc.start_hdl, 0);
    EXPECT_EQ(svc.task_id, TASK_APP);
    EXPECT_EQ(svc.perm, 0x40);
    EXPECT_EQ(svc.nb_att, 12);
    // Least significant byte first, the reverse of the written UUID, which ends in 6e0edc24.
    const Bytes service = {0x24, 0xDC, 0x0E, 0x6E, 0x01, 0x40, 0xCA, 0x9E, 0xE5, 0xA9, 0xA3, 0x00, 0xB5, 0xF3, 0x93, 0xE0};
    EXPECT_EQ(Bytes(svc.uuid, svc.uuid + 16), service);

    // The 128-bit UUIDs of the service and its values differ only in byte 4: 01 for the service,
    // 02 for TX and 03 for RX.
    auto uuid128 = [&](uint8_t byte4) {
        Bytes u = service;
        u[4] = byte4;
        return u;
    };
    // A 16-bit UUID takes the first two bytes, low byte first, and the rest of the field is zero:
    // 0x2803 becomes 03 28 00 and so on.
    auto uuid16 = [](uint16_t u) {
        Bytes b(16, 0);
        b[0] = static_cast<uint8_t>(u);
        b[1] = static_cast<uint8_t>(u >> 8);
        return b;
    };
    struct Att {
        Bytes uuid;
        uint16_t perm, max_len, ext_perm;
    };
    const Att decl = {uuid16(0x2803), 0x0200, 0, 0x0000}, cccd = {uuid16(0x2902), 0x0A00, 0, 0x8000},
              desc = {uuid16(0x2901), 0x0200, 1, 0x8000};
    // Three groups of four. Attribute i gets handle S + 1 + i, so the values at 1, 5 and 9 are the
    // handles S + 2, S + 6 and S + 10 used in the tests below.
    const std::vector<Att> want = {
        decl, {uuid128(0x02), 0x1200, 10, 0xC000}, cccd, desc, // TX
        decl, {uuid128(0x03), 0x0E00, 10, 0xC000}, cccd, desc, // RX
        decl, {uuid16(0xBECC), 0x1200, 8, 0x8000}, cccd, desc, // TB
    };
    for (size_t i = 0; i < want.size(); i++) {
        gattm_att_desc a;
        std::memcpy(&a, p.data() + sizeof(gattm_svc_desc) + i * sizeof a, sizeof a);
        EXPECT_EQ(Bytes(a.uuid, a.uuid + 16), want[i].uuid) << "attribute " << i;
        EXPECT_EQ(a.perm, want[i].perm) << "attribute " << i;
        EXPECT_EQ(a.max_len, want[i].max_len) << "attribute " << i;
        EXPECT_EQ(a.ext_perm, want[i].ext_perm) << "attribute " << i;
    }
}

// Handles at or below S give status 1; those above it with nothing to read give status 2. In both
// cases the value must be empty.
TEST_F(BridgeService, ReadsRightAfterStartUp)
{
    struct Case {
        uint16_t handle;
        uint8_t status;
        Bytes value;
    } cases[] = {
        {S + 2, 0, Bytes(10, 0)},         // TX value
        {S + 3, 0, {0x00, 0x00}},         // TX CCCD
        {S + 4, 0, text("TX_VALUE")},     // no terminating zero
        {S + 6, 0, Bytes(10, 0)},         // RX value
        {S + 7, 0, {0x00, 0x00}},         // RX CCCD
        {S + 8, 0, text("RX_VALUE")},
        {S + 10, 0, {0, 0, 0, 0, 0, 0, 0x01, 0x00}}, // TB value: no tick yet, tb_test 0
        {S + 11, 0, {0x01, 0x00}},        // TB CCCD: subscribed from start-up
        {S + 12, 0, text("TB_VALUE")},
        {S + 1, 2, {}},                   // declarations, if one reaches the handler
        {S + 5, 2, {}},
        {S + 9, 2, {}},
        {S + 13, 2, {}},                  // beyond the service
        {0xFFFF, 2, {}},
        {S, 1, {}},                       // the service declaration and below
        {S - 1, 1, {}},
        {0, 1, {}},
    };
    for (auto &c : cases) {
        uint8_t status;
        Bytes value = read(c.handle, status);
        EXPECT_EQ(status, c.status) << "handle " << c.handle;
        EXPECT_EQ(value, c.value) << "handle " << c.handle;
    }
}

TEST_F(BridgeService, TheTbValueReadsAsValueTestByteZeroAndConfiguration)
{
    // Each field has different bytes, so a swapped order or a wrong offset shows. The
    // configuration 0x0102 goes out low byte first, as 02 01, behind the test byte 17 and a zero.
    cs().tb_value = 0x56341200;
    cs().tb_test = 17;
    cs().tb_cccd_value = 0x0102;
    uint8_t status;
    EXPECT_EQ(read(S + 10, status), (Bytes{0x00, 0x12, 0x34, 0x56, 17, 0x00, 0x02, 0x01}));
    EXPECT_EQ(status, 0);
}

TEST_F(BridgeService, RepliesGoToTheGattControllerOfTheCurrentLink)
{
    // The link index is changed without a connection, only to tell the reply's destination from
    // link 0.
    ble().conidx = 3;
    // Injected directly because the read() helper would use the current link's index, and the two
    // could not be told apart.
    sim::inject_read_req(S + 3, 0); // from link 0, whatever the current link
    sim::run_until_delivered(sim, GATTC_READ_CFM, 1 * MS);
    write(S + 7, {1, 0});
    auto reads = tbtest::messages(GATTC_READ_CFM), writes = tbtest::messages(GATTC_WRITE_CFM);
    ASSERT_EQ(reads.size(), 1u);
    ASSERT_EQ(writes.size(), 1u);
    for (auto &e : {reads[0], writes[0]}) {
        EXPECT_EQ(e.dest, KE_BUILD_ID(TASK_GATTC, 3));
        EXPECT_EQ(e.src, TASK_APP);
    }
    EXPECT_EQ(tbtest::record_of<gattc_write_cfm>(writes[0]).handle, S + 7);
}

// Besides the status, each refusal is checked against a copy of the service's whole state, so a
// changed flag or test byte counts too.
TEST_F(BridgeService, RefusedWritesChangeNothingAndSendNothingToTheUart)
{
    struct Case {
        const char *what;
        uint16_t handle, offset;
        Bytes value;
        uint8_t status;
    } cases[] = {
        {"the TB value", S + 10, 0, {1, 2, 3, 4}, 0x03},
        {"the TX value", S + 2, 0, {1}, 0x03},
        {"a user description", S + 4, 0, {1}, 0x03},
        {"a declaration", S + 5, 0, {1}, 0x03},
        {"beyond the service", S + 13, 0, {1}, 0x03},
        {"the RX value at an offset", S + 6, 2, {1, 2}, 0x07},
        {"a CCCD at an offset", S + 11, 1, {0}, 0x07},
        {"the service declaration", S, 0, {1}, 0x01},
        {"below the service, at an offset", S - 1, 3, {1}, 0x01},
        {"the RX value beyond its 10 bytes", S + 6, 0, Bytes(11, 0xEE), 0x0D},
        {"a CCCD beyond its 2 bytes", S + 3, 0, {1, 2, 3}, 0x0D},
    };
    write_rx({9, 9, 9}); // a value to keep
    // The accepted bytes must have left before the output is recorded, or they would later look
    // like bytes from a refused write.
    drain();
    Bytes out = uart_out();
    for (auto &c : cases) {
        cs_env_tag before = cs();
        EXPECT_EQ(write(c.handle, c.value, c.offset), c.status) << c.what;
        EXPECT_EQ(std::memcmp(&before, &cs(), sizeof before), 0) << c.what;
    }
    EXPECT_TRUE(queue().empty());
    // Longer than two periods of the 20 ms UART timer, so anything wrongly accepted would have had
    // time to leave.
    sim.run_for(50 * MS);
    EXPECT_EQ(uart_out(), out);
}

TEST_F(BridgeService, ClientConfigurationsAreStoredAndReadBack)
{
    uint8_t status;
    EXPECT_EQ(write(S + 3, {0x01, 0x00}), 0);
    EXPECT_EQ(write(S + 7, {0x02, 0x00}), 0);
    EXPECT_EQ(write(S + 11, {0x00, 0x00}), 0);
    EXPECT_EQ(read(S + 3, status), (Bytes{0x01, 0x00}));
    EXPECT_EQ(read(S + 7, status), (Bytes{0x02, 0x00}));
    EXPECT_EQ(read(S + 11, status), (Bytes{0x00, 0x00}));
    EXPECT_EQ(cs().tb_cccd_value, 0) << "closes the TB gate";

    // A one-byte write reaches only the low byte.
    write(S + 11, {0x00, 0x01});
    EXPECT_EQ(write(S + 11, {0x00}), 0);
    EXPECT_EQ(read(S + 11, status), (Bytes{0x00, 0x01}));
    EXPECT_NE(cs().tb_cccd_value, 0);
}

TEST_F(BridgeService, AnRxWriteIsStoredConfirmedAndSentOut)
{
    // Ten bytes fill the whole value, so the shorter write after it shows which bytes are kept.
    EXPECT_EQ(write_rx({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 0);
    const Bytes five = {0x68, 0x65, 0x6C, 0x6C, 0x6F};
    EXPECT_EQ(write(S + 6, five), 0);
    EXPECT_TRUE(cs().rx_value_changed);
    // An accepted RX write also draws a new test byte, from 10 to 29; it is read back below as
    // byte 4 of the TB value.
    EXPECT_GE(cs().tb_test, 10);
    EXPECT_LE(cs().tb_test, 29);
    uint8_t status;
    EXPECT_EQ(read(S + 6, status), (Bytes{0x68, 0x65, 0x6C, 0x6C, 0x6F, 6, 7, 8, 9, 10}))
        << "the rest keeps the older write";
    EXPECT_EQ(read(S + 10, status)[4], cs().tb_test);
    drain();
    // The UART gets each write at its own length, 10 + 5 = 15 bytes. The older bytes 6 to 10 still
    // stored behind the second write are not sent again.
    EXPECT_EQ(uart_out(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x68, 0x65, 0x6C, 0x6C, 0x6F}));
}

} // namespace
} // namespace bridge
