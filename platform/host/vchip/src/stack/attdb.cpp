// The stack model's attribute database: services added by the GATT manager and the profiles,
// the GAP and GATT services the stack places itself, and the rules the stack applies to
// attribute descriptions.
#include <cstring>

#include "stack_model.h"
#include "vchip/trace.h"

namespace vchip::stack {

// Returns a pointer into the attribute vector, or null for an unknown handle. Adding a service may
// move the vector's storage, so don't keep the pointer across db_add_service.
Attr *Db::find(uint16_t handle)
{
    // Few attributes; a linear search keeps the database a plain vector.
    for (auto &a : attrs)
        if (a.handle == handle)
            return &a;
    return nullptr;
}

// Builds a characteristic declaration's value from the attribute behind it, so the declaration
// stores none of its own. db_add_service refuses a declaration without a value behind it, and the
// lookup relies on that. An unknown handle gives an empty result.
std::vector<uint8_t> declaration_value(const Db &db, const Attr &decl)
{
    for (size_t i = 0; i + 1 < db.attrs.size(); i++) {
        if (db.attrs[i].handle != decl.handle)
            continue;
        const Attr &value = db.attrs[i + 1];
        // The high byte of the value's permissions goes into the declaration, so permissions and
        // advertised properties can't drift apart.
        return att::characteristic_value(static_cast<uint8_t>(value.perm >> 8), value.handle, value.type);
    }
    return {};
}

// A CCCD has a fixed size whatever max_len its description gave.
uint16_t write_max_len(const Attr &a)
{
    if (a.type.is(ATT_DESC_CLIENT_CHAR_CFG))
        return att::CCCD_LEN;
    return a.max_len;
}

// Checks the offset first, then the length, then the bits. out is left untouched by the first two
// refusals but is already set when the bits are refused, so callers may use it only on a return of
// 0.
uint8_t cccd_write(uint16_t offset, const std::vector<uint8_t> &value, uint16_t allowed, uint16_t &out)
{
    if (offset != 0)
        return att::ERR_INVALID_OFFSET;
    if (value.size() != att::CCCD_LEN)
        return att::ERR_INVALID_ATTRIBUTE_VAL_LEN;
    // Low byte first. With allowed = 0x0002, bytes 02 00 give 0x0002 and pass, while 01 00 give
    // 0x0001, a bit outside the mask, and are refused. Zero passes under every mask, so a client
    // can always unsubscribe.
    out = static_cast<uint16_t>(value[0] | value[1] << 8);
    return (out & ~allowed) ? att::ERR_CCCD_IMPROPER : 0;
}

// The stricter of the service's level and the attribute's own wins: a service at 2 with an
// attribute at 1 needs 2. The shift brings the service field down to the scale of the read field,
// which already sits in the lowest bits.
uint8_t read_level(const Db &db, const Attr &a)
{
    uint8_t svc = (db.service_of(a).perm & PERM_MASK_SVC_AUTH) >> 2;
    uint8_t own = a.perm & PERM_MASK_RP;
    return svc > own ? svc : own;
}

uint8_t notify_level(const Db &db, const Attr &a, bool indication)
{
    uint8_t svc = (db.service_of(a).perm & PERM_MASK_SVC_AUTH) >> 2;
    // Indications and notifications have separate level fields, so one attribute may ask for
    // different levels for the two.
    uint8_t own = indication ? (a.perm & PERM_MASK_IP) >> 4 : (a.perm & PERM_MASK_NP) >> 6;
    return svc > own ? svc : own;
}

bool needs_full_key(const Db &db, const Attr &a)
{
    return (a.ext_perm & PERM_MASK_EKS) || (db.service_of(a).perm & PERM_MASK_SVC_EKS);
}

// Gives the ATT error for an access at this level, or 0 when it may go on. The order decides which
// error the client sees, and with it whether it should encrypt, pair again or use a longer key.
uint8_t access_refusal(const Link &l, uint8_t level, bool full_key)
{
    // An open attribute passes here, before the key size is looked at.
    if (level == 0)
        return 0;
    // With a key already present, encrypting is enough; without one the client has to pair first.
    if (l.security == LINK_SEC_NONE)
        return l.ltk_present ? att::ERR_INSUFF_ENC : att::ERR_INSUFF_AUTHEN;
    if (level > l.security)
        return att::ERR_INSUFF_AUTHEN;
    if (full_key && l.key_size < 16)
        return att::ERR_INSUFF_ENC_KEY_SIZE;
    return 0;
}

uint8_t write_level(const Db &db, const Attr &a)
{
    uint8_t svc = (db.service_of(a).perm & PERM_MASK_SVC_AUTH) >> 2;
    uint8_t own = (a.perm & PERM_MASK_WP) >> 2;
    return svc > own ? svc : own;
}

// Works in two passes: every attribute is checked before the database is touched, so a refusal
// adds nothing and leaves start_out at 0 with the reason in why. The provider is kept as a bare
// pointer and must outlive its service.
uint8_t db_add_service(Db &db, uint16_t start_hdl, const Uuid &uuid, uint8_t perm, ke_task_id_t task,
                       Provider *provider, const std::vector<AttDef> &atts, uint16_t &start_out, std::string &why)
{
    start_out = 0;
    // A start handle of 0 means the next free one. The sum below is held wider than a handle so
    // that it can't wrap: 0xFFF0 with 16 attributes gives 0x10000 and is refused.
    uint32_t start = start_hdl ? start_hdl : db.next_handle;
    if (start < db.next_handle) {
        why = trace::fmt("start handle %u overlaps the handles in use (next free %u)", start_hdl, db.next_handle);
        return GAP_ERR_INVALID_PARAM;
    }
    if (start + atts.size() > 0xFFFF) {
        why = "no handles left";
        return att::ERR_INSUFF_RESOURCE;
    }
    for (size_t i = 0; i < atts.size(); i++) {
        const AttDef &a = atts[i];
        if (a.type.is(ATT_DESC_CLIENT_CHAR_CFG) && ((a.perm & PERM_MASK_RD) == 0 || (a.perm & PERM_MASK_WRITE_REQ) == 0)) {
            why = trace::fmt("attribute %zu: a CCCD must be readable and take write requests", i);
            return GAP_ERR_INVALID_PARAM;
        }
        if (a.type.is(ATT_DECL_CHARACTERISTIC)) {
            // A secondary service declaration passes as a value here, but the next round of the
            // loop refuses it as a service inside a service.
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
    // Taken before the push, so it is the new service's own index. Attributes refer to their
    // service by index, which stays valid as the list grows.
    size_t index = db.services.size();
    db.services.push_back(svc);

    // The caller never passes the service declaration; it is made here with the service's UUID as
    // its value.
    Attr decl;
    decl.handle = svc.start;
    decl.type = Uuid::from16(svc.primary ? ATT_DECL_PRIMARY_SERVICE : ATT_DECL_SECONDARY_SERVICE);
    decl.perm = PERM_MASK_RD;
    uuid.append_wire(decl.value);
    decl.service = index;
    db.attrs.push_back(decl);
    for (size_t i = 0; i < atts.size(); i++) {
        Attr a;
        // The declaration holds the start handle, so attributes begin one later. Start 10 with
        // three attributes puts the declaration at 10, the attributes at 11 to 13, svc.end at 13
        // and the next free handle at 14.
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
