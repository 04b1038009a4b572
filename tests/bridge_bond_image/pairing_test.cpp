// Pairing and encryption of bridge_bond_image at the stack boundary: the features the device
// answers with, the room for bonds, the keys it hands out and those it collects, the bond written
// on success only, and re-encryption from the stored bond.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "bond.h"
#include "vchip/flash.h"

namespace bondimg {
namespace {

// A central that has never paired with the device.
const BondInfo_Type STRANGER = bond(40);

// The helpers take the part of the Bluetooth stack: pairing_request and key_request deliver a
// request and return the device's confirmation, while central_gives and pairing_ends deliver
// indications whose effect is read from the slot, the flash and the message log. A test calls link
// first, because the device answers pairing requests just for a link that has a slot.
class BondPairing : public BondTest {
protected:
    // Boots with the bond list and connects `central` on link 0.
    void link(const Slots &list, const BondInfo_Type &central)
    {
        boot_with(list);
        start();
        connect(central.ADDR, central.ADDR_TYPE);
        // A failed ASSERT in a helper returns from the helper alone, so the calling test still
        // runs on and reports its own failures too.
        ASSERT_EQ(messages(GAPC_CONNECTION_CFM).size(), 1u);
        // Start-up and the connection send messages of their own. With the log emptied here,
        // messages() and list_operations() show just what the pairing causes.
        vchip::kernel::clear_log();
    }
    gapc_bond_cfm pairing_request(uint8_t auth_req)
    {
        gapc_bond_req_ind req{};
        req.request = GAPC_PAIRING_REQ;
        req.data.auth_req = auth_req;
        gapc_bond_cfm cfm{};
        // ASSERT cannot be used in a function that returns a value. If no answer comes, the caller
        // gets the zeroed cfm, and its checks on request and accept fail as well.
        EXPECT_TRUE(bond_req(req, cfm));
        return cfm;
    }
    // Only the kind of request is filled in and the rest stays zero, so the same helper serves
    // LTK, IRK, CSRK and passkey requests, and also a kind the device has no answer for.
    gapc_bond_cfm key_request(uint8_t request)
    {
        gapc_bond_req_ind req{};
        req.request = request;
        gapc_bond_cfm cfm{};
        EXPECT_TRUE(bond_req(req, cfm));
        return cfm;
    }
    // The central's keys, as the stack reports them while pairing.
    void central_gives(const BondInfo_Type &keys)
    {
        // The identity address travels together with the IRK. This is how the device learns an
        // address that may differ from the one the central connected with.
        gapc_bond_ind irk{};
        irk.info = GAPC_IRK_EXCH;
        std::memcpy(irk.data.irk.irk.key, keys.IRK, GAP_KEY_LEN);
        std::memcpy(irk.data.irk.addr.addr.addr, keys.ADDR, BD_ADDR_LEN);
        irk.data.irk.addr.addr_type = keys.ADDR_TYPE;
        bond_ind(irk);
        gapc_bond_ind csrk{};
        csrk.info = GAPC_CSRK_EXCH;
        std::memcpy(csrk.data.csrk.key, keys.CSRK, GAP_KEY_LEN);
        bond_ind(csrk);
    }
    void pairing_ends(uint8_t info)
    {
        gapc_bond_ind ind{};
        ind.info = info;
        bond_ind(ind);
    }
    // Returns the operation codes of white list and resolving list commands in one sequence.
    // Asking messages() for each kind separately would lose the order between the two kinds. Both
    // commands carry the operation in their first parameter byte.
    static std::vector<uint8_t> list_operations()
    {
        std::vector<uint8_t> ops;
        for (auto &e : vchip::kernel::log())
            if (e.id == GAPM_WHITE_LIST_MGT_CMD || e.id == GAPM_RAL_MGT_CMD)
                ops.push_back(e.param[0]);
        return ops;
    }
};

TEST_F(BondPairing, AnUnbondedCentralGetsTheDevicesFeaturesWithSecureConnectionsWhenItAsks)
{
    // The device has no input or output, so a request for MITM protection is answered without it.
    // The secure connections bit alone decides between the two answers: the last case asks for it
    // together with MITM and gets the same answer as the third.
    struct Case {
        uint8_t auth_req, auth, sec_req;
    } cases[] = {
        {GAP_AUTH_REQ_NO_MITM_BOND, GAP_AUTH_REQ_NO_MITM_BOND, GAP_NO_SEC},
        {GAP_AUTH_REQ_MITM_BOND, GAP_AUTH_REQ_NO_MITM_BOND, GAP_NO_SEC},
        {GAP_AUTH_REQ_SEC_CON_BOND, GAP_AUTH_REQ_SEC_CON_BOND, GAP_SEC1_SEC_CON_PAIR_ENC},
        {GAP_AUTH_SEC_CON | GAP_AUTH_REQ_MITM_BOND, GAP_AUTH_REQ_SEC_CON_BOND, GAP_SEC1_SEC_CON_PAIR_ENC},
    };
    // Five bonds leave room in the list, and the stranger is not among them, so there is no old
    // bond to give up.
    link(bonds(5), STRANGER);
    const Bytes flash_before = vchip::flash::nvr2();
    for (auto &c : cases) {
        SCOPED_TRACE(int(c.auth_req));
        auto cfm = pairing_request(c.auth_req);
        EXPECT_EQ(cfm.request, GAPC_PAIRING_RSP);
        EXPECT_EQ(cfm.accept, 1);
        EXPECT_EQ(cfm.data.pairing_feat.iocap, GAP_IO_CAP_NO_INPUT_NO_OUTPUT);
        EXPECT_EQ(cfm.data.pairing_feat.oob, GAP_OOB_AUTH_DATA_NOT_PRESENT);
        EXPECT_EQ(cfm.data.pairing_feat.auth, c.auth);
        EXPECT_EQ(cfm.data.pairing_feat.key_size, 16);
        // The distribution fields are bit masks: 1 for the LTK, 2 for the IRK and 4 for the CSRK.
        // The central gives 2 + 4 = 6, the device 1 + 2 + 4 = 7.
        EXPECT_EQ(cfm.data.pairing_feat.ikey_dist, 0x06) << "the central's IRK and CSRK";
        EXPECT_EQ(cfm.data.pairing_feat.rkey_dist, 0x07) << "the device's LTK, IRK and CSRK";
        EXPECT_EQ(cfm.data.pairing_feat.sec_req, c.sec_req);
    }
    // Agreeing to pair must not touch the lists or the flash, since the pairing can still fail.
    EXPECT_TRUE(list_operations().empty());
    EXPECT_EQ(vchip::flash::nvr2(), flash_before);
}

TEST_F(BondPairing, WithTwentyBondsStoredAStrangerIsRefusedAndNothingChanges)
{
    link(bonds(20), STRANGER);
    const Bytes flash_before = vchip::flash::nvr2();
    auto cfm = pairing_request(GAP_AUTH_REQ_SEC_CON_BOND);
    EXPECT_EQ(cfm.request, GAPC_PAIRING_RSP);
    EXPECT_EQ(cfm.accept, 0);
    const gapc_pairing zero{};
    // A refusal carries no features at all, so the whole structure is compared with zeros instead
    // of field by field.
    EXPECT_EQ(std::memcmp(&cfm.data.pairing_feat, &zero, sizeof zero), 0);
    EXPECT_TRUE(list_operations().empty());
    EXPECT_EQ(vchip::flash::nvr2(), flash_before);
}

// A bonded central that pairs again gives up its old bond first, so it finds room even among
// twenty; a central without an IRK was never in the resolving list.
TEST_F(BondPairing, ABondedCentralPairsAgainEvenWithTwentyBondsAndItsOldBondGoes)
{
    for (bool with_irk : {true, false}) {
        SCOPED_TRACE(with_irk ? "with IRK" : "without IRK");
        Slots list = bonds(20);
        // Slot 7 gets a known record in both rounds, differing in whether it has an IRK, which
        // decides if a resolving list entry has to be removed.
        list[7].second = bond(8, ADDR_PUBLIC, with_irk);
        const BondInfo_Type old = list[7].second;
        link(list, old);
        // STATE is the slot number plus one, so the record from slot 7 reads 8. It also proves
        // that the device recognised the central, without which the rest of the test would mean
        // nothing.
        ASSERT_EQ(slot().bond_info.STATE, 8);
        const Bytes flash_before = vchip::flash::nvr2();

        auto cfm = pairing_request(GAP_AUTH_REQ_NO_MITM_BOND);
        EXPECT_EQ(cfm.accept, 1);
        EXPECT_EQ(slot().bond_info.STATE, BOND_INFO_STATE_REMOVED);
        Bytes flash_now = vchip::flash::nvr2();
        Bytes want = flash_before;
        // The removal clears the head of the record in place. The remaining bytes of slot 7 stay
        // in flash as they were, and so do the nineteen other bonds.
        std::fill_n(want.begin() + 7 * BONDLIST_RECORD_SIZE, 8, 0);
        EXPECT_EQ(flash_now, want) << "the first 8 bytes of slot 7 zeroed, nothing else";

        auto wl = messages(GAPM_WHITE_LIST_MGT_CMD);
        ASSERT_EQ(wl.size(), 1u);
        EXPECT_EQ(record_of<gapm_white_list_mgt_cmd>(wl[0]).operation, GAPM_RMV_DEV_FRM_WLIST);
        // A white list entry is the address followed by its type. The resolving list entry below
        // has the type first, then the address, the central's IRK and the device's own IRK.
        Bytes entry(old.ADDR, old.ADDR + BD_ADDR_LEN);
        entry.push_back(old.ADDR_TYPE);
        EXPECT_EQ(record_of<gapm_white_list_mgt_cmd>(wl[0]).nb, 1);
        EXPECT_EQ(tail(wl[0], offsetof(gapm_white_list_mgt_cmd, devices)), entry);

        auto ral = messages(GAPM_RAL_MGT_CMD);
        ASSERT_EQ(ral.size(), with_irk ? 1u : 0u);
        if (with_irk) {
            EXPECT_EQ(record_of<gapm_ral_mgt_cmd>(ral[0]).operation, GAPM_RMV_DEV_FRM_RAL);
            EXPECT_EQ(record_of<gapm_ral_mgt_cmd>(ral[0]).nb, 1);
            Bytes r = {old.ADDR_TYPE};
            r.insert(r.end(), old.ADDR, old.ADDR + BD_ADDR_LEN);
            r.insert(r.end(), old.IRK, old.IRK + GAP_KEY_LEN);
            const ChipKeys keys = chip_keys();
            r.insert(r.end(), keys.irk, keys.irk + GAP_KEY_LEN);
            EXPECT_EQ(tail(ral[0], offsetof(gapm_ral_mgt_cmd, devices)), r);
        }
    }
}

TEST_F(BondPairing, TheDeviceHandsOutItsOwnIdentityAndSigningKeys)
{
    link({}, STRANGER);
    auto irk = key_request(GAPC_IRK_EXCH);
    EXPECT_EQ(irk.request, GAPC_IRK_EXCH);
    EXPECT_EQ(irk.accept, 1);
    EXPECT_EQ(std::memcmp(irk.data.irk.irk.key, chip_keys().irk, GAP_KEY_LEN), 0);
    // The address is stored with its lowest byte first, so 0xC7 is the top byte. Its two highest
    // bits are set, which marks a static random address.
    EXPECT_EQ(Bytes(irk.data.irk.addr.addr.addr, irk.data.irk.addr.addr.addr + 6),
              (Bytes{0x94, 0x00, 0x00, 0xFF, 0xFF, 0xC7}));
    EXPECT_EQ(irk.data.irk.addr.addr_type, ADDR_RAND) << "the configured type 5, reduced to its random bit";

    auto csrk = key_request(GAPC_CSRK_EXCH);
    EXPECT_EQ(csrk.request, GAPC_CSRK_EXCH);
    EXPECT_EQ(csrk.accept, 1);
    EXPECT_EQ(std::memcmp(csrk.data.csrk.key, chip_keys().csrk, GAP_KEY_LEN), 0);
}

TEST_F(BondPairing, APasskeyIsSixDecimalDigitsInTheKeysFirstFourBytes)
{
    link({}, STRANGER);
    std::set<uint32_t> seen;
    // Many draws are needed, as a single one could lie in the range by chance and says nothing
    // about freshness.
    for (int i = 0; i < 200; i++) {
        auto cfm = key_request(GAPC_TK_EXCH);
        ASSERT_EQ(cfm.request, GAPC_TK_EXCH);
        ASSERT_EQ(cfm.accept, 1);
        uint32_t passkey = 0;
        // The lowest byte comes first: 0x40, 0xE2, 0x01, 0x00 gives 0x0001E240, which is the
        // passkey 123456.
        for (int b = 0; b < 4; b++)
            passkey |= uint32_t{cfm.data.tk.key[b]} << (8 * b);
        // The lower bound keeps the first digit from being zero, so the number has six digits
        // without padding.
        ASSERT_GE(passkey, 100000u);
        ASSERT_LE(passkey, 999999u);
        // The passkey fills 4 of the key's 16 bytes. A stray value in the others would make a
        // different temporary key from the one the central derives from the digits.
        for (int b = 4; b < GAP_KEY_LEN; b++)
            ASSERT_EQ(cfm.data.tk.key[b], 0);
        seen.insert(passkey);
    }
    // Among 900000 possible values, 200 random draws hardly ever repeat, so a limit of 190 leaves
    // ample margin, while a constant passkey would give a set of one.
    EXPECT_GT(seen.size(), 190u) << "fresh from the random source each time";
}

TEST_F(BondPairing, TheLtkHandedOutIsTheOneKeptForReencryptionAndFreshEachTime)
{
    link({}, STRANGER);
    auto first = key_request(GAPC_LTK_EXCH);
    EXPECT_EQ(first.request, GAPC_LTK_EXCH);
    EXPECT_EQ(first.accept, 1);
    EXPECT_EQ(first.data.ltk.key_size, 16);
    // The first answer is compared with the slot before a second request is made. The second
    // answer is then compared with the copy of the first.
    const BondInfo_Type &kept = slot().bond_info;
    EXPECT_EQ(std::memcmp(first.data.ltk.ltk.key, kept.LTK, GAP_KEY_LEN), 0);
    EXPECT_EQ(std::memcmp(first.data.ltk.randnb.nb, kept.RAND, GAP_RAND_NB_LEN), 0);
    EXPECT_EQ(first.data.ltk.ediv, kept.EDIV);

    auto second = key_request(GAPC_LTK_EXCH);
    EXPECT_NE(std::memcmp(first.data.ltk.ltk.key, second.data.ltk.ltk.key, GAP_KEY_LEN), 0);
    EXPECT_NE(std::memcmp(first.data.ltk.randnb.nb, second.data.ltk.randnb.nb, GAP_RAND_NB_LEN), 0);
}

TEST_F(BondPairing, ARequestKindWithoutAnAnswerGetsAnAllZeroConfirmation)
{
    link({}, STRANGER);
    // GAPC_PAIRING_FAILED reports an outcome and asks for nothing. The device must still confirm,
    // as key_request expects an answer, and the zero in accept makes it a refusal.
    auto cfm = key_request(GAPC_PAIRING_FAILED);
    const gapc_bond_cfm zero{};
    EXPECT_EQ(std::memcmp(&cfm, &zero, sizeof zero), 0);
}

TEST_F(BondPairing, RequestsFromALinkWithoutASlotGetNoAnswerAndChangeNothing)
{
    link({}, STRANGER);
    // Taken by value, so that it can show a change made to slot 0 by a request meant for another
    // link.
    const BondInfo_Type before = slot().bond_info;
    gapc_bond_req_ind req{};
    req.request = GAPC_PAIRING_REQ;
    gapc_bond_cfm cfm{};
    // Link 3 was never connected. A lookup that fell back to slot 0 would send an answer here.
    EXPECT_FALSE(bond_req(req, cfm, 3));
    gapc_encrypt_cfm ecfm{};
    EXPECT_FALSE(encrypt_req(STRANGER.EDIV, STRANGER.RAND, ecfm, 3));
    gapc_bond_ind ind{};
    ind.info = GAPC_PAIRING_SUCCEED;
    // A success report is the step that writes a bond, so it is the one most likely to leave a
    // trace if link 3 were mistaken for link 0.
    bond_ind(ind, 3);
    EXPECT_TRUE(same_record(slot().bond_info, before));
    EXPECT_EQ(vchip::flash::nvr2(), Bytes(FLASH_NVR2_SIZE, 0xFF));
}

// The central pairs with legacy pairing: the device hands out its LTK, the central its identity
// (a public identity address behind the private one it connected with) and its CSRK.
class BondPairingFlow : public BondPairing {
protected:
    // Plays the exchange up to, but not including, its result, so that each test decides with
    // pairing_ends whether it succeeds or fails.
    void pair_until_the_end(const Slots &list)
    {
        link(list, connected_as);
        EXPECT_EQ(pairing_request(GAP_AUTH_REQ_NO_MITM_BOND).accept, 1);
        // The LTK, EDIV and Rand are random, so the answer is kept for expected() to compare with
        // the stored record. The IRK and CSRK answers below are dropped, as they hold the device's
        // own keys, which are not part of the central's bond.
        device_ltk = key_request(GAPC_LTK_EXCH).data.ltk;
        key_request(GAPC_IRK_EXCH);
        key_request(GAPC_CSRK_EXCH);
        central_gives(identity);
    }
    // The record the bond list should hold for the central.
    BondInfo_Type expected(uint8_t state) const
    {
        // Address, IRK and CSRK come from the central's identity. The state and the three
        // encryption values are then replaced, as the device generated those. Valid only after
        // pair_until_the_end has filled device_ltk.
        BondInfo_Type b = identity;
        b.STATE = state;
        std::memcpy(b.LTK, device_ltk.ltk.key, GAP_KEY_LEN);
        b.EDIV = device_ltk.ediv;
        std::memcpy(b.RAND, device_ltk.randnb.nb, GAP_RAND_NB_LEN);
        return b;
    }
    const BondInfo_Type identity = bond(30);
    const BondInfo_Type connected_as = [] {
        BondInfo_Type b = bond(31, ADDR_RAND);
        // The last byte is the top one, and its two highest bits being 00 mark this kind of
        // address.
        b.ADDR[BD_ADDR_LEN - 1] = 0x00; // a non-resolvable private address
        return b;
    }();
    gapc_ltk device_ltk{};
};

TEST_F(BondPairingFlow, AFailedPairingWritesNothingAndLeavesTheLinkUnbonded)
{
    pair_until_the_end({});
    pairing_ends(GAPC_PAIRING_FAILED);
    EXPECT_EQ(vchip::flash::nvr2(), Bytes(FLASH_NVR2_SIZE, 0xFF));
    EXPECT_TRUE(list_operations().empty());
    // The slot already holds the handed out LTK at this point, so its state is what must tell that
    // the link is not bonded.
    EXPECT_FALSE(BondList_IsValidState(slot().bond_info.STATE));
    EXPECT_TRUE(messages(BASS_ENABLE_REQ).empty());
}

TEST_F(BondPairingFlow, OnSuccessTheBondIsWrittenTheListsAreRebuiltAndTheLinkIsServed)
{
    pair_until_the_end({});
    EXPECT_EQ(vchip::flash::nvr2(), Bytes(FLASH_NVR2_SIZE, 0xFF)) << "nothing before the success";
    pairing_ends(GAPC_PAIRING_SUCCEED);

    EXPECT_TRUE(same_record(slot_record(0), expected(1))) << "slot 0 of an erased list, STATE 1";
    EXPECT_EQ(slot().bond_info.STATE, 1);
    // Both lists are cleared before either is filled again. The controller would otherwise keep
    // entries from before, and a bond could be entered twice.
    EXPECT_EQ(list_operations(), (std::vector<uint8_t>{GAPM_CLEAR_WLIST, GAPM_CLEAR_RAL, GAPM_ADD_DEV_IN_WLIST,
                                                       GAPM_ADD_DEV_IN_RAL}));
    auto wl = messages(GAPM_WHITE_LIST_MGT_CMD);
    Bytes entry(identity.ADDR, identity.ADDR + BD_ADDR_LEN);
    entry.push_back(identity.ADDR_TYPE);
    EXPECT_EQ(tail(wl.back(), offsetof(gapm_white_list_mgt_cmd, devices)), entry) << "by its identity address";
    // The first command is the clear, which names no devices; the last is the one that adds them.
    EXPECT_EQ(record_of<gapm_white_list_mgt_cmd>(wl.front()).nb, 0);
    EXPECT_EQ(whitelist().device_num, 1);
    EXPECT_EQ(messages(BASS_ENABLE_REQ).size(), 1u) << "the services, now that it is bonded";
    EXPECT_TRUE(messages(GAPM_START_ADVERTISE_CMD).empty()) << "still connected";
}

TEST_F(BondPairingFlow, ANewBondGoesBehindTheStoredOnesAndAllOfThemAreListed)
{
    pair_until_the_end(bonds(3));
    pairing_ends(GAPC_PAIRING_SUCCEED);
    // The three stored bonds fill slots 0 to 2, so the new one goes to slot 3 with STATE 4.
    EXPECT_TRUE(same_record(slot_record(3), expected(4)));
    EXPECT_EQ(slot().bond_info.STATE, 4);
    auto wl = messages(GAPM_WHITE_LIST_MGT_CMD);
    // One command carries all four devices, the three from flash and the new one.
    EXPECT_EQ(record_of<gapm_white_list_mgt_cmd>(wl.back()).nb, 4);
    auto ral = messages(GAPM_RAL_MGT_CMD);
    EXPECT_EQ(record_of<gapm_ral_mgt_cmd>(ral.back()).nb, 4);
    // A count that ran on from the three stored bonds would stand at 3 + 4 = 7.
    EXPECT_EQ(whitelist().device_num, 4) << "counted afresh after the clear";
}

// With secure connections the stack reports the link's LTK itself; it is the one stored.
TEST_F(BondPairingFlow, TheLtkTheStackReportsIsTheOneStored)
{
    // pair_until_the_end is not used here, because it would have the device hand out an LTK of its
    // own.
    link({}, connected_as);
    pairing_request(GAP_AUTH_REQ_SEC_CON_BOND);
    central_gives(identity);
    // Rand stays zero from the initialisation, as EDIV does below: secure connections use neither.
    gapc_bond_ind ltk{};
    ltk.info = GAPC_LTK_EXCH;
    std::memcpy(ltk.data.ltk.ltk.key, identity.LTK, GAP_KEY_LEN);
    ltk.data.ltk.ediv = 0;
    ltk.data.ltk.key_size = 16;
    bond_ind(ltk);
    pairing_ends(GAPC_PAIRING_SUCCEED);
    BondInfo_Type want = identity;
    want.STATE = 1;
    want.EDIV = 0;
    std::memset(want.RAND, 0, GAP_RAND_NB_LEN);
    EXPECT_TRUE(same_record(slot_record(0), want));
}

// A central that gives no keys at all: nothing of the central that had the slot before it (its
// LTK, EDIV and Rand stay in the slot's record past the disconnection) goes into its bond.
TEST_F(BondPairingFlow, KeysThePairingDoesNotBringAreStoredAsZeros)
{
    const BondInfo_Type earlier = bond(5);
    // The earlier central is bonded in slot 0 and fills the link's record with its keys, which the
    // next central on the same link must not inherit.
    link({{0, earlier}}, earlier);
    disconnect();
    connect(STRANGER.ADDR, STRANGER.ADDR_TYPE);
    pairing_request(GAP_AUTH_REQ_NO_MITM_BOND);
    pairing_ends(GAPC_PAIRING_SUCCEED);
    BondInfo_Type want = {};
    // Slot 0 is taken, so the new bond goes to slot 1 and its STATE is 2.
    want.STATE = 2;
    // No identity address was given, so the address of the connection is stored.
    std::memcpy(want.ADDR, STRANGER.ADDR, BD_ADDR_LEN);
    want.ADDR_TYPE = STRANGER.ADDR_TYPE;
    EXPECT_TRUE(same_record(slot_record(1), want));
    // Two bonds are stored, but the one whose IRK is all zeros has no place in the resolving list.
    EXPECT_EQ(record_of<gapm_ral_mgt_cmd>(messages(GAPM_RAL_MGT_CMD).back()).nb, 1) << "only the earlier one";
}

TEST_F(BondPairing, ABondedLinkReencryptsOnlyWithItsOwnEdivAndRand)
{
    const BondInfo_Type b = bond(3);
    link({{2, b}}, b);
    uint8_t other_rand[GAP_RAND_NB_LEN];
    std::memcpy(other_rand, b.RAND, GAP_RAND_NB_LEN);
    // A single bit in the last of the eight bytes differs, which shows that Rand is compared over
    // its full length.
    other_rand[7] ^= 0x01;
    struct Case {
        const char *what;
        uint16_t ediv;
        const uint8_t *rand;
        bool found;
    } cases[] = {
        {"its EDIV and Rand", b.EDIV, b.RAND, true},
        {"another Rand", b.EDIV, other_rand, false},
        {"another EDIV", static_cast<uint16_t>(b.EDIV + 1), b.RAND, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        gapc_encrypt_cfm cfm{};
        // A mismatch is answered too, with found, key and key size all zero, so the stack is not
        // left waiting.
        ASSERT_TRUE(encrypt_req(c.ediv, c.rand, cfm));
        EXPECT_EQ(cfm.found, c.found ? 1 : 0);
        const uint8_t zero[GAP_KEY_LEN] = {};
        EXPECT_EQ(std::memcmp(cfm.ltk.key, c.found ? b.LTK : zero, GAP_KEY_LEN), 0);
        EXPECT_EQ(cfm.key_size, c.found ? 16 : 0);
    }
    EXPECT_EQ(messages(GAPC_ENCRYPT_CFM).back().src, TASK_APP);
    gapc_encrypt_ind done{GAP_AUTH_REQ_NO_MITM_BOND};
    // Encryption with the stored key completes without a new pairing, and the link keeps the state
    // of slot 2.
    deliver(GAPC_ENCRYPT_IND, KE_BUILD_ID(TASK_GAPC, 0), done);
    EXPECT_EQ(slot().bond_info.STATE, 3);
}

// Mid-pairing the slot holds the LTK it handed out, but the link is not bonded yet.
TEST_F(BondPairing, AnUnbondedLinkIsNeverReencryptedEvenWithMatchingKeys)
{
    link({}, STRANGER);
    auto ltk = key_request(GAPC_LTK_EXCH).data.ltk;
    ASSERT_EQ(slot().bond_info.STATE, BOND_INFO_STATE_ERASED);
    gapc_encrypt_cfm cfm{};
    // EDIV and Rand match what the slot holds, so the missing bond is the one reason left to
    // refuse.
    ASSERT_TRUE(encrypt_req(ltk.ediv, ltk.randnb.nb, cfm));
    EXPECT_EQ(cfm.found, 0);
    EXPECT_EQ(cfm.key_size, 0);
}

} // namespace
} // namespace bondimg
