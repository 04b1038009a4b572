// The stack model's attribute database: UUIDs, services added by the GATT manager and the
// profiles, the GAP and GATT services the stack places itself, and the rules the stack applies
// to attribute descriptions.
#include <cstring>

#include "stack_model.h"
#include "vchip/trace.h"

namespace vchip::stack {
namespace {

// Bluetooth Base UUID 00000000-0000-1000-8000-00805F9B34FB, least significant byte first.
const uint8_t BASE_UUID[16] = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80,
                               0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Only the twelve low bytes are compared, because b[12] to b[15] hold the 16 or 32-bit value laid
// over the base.
bool on_base(const uint8_t b[16]) { return std::memcmp(b, BASE_UUID, 12) == 0; }

} // namespace

Uuid Uuid::from16(uint16_t v) { return from32(v); }

// The value goes in low byte first: 0x2A00 puts 0x00 in b[12] and 0x2A in b[13]. ATT carries UUIDs
// in 2 or 16 bytes and has no 4-byte form, so a value above 0xFFFF gets a wire length of 16.
Uuid Uuid::from32(uint32_t v)
{
    Uuid u;
    std::memcpy(u.b, BASE_UUID, 16);
    u.b[12] = v & 0xFF;
    u.b[13] = (v >> 8) & 0xFF;
    u.b[14] = (v >> 16) & 0xFF;
    u.b[15] = (v >> 24) & 0xFF;
    u.wire_len = v <= 0xFFFF ? 2 : 16;
    return u;
}

// The length code says how many of the 16 bytes count. An unknown code returns false and leaves
// out untouched. A 32-bit value that fits in 16 bits ends up with the 2-byte wire form, as from32
// chooses by value.
bool Uuid::from_desc(const uint8_t bytes[16], uint8_t len_code, Uuid &out)
{
    switch (len_code) {
    case PERM_UUID_16:
        out = from16(static_cast<uint16_t>(bytes[0] | bytes[1] << 8));
        return true;
    case PERM_UUID_32:
        // The top byte is widened to unsigned before the shift; as a plain int, a byte of 0x80 or
        // more would be shifted into the sign bit.
        out = from32(static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t(bytes[3]) << 24));
        return true;
    case PERM_UUID_128:
        std::memcpy(out.b, bytes, 16);
        out.wire_len = 16;
        return true;
    default:
        return false;
    }
}

// Lengths other than 2 and 16 are refused with out unchanged. The bytes are read only after the
// length is known, so a shorter buffer is not overrun.
bool Uuid::from_wire(const uint8_t *bytes, size_t len, Uuid &out)
{
    if (len == 2) {
        out = from16(static_cast<uint16_t>(bytes[0] | bytes[1] << 8));
        return true;
    }
    if (len == 16) {
        std::memcpy(out.b, bytes, 16);
        out.wire_len = 16;
        return true;
    }
    return false;
}

bool Uuid::is(uint16_t v) const { return *this == from16(v); }

void Uuid::append_wire(std::vector<uint8_t> &out) const
{
    if (wire_len == 2)
        out.insert(out.end(), b + 12, b + 14);
    else
        out.insert(out.end(), b, b + 16);
}

std::string Uuid::text() const
{
    // The bytes decide the form here, not wire_len, so a UUID on the base that was given in full
    // 128-bit form still prints as 0xNNNN.
    if (on_base(b) && b[14] == 0 && b[15] == 0)
        return trace::fmt("0x%04X", b[12] | b[13] << 8);
    return trace::fmt("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[15], b[14], b[13],
                      b[12], b[11], b[10], b[9], b[8], b[7], b[6], b[5], b[4], b[3], b[2], b[1], b[0]);
}

// The pointer goes into the attrs vector, so a later db_add_service can leave it dangling. Null
// means no attribute has that handle.
Attr *Db::find(uint16_t handle)
{
    // Few attributes; a linear search keeps the database a plain vector.
    for (auto &a : attrs)
        if (a.handle == handle)
            return &a;
    return nullptr;
}

// Builds the value of a characteristic declaration from the attribute behind it: property bits,
// value handle low byte first, then UUID. With a 2-byte UUID that is 5 bytes, otherwise 19. It
// relies on db_add_service, which refuses a declaration with no value attribute after it.
std::vector<uint8_t> declaration_value(const Db &db, const Attr &decl)
{
    std::vector<uint8_t> v;
    // The bound stops one short of the end because the body reads attrs[i + 1]; an empty database
    // or an unknown handle gives an empty value.
    for (size_t i = 0; i + 1 < db.attrs.size(); i++) {
        if (db.attrs[i].handle != decl.handle)
            continue;
        const Attr &value = db.attrs[i + 1];
        v.push_back(static_cast<uint8_t>(value.perm >> 8)); // property bits
        v.push_back(value.handle & 0xFF);
        v.push_back(value.handle >> 8);
        value.type.append_wire(v);
        break;
    }
    return v;
}

// A CCCD takes CCCD_LEN whatever max_len its definition gave.
uint16_t write_max_len(const Attr &a)
{
    if (a.type.is(ATT_DESC_CLIENT_CHAR_CFG))
        return CCCD_LEN;
    return a.max_len;
}

