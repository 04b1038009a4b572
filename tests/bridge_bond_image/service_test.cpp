// The bonding bridge data service at the stack boundary: its attribute table, reads byte for
// byte, writes and their refusals, and the RX road to the UART with its 488-byte transfers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bond.h"
#include "vchip/dma.h"
#include "vchip/heap.h"
#include "sim/inject.h"

namespace bondimg {
namespace {

// Makes a rising run that wraps after 0xFF: bytes_from(0xD0, 100) reaches 0xFF at index 47 and
// goes on with 0x00. Different first values let a test see which write a byte came from and
// whether the order held.
Bytes bytes_from(uint8_t first, size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; i++)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The terminating zero is left out, as the descriptions are read without it.
Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

// SetUp leaves the image running with one central connected on top of the base fixture's setup, so
// each test begins with requests on a live link.
class BondService : public BondTest {
protected:
    void SetUp() override
    {
        BondTest::SetUp();
        start();
        const BondInfo_Type b = bond(1);
        connect(b.ADDR, ADDR_PUBLIC);
    }
    Bytes read_ok(uint16_t handle)
    {
        // The status starts as a failure value, so a read that brings no answer cannot pass for a
        // success.
        uint8_t status = 0xFF;
        Bytes v = read(handle, status);
        EXPECT_EQ(status, 0) << "handle " << handle;
        return v;
    }
    // The length of the UART's DMA transfer is in the low half of this register; the upper half is
    // masked off. It grows when a write joins the running transfer.
    static uint32_t tx_length() { return vchip::regs::peek(DMA_BASE + 0x60) & 0xFFFFu; }
};

struct Att {
    Bytes uuid;
    uint16_t perm, max_len, ext_perm;
};

TEST_F(BondService, TheTableHasTheLongValuesAndTheRxValueAsksForAnEncryptedLink)
{
    auto reqs = messages(GATTM_ADD_SVC_REQ);
    ASSERT_EQ(reqs.size(), 1u);
    auto svc = record_of<gattm_svc_desc>(reqs[0]);
    EXPECT_EQ(svc.start_hdl, 0);
    EXPECT_EQ(svc.task_id, TASK_APP);
    EXPECT_EQ(svc.perm, 0x40);
    // Three characteristics of four attributes each: declaration, value, client configuration and
    // user description. The later checks rely on this order for their handles.
    ASSERT_EQ(svc.nb_att, 12);
    const Bytes base = {0x24, 0xDC, 0x0E, 0x6E, 0x01, 0x40, 0xCA, 0x9E, 0xE5, 0xA9, 0xA3, 0x00, 0xB5, 0xF3, 0x93, 0xE0};
    EXPECT_EQ(Bytes(svc.uuid, svc.uuid + 16), base);
    // The UUIDs are stored with the lowest byte first, and the three values differ from the
    // service in byte 4 alone.
    auto value_uuid = [&](uint8_t byte4) {
        Bytes u = base;
        u[4] = byte4;
        return u;
    };
    // A 16-bit UUID takes the first two bytes, low byte first, of the 16-byte field: 0x2803
    // becomes 0x03, 0x28 and fourteen zeros.
    auto u16 = [](uint16_t v) {
        Bytes u(16, 0);
        u[0] = static_cast<uint8_t>(v);
        u[1] = static_cast<uint8_t>(v >> 8);
        return u;
    };
    const std::vector<Att> want = {
        {u16(0x2803), 0x0200, 0, 0x0000},   {value_uuid(2), 0x1200, 248, 0xC000},
        {u16(0x2902), 0x0A00, 0, 0x8000},   {u16(0x2901), 0x0200, 4, 0x8000},
        {u16(0x2803), 0x0200, 0, 0x0000},   {value_uuid(3), 0x0E05, 248, 0xC000}, // security level 1 to read and write
        {u16(0x2902), 0x0A00, 0, 0x8000},   {u16(0x2901), 0x0200, 4, 0x8000},
        {u16(0x2803), 0x0200, 0, 0x0000},   {value_uuid(4), 0x1200, 6, 0xC000},
        {u16(0x2902), 0x0A00, 0, 0x8000},   {u16(0x2901), 0x0200, 4, 0x8000},
    };
    Bytes atts = tail(reqs[0], offsetof(gattm_add_svc_req, svc_desc.atts));
    // Checked before the loop, which would otherwise copy descriptors from beyond the end of the
    // message.
    ASSERT_EQ(atts.size(), 12 * sizeof(gattm_att_desc));
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        gattm_att_desc d;
        // Copied out because the byte buffer need not be aligned for the structure.
        std::memcpy(&d, atts.data() + i * sizeof d, sizeof d);
        EXPECT_EQ(Bytes(d.uuid, d.uuid + 16), want[i].uuid);
        EXPECT_EQ(d.perm, want[i].perm);
        EXPECT_EQ(d.max_len, want[i].max_len);
        EXPECT_EQ(d.ext_perm, want[i].ext_perm);
    }
}

TEST_F(BondService, RightAfterStartUpEveryAttributeReadsItsInitialBytes)
{
    // The configuration of the TX value starts as 01 00, with notifications on, while the other
    // two start at zero.
    struct Case {
        int index;
        Bytes value;
    } cases[] = {
        {CS_IDX_TX_VALUE_VAL, Bytes(248, 0)}, {CS_IDX_TX_VALUE_CCC, {0x01, 0x00}}, {CS_IDX_TX_VALUE_USR_DSCP, text("TX_VALUE")},
        {CS_IDX_RX_VALUE_VAL, Bytes(248, 0)}, {CS_IDX_RX_VALUE_CCC, {0x00, 0x00}}, {CS_IDX_RX_VALUE_USR_DSCP, text("RX_VALUE")},
        {CS_IDX_TB_VALUE_VAL, Bytes(6, 0)},   {CS_IDX_TB_VALUE_CCC, {0x00, 0x00}}, {CS_IDX_TB_VALUE_USR_DSCP, text("TB_VALUE")},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.index);
        // The attribute with index i answers at handle S + 1 + i.
        EXPECT_EQ(read_ok(static_cast<uint16_t>(S + 1 + c.index)), c.value);
    }
    EXPECT_EQ(sim.global<ble_whitelist_info>("whitelist_info").wl_filtering_activated, true);
    EXPECT_EQ(cs().tb_ntf_cfg[0], 1);
    EXPECT_TRUE(cs().sentSuccess);
}

