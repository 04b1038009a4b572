// Pairing end to end through the air with the bonding bridge as the device: the simulated central
// pairs (legacy and Secure Connections, Just Works), the keys the application handed the stack
// and the keys it was told of are the ones the central stored, and the bond the application wrote
// re-encrypts a later connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "bond.h"

namespace bondimg {
namespace {

using sim::PairOptions;

template <size_t N>
Bytes bytes(const uint8_t (&a)[N])
{
    return Bytes(a, a + N);
}
template <size_t N>
Bytes bytes(const std::array<uint8_t, N> &a)
{
    return Bytes(a.begin(), a.end());
}

// The application's answers of one kind, and the stack's reports of one kind.
std::vector<gapc_bond_cfm> confirmations(uint8_t request)
{
    std::vector<gapc_bond_cfm> out;
    for (auto &e : messages(GAPC_BOND_CFM))
        if (record_of<gapc_bond_cfm>(e).request == request)
            out.push_back(record_of<gapc_bond_cfm>(e));
    return out;
}
std::vector<gapc_bond_ind> reports(uint8_t info)
{
    std::vector<gapc_bond_ind> out;
    for (auto &e : messages(GAPC_BOND_IND))
        if (record_of<gapc_bond_ind>(e).info == info)
            out.push_back(record_of<gapc_bond_ind>(e));
    return out;
}

class Pairing : public BondAir {
protected:
    void SetUp() override
    {
        BondAir::SetUp();
        boot_with({});
        connect_and_settle();
    }
};

struct Mode {
    const char *name;
    PairOptions::Mode mode;
    bool sc;
};

class PairingModes : public Pairing, public ::testing::WithParamInterface<Mode> {};

TEST_P(PairingModes, KeysTheApplicationGaveAndHeardAreTheOnesTheCentralStored)
{
    PairOptions o;
    o.mode = GetParam().mode;
    central->pair(o);
    const sim::Result &r = run();
    ASSERT_TRUE(r.ok) << r.text;
    sim.run_for(100 * MS);

    const sim::PeerKeys *k = central->keys();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->secure_connections, GetParam().sc);
    EXPECT_FALSE(k->authenticated);
    EXPECT_EQ(k->key_size, 16);

    // The device's identity and signing keys, as the application handed them out.
    auto irk = confirmations(GAPC_IRK_EXCH);
    auto csrk = confirmations(GAPC_CSRK_EXCH);
    ASSERT_EQ(irk.size(), 1u);
    ASSERT_EQ(csrk.size(), 1u);
    ASSERT_TRUE(k->has_irk && k->has_csrk);
    EXPECT_EQ(bytes(k->irk), bytes(irk[0].data.irk.irk.key));
    EXPECT_EQ(Bytes(k->identity.addr, k->identity.addr + 6), bytes(irk[0].data.irk.addr.addr.addr));
    EXPECT_EQ(k->identity.type, irk[0].data.irk.addr.addr_type);
    EXPECT_EQ(bytes(k->csrk), bytes(csrk[0].data.csrk.key));

    // The LTK: the application's own with legacy pairing, the one both sides derived with SC.
    ASSERT_TRUE(k->has_ltk);
    if (GetParam().sc) {
        EXPECT_TRUE(confirmations(GAPC_LTK_EXCH).empty());
        auto ltk = reports(GAPC_LTK_EXCH);
        ASSERT_EQ(ltk.size(), 1u);
        EXPECT_EQ(bytes(k->ltk), bytes(ltk[0].data.ltk.ltk.key));
        EXPECT_EQ(ltk[0].data.ltk.ediv, 0);
        EXPECT_EQ(bytes(ltk[0].data.ltk.randnb.nb), Bytes(8, 0));
        EXPECT_EQ(k->ediv, 0);
    } else {
        auto ltk = confirmations(GAPC_LTK_EXCH);
        ASSERT_EQ(ltk.size(), 1u);
        EXPECT_EQ(bytes(k->ltk), bytes(ltk[0].data.ltk.ltk.key));
        EXPECT_EQ(k->ediv, ltk[0].data.ltk.ediv);
        EXPECT_EQ(bytes(k->rand), bytes(ltk[0].data.ltk.randnb.nb));
    }

    // The central's keys, reported to the application.
    auto cirk = reports(GAPC_IRK_EXCH);
    auto ccsrk = reports(GAPC_CSRK_EXCH);
    ASSERT_EQ(cirk.size(), 1u);
    ASSERT_EQ(ccsrk.size(), 1u);
    EXPECT_EQ(bytes(cirk[0].data.irk.irk.key), bytes(central->config().irk));
    EXPECT_EQ(bytes(cirk[0].data.irk.addr.addr.addr), Bytes(central_addr(), central_addr() + 6));
    EXPECT_EQ(bytes(ccsrk[0].data.csrk.key), bytes(central->config().csrk));

    // The pairing request opens the exchange and success closes it.
    auto req = messages(GAPC_BOND_REQ_IND);
    auto ind = messages(GAPC_BOND_IND);
    ASSERT_FALSE(req.empty());
    ASSERT_FALSE(ind.empty());
    EXPECT_EQ(record_of<gapc_bond_req_ind>(req.front()).request, GAPC_PAIRING_REQ);
    auto last = record_of<gapc_bond_ind>(ind.back());
    EXPECT_EQ(last.info, GAPC_PAIRING_SUCCEED);
    EXPECT_EQ(last.data.auth, GetParam().sc ? GAP_AUTH_REQ_SEC_CON_BOND : GAP_AUTH_REQ_NO_MITM_BOND);
    EXPECT_LT(req.front().t, ind.front().t);
    EXPECT_TRUE(reports(GAPC_PAIRING_FAILED).empty());
}

TEST_P(PairingModes, TheStoredKeysEncryptTheNextConnection)
{
    PairOptions o;
    o.mode = GetParam().mode;
    central->pair(o);
    ASSERT_TRUE(run().ok) << central->last().text;
    sim.run_for(100 * MS);
    central->disconnect();
    ASSERT_TRUE(run().ok);
    ASSERT_TRUE(connect()) << central->last().text;
    sim.run_for(100 * MS);

    const sim::PeerKeys *k = central->keys();
    ASSERT_NE(k, nullptr);
    sim::LinkKey key;
    key.ltk = k->ltk;
    key.ediv = k->ediv;
    key.rand = k->rand;
    central->encrypt(key);
    const sim::Result &r = run();
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(central->link()->encrypted());
}

INSTANTIATE_TEST_SUITE_P(Both, PairingModes,
                         ::testing::Values(Mode{"Legacy", PairOptions::Mode::LEGACY, false},
                                           Mode{"SecureConnections", PairOptions::Mode::SC, true},
                                           Mode{"WhateverTheDeviceHas", PairOptions::Mode::ANY, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace bondimg
