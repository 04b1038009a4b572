// Keys never reach the timeline: the message trace shows "xx" for every key a stack message
// carries, and a whole encrypted session of the bonding bridge with every trace category on
// holds none of the keys that went through it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "bond.h"

namespace bondimg {
namespace {

using sim::Bytes;

// Copies a record's memory into a buffer of the wanted size. A larger size leaves zeros behind the
// record and a smaller one cuts it off; taking the minimum keeps the copy inside both.
template <typename T>
Bytes bytes_of(const T &record, size_t size = sizeof(T))
{
    Bytes b(size);
    std::memcpy(b.data(), &record, std::min(size, sizeof(T)));
    return b;
}

// Gives the text the message trace would show for these bytes, so the masking can be tested
// without sending a message through the stack.
std::string masked(ke_msg_id_t id, const Bytes &b)
{
    return vchip::kernel::masked_hex(id, b.data(), b.size());
}

// "xx" at each byte of [from, from + n), the bytes' hex elsewhere.
bool hidden(const std::string &text, size_t from, size_t n)
{
    // Each byte takes three characters, two digits and a separator, so byte 2 starts at character
    // 6. One byte shown in plain hex is enough to fail the whole range.
    for (size_t i = from; i < from + n; i++)
        if (text.compare(3 * i, 2, "xx") != 0)
            return false;
    return true;
}

class KeyMasking : public BondAir {};

TEST_F(KeyMasking, EachKeyFieldIsHiddenAndTheFieldsAroundItStay)
{
    // The request field decides what the data part holds, so masking has to look at it and not at
    // the message id alone. Here it announces an LTK, which lies at the very start of the data.
    gapc_bond_cfm ltk{};
    ltk.request = GAPC_LTK_EXCH;
    std::memset(ltk.data.ltk.ltk.key, 0x11, GAP_KEY_LEN);
    ltk.data.ltk.ediv = 0x2474;
    std::string t = masked(GAPC_BOND_CFM, bytes_of(ltk));
    EXPECT_TRUE(hidden(t, offsetof(gapc_bond_cfm, data), GAP_KEY_LEN)) << t;
    // EDIV is stored low byte first, so 0x2474 appears as "74 24".
    EXPECT_NE(t.find("74 24"), std::string::npos) << "EDIV is not secret: " << t;

    // The same message id with another request: the bytes that were hidden above must now show.
    gapc_bond_cfm features{};
    features.request = GAPC_PAIRING_RSP;
    features.data.pairing_feat.iocap = 0x03;
    EXPECT_EQ(masked(GAPC_BOND_CFM, bytes_of(features)).find("xx"), std::string::npos)
        << "pairing features hold no key";

    // The key is left all zero and must still be hidden, because masking goes by position and not
    // by content.
    gapc_bond_ind irk{};
    irk.info = GAPC_IRK_EXCH;
    EXPECT_TRUE(hidden(masked(GAPC_BOND_IND, bytes_of(irk)), offsetof(gapc_bond_ind, data), GAP_KEY_LEN));
    gapc_bond_ind failed{};
    failed.info = GAPC_PAIRING_FAILED;
    EXPECT_EQ(masked(GAPC_BOND_IND, bytes_of(failed)).find("xx"), std::string::npos);

    // A resolving list of two entries: both keys of each entry, not the identity addresses.
    Bytes ral(offsetof(gapm_ral_mgt_cmd, devices) + 2 * sizeof(gap_ral_dev_info), 0x5A);
    // The first two bytes are set to the operation and the number of entries; the rest keeps the
    // filler 0x5A, so a byte that isn't masked reads "5a".
    ral[0] = GAPM_ADD_DEV_IN_RAL;
    ral[1] = 2;
    t = masked(GAPM_RAL_MGT_CMD, ral);
    for (size_t e = 0; e < 2; e++) {
        size_t entry = offsetof(gapm_ral_mgt_cmd, devices) + e * sizeof(gap_ral_dev_info);
        // The range is two keys long and starts at the peer's, so it also covers the key that
        // directly follows it in the entry. Checking the second entry shows that masking steps on
        // by the entry size.
        EXPECT_TRUE(hidden(t, entry + offsetof(gap_ral_dev_info, peer_irk), 2 * GAP_KEY_LEN)) << t;
        EXPECT_FALSE(hidden(t, entry + offsetof(gap_ral_dev_info, addr), 1)) << t;
    }
    // Three IRKs to resolve against.
    Bytes resolve(offsetof(gapm_resolv_addr_cmd, irk) + 3 * GAP_KEY_LEN, 0x5A);
    // No count is set in this record, so the bytes before the keys are filler too; what has to be
    // hidden is the three keys the buffer has room for.
    t = masked(GAPM_RESOLV_ADDR_CMD, resolve);
    EXPECT_TRUE(hidden(t, offsetof(gapm_resolv_addr_cmd, irk), 3 * GAP_KEY_LEN)) << t;
    EXPECT_FALSE(hidden(t, offsetof(gapm_resolv_addr_cmd, addr), 1));

    // Messages whose key sits at one fixed offset. GAPC_CONNECTION_CFM appears twice because it
    // carries two signing keys, each with its own offset.
    struct Single {
        ke_msg_id_t id;
        size_t size, offset;
    } singles[] = {
        {GAPC_ENCRYPT_CFM, sizeof(gapc_encrypt_cfm), offsetof(gapc_encrypt_cfm, ltk)},
        {GAPC_CONNECTION_CFM, sizeof(gapc_connection_cfm), offsetof(gapc_connection_cfm, lcsrk)},
        {GAPC_CONNECTION_CFM, sizeof(gapc_connection_cfm), offsetof(gapc_connection_cfm, rcsrk)},
        {GAPM_SET_DEV_CONFIG_CMD, sizeof(gapm_set_dev_config_cmd), offsetof(gapm_set_dev_config_cmd, irk)},
        {GAPM_ADDR_SOLVED_IND, sizeof(gapm_addr_solved_ind), offsetof(gapm_addr_solved_ind, irk)},
    };
    for (const Single &s : singles)
        EXPECT_TRUE(hidden(masked(s.id, Bytes(s.size, 0x5A)), s.offset, GAP_KEY_LEN)) << vchip::kernel::msg_name(s.id);
    EXPECT_EQ(masked(GAPC_ENCRYPT_REQ_IND, Bytes(sizeof(gapc_encrypt_req_ind), 0x5A)).find("xx"), std::string::npos)
        << "EDIV and Rand show";
}

TEST_F(KeyMasking, AnEncryptedSessionWithEveryTraceCategoryOnShowsNoKey)
{
    // Capturing starts before boot, so whatever the device traces while it loads its bonds is
    // searched as well.
    tbtest::TraceCapture trace(vchip::trace::all);
    BondInfo_Type b = bond_of(central_addr(), ADDR_PUBLIC, 6);
    // The second bond belongs to a peer that never connects. Its keys must stay out of the trace
    // too, though no link ever uses them.
    boot_with({{0, b}, {1, bond(7)}});
    connect_and_settle();
    sim::LinkKey k;
    std::copy(b.LTK, b.LTK + GAP_KEY_LEN, k.ltk.begin());
    k.ediv = b.EDIV;
    std::copy(b.RAND, b.RAND + GAP_RAND_NB_LEN, k.rand.begin());
    central->encrypt(k);
    ASSERT_TRUE(run().ok);
    central->read(TB);
    ASSERT_TRUE(run().ok);
    central->disconnect();
    run();

    std::string text = trace.text();
    // Without these messages in the text, the search for keys would succeed simply because nothing
    // that carries one had been traced.
    ASSERT_NE(text.find("GAPC_ENCRYPT_CFM"), std::string::npos) << "the key went through the trace's view";
    ASSERT_NE(text.find("GAPC_CONNECTION_CFM"), std::string::npos);
    EXPECT_NE(text.find("encrypted L2CAP, "), std::string::npos) << "the air lines name encrypted PDUs, no content";
    ChipKeys chip = chip_keys();
    BondInfo_Type other = bond(7);
    const uint8_t *keys[] = {b.LTK, b.CSRK, b.IRK, other.LTK, other.IRK, chip.irk, chip.csrk};
    for (const uint8_t *key : keys) {
        // The three ways a dump might join the bytes: "5a 5b", "5a5b" and "5a:5b".
        for (const char *sep : {" ", "", ":"}) {
            // Takes bytes 4 to 11, the middle of the key, so a dump that leaves out a few bytes at
            // either end is still caught.
            std::string h = vchip::trace::hex(key + 4, 8, sep); // any 8 bytes of a key give it away
            EXPECT_EQ(text.find(h), std::string::npos) << h;
        }
    }
}

} // namespace
} // namespace bondimg