TEST_F(BondService, RequestsOutsideTheValuesAreRefusedWithTheirStatus)
{
    struct Read {
        uint16_t handle;
        // Status 1 is an invalid handle and 2 a read that is not permitted. S + 1, S + 5 and S + 9
        // are the three declarations; S + 13 lies one past the last attribute and still gets 2, as
        // does 0xFFFF.
        uint8_t status;
    } reads[] = {{S, 1}, {0x0001, 1}, {S + 1, 2}, {S + 5, 2}, {S + 9, 2}, {S + 13, 2}, {0xFFFF, 2}};
    for (auto &r : reads) {
        SCOPED_TRACE(r.handle);
        // Starts at zero, so an unanswered read shows up as a wrong status.
        uint8_t status = 0;
        EXPECT_TRUE(read(r.handle, status).empty());
        EXPECT_EQ(status, r.status);
    }
    struct Write {
        uint16_t handle, offset;
        // Status 7 is an invalid offset, given to attributes that can be written, and 3 a write
        // that is not permitted. S + 4, S + 8 and S + 12 are the user descriptions.
        uint8_t status;
    } writes[] = {
        {S, 0, 1},  {S, 3, 1} /* the handle wins over the offset */, {RX, 1, 7}, {S + 1 + CS_IDX_TX_VALUE_CCC, 1, 7},
        {TX, 0, 3}, {S + 4, 0, 3}, {S + 8, 0, 3}, {TB, 0, 3}, {S + 12, 0, 3}, {S + 13, 0, 3},
    };
    for (auto &w : writes) {
        SCOPED_TRACE(testing::Message() << w.handle << " at " << w.offset);
        EXPECT_EQ(write(w.handle, {0x5A}, w.offset), w.status);
    }
    // A refused write must leave nothing behind: no stored byte, no new test value, no change flag
    // and nothing on the UART.
    EXPECT_EQ(Bytes(cs().rx_value, cs().rx_value + 248), Bytes(248, 0));
    EXPECT_EQ(cs().tb_test, 0);
    EXPECT_FALSE(cs().rx_value_changed);
    EXPECT_TRUE(uart_out().empty());
}

