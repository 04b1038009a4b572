// Which ATT error the stack gives an access that the link's security does not allow: the whole
// table of link states against the levels the permission bits ask for.
#include <gtest/gtest.h>

#include "stack_model.h"
#include "vchip/chip.h"

namespace {

using namespace vchip::stack;
namespace att = vchip::att;

TEST(AttSecurityLevels, TheRefusalFollowsTheLinkStateTheKnownKeyAndTheLevelAsked)
{
    struct Case {
        const char *what;
        uint8_t security;
        bool ltk_present;
        uint8_t key_size;
        uint8_t level;
        bool full_key;
        uint8_t refusal;
    } cases[] = {
        {"no level asked", LINK_SEC_NONE, false, 16, 0, false, 0},
        {"a 16-octet key asked but no level", LINK_SEC_NONE, false, 16, 0, true, 0},
        {"unencrypted stranger", LINK_SEC_NONE, false, 16, 1, false, att::ERR_INSUFF_AUTHEN},
        {"unencrypted, the peer has a key", LINK_SEC_NONE, true, 16, 1, false, att::ERR_INSUFF_ENC},
        {"unencrypted with a key, MITM level", LINK_SEC_NONE, true, 16, 2, false, att::ERR_INSUFF_ENC},
        {"encrypted, enough", LINK_SEC_UNAUTH, true, 16, 1, false, 0},
        {"encrypted without MITM, MITM asked", LINK_SEC_UNAUTH, true, 16, 2, false, att::ERR_INSUFF_AUTHEN},
        {"authenticated, Secure Connections asked", LINK_SEC_AUTH, true, 16, 3, false, att::ERR_INSUFF_AUTHEN},
        {"Secure Connections, MITM asked", LINK_SEC_SECURE_CON, true, 16, 2, false, 0},
        {"encrypted with 7 octets, 16 asked", LINK_SEC_UNAUTH, true, 7, 1, true, att::ERR_INSUFF_ENC_KEY_SIZE},
        {"encrypted with 7 octets, size not asked", LINK_SEC_UNAUTH, true, 7, 1, false, 0},
    };
    for (const Case &c : cases) {
        Link l;
        l.security = c.security;
        l.ltk_present = c.ltk_present;
        l.key_size = c.key_size;
        EXPECT_EQ(access_refusal(l, c.level, c.full_key), c.refusal) << c.what;
    }
}

TEST(AttSecurityLevels, AKeyGivesTheLevelItsPropertiesEarn)
{
    EXPECT_EQ(link_security_of(GAP_AUTH_REQ_NO_MITM_NO_BOND), LINK_SEC_UNAUTH);
    EXPECT_EQ(link_security_of(GAP_AUTH_REQ_NO_MITM_BOND), LINK_SEC_UNAUTH);
    EXPECT_EQ(link_security_of(GAP_AUTH_REQ_SEC_CON_BOND), LINK_SEC_UNAUTH) << "Secure Connections without MITM";
    EXPECT_EQ(link_security_of(GAP_AUTH_REQ_MITM_BOND), LINK_SEC_AUTH);
    EXPECT_EQ(link_security_of(GAP_AUTH_REQ_MITM_BOND | GAP_AUTH_SEC_CON), LINK_SEC_SECURE_CON);
}

// A profile's sec_lvl becomes its service's permission bits: the Device Information profile's 4
// (authentication field 1) asks every value for an encrypted link, and an attribute may ask more.
TEST(AttSecurityLevels, TheServiceLevelRaisesEveryAttributeOfIt)
{
    vchip::chip_bare_power_on();
    Db db;
    uint16_t start = 0;
    std::string why;
    std::vector<AttDef> atts = {
        {Uuid::from16(0x2803), PERM_MASK_RD, 0, 0, {}},
        {Uuid::from16(0x2A29), PERM_MASK_RD | PERM_MASK_WRITE_REQ, 8, 0, {}},
        {Uuid::from16(0x2803), PERM_MASK_RD, 0, 0, {}},
        {Uuid::from16(0x2A24), PERM_MASK_RD | 0x0002 | 0x0008, 8, 0, {}}, // read and write level 2
    };
    ASSERT_EQ(db_add_service(db, 0, Uuid::from16(0x180A), 4, TASK_NONE, nullptr, atts, start, why), 0) << why;
    EXPECT_EQ(read_level(db, *db.find(start + 2)), 1);
    EXPECT_EQ(write_level(db, *db.find(start + 2)), 1);
    EXPECT_EQ(read_level(db, *db.find(start + 4)), 2);
    EXPECT_EQ(write_level(db, *db.find(start + 4)), 2);
}

} // namespace
