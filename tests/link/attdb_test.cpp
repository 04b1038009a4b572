// The stack model's attribute database on its own: where the stack places its GAP and GATT
// services, and which service descriptions it refuses whole.
#include <gtest/gtest.h>

#include "stack_model.h"
#include "vchip/chip.h"

namespace {

using namespace vchip::stack;

struct Placed {
    uint16_t start, end;
};

std::vector<Placed> layout(const Db &db)
{
    std::vector<Placed> out;
    for (auto &s : db.services)
        out.push_back({s.start, s.end});
    return out;
}

// An unused handle makes find return null, which counts here as not having the type, so callers
// may probe handles past the end of a service.
bool has(Db &db, uint16_t handle, uint16_t uuid)
{
    Attr *a = db.find(handle);
    return a && a->type.is(uuid);
}

class AttDb : public ::testing::Test {
protected:
    void SetUp() override { vchip::chip_bare_power_on(); }
};

TEST_F(AttDb, TheStackPlacesGapAndGattByTheConfiguration)
{
    // Each bit adds attributes to one service. 0x0040 lengthens GAP from 1..5 to 1..7 and so
    // pushes the GATT start from 6 to 8; 0x0080 lengthens GATT by three handles, 6..6 becoming
    // 6..9. With both set, 0x00C0 gives 1..7 and 8..11.
    struct Case {
        uint16_t att_cfg;
        Placed gap, gatt;
    } cases[] = {{0x0000, {1, 5}, {6, 6}}, {0x0040, {1, 7}, {8, 8}}, {0x0080, {1, 5}, {6, 9}}, {0x00C0, {1, 7}, {8, 11}}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.att_cfg);
        Db db;
        db_add_builtin(db, k.att_cfg);
        auto got = layout(db);
        // Stops the test here on a wrong count, because got[0] and got[1] are indexed below.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].start, k.gap.start);
        EXPECT_EQ(got[0].end, k.gap.end);
        EXPECT_EQ(got[1].start, k.gatt.start);
        EXPECT_EQ(got[1].end, k.gatt.end);
        EXPECT_TRUE(has(db, 3, 0x2A00));
        EXPECT_TRUE(has(db, 5, 0x2A01));
        EXPECT_EQ(has(db, 7, 0x2A04), (k.att_cfg & 0x0040) != 0);
        // Without the 0x0080 bit this handle lies beyond the one-handle GATT service, such as 10
        // when GATT is 8..8, and the lookup must come back empty.
        EXPECT_EQ(has(db, k.gatt.start + 2, 0x2A05), (k.att_cfg & 0x0080) != 0);
        EXPECT_EQ(db.next_handle, k.gatt.end + 1);
    }
}

TEST_F(AttDb, ADeclarationDescribesTheValueBehindIt)
{
    Db db;
    Uuid u128;
    const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Uuid::from_desc(bytes, PERM_UUID_128, u128);
    uint16_t start;
    std::string why;
    ASSERT_EQ(db_add_service(db, 0, Uuid::from16(0x1234), 0, TASK_APP, nullptr,
                             {{Uuid::from16(0x2803), PERM_MASK_RD, 0, 0, {}},
                              {u128, PERM_MASK_RD | PERM_MASK_WRITE_COMMAND | PERM_MASK_WRITE_REQ, 10, 0, {}}},
                             start, why),
              0)
        << why;
    // The service sits at start and the declaration at start + 1, so the value handle is start +
    // 2. 0x0E joins read (0x02), write command (0x04) and write request (0x08). The handle's high
    // byte is written as a plain 0, which holds while handles stay below 256.
    std::vector<uint8_t> want = {0x0E, uint8_t(start + 2), 0};
    want.insert(want.end(), bytes, bytes + 16);
    EXPECT_EQ(declaration_value(db, *db.find(start + 1)), want);
}

TEST_F(AttDb, ServiceDescriptionsThatCannotWorkAreRefusedWhole)
{
    const AttDef decl{Uuid::from16(0x2803), PERM_MASK_RD, 0, 0, {}};
    const AttDef value{Uuid::from16(0xBEC1), PERM_MASK_RD | PERM_MASK_NTF, 8, PERM_MASK_RI, {}};
    auto cccd = [](uint16_t perm) { return AttDef{Uuid::from16(0x2902), perm, 0, PERM_MASK_RI, {}}; };
    struct Case {
        const char *what;
        uint16_t start_hdl;
        std::vector<AttDef> atts;
    } cases[] = {
        {"CCCD not writable", 0, {decl, value, cccd(PERM_MASK_RD)}},
        {"CCCD not readable", 0, {decl, value, cccd(PERM_MASK_WRITE_REQ)}},
        {"declaration at the end", 0, {decl, value, decl}},
        {"declaration after declaration", 0, {decl, decl, value}},
        {"service inside a service", 0, {{Uuid::from16(0x2800), PERM_MASK_RD, 0, 0, {}}}},
        {"handles already in use", 3, {decl, value}},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        Db db;
        // With 0x0080 the built-in services fill handles 1..9. That makes start handle 3 collide
        // in the last case and leaves 10 as the next free handle.
        db_add_builtin(db, 0x0080);
        size_t attrs = db.attrs.size();
        // A value other than 0, so the check below proves that a refusal writes the output rather
        // than leaving it alone.
        uint16_t start = 99;
        std::string why;
        EXPECT_NE(db_add_service(db, k.start_hdl, Uuid::from16(0xABCD), 0, TASK_APP, nullptr, k.atts, start, why), 0);
        EXPECT_EQ(start, 0);
        EXPECT_FALSE(why.empty());
        // Both the attribute count and the next handle must stand still: a refused service may not
        // leave its first attributes behind.
        EXPECT_EQ(db.attrs.size(), attrs);
        EXPECT_EQ(db.next_handle, 10);
    }
}

} // namespace
