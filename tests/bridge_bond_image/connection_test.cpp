// Connections to bridge_bond_image at the stack boundary: the bond looked up by address, or the
// private address resolved against the stored IRKs; the confirmation with or without keys; the
// services only for bonded links; the disconnection, parameter updates and GAP information.
#include <gtest/gtest.h>

#include <cstring>

#include "bond.h"

namespace bondimg {
namespace {

// These values replace the top two bits of the most significant address byte. The bits have this
// meaning for random addresses; a public address may hold any pattern there.
constexpr uint8_t RPA_TOP = 0x40;    // 01 in the two most significant bits
constexpr uint8_t STATIC_TOP = 0xC0; // 11
constexpr uint8_t NRPA_TOP = 0x00;   // 00

// Shares two helpers among the connection tests: one checks the confirmation and what must or must
// not accompany it, the other builds centrals with a chosen kind of random address.
class BondConnection : public BondTest {
protected:
    // Expects exactly one confirmation in the log, so a test must boot afresh before it checks a
    // second link. The bond b is read when with_keys is true and must not be null then; without
    // keys it is ignored. A failing ASSERT leaves this helper, not the calling test.
    void expect_confirmed(bool with_keys, const BondInfo_Type *b = nullptr)
    {
        auto cfms = messages(GAPC_CONNECTION_CFM);
        ASSERT_EQ(cfms.size(), 1u);
        // The link index is the instance number of the connection task, so a confirmation built
        // with a wrong index would go to another link.
        EXPECT_EQ(cfms[0].dest, KE_BUILD_ID(TASK_GAPC, slot().conidx));
        EXPECT_EQ(cfms[0].src, TASK_APP) << "from the slot's instance";
        auto c = record_of<gapc_connection_cfm>(cfms[0]);
        EXPECT_EQ(c.auth, GAP_AUTH_REQ_NO_MITM_BOND);
        EXPECT_EQ(c.svc_changed_ind_enable, 0);
        EXPECT_EQ(c.ltk_present, with_keys);
        EXPECT_EQ(c.rsign_counter, 0u);
        // Without a bond the key fields have to be zero, not merely flagged as absent, so that no
        // bytes of an earlier message or of the chip's own key go out in them.
        const uint8_t zero[GAP_KEY_LEN] = {};
        if (with_keys) {
            EXPECT_EQ(std::memcmp(c.lcsrk.key, chip_keys().csrk, GAP_KEY_LEN), 0) << "the device's own CSRK";
            EXPECT_EQ(c.lsign_counter, 0xFFFFFFFFu);
            EXPECT_EQ(std::memcmp(c.rcsrk.key, b->CSRK, GAP_KEY_LEN), 0) << "the central's, from its bond";
        } else {
            EXPECT_EQ(std::memcmp(c.lcsrk.key, zero, GAP_KEY_LEN), 0);
            EXPECT_EQ(c.lsign_counter, 0u);
            EXPECT_EQ(std::memcmp(c.rcsrk.key, zero, GAP_KEY_LEN), 0);
        }
        // Services only for a bonded link; no link set-up requests of the plain manager.
        EXPECT_EQ(messages(BASS_ENABLE_REQ).size(), with_keys ? 1u : 0u);
        EXPECT_TRUE(messages(GAPC_SET_LE_PKT_SIZE_CMD).empty());
        EXPECT_TRUE(messages(GATTC_EXC_MTU_CMD).empty());
        EXPECT_TRUE(messages(GAPC_SET_PHY_CMD).empty());
    }
    // A central's address of the given kind, derived from n.
    static BondInfo_Type central(uint8_t n, uint8_t top)
    {
        BondInfo_Type b = bond(n, ADDR_RAND);
        // Keeps the low six bits and replaces the top two. A top byte of 0xC7, for example,
        // becomes 0x47 with RPA_TOP and 0x07 with NRPA_TOP, so centrals made from different n
        // still differ in their other bytes.
        b.ADDR[BD_ADDR_LEN - 1] = static_cast<uint8_t>(top | (b.ADDR[BD_ADDR_LEN - 1] & 0x3F));
        return b;
    }
};

// Public, static random and non-resolvable private addresses are looked up in the bond list as
// they are: found, the link gets its keys and its services; not found, neither.
TEST_F(BondConnection, AddressesThatDoNotResolveAreLookedUpAsTheyAre)
{
    // Resolvable addresses are missing from this table because they take another path, covered by
    // the tests further down.
    struct Case {
        const char *what;
        BondInfo_Type central;
        bool stored;
    } cases[] = {
        {"public, bonded", bond(3), true},
        {"static random, bonded", central(4, STATIC_TOP), true},
        {"non-resolvable, bonded", central(5, NRPA_TOP), true},
        {"public, unknown", bond(6), false},
        {"static random, unknown", central(7, STATIC_TOP), false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Another bond sits in slot 0 in every case. The list is therefore never empty, an unknown
        // central has to be told apart from a stored one, and a stored one has to be found beyond
        // the first record.
        Slots list = {{0, bond(20)}};
        if (c.stored)
            list.push_back({4, c.central});
        boot_with(list);
        start();
        connect(c.central.ADDR, c.central.ADDR_TYPE);
        EXPECT_EQ(slot().state, APPM_CONNECTED);
        // Nothing may be resolved here although the list is not empty: the kind of address decides
        // this, not the presence of bonds.
        EXPECT_TRUE(messages(GAPM_RESOLV_ADDR_CMD).empty());
        expect_confirmed(c.stored, &c.central);
        if (c.stored) {
            BondInfo_Type want = c.central;
            // The state of a stored record is its slot number plus one, so slot 4 gives 5.
            want.STATE = 5;
            EXPECT_TRUE(same_record(slot().bond_info, want)) << "the stored bond, whole";
        } else {
            // An unknown central leaves the slot marked as having no bond, yet its address and
            // address type are taken over from the connection.
            EXPECT_EQ(slot().bond_info.STATE, BOND_INFO_STATE_ERASED);
            EXPECT_EQ(Bytes(slot().bond_info.ADDR, slot().bond_info.ADDR + 6),
                      Bytes(c.central.ADDR, c.central.ADDR + 6));
            EXPECT_EQ(slot().bond_info.ADDR_TYPE, c.central.ADDR_TYPE);
        }
        EXPECT_EQ(messages(GAPM_START_ADVERTISE_CMD).size(), 1u) << "connected: no new advertising";
    }
}

TEST_F(BondConnection, AStoredBondIsFoundOnlyWithItsOwnAddressType)
{
    // The bond is stored with a random address type. Comparing the six address bytes alone would
    // find it and give its keys to a different device.
    BondInfo_Type b = central(4, STATIC_TOP);
    boot_with({{0, b}});
    start();
    connect(b.ADDR, ADDR_PUBLIC); // the same six bytes as a public address
    expect_confirmed(false);
}

// A resolvable address is never looked up as it is: without a stored IRK there is nothing to
// resolve it with, and the central is served without keys at once.
TEST_F(BondConnection, APrivateAddressWithNoIrkStoredIsConfirmedAtOnceWithoutKeys)
{
    BondInfo_Type rpa = central(8, RPA_TOP);
    for (bool list_empty : {true, false}) {
        SCOPED_TRACE(list_empty ? "empty bond list" : "bonds without IRK, one with this very address");
        // This bond has the very address the central uses and an all-zero IRK, which counts as no
        // IRK. Looking the address up directly would find it and confirm with keys, so the
        // confirmation without keys shows that no such lookup took place.
        BondInfo_Type same_addr = rpa;
        std::memset(same_addr.IRK, 0, GAP_KEY_LEN);
        boot_with(list_empty ? Slots{} : Slots{{0, bond(1, ADDR_PUBLIC, false)}, {1, same_addr}});
        start();
        connect(rpa.ADDR, ADDR_RAND);
        EXPECT_TRUE(messages(GAPM_RESOLV_ADDR_CMD).empty());
        expect_confirmed(false);
        EXPECT_EQ(slot().bond_info.STATE, BOND_INFO_STATE_ERASED);
    }
}

// Leaves each test with a link that is up but not yet confirmed, waiting for the outcome of the
// address resolution. The tests then deliver that outcome themselves.
class BondResolution : public BondConnection {
protected:
    void SetUp() override
    {
        BondConnection::SetUp();
        // The slots are chosen with gaps, and the bond without an IRK lies between the two that
        // have one, so leaving it out must not cut the key list short.
        boot_with({{1, b1}, {2, no_irk}, {6, b6}});
        start();
        connect(rpa.ADDR, ADDR_RAND);
    }
    const BondInfo_Type b1 = bond(1), no_irk = bond(2, ADDR_PUBLIC, false), b6 = bond(6, ADDR_RAND);
    // The address merely has the bits of a resolvable one; it is not computed from a stored IRK.
    // Which key matches is decided by the message a test delivers.
    const BondInfo_Type rpa = central(9, RPA_TOP);
};

TEST_F(BondResolution, APrivateAddressIsResolvedAgainstTheStoredIrksBeforeAnyConfirmation)
{
    auto cmds = messages(GAPM_RESOLV_ADDR_CMD);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].dest, TASK_GAPM);
    EXPECT_EQ(cmds[0].src, KE_BUILD_ID(TASK_APP, 0)) << "from the slot's instance";
    auto c = record_of<gapm_resolv_addr_cmd>(cmds[0]);
    EXPECT_EQ(c.operation, GAPM_RESOLV_ADDR);
    EXPECT_EQ(Bytes(c.addr.addr, c.addr.addr + 6), Bytes(rpa.ADDR, rpa.ADDR + 6));
    ASSERT_EQ(c.nb_key, 2) << "the bond without an IRK is left out";
    // The keys follow one another without a gap for slot 2: the 16 bytes of slot 1, then the 16 of
    // slot 6, which makes 32 bytes for a count of 2.
    Bytes keys(b1.IRK, b1.IRK + GAP_KEY_LEN);
    keys.insert(keys.end(), b6.IRK, b6.IRK + GAP_KEY_LEN);
    EXPECT_EQ(tail(cmds[0], offsetof(gapm_resolv_addr_cmd, irk)), keys) << "in bond-list order";

