// The stack's filter lists, advertising filter policies, address resolution, flags and cancel,
// through its message interface and on the air.
#include "privacy_fixture.h"

#include <functional>
#include <string>

#include "vchip/ll/pdu.h"
#include "vchip/trace.h"

namespace privacy {
namespace {

using tbtest::TraceCapture;
using vchip::ll::address_text;

// Gives each number its own public address by putting it in the first stored byte: numbered(7)
// starts with 0x07. The byte wraps at 256, so numbers must stay below that to remain distinct; the
// tests go up to 33.
Address numbered(int i)
{
    return Address{{uint8_t(i), 0x10, 0x20, 0x30, 0x40, 0x50}, ADDR_PUBLIC};
}

// Sixteen equal bytes of 0xA0 + i, so 1 to 33 give 0xA1 to 0xC1: every number has a key of its
// own, which the search for leaked keys relies on.
std::array<uint8_t, 16> numbered_irk(int i)
{
    std::array<uint8_t, 16> k{};
    k.fill(uint8_t(0xA0 + i));
    return k;
}

std::vector<int> one_to(int n)
{
    std::vector<int> v;
    for (int i = 1; i <= n; i++)
        v.push_back(i);
    return v;
}

// The last "... holds N" line of a list, or empty.
std::string holding(const TraceCapture &cap, const std::string &list)
{
    // Later matches overwrite earlier ones. The rfind at position 0 is a prefix test, so a line
    // that merely mentions the list further on does not count.
    std::string out;
    for (auto &l : cap.lines())
        if (l.text.rfind(list + " holds ", 0) == 0)
            out = l.text;
    return out;
}

// Lets one test body run against both lists, which differ in message id, operation codes and entry
// layout.
struct ListKind {
    const char *name;
    ke_msg_id_t id;
    uint8_t add, remove, clear;
    // Turns entry numbers into the complete parameter bytes of a command. No numbers give just the
    // two-byte header with a count of 0, which is how the clear operation is sent.
    std::function<Bytes(uint8_t op, const std::vector<int> &)> command;
};

const ListKind WHITE{"white list", GAPM_WHITE_LIST_MGT_CMD, GAPM_ADD_DEV_IN_WLIST, GAPM_RMV_DEV_FRM_WLIST,
                     GAPM_CLEAR_WLIST, [](uint8_t op, const std::vector<int> &n) {
                         std::vector<gap_bdaddr> e;
                         for (int i : n)
                             e.push_back(bdaddr_of(numbered(i)));
                         return list_command(op, e);
                     }};
// Number i picks both the identity address and the key of an entry, so the same step table serves
// this list too.
const ListKind RESOLVING{"resolving list", GAPM_RAL_MGT_CMD, GAPM_ADD_DEV_IN_RAL, GAPM_RMV_DEV_FRM_RAL, GAPM_CLEAR_RAL,
                         [](uint8_t op, const std::vector<int> &n) {
                             std::vector<gap_ral_dev_info> e;
                             for (int i : n)
                                 e.push_back(ral_entry(numbered(i), numbered_irk(i)));
                             return list_command(op, e);
                         }};

TEST_F(PrivacyAir, ListCommandsChangeTheirListAsAWholeOrNotAtAll)
{
    for (const ListKind *k : {&WHITE, &RESOLVING}) {
        SCOPED_TRACE(k->name);
        // Each step starts from the list the previous one left, so their order matters. Removing
        // {1, 3} fails because 3 is absent, and the next step proves that 1 was kept: removing it
        // succeeds and brings the count from 2 to 1.
        struct Step {
            const char *what;
            uint8_t op;
            std::vector<int> entries;
            uint8_t status;
            size_t holds;
        } steps[] = {
            {"add two", k->add, {1, 2}, GAP_ERR_NO_ERROR, 2},
            {"add one of them again", k->add, {2}, GAP_ERR_NO_ERROR, 2},
            {"remove an absent one", k->remove, {3}, GAP_ERR_NOT_FOUND, 2},
            {"remove a present and an absent one", k->remove, {1, 3}, GAP_ERR_NOT_FOUND, 2},
            {"remove one", k->remove, {1}, GAP_ERR_NO_ERROR, 1},
            {"clear", k->clear, {}, GAP_ERR_NO_ERROR, 0},
            {"fill it", k->add, one_to(32), GAP_ERR_NO_ERROR, 32},
            {"one more", k->add, {33}, GAP_ERR_INSUFF_RESOURCES, 32},
            {"clear again", k->clear, {}, GAP_ERR_NO_ERROR, 0},
            {"more than it holds at once", k->add, one_to(33), GAP_ERR_INSUFF_RESOURCES, 0},
        };
        // One capture spans all steps of a list, so after a refused command the last "holds" line
        // is still that of an earlier step.
        TraceCapture cap(vchip::trace::stack);
        for (const Step &s : steps) {
            SCOPED_TRACE(s.what);
            // Marks where this step's own trace lines begin.
            size_t lines = cap.lines().size();
            EXPECT_EQ(command(k->id, k->command(s.op, s.entries), s.op), s.status);
            std::string now = holding(cap, k->name);
            // Only the beginning is compared, because the entries' addresses follow the count on
            // the same line.
            EXPECT_EQ(now.rfind(std::string(k->name) + " holds " + std::to_string(s.holds), 0), 0u) << now;
            if (s.status) {
                bool changed = false;
                for (size_t i = lines; i < cap.lines().size(); i++)
                    changed = changed || cap.lines()[i].text.rfind(std::string(k->name) + " holds", 0) == 0;
                EXPECT_FALSE(changed) << "a refused command leaves the controller's list alone";
            }
        }
        // The last step left the list empty, so this entry must be the only one shown, with its
        // address and type in readable form.
        EXPECT_EQ(command(k->id, k->command(k->add, {7}), k->add), GAP_ERR_NO_ERROR);
        EXPECT_TRUE(cap.contains(std::string(k->name) + " holds 1: " + address_text(numbered(7)) + " (public)"));
        // Covers every number used above, including 33, whose additions were refused: a refused
        // key must not be printed either.
        for (int i = 1; i <= 33; i++)
            EXPECT_FALSE(cap.contains(vchip::trace::hex(numbered_irk(i).data(), 16))) << "no key in the timeline";
    }
}

TEST_F(PrivacyAir, ListsStayWhileAdvertisingAndMalformedCommandsAreRefused)
{
    // Policy 3 filters both scan and connection requests, so both lists are in use while the
    // commands below try to change them.
    ASSERT_TRUE(advertise(GAP_NON_DISCOVERABLE, 3));
    for (const ListKind *k : {&WHITE, &RESOLVING}) {
        SCOPED_TRACE(k->name);
        EXPECT_EQ(command(k->id, k->command(k->add, {1}), k->add), GAP_ERR_COMMAND_DISALLOWED);
        EXPECT_EQ(command(k->id, k->command(k->clear, {}), k->clear), GAP_ERR_COMMAND_DISALLOWED);
    }
    // Advertising has to end first, so that the refusals below are due to the malformed bytes and
    // not to a busy list.
    stop_advertising();
    for (const ListKind *k : {&WHITE, &RESOLVING}) {
        SCOPED_TRACE(k->name);
        // The header still promises two entries while the last one lacks its final byte.
        Bytes short_one = k->command(k->add, {1, 2});
        short_one.resize(short_one.size() - 1);
        EXPECT_EQ(command(k->id, short_one, k->add), GAP_ERR_INVALID_PARAM) << "fewer bytes than nb entries";
        EXPECT_EQ(command(k->id, k->command(0x55, {1}), 0x55), GAP_ERR_INVALID_PARAM) << "no such operation";
        Bytes bad_type = k->command(k->add, {1});
        // Entries start after the two header bytes. A white list entry has its type behind the six
        // address bytes, at index 8; a resolving list entry begins with the type, at index 2.
        bad_type[k == &WHITE ? 2 + BD_ADDR_LEN : 2] = 2;
        EXPECT_EQ(command(k->id, bad_type, k->add), GAP_ERR_INVALID_PARAM) << "address type 2";
    }

    // Completions of the earlier commands are still in the log; the order check below must start
    // after them.
    size_t from = vchip::kernel::log().size();
    EXPECT_EQ(command(GAPM_WHITE_LIST_MGT_CMD, {GAPM_GET_WLIST_SIZE, 0}, GAPM_GET_WLIST_SIZE), GAP_ERR_NO_ERROR);
    auto sizes = messages(GAPM_WHITE_LIST_SIZE_IND);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0].dest, TASK_APP);
    // The size is the capacity, not the number of entries: every add in this test was refused, yet
    // it says 32.
    EXPECT_EQ(record_of<gapm_white_list_size_ind>(sizes[0]).size, 32);
    int ind = tbtest::first_message(GAPM_WHITE_LIST_SIZE_IND);
    EXPECT_GE(ind, int(from));
    for (size_t i = from; i < vchip::kernel::log().size(); i++) {
        if (vchip::kernel::log()[i].id == GAPM_CMP_EVT) {
            EXPECT_LT(ind, int(i)) << "the size before the completion";
        }
    }
}