TEST_F(BondService, AShorterWriteChangesItsOwnLengthAndAReadReturnsAllOfTheValue)
{
    const Bytes twenty = bytes_from(0x20, 20), ten = bytes_from(0x90, 10);
    EXPECT_EQ(write(RX, twenty), 0);
    EXPECT_EQ(write(RX, ten), 0);
    // Bytes 0 to 9 come from the second write, 10 to 19 are left from the first (0x2A to 0x33),
    // and the rest is still zero. The value does not remember how long the last write was.
    Bytes want(248, 0);
    std::copy(twenty.begin(), twenty.end(), want.begin());
    std::copy(ten.begin(), ten.end(), want.begin());
    EXPECT_EQ(read_ok(RX), want);
    EXPECT_TRUE(cs().rx_value_changed);
}

TEST_F(BondService, TheTbValueShowsTheTestValueTheWritesDrawAndTheStoredConfiguration)
{
    after_timer(APP_TEST_TIMER);
    sim.run_for(1 * SEC);
    EXPECT_EQ(write(RX, {0x01}), 0);
    Bytes tb = read_ok(TB);
    ASSERT_EQ(tb.size(), 6u);
    // Both test bytes are drawn at random from ranges of twenty values, so the test can check
    // limits but no exact numbers.
    EXPECT_GE(tb[0], 80);
    EXPECT_LE(tb[0], 99);
    EXPECT_GE(tb[1], 10);
    EXPECT_LE(tb[1], 29);
    EXPECT_EQ(Bytes(tb.begin() + 2, tb.end()), Bytes(4, 0));

    // The TB configuration is stored though nothing is ever notified: it shows in both reads.
    const uint16_t tb_cccd = S + 1 + CS_IDX_TB_VALUE_CCC;
    EXPECT_EQ(write(tb_cccd, {0x01, 0x02}), 0);
    EXPECT_EQ(read_ok(tb_cccd), (Bytes{0x01, 0x02}));
    tb = read_ok(TB);
    // Bytes 3 and 4 of the value repeat the two configuration bytes just written.
    EXPECT_EQ(Bytes(tb.begin() + 3, tb.end()), (Bytes{0x01, 0x02, 0x00}));
    sim.run_for(2 * SEC);
    EXPECT_TRUE(messages(GATTC_SEND_EVT_CMD).empty());

    // A one-byte write reaches only the low byte.
    const uint16_t rx_cccd = S + 1 + CS_IDX_RX_VALUE_CCC;
    EXPECT_EQ(write(rx_cccd, {0x00, 0x01}), 0);
    EXPECT_EQ(write(rx_cccd, {0x05}), 0);
    // The high byte 0x01 is left from the two-byte write before.
    EXPECT_EQ(read_ok(rx_cccd), (Bytes{0x05, 0x01}));
}