    EXPECT_TRUE(messages(GAPC_CONNECTION_CFM).empty());
    EXPECT_EQ(slot().state, APPM_CONNECTED);
    EXPECT_EQ(slot().bond_info.STATE, BOND_INFO_STATE_ERASED);
}

TEST_F(BondResolution, AnAddressNoIrkResolvesIsConfirmedWithoutKeys)
{
    // When no key fits, this completion is the only answer, so it has to trigger the confirmation;
    // otherwise the link would stay unconfirmed.
    gapm_cmp(GAPM_RESOLV_ADDR, GAP_ERR_NOT_FOUND);
    expect_confirmed(false);
    EXPECT_EQ(slot().bond_info.STATE, BOND_INFO_STATE_ERASED);
}

TEST_F(BondResolution, AResolvedAddressBringsItsBondAndIsConfirmedWithItsKeys)
{
    // The indication names the matching key, not a slot, so the bond has to be found by comparing
    // IRKs.
    gapm_addr_solved_ind ind{};
    std::memcpy(ind.addr.addr, rpa.ADDR, BD_ADDR_LEN);
    std::memcpy(ind.irk.key, b6.IRK, GAP_KEY_LEN);
    deliver(GAPM_ADDR_SOLVED_IND, TASK_GAPM, ind);
    // The completion comes after the indication has already confirmed the link. Acting on it as in
    // the failing case would send a second confirmation.
    gapm_cmp(GAPM_RESOLV_ADDR, GAP_ERR_NO_ERROR); // the resolution's own completion changes nothing

    BondInfo_Type want = b6;
    // Slot 6 gives state 7. The rest of the record comes from the bond, so the private address the
    // link came with is replaced by the stored one.
    want.STATE = 7;
    EXPECT_TRUE(same_record(slot().bond_info, want)) << "the bond, with the central's identity address";
    expect_confirmed(true, &b6);
    EXPECT_EQ(messages(GAPC_CONNECTION_CFM).size(), 1u);
}

TEST_F(BondResolution, AKeyThatNamesNoBondConfirmsWithoutKeys)
{
    // The zero key needs a case of its own: it equals the IRK field of a bond that has none, so a
    // plain comparison over the list could pick such a bond.
    const uint8_t zero[GAP_KEY_LEN] = {};
    const BondInfo_Type other = bond(12);
    for (const uint8_t *irk : {zero, other.IRK}) {
        SCOPED_TRACE(irk == zero ? "the zero key" : "a key of no bond");
        // The first case has already confirmed its link, so the second one starts again from a new
        // boot and a new connection. The comparison is between pointers, which is enough to tell
        // the two cases apart.
        if (irk != zero) {
            SetUp();
        }
        gapm_addr_solved_ind ind{};
        std::memcpy(ind.addr.addr, rpa.ADDR, BD_ADDR_LEN);
        std::memcpy(ind.irk.key, irk, GAP_KEY_LEN);
        deliver(GAPM_ADDR_SOLVED_IND, TASK_GAPM, ind);
        expect_confirmed(false);
        EXPECT_FALSE(BondList_IsValidState(slot().bond_info.STATE));
    }
}

TEST_F(BondResolution, AnAnswerForALinkThatIsGoneConfirmsNothing)
{
    // The link goes down while the resolution is still running. Both kinds of answer then arrive
    // late, and the second names a key that is really stored, so the slot's state has to stop
    // them, not a failed lookup.
    disconnect();
    gapm_cmp(GAPM_RESOLV_ADDR, GAP_ERR_NOT_FOUND);
    gapm_addr_solved_ind ind{};
    std::memcpy(ind.irk.key, b1.IRK, GAP_KEY_LEN);
    deliver(GAPM_ADDR_SOLVED_IND, TASK_GAPM, ind);
    EXPECT_TRUE(messages(GAPC_CONNECTION_CFM).empty());
    EXPECT_EQ(slot().state, APPM_ADVERTISING);
}

TEST_F(BondConnection, ASecondConnectionWhileALinkIsUpIsIgnored)
{
    const BondInfo_Type first = bond(1), second = bond(2);
    boot_with({{0, first}});
    start();
    connect(first.ADDR, ADDR_PUBLIC, 0);
    // A copy, taken before the second connection, so that a change to the slot's bond would show.
    BondInfo_Type before = slot().bond_info;
    connect(second.ADDR, ADDR_PUBLIC, 1);
    EXPECT_EQ(messages(GAPC_CONNECTION_CFM).size(), 1u);
    EXPECT_EQ(slot().conidx, 0);
    EXPECT_TRUE(same_record(slot().bond_info, before));
}

TEST_F(BondConnection, AConnectionWithoutAValidLinkIndexChangesOnlyTheSlotsIndex)
{
    start();
    const BondInfo_Type b = bond(1);
    connect(b.ADDR, ADDR_PUBLIC, GAP_INVALID_CONIDX);
    // The index is written to the slot even though it is invalid, while the state stays at
    // advertising. Code that reads the index must therefore check the state first.
    EXPECT_EQ(slot().conidx, GAP_INVALID_CONIDX);
    EXPECT_EQ(slot().state, APPM_ADVERTISING);
    EXPECT_TRUE(messages(GAPC_CONNECTION_CFM).empty());
}

TEST_F(BondConnection, ADisconnectionWipesTheCentralsIrkAndCsrkAndAdvertisesAgainFiltered)
{
    const BondInfo_Type b = bond(1);
    boot_with({{0, b}});
    start();
    connect(b.ADDR, ADDR_PUBLIC, 2);
    BondInfo_Type linked = slot().bond_info;
    // Switches the battery service on for link 2, so that finding it off after the disconnection
    // means something.
    bass_enable_rsp rsp{2, GAP_ERR_NO_ERROR};
    deliver(BASS_ENABLE_RSP, KE_BUILD_ID(TASK_PRF_FIRST, 0), rsp);
    ASSERT_TRUE(bass().enable);
    // Cleared by hand so that the value checked later must have been set by the disconnection.
    whitelist().wl_filtering_activated = false; // as after the end of a window
    size_t starts = messages(GAPM_START_ADVERTISE_CMD).size();

    // The index decides whose disconnection it is. Link 1 has no slot, so the slot on link 2 has
    // to stay connected.
    disconnect(1); // another link: not this slot's
    EXPECT_EQ(slot().state, APPM_CONNECTED);
    disconnect(2);
    const uint8_t zero[GAP_KEY_LEN] = {};
    EXPECT_EQ(std::memcmp(slot().bond_info.IRK, zero, GAP_KEY_LEN), 0);
    EXPECT_EQ(std::memcmp(slot().bond_info.CSRK, zero, GAP_KEY_LEN), 0);
    // The expected record is the linked one with just the two keys cleared, which also catches a
    // handler that wipes too much.
    BondInfo_Type rest = linked;
    std::memset(rest.IRK, 0, GAP_KEY_LEN);
    std::memset(rest.CSRK, 0, GAP_KEY_LEN);
    EXPECT_TRUE(same_record(slot().bond_info, rest)) << "STATE, LTK, EDIV, Rand and the address stay";
    // The old index stays in the slot after the link is gone, so it is the state that says whether
    // the slot is in use.
    EXPECT_EQ(slot().conidx, 2);
    EXPECT_FALSE(bass().enable) << "no bonded link is left";
    EXPECT_FALSE(cs().enable);
    EXPECT_TRUE(whitelist().wl_filtering_activated);
    EXPECT_EQ(slot().state, APPM_ADVERTISING);
    ASSERT_EQ(messages(GAPM_START_ADVERTISE_CMD).size(), starts + 1);
    // Filter policy 3 admits scan and connection requests from white-list devices alone.
    EXPECT_EQ(record_of<gapm_start_advertise_cmd>(messages(GAPM_START_ADVERTISE_CMD).back()).info.host.adv_filt_policy,
              3);
}

TEST_F(BondConnection, ParameterUpdatesAreAcceptedAndRecordedForTheSlotsLinkOnly)
{
    start();
    const BondInfo_Type b = bond(1);
    connect(b.ADDR, ADDR_PUBLIC, 1);
    // The request uses the outer limits Bluetooth allows: intervals of 6 to 3200 units of 1.25 ms,
    // a latency of 499 and a timeout of 3200 units of 10 ms. It is accepted all the same, so
    // acceptance does not depend on the preferred values.
    gapc_param_update_req_ind req{6, 3200, 499, 3200};
    deliver(GAPC_PARAM_UPDATE_REQ_IND, KE_BUILD_ID(TASK_GAPC, 0), req);
    EXPECT_TRUE(messages(GAPC_PARAM_UPDATE_CFM).empty()) << "link 0 has no slot";
    deliver(GAPC_PARAM_UPDATE_REQ_IND, KE_BUILD_ID(TASK_GAPC, 1), req);
    auto cfms = messages(GAPC_PARAM_UPDATE_CFM);
    ASSERT_EQ(cfms.size(), 1u);
    EXPECT_EQ(cfms[0].dest, KE_BUILD_ID(TASK_GAPC, 1));
    EXPECT_EQ(cfms[0].src, TASK_APP);
    auto c = record_of<gapc_param_update_cfm>(cfms[0]);
    EXPECT_TRUE(c.accept);
    EXPECT_EQ(c.ce_len_min, 0xFFFF);
    EXPECT_EQ(c.ce_len_max, 0xFFFF);

    // An interval of 40 means 50 ms and a timeout of 600 means 6 s. The report goes to link 0
    // first, which must leave the slot's values at zero.
    gapc_param_updated_ind upd{40, 2, 600};
    deliver(GAPC_PARAM_UPDATED_IND, KE_BUILD_ID(TASK_GAPC, 0), upd);
    EXPECT_EQ(slot().updated_con_interval, 0);
    deliver(GAPC_PARAM_UPDATED_IND, KE_BUILD_ID(TASK_GAPC, 1), upd);
    EXPECT_EQ(slot().updated_con_interval, 40);
    EXPECT_EQ(slot().updated_latency, 2);
    EXPECT_EQ(slot().updated_suo_to, 600);
    EXPECT_EQ(slot().con_interval, 0) << "never stored by this manager";
    EXPECT_EQ(slot().time_out, 0);
}

TEST_F(BondConnection, GapInformationIsTheLongNameTheAppearanceAndThePreferredParameters)
{
    start();
    const std::string name = "Peripheral_HeartRate";
    struct Case {
        uint8_t req;
        Bytes info; // the reply's bytes after req
    } cases[] = {
        {GAPC_DEV_NAME, {}},
        {GAPC_DEV_APPEARANCE, {0, 0}},
        {GAPC_DEV_SLV_PREF_PARAMS, {8, 0, 10, 0, 0, 0, 200, 0}},
        {7, {}},
    };
    // The name's reply starts with its length as two bytes, low byte first, followed by the 20
    // characters without a terminator.
    cases[0].info = {20, 0};
    cases[0].info.insert(cases[0].info.end(), name.begin(), name.end());
    for (auto &c : cases) {
        SCOPED_TRACE(int(c.req));
        size_t before = messages(GAPC_GET_DEV_INFO_CFM).size();
        gapc_get_dev_info_req_ind req{c.req};
        deliver(GAPC_GET_DEV_INFO_REQ_IND, KE_BUILD_ID(TASK_GAPC, 0), req);
        auto cfms = messages(GAPC_GET_DEV_INFO_CFM);
        ASSERT_EQ(cfms.size(), before + 1);
        EXPECT_EQ(cfms.back().dest, KE_BUILD_ID(TASK_GAPC, 0));
        auto &p = cfms.back().param;
        ASSERT_EQ(p.size(), sizeof(gapc_get_dev_info_cfm) + 20) << "always room for the name";
        // The three known codes are echoed. An unknown one such as 7 still gets a reply, with code
        // 0 and zeros for its information.
        EXPECT_EQ(p[0], c.req < 3 ? c.req : 0);
        Bytes info(p.begin() + offsetof(gapc_get_dev_info_cfm, info), p.end());
        Bytes want = c.info;
        // The expected bytes are padded with zeros to the full size of the reply, so the unused
        // room behind a short answer has to be zero too.
        want.resize(info.size(), 0);
        EXPECT_EQ(info, want);
    }
}

} // namespace
} // namespace bondimg
