// Attribute security through the air, on the bonding bridge: its RX value asks for an encrypted
// link. Before encryption a bonded central is told to
// encrypt (0x0F), a stranger that it lacks authentication (0x05), and a write command is dropped
// without a word; once the link is encrypted all three go through.
#include <gtest/gtest.h>

#include <algorithm>

#include "bond.h"

namespace bondimg {
namespace {

using sim::Bytes;

class AttSecurity : public BondAir {
protected:
    // Reads RX, writes it and sends it a write command: the ATT errors of the two requests, and
    // whether the command reached the application.
    struct Outcome {
        uint8_t read, write;
        bool command_delivered;
    };
    Outcome try_all()
    {
        Outcome o{};
        central->read(RX);
        o.read = run().att_error;
        central->write(RX, Bytes{0x31, 0x32});
        o.write = run().att_error;
        size_t before = messages(GATTC_WRITE_REQ_IND).size();
        central->write_command(RX, Bytes{0x33});
        run();
        sim.run_for(100 * MS);
        o.command_delivered = messages(GATTC_WRITE_REQ_IND).size() > before;
        return o;
    }
};

TEST_F(AttSecurity, ABondedCentralIsToldToEncryptAndIsServedOnceItHas)
{
    BondInfo_Type b = bond_of(central_addr(), ADDR_PUBLIC, 4);
    boot_with({{0, b}});
    connect_and_settle();
    tbtest::TraceCapture trace;
    Outcome before = try_all();
    EXPECT_EQ(before.read, ATT_ERR_INSUFF_ENC);
    EXPECT_EQ(before.write, ATT_ERR_INSUFF_ENC);
    EXPECT_FALSE(before.command_delivered);
    EXPECT_TRUE(trace.contains("write command to 0x" + vchip::trace::fmt("%04X", RX) + " dropped (0x0F)"));

    sim::LinkKey k;
    std::copy(b.LTK, b.LTK + GAP_KEY_LEN, k.ltk.begin());
    k.ediv = b.EDIV;
    std::copy(b.RAND, b.RAND + GAP_RAND_NB_LEN, k.rand.begin());
    central->encrypt(k);
    ASSERT_TRUE(run().ok) << central->last().text;
    Outcome after = try_all();
    EXPECT_EQ(after.read, 0);
    EXPECT_EQ(after.write, 0);
    EXPECT_TRUE(after.command_delivered);
}

TEST_F(AttSecurity, AStrangerWithoutKeysLacksAuthentication)
{
    boot_with({});
    connect_and_settle();
    ASSERT_FALSE(record_of<gapc_connection_cfm>(messages(GAPC_CONNECTION_CFM).back()).ltk_present);
    Outcome o = try_all();
    EXPECT_EQ(o.read, ATT_ERR_INSUFF_AUTHEN);
    EXPECT_EQ(o.write, ATT_ERR_INSUFF_AUTHEN);
    EXPECT_FALSE(o.command_delivered);
}

} // namespace
} // namespace bondimg
