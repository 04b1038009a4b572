// Link encryption through the air: the bonding bridge answers the stack's key request from its
// bond list, the simulated central brings the key. The right key encrypts the link and ATT goes
// on over it; a key the device does not know is refused and the link stays up in the clear; a
// wrong LTK behind the right EDIV and Rand ends the link on both sides with a MIC failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "bond.h"

namespace bondimg {
namespace {

using sim::Bytes;
using vchip::ll::Dir;
using vchip::ll::Packet;

// Builds the central's key from the same bond record the device boots with, so both ends agree by
// default. The failure tests take this result and change one bit of a single field, which leaves
// the other two fields matching the device's copy.
sim::LinkKey key_of(const BondInfo_Type &b)
{
    sim::LinkKey k;
    std::copy(b.LTK, b.LTK + GAP_KEY_LEN, k.ltk.begin());
    k.ediv = b.EDIV;
    std::copy(b.RAND, b.RAND + GAP_RAND_NB_LEN, k.rand.begin());
    return k;
}

class Encryption : public BondAir {
protected:
    void SetUp() override
    {
        BondAir::SetUp();
        // The bond is made for the address the central connects from and is in place before boot,
        // so the device already holds this key when the first connection comes up.
        b = bond_of(central_addr(), ADDR_PUBLIC, 3);
        boot_with({{2, b}});
        // Registered before the connection is made, so the record starts with the link's first
        // packet. Filtering on the advertising access address keeps only traffic that belongs to a
        // connection.
        air->add_observer([this](const Packet &p, bool) {
            if (p.access_address != vchip::ll::ADV_ACCESS_ADDRESS)
                seen.push_back(p);
        });
        connect_and_settle();
    }
    // Data PDUs with a payload in one direction, from the index on.
    std::vector<Packet> data(Dir dir, size_t from = 0) const
    {
        // The second header byte is the payload length, so the empty PDUs that merely keep the
        // link going are left out. An index taken from seen.size() before an exchange limits the
        // result to packets sent after it.
        std::vector<Packet> out;
        for (size_t i = from; i < seen.size(); i++)
            if (seen[i].dir == dir && seen[i].pdu[1] != 0)
                out.push_back(seen[i]);
        return out;
    }
    static bool carries(const Packet &p, const Bytes &needle)
    {
        // The search starts behind the two header bytes, so a PDU must have at least those two;
        // the packets that data() returns do. An empty needle would match any packet with a
        // payload.
        return std::search(p.pdu.begin() + 2, p.pdu.end(), needle.begin(), needle.end()) != p.pdu.end();
    }

    BondInfo_Type b;
    // Grows through the whole test, across reconnections too, and is never cleared, so tests mark
    // a position in it instead.
    std::vector<Packet> seen;
};

TEST_F(Encryption, TheBondedKeyEncryptsTheLinkAndAttGoesOnOverIt)
{
    central->encrypt(key_of(b));
    const sim::Result &r = run();
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "encrypt: encryption on");
    EXPECT_TRUE(central->link()->encrypted());

    // The device's side of the same start: one request carrying the central's EDIV and Rand, one
    // answer that a key was found, and one report that encryption is on. The size assertions come
    // first because the records are then taken by index.
    auto req = messages(GAPC_ENCRYPT_REQ_IND);
    ASSERT_EQ(req.size(), 1u);
    auto ind = record_of<gapc_encrypt_req_ind>(req[0]);
    EXPECT_EQ(ind.ediv, b.EDIV);
    EXPECT_EQ(std::memcmp(ind.rand_nb.nb, b.RAND, GAP_RAND_NB_LEN), 0);
    ASSERT_EQ(messages(GAPC_ENCRYPT_CFM).size(), 1u);
    EXPECT_EQ(record_of<gapc_encrypt_cfm>(messages(GAPC_ENCRYPT_CFM)[0]).found, 1);
    EXPECT_EQ(messages(GAPC_ENCRYPT_IND).size(), 1u);