// Who gets an answer under each filter policy: the white list holds the central's public and
// static identities, and the resolving list the central's IRK under its public identity.
TEST_F(PrivacyAir, FilterPoliciesAnswerOnlyWhiteListedScannersAndInitiators)
{
    // Both lists are loaded before the first advertise() because changes are refused while
    // advertising runs.
    ASSERT_EQ(list(GAPM_WHITE_LIST_MGT_CMD, GAPM_ADD_DEV_IN_WLIST,
                   std::vector<gap_bdaddr>{bdaddr_of(CENTRAL_PUBLIC), bdaddr_of(CENTRAL_STATIC)}),
              GAP_ERR_NO_ERROR);
    ASSERT_EQ(list(GAPM_RAL_MGT_CMD, GAPM_ADD_DEV_IN_RAL,
                   std::vector<gap_ral_dev_info>{ral_entry(CENTRAL_PUBLIC, central->config().irk)}),
              GAP_ERR_NO_ERROR);
    const std::string resolved = "resolved to " + address_text(CENTRAL_PUBLIC) + " (public)";
    // The private address is made once, here, so all four policies are tried with the same one.
    struct Kind {
        const char *what;
        Address address;
        bool listed;
        std::string resolution; // what a consulted filter finds, when it resolves at all
    } kinds[] = {
        {"public identity", CENTRAL_PUBLIC, true, ""},
        {"static identity", CENTRAL_STATIC, true, ""},
        {"private address the resolving list resolves", central->fresh_private_address(), true, resolved},
        {"private address of an unknown key", rpa_of(OTHER_IRK, 0x4A1B2C), false, "not resolved"},
        {"public stranger", STRANGER_PUBLIC, false, ""},
    };
    TraceCapture cap(vchip::trace::stack);
    for (uint8_t policy = 0; policy <= 3; policy++) {
        for (const Kind &k : kinds) {
            SCOPED_TRACE(testing::Message() << "policy " << int(policy) << ", " << k.what);
            // Bit 0 of the policy filters scan requests and bit 1 connection requests. Under
            // policy 1 a stranger gets no scan response but may connect; under policy 2 it is the
            // other way round.
            bool scan_ok = !(policy & 1) || k.listed, connect_ok = !(policy & 2) || k.listed;
            std::string from = address_text(k.address) + (k.address.type ? " (random)" : " (public)");
            // The previous round may have left a link or advertising running; both must end before
            // this round's policy can apply.
            stop_advertising();
            ASSERT_TRUE(advertise(GAP_NON_DISCOVERABLE, policy));
            cap.clear();
            EXPECT_EQ(scan_answered(k.address), scan_ok);
            EXPECT_EQ(cap.contains("SCAN_REQ from " + from + " dropped"), !scan_ok);
            if (!k.resolution.empty()) {
                // Checked before the connection attempt, since at this point only the scan filter
                // can have looked the address up. Under policy 2 no resolution line may exist yet.
                EXPECT_EQ(cap.contains("address " + address_text(k.address) + " " + k.resolution), (policy & 1) != 0);
            }

            size_t from_log = vchip::kernel::log().size();
            central->connect(k.address);
            settle();
            EXPECT_EQ(central->connected(), connect_ok) << central->last().text;
            EXPECT_EQ(cap.contains("CONNECT_IND from " + from + " dropped"), !connect_ok);
            if (!connect_ok)
                continue;
            auto &log = vchip::kernel::log();
            for (size_t i = from_log; i < log.size(); i++) {
                if (log[i].id != GAPC_CONNECTION_REQ_IND)
                    continue;
                auto ind = record_of<gapc_connection_req_ind>(log[i]);
                // The application is given the private address itself, even when the filter has
                // resolved it to the public identity.
                EXPECT_EQ(ind.peer_addr_type, k.address.type) << "the address used on the air";
                EXPECT_EQ(std::memcmp(ind.peer_addr.addr, k.address.addr, BD_ADDR_LEN), 0);
            }
        }
    }
}