// Writes of up to 248 bytes; a transfer holds 488 bytes, counted from its first.
TEST_F(BondService, WritesJoinARunningTransferWhileItStaysWithin488BytesAndQueueInOrderBeyond)
{
    const Bytes a = bytes_from(0x00, 248), b = bytes_from(0x40, 140), c = bytes_from(0x80, 101),
                d = bytes_from(0xD0, 100), e = bytes_from(0x10, 240);
    // The first write finds the transmitter idle and starts a transfer of its own. Each later one
    // either extends that transfer or waits in the queue.
    EXPECT_EQ(write(RX, a), 0);
    EXPECT_TRUE(vchip::dma::channel_running(0));
    EXPECT_EQ(tx_length(), 248u) << "at once, to an idle transmitter";
    EXPECT_EQ(write(RX, b), 0);
    EXPECT_EQ(tx_length(), 388u) << "joined the running transfer";
    EXPECT_EQ(write(RX, c), 0);
    EXPECT_EQ(write(RX, d), 0);
    EXPECT_EQ(tx_length(), 388u);
    // With 388 bytes under way, d alone would give exactly 488. Letting it in would put its bytes
    // on the UART ahead of c, so a queue that is not empty holds back every later write.
    EXPECT_EQ(queue(), (std::vector<Bytes>{c, d})) << "c would make 489; d would fit, but not past c";
    drain(3 * SEC);
    EXPECT_EQ(uart_out(), concat({a, b, c, d})) << "every byte, in the order of the writes";
    EXPECT_TRUE(queue().empty()) << "the tail went on without a further write";

    // A transfer may hold 488 bytes exactly.
    EXPECT_EQ(write(RX, a), 0);
    // 248 + 240 = 488, so this write reaches the limit without passing it.
    EXPECT_EQ(write(RX, e), 0);
    EXPECT_EQ(tx_length(), 488u);
    EXPECT_TRUE(queue().empty());
    drain(3 * SEC);
    EXPECT_EQ(uart_out(), concat({a, b, c, d, a, e}));
    // Each queued write takes a heap node, and all of them must be given back once their bytes are
    // out.
    EXPECT_EQ(vchip::heap::blocks(), 0u);
}

TEST_F(BondService, AWriteWithoutRoomForItsNodeIsRefusedAndNoneOfItsBytesLeave)
{
    // 248 + 248 = 496 is over the limit, so b has to be queued, and c then has to line up behind
    // it. That makes c need a node, which is what the test denies it.
    const Bytes a = bytes_from(0x00, 248), b = bytes_from(0x40, 248), c = bytes_from(0x80, 100);
    EXPECT_EQ(write(RX, a), 0);
    EXPECT_EQ(write(RX, b), 0);
    ASSERT_EQ(queue(), std::vector<Bytes>{b});
    const Bytes rx_before(cs().rx_value, cs().rx_value + 248);

    vchip::heap::fail_next(1);
    EXPECT_EQ(write(RX, c), ATT_ERR_INSUFF_RESOURCE);
    EXPECT_EQ(queue(), std::vector<Bytes>{b});
    // The value is unchanged too, so the node has to be obtained before any byte is copied. In the
    // other order a refused write would still show up in a read.
    EXPECT_EQ(Bytes(cs().rx_value, cs().rx_value + 248), rx_before);

    // A full heap, the same way: the write is refused whole, the earlier ones go on.
    vchip::heap::set_limit(vchip::heap::in_use());
    EXPECT_EQ(write(RX, c), ATT_ERR_INSUFF_RESOURCE);
    drain(3 * SEC);
    EXPECT_EQ(uart_out(), concat({a, b}));
    // The heap limit still stands: the write goes through because the queue has drained, not
    // because the heap was widened.
    EXPECT_EQ(write(RX, c), 0) << "room again once the queue went out";
    drain();
    EXPECT_EQ(uart_out(), concat({a, b, c}));
}

TEST_F(BondService, AReadAndAWriteAreAnsweredToTheLinkThatAsked)
{
    // A second link's requests (a link with no slot here: the stack only passes on requests of
    // links it serves) go back to that link's GATT controller.
    sim::inject_read_req(TB, 3);
    sim::run_until_delivered(sim, GATTC_READ_CFM, 100 * MS);
    // The other tests use link 0, where an answer sent to a fixed link would go unnoticed. Link 3
    // shows that the destination is taken from the request.
    EXPECT_EQ(messages(GATTC_READ_CFM).back().dest, KE_BUILD_ID(TASK_GATTC, 3));
    sim::inject_write_req(RX, {0x01}, 0, 3);
    sim::run_until_delivered(sim, GATTC_WRITE_CFM, 100 * MS);
    EXPECT_EQ(messages(GATTC_WRITE_CFM).back().dest, KE_BUILD_ID(TASK_GATTC, 3));
}

} // namespace
} // namespace bondimg