// Returns 0 or the ATT error. The value must be whole and at offset 0. With allowed 0x0002, the
// bytes 01 00 give 0x0001, which has a bit outside the mask and is refused. out is already set in
// that case, so callers must store it only on a 0 result.
uint8_t cccd_write(uint16_t offset, const std::vector<uint8_t> &value, uint16_t allowed, uint16_t &out)
{
    if (offset != 0)
        return ATT_ERR_INVALID_OFFSET;
    if (value.size() != CCCD_LEN)
        return ATT_ERR_INVALID_ATTRIBUTE_VAL_LEN;
    out = static_cast<uint16_t>(value[0] | value[1] << 8);
    return (out & ~allowed) ? ATT_ERR_CCCD_IMPROPER : 0;
}

// The service's level is shifted down two bits to line up with the attribute's read field, and the
// stricter one wins: a service at 2 over an attribute at 1 needs 2.
uint8_t read_level(const Db &db, const Attr &a)
{
    uint8_t svc = (db.service_of(a).perm & PERM_MASK_SVC_AUTH) >> 2;
    uint8_t att = a.perm & PERM_MASK_RP;
    return svc > att ? svc : att;
}

uint8_t write_level(const Db &db, const Attr &a)
{
    uint8_t svc = (db.service_of(a).perm & PERM_MASK_SVC_AUTH) >> 2;
    uint8_t att = (a.perm & PERM_MASK_WP) >> 2;
    return svc > att ? svc : att;
}

// A start handle of 0 takes the next free one. All checks run before the first push_back, so a
// refusal leaves the database as it was, with start_out 0 and the reason in why. On success the
// service declaration takes the start handle and the attributes follow it without gaps: start 10
// with 4 attributes covers 10 to 14.
uint8_t db_add_service(Db &db, uint16_t start_hdl, const Uuid &uuid, uint8_t perm, ke_task_id_t task,
                       Provider *provider, const std::vector<AttDef> &atts, uint16_t &start_out, std::string &why)
{
    start_out = 0;
    // Held in 32 bits so that adding the attribute count cannot wrap: 0xFFF0 plus 20 gives 0x10004
    // and is refused.
    uint32_t start = start_hdl ? start_hdl : db.next_handle;
    if (start < db.next_handle) {
        why = trace::fmt("start handle %u overlaps the handles in use (next free %u)", start_hdl, db.next_handle);
        return GAP_ERR_INVALID_PARAM;
    }
    if (start + atts.size() > 0xFFFF) {
        why = "no handles left";
        return ATT_ERR_INSUFF_RESOURCE;
    }
    for (size_t i = 0; i < atts.size(); i++) {
        const AttDef &a = atts[i];
        if (a.type.is(ATT_DESC_CLIENT_CHAR_CFG) && ((a.perm & PERM_MASK_RD) == 0 || (a.perm & PERM_MASK_WRITE_REQ) == 0)) {
            why = trace::fmt("attribute %zu: a CCCD must be readable and take write requests", i);
            return GAP_ERR_INVALID_PARAM;
        }
        if (a.type.is(ATT_DECL_CHARACTERISTIC)) {
            // A secondary service declaration in the value's place passes this test but is refused
            // when the loop reaches it.
            bool value_follows = i + 1 < atts.size() && !atts[i + 1].type.is(ATT_DECL_CHARACTERISTIC) &&
                                 !atts[i + 1].type.is(ATT_DECL_PRIMARY_SERVICE);
            if (!value_follows) {
                why = trace::fmt("attribute %zu: a characteristic declaration without a value behind it", i);
                return GAP_ERR_INVALID_PARAM;
            }
        }
        if (a.type.is(ATT_DECL_PRIMARY_SERVICE) || a.type.is(ATT_DECL_SECONDARY_SERVICE)) {
            why = trace::fmt("attribute %zu: a service declaration inside a service", i);
            return GAP_ERR_INVALID_PARAM;
        }
    }
    Service svc;
    svc.start = static_cast<uint16_t>(start);
    svc.end = static_cast<uint16_t>(start + atts.size());
    svc.uuid = uuid;
    svc.primary = (perm & PERM_MASK_SVC_SECONDARY) == 0;
    svc.perm = perm;
    svc.task = task;
    svc.provider = provider;
    // Attributes refer to their service by index, which stays valid when the services vector
    // grows; a pointer would not.
    size_t index = db.services.size();
    db.services.push_back(svc);

    Attr decl;
    decl.handle = svc.start;
    decl.type = Uuid::from16(svc.primary ? ATT_DECL_PRIMARY_SERVICE : ATT_DECL_SECONDARY_SERVICE);
    decl.perm = PERM_MASK_RD;
    uuid.append_wire(decl.value);
    decl.service = index;
    db.attrs.push_back(decl);
    for (size_t i = 0; i < atts.size(); i++) {
        Attr a;
        a.handle = static_cast<uint16_t>(start + 1 + i);
        a.type = atts[i].type;
        a.perm = atts[i].perm;
        a.max_len = atts[i].max_len;
        a.ext_perm = atts[i].ext_perm;
        a.value = atts[i].value;
        a.service = index;
        db.attrs.push_back(a);
    }
    db.next_handle = static_cast<uint16_t>(svc.end + 1);
    start_out = svc.start;
    return GAP_ERR_NO_ERROR;
}

} // namespace vchip::stack