TEST_F(PrivacyAir, AResolutionNamesTheKeyThatMadeTheAddressOrAnswersNotFound)
{
    const auto &mine = central->config().irk;
    const Address rpa = central->fresh_private_address();
    struct Case {
        const char *what;
        Address address;
        std::vector<std::array<uint8_t, 16>> keys;
        int found; // index of the key, -1 none
    } cases[] = {
        {"the second of two keys", rpa, {OTHER_IRK, mine}, 1},
        {"the only key", rpa, {mine}, 0},
        {"no key of its maker", rpa, {OTHER_IRK, numbered_irk(1)}, -1},
        {"a static address", CENTRAL_STATIC, {mine}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with an empty log, so the counts and the order check see only its own
        // messages.
        vchip::kernel::clear_log();
        // The command is the operation, the number of keys, six address bytes and then 16 bytes
        // per key: 24 bytes for one key, 40 for two.
        Bytes cmd{GAPM_RESOLV_ADDR, uint8_t(c.keys.size())};
        cmd.insert(cmd.end(), c.address.addr, c.address.addr + 6);
        for (auto &k : c.keys)
            cmd.insert(cmd.end(), k.begin(), k.end());
        uint8_t status = command(GAPM_RESOLV_ADDR_CMD, cmd, GAPM_RESOLV_ADDR);
        auto solved = messages(GAPM_ADDR_SOLVED_IND);
        if (c.found < 0) {
            EXPECT_EQ(status, GAP_ERR_NOT_FOUND);
            EXPECT_TRUE(solved.empty());
            continue;
        }
        EXPECT_EQ(status, GAP_ERR_NO_ERROR);
        ASSERT_EQ(solved.size(), 1u);
        EXPECT_EQ(solved[0].dest, TASK_APP);
        auto ind = record_of<gapm_addr_solved_ind>(solved[0]);
        EXPECT_EQ(std::memcmp(ind.addr.addr, c.address.addr, 6), 0);
        // The indication returns the key that matched, which tells the application whose address
        // it was. For {OTHER_IRK, mine} that is the key at index 1.
        EXPECT_EQ(std::memcmp(ind.irk.key, c.keys[size_t(c.found)].data(), 16), 0);
        EXPECT_LT(tbtest::first_message(GAPM_ADDR_SOLVED_IND), tbtest::first_message(GAPM_CMP_EVT));
    }
    // The top address byte 0x46 has the upper bits 01 of a resolvable private address, so the key
    // count of 0 is what gets refused, not the kind of address.
    EXPECT_EQ(command(GAPM_RESOLV_ADDR_CMD, Bytes{GAPM_RESOLV_ADDR, 0, 1, 2, 3, 4, 5, 0x46}, GAPM_RESOLV_ADDR),
              GAP_ERR_INVALID_PARAM)
        << "no key to resolve with";
}

TEST_F(PrivacyAir, TheFlagsFollowTheAdvertisingMode)
{
    // The flags combine 0x04 (BR/EDR not supported) with 0x02 for general or 0x01 for limited
    // discoverable, hence 0x06, 0x05 and a bare 0x04.
    struct Case {
        uint8_t mode, flags;
    } cases[] = {{GAP_GEN_DISCOVERABLE, 0x06}, {GAP_LIM_DISCOVERABLE, 0x05}, {GAP_NON_DISCOVERABLE, 0x04}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.mode));
        stop_advertising();
        ASSERT_TRUE(advertise(c.mode, 0));
        central->scan(200 * MS);
        settle();
        ASSERT_FALSE(central->reports().empty());
        const Bytes &ad = central->reports().front().adv_data;
        ASSERT_GE(ad.size(), 3u);
        // The first advertising structure is length 2, type 0x01 (flags) and the value.
        // advertise() supplies only scan response data, so the stack itself puts these bytes in
        // front.
        EXPECT_EQ(Bytes(ad.begin(), ad.begin() + 3), (Bytes{0x02, 0x01, c.flags}));
    }
}