    // A read and a write both ways over the encrypted link; on air neither value shows.
    size_t mark = seen.size();
    central->read(static_cast<uint16_t>(S + 1 + CS_IDX_RX_VALUE_USR_DSCP));
    EXPECT_EQ(run().value, (Bytes{'R', 'X', '_', 'V', 'A', 'L', 'U', 'E'}));
    central->write(RX, Bytes{0x5A, 0x5B, 0x5C});
    EXPECT_TRUE(run().ok) << central->last().text;
    // Only packets from the mark on count, since those before it include traffic sent in the
    // clear. Both lists must hold something, or the loops below would pass without having looked
    // at a packet.
    auto to_central = data(Dir::PERIPHERAL_TO_CENTRAL, mark);
    auto to_device = data(Dir::CENTRAL_TO_PERIPHERAL, mark);
    ASSERT_FALSE(to_central.empty());
    ASSERT_FALSE(to_device.empty());
    // The first four of the value's eight bytes are enough to recognise it in a response.
    for (auto &p : to_central)
        EXPECT_FALSE(carries(p, {'R', 'X', '_', 'V'}));
    for (auto &p : to_device)
        EXPECT_FALSE(carries(p, {0x5A, 0x5B, 0x5C})) << "the write request is ciphertext";
}

TEST_F(Encryption, AKeyTheDeviceDoesNotKnowIsRefusedAndTheLinkStaysUpInTheClear)
{
    sim::LinkKey wrong = key_of(b);
    // EDIV and LTK stay right and one bit of Rand differs, so this passes only if the device
    // compares Rand as well and does not settle for a matching EDIV.
    wrong.rand[0] ^= 0x01;
    central->encrypt(wrong);
    const sim::Result &r = run();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.hci_error, 0x06) << r.text;
    EXPECT_EQ(r.text, "encrypt: failed: 0x06 (PIN or key missing)");
    EXPECT_EQ(record_of<gapc_encrypt_cfm>(messages(GAPC_ENCRYPT_CFM).at(0)).found, 0);
    EXPECT_TRUE(messages(GAPC_ENCRYPT_IND).empty());

    // A refused start must not cost the connection. This is an assertion because the link is used
    // directly below.
    ASSERT_TRUE(central->connected());
    EXPECT_FALSE(central->link()->encrypted());
    // This descriptor can be read without encryption, whereas RX cannot, so it shows that ATT
    // still works on a link in the clear.
    central->read(static_cast<uint16_t>(S + 1 + CS_IDX_RX_VALUE_USR_DSCP));
    EXPECT_EQ(run().value, (Bytes{'R', 'X', '_', 'V', 'A', 'L', 'U', 'E'})) << "ATT goes on unencrypted";
}

TEST_F(Encryption, ARefusedReencryptionLeavesTheLinkInTheClearAndItsAttributesClosed)
{
    central->encrypt(key_of(b));
    ASSERT_TRUE(run().ok);
    // Reading RX successfully while encrypted is the control: it shows that the error at the end
    // comes from the lost encryption and not from an attribute that can't be read at all.
    central->read(RX);
    ASSERT_EQ(run().att_error, 0);
    sim::LinkKey wrong = key_of(b);
    wrong.ediv ^= 0x0100;
    // Starting again on an encrypted link first pauses the encryption. The key is refused only
    // after that, so the link is left in the clear and does not fall back to the old keys.
    central->encrypt(wrong);
    EXPECT_EQ(run().hci_error, 0x06);
    ASSERT_TRUE(central->connected());
    EXPECT_FALSE(central->link()->encrypted()) << "the pause came first";
    central->read(RX);
    EXPECT_EQ(run().att_error, ATT_ERR_INSUFF_ENC) << "the stack no longer counts the link encrypted";
}

TEST_F(Encryption, AWrongLtkBehindTheRightEdivAndRandEndsTheLinkOnBothSidesWithAMicFailure)
{
    sim::LinkKey wrong = key_of(b);
    // EDIV and Rand still match, so the device finds its bond and the start goes ahead. The two
    // sides then derive different session keys, and the difference shows only when an encrypted
    // packet fails its integrity check.
    wrong.ltk[15] ^= 0x80;
    central->encrypt(wrong);
    const sim::Result &r = run();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.hci_error, 0x3D) << r.text;
    EXPECT_FALSE(central->connected());
    ASSERT_EQ(central->disconnections().size(), 1u);
    EXPECT_EQ(central->disconnections()[0], 0x3D);
    // The central's result can arrive before the device's stack has reported the loss, so the
    // simulation runs a little further before the device's messages are read.
    sim.run_for(10 * MS);
    auto gone = messages(GAPC_DISCONNECT_IND);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(record_of<gapc_disconnect_ind>(gone[0]).reason, 0x3D);
    EXPECT_TRUE(messages(GAPC_ENCRYPT_IND).empty());
}

TEST_F(Encryption, AnEncryptedLinkIsEncryptedAgainAfterAPauseAndANewConnectionWithTheStoredKey)
{
    central->encrypt(key_of(b));
    ASSERT_TRUE(run().ok);
    // The link is already encrypted here, so this goes through the pause and then a fresh start
    // with the same stored key.
    central->encrypt(key_of(b));
    const sim::Result &again = run();
    ASSERT_TRUE(again.ok) << again.text;
    central->read(TB);
    EXPECT_TRUE(run().ok) << "ATT over the new keys";

    central->disconnect();
    ASSERT_TRUE(run().ok);
    sim.run_for(100 * MS);
    connect_and_settle();
    EXPECT_FALSE(central->link()->encrypted()) << "a new link starts in the clear";
    central->encrypt(key_of(b));
    ASSERT_TRUE(run().ok) << central->last().text;
    central->read(TB);
    EXPECT_TRUE(run().ok);
    // The messages add up over both connections: one for the first start, one for the start after
    // the pause and one on the new link.
    EXPECT_EQ(messages(GAPC_ENCRYPT_IND).size(), 3u);
}

} // namespace
} // namespace bondimg