TEST_F(PrivacyAir, CancelEndsRunningAdvertisingAsCancelledAndWithNothingRunningIsRefused)
{
    ASSERT_TRUE(advertise(GAP_GEN_DISCOVERABLE, 0));
    vchip::kernel::clear_log();
    EXPECT_EQ(command(GAPM_CANCEL_CMD, {GAPM_CANCEL}, GAPM_CANCEL), GAP_ERR_NO_ERROR);
    auto done = messages(GAPM_CMP_EVT);
    // One cancel brings two completions: the advertising operation ends as cancelled, then the
    // cancel command reports its own success.
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(record_of<gapm_cmp_evt>(done[0]).operation, GAPM_ADV_UNDIRECT) << "the advertising's own end first";
    EXPECT_EQ(record_of<gapm_cmp_evt>(done[0]).status, GAP_ERR_CANCELED);
    EXPECT_FALSE(vchip::ble::controller()->advertising());
    central->scan(300 * MS);
    EXPECT_FALSE(run().ok) << "nothing on the air";

    // Advertising is already over, so the single completion expected now is the refused cancel's
    // own.
    vchip::kernel::clear_log();
    EXPECT_EQ(command(GAPM_CANCEL_CMD, {GAPM_CANCEL}, GAPM_CANCEL), GAP_ERR_COMMAND_DISALLOWED);
    EXPECT_EQ(messages(GAPM_CMP_EVT).size(), 1u) << "no advertising completion";
}

} // namespace
} // namespace privacy
