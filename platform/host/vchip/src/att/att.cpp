// The Attribute Protocol's codec: one table of opcodes with their names and layouts, the UUID
// forms, builders, parsers and trace descriptions.
#include "vchip/att/att.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "ble_stack.h"
#include "vchip/trace.h"

namespace vchip::att {
namespace {

// What follows the fixed part of a PDU.
enum class Tail : uint8_t {
    NONE,  // nothing: the PDU is exactly the fixed part
    VALUE, // any number of bytes
    UUID,  // a 2- or 16-byte UUID
};

// One row per known opcode. The fixed part counts the opcode byte, so a row gives both the
// shortest valid PDU and, subtracted from the MTU, the room left for a value.
struct Layout {
    uint8_t op;
    const char *name;
    uint8_t fixed; // opcode included
    Tail tail;
};

// well_formed, value_room and opcode_name all work from this table, so an opcode without a row
// counts as malformed and has no name. Row order is free, as the lookup compares opcodes. Read
// Multiple Request has 5 fixed bytes because it needs at least two handles; further handles are
// its tail.
const Layout LAYOUTS[] = {
    {ERROR_RSP, "Error Response", 5, Tail::NONE},
    {MTU_REQ, "Exchange MTU Request", 3, Tail::NONE},
    {MTU_RSP, "Exchange MTU Response", 3, Tail::NONE},
    {FIND_INFO_REQ, "Find Information Request", 5, Tail::NONE},
    {FIND_INFO_RSP, "Find Information Response", 2, Tail::VALUE},
    {FIND_BY_TYPE_REQ, "Find By Type Value Request", 7, Tail::VALUE},
    {FIND_BY_TYPE_RSP, "Find By Type Value Response", 1, Tail::VALUE},
    {READ_BY_TYPE_REQ, "Read By Type Request", 5, Tail::UUID},
    {READ_BY_TYPE_RSP, "Read By Type Response", 2, Tail::VALUE},
    {READ_REQ, "Read Request", 3, Tail::NONE},
    {READ_RSP, "Read Response", 1, Tail::VALUE},
    {READ_BLOB_REQ, "Read Blob Request", 5, Tail::NONE},
    {READ_BLOB_RSP, "Read Blob Response", 1, Tail::VALUE},
    {READ_MULTIPLE_REQ, "Read Multiple Request", 5, Tail::VALUE},
    {READ_MULTIPLE_RSP, "Read Multiple Response", 1, Tail::VALUE},
    {READ_BY_GROUP_REQ, "Read By Group Type Request", 5, Tail::UUID},
    {READ_BY_GROUP_RSP, "Read By Group Type Response", 2, Tail::VALUE},
    {WRITE_REQ, "Write Request", 3, Tail::VALUE},
    {WRITE_RSP, "Write Response", 1, Tail::NONE},
    {PREPARE_WRITE_REQ, "Prepare Write Request", 5, Tail::VALUE},
    {PREPARE_WRITE_RSP, "Prepare Write Response", 5, Tail::VALUE},
    {EXECUTE_WRITE_REQ, "Execute Write Request", 2, Tail::NONE},
    {EXECUTE_WRITE_RSP, "Execute Write Response", 1, Tail::NONE},
    {NOTIFICATION, "Handle Value Notification", 3, Tail::VALUE},
    {INDICATION, "Handle Value Indication", 3, Tail::VALUE},
    {CONFIRMATION, "Handle Value Confirmation", 1, Tail::NONE},
    {READ_MULTIPLE_VAR_REQ, "Read Multiple Variable Request", 5, Tail::VALUE},
    {READ_MULTIPLE_VAR_RSP, "Read Multiple Variable Response", 1, Tail::VALUE},
    {MULTIPLE_NOTIFICATION, "Multiple Handle Value Notification", 1, Tail::VALUE},
    {WRITE_CMD, "Write Command", 3, Tail::VALUE},
    {SIGNED_WRITE_CMD, "Signed Write Command", 15, Tail::VALUE}, // a 12-byte signature ends it
};

// Returns null for an opcode without a row, so every caller has to test the result before using
// it.
const Layout *layout_of(uint8_t op)
{
    for (const Layout &l : LAYOUTS)
        if (l.op == op)
            return &l;
    return nullptr;
}

// The Bluetooth base UUID 00000000-0000-1000-8000-00805F9B34FB, least significant byte first.
const uint8_t BASE_UUID[16] = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80,
                               0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// ATT sends its integers least significant byte first: 34 12 reads as 0x1234. Nothing is
// bounds-checked, so two bytes must be there.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Lays out the opcode, then each field as 16 bits little-endian, then the tail bytes. PDUs with a
// single-byte field, such as the Error Response or Execute Write Request, cannot go through here
// and are built by hand. With n at 0 the tail pointer is not used and may be null.
Bytes pdu(uint8_t op, std::initializer_list<uint16_t> fields, const uint8_t *tail = nullptr, size_t n = 0)
{
    Bytes b{op};
    for (uint16_t f : fields)
        put16(b, f);
    if (n)
        b.insert(b.end(), tail, tail + n);
    return b;
}

// `from` may equal the size, which gives an empty tail, but must not exceed it; the callers pass
// the length of a fixed part that has already been checked.
Bytes tail_of(const Bytes &p, size_t from) { return Bytes(p.begin() + static_cast<long>(from), p.end()); }

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char above 0x7F can be.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Entries of `size` bytes after `header` bytes fill the PDU whole.
bool entries_fill(const Bytes &p, size_t header, size_t size)
{
    // The order of the tests guards the arithmetic: a zero size would divide by zero, and a PDU
    // shorter than its header would wrap the subtraction. 16 bytes with a 2-byte header and 7-byte
    // entries pass, as 14 % 7 is 0. A bare header passes too, as a list of no entries.
    return size && p.size() >= header && (p.size() - header) % size == 0;
}

std::string tail_hex(const Bytes &p, size_t from)
{
    return from < p.size() ? trace::hex(p.data() + from, p.size() - from) : std::string("(empty)");
}

std::string range_text(const Bytes &p) { return trace::fmt("0x%04X..0x%04X", get16(&p[1]), get16(&p[3])); }

// A length that is neither 2 nor 16 is no UUID on the wire, so its bytes are shown as raw hex, in
// wire order.
std::string uuid_text(const Bytes &p, size_t at, size_t len)
{
    Uuid u;
    if (!Uuid::from_wire(p.data() + at, len, u))
        return trace::hex(p.data() + at, len, "");
    return u.plain_text();
}

} // namespace

// ---- Opcodes and errors ----

const char *opcode_name(uint8_t op)
{
    const Layout *l = layout_of(op);
    return l ? l->name : nullptr;
}

// A plain bit test, so it also answers for opcodes that have no row in the table.
bool is_command(uint8_t op) { return (op & COMMAND_FLAG) != 0; }

// Notifications, indications and confirmations are not counted as responses; the Error Response
// is.
bool is_response(uint8_t op)
{
    switch (op) {
    case ERROR_RSP: case MTU_RSP: case FIND_INFO_RSP: case FIND_BY_TYPE_RSP: case READ_BY_TYPE_RSP:
    case READ_RSP: case READ_BLOB_RSP: case READ_MULTIPLE_RSP: case READ_BY_GROUP_RSP: case WRITE_RSP:
    case PREPARE_WRITE_RSP: case EXECUTE_WRITE_RSP: case READ_MULTIPLE_VAR_RSP:
        return true;
    default:
        return false;
    }
}

const char *error_name(uint8_t code)
{
    switch (code) {
    case ERR_INVALID_HANDLE: return "invalid handle";
    case ERR_READ_NOT_PERMITTED: return "read not permitted";
    case ERR_WRITE_NOT_PERMITTED: return "write not permitted";
    case ERR_INVALID_PDU: return "invalid PDU";
    case ERR_INSUFF_AUTHEN: return "insufficient authentication";
    case ERR_REQUEST_NOT_SUPPORTED: return "request not supported";
    case ERR_INVALID_OFFSET: return "invalid offset";
    case ERR_INSUFF_AUTHOR: return "insufficient authorization";
    case ERR_PREPARE_QUEUE_FULL: return "prepare queue full";
    case ERR_ATTRIBUTE_NOT_FOUND: return "attribute not found";
    case ERR_ATTRIBUTE_NOT_LONG: return "attribute not long";
    case ERR_INSUFF_ENC_KEY_SIZE: return "insufficient encryption key size";
    case ERR_INVALID_ATTRIBUTE_VAL_LEN: return "invalid attribute value length";
    case ERR_UNLIKELY_ERR: return "unlikely error";
    case ERR_INSUFF_ENC: return "insufficient encryption";
    case ERR_UNSUPP_GRP_TYPE: return "unsupported group type";
    case ERR_INSUFF_RESOURCE: return "insufficient resources";
    default:
        // Codes without a name of their own fall into ranges: 0x85 gives "application error", 0xE5
        // "profile error", and the gap between them, such as 0xA0, just "error".
        return code >= 0x80 && code <= 0x9F ? "application error" : (code >= 0xE0 ? "profile error" : "error");
    }
}

// ---- UUIDs ----

Uuid Uuid::from16(uint16_t v) { return from32(v); }

// The value replaces the top four bytes of the base UUID, which sit at 12 to 15 because storage is
// least significant byte first: 0x2A00 puts 00 in byte 12 and 2A in byte 13. ATT has no 4-byte
// UUID form, so a value above 0xFFFF travels as all 16 bytes.
Uuid Uuid::from32(uint32_t v)
{
    Uuid u;
    std::memcpy(u.bytes, BASE_UUID, 16);
    u.bytes[12] = static_cast<uint8_t>(v);
    u.bytes[13] = static_cast<uint8_t>(v >> 8);
    u.bytes[14] = static_cast<uint8_t>(v >> 16);
    u.bytes[15] = static_cast<uint8_t>(v >> 24);
    u.wire_len = v <= 0xFFFF ? 2 : 16;
    return u;
}

// Converts the stack's attribute description, whose 16-byte field is filled from the front
// according to the length code. An unknown code returns false and leaves `out` as it was.
bool Uuid::from_desc(const uint8_t desc[16], uint8_t len_code, Uuid &out)
{
    switch (len_code) {
    case PERM_UUID_16:
        out = from16(get16(desc));
        return true;
    case PERM_UUID_32:
        // The top byte is widened to uint32_t before the shift, since it would otherwise be
        // promoted to int and a value of 0x80 or more would not fit.
        out = from32(static_cast<uint32_t>(desc[0] | desc[1] << 8 | desc[2] << 16 | uint32_t(desc[3]) << 24));
        return true;
    case PERM_UUID_128:
        std::memcpy(out.bytes, desc, 16);
        // The length stays 16 even if the bytes happen to lie in the base UUID's range: the UUID
        // goes on the wire in the form it was declared in. parse, in contrast, picks the short
        // form.
        out.wire_len = 16;
        return true;
    default:
        return false;
    }
}

// The length alone tells the two forms apart. For any other length `out` is untouched.
bool Uuid::from_wire(const uint8_t *p, size_t len, Uuid &out)
{
    if (len == 2) {
        out = from16(get16(p));
        return true;
    }
    if (len == 16) {
        std::memcpy(out.bytes, p, 16);
        out.wire_len = 16;
        return true;
    }
    return false;
}

// Accepts what text() produces: "uuid:2A00", or the 36-character dashed form, with or without the
// prefix. A wrong character, a misplaced dash or another length gives false.
bool Uuid::parse(const std::string &text, Uuid &out)
{
    std::string t = text.rfind("uuid:", 0) == 0 ? text.substr(5) : text;
    // The second size test insists on the prefix: "uuid:2A00" has 9 characters in all, while a
    // bare "2A00" also leaves 4 in `t` but is refused.
    if (t.size() == 4 && text.size() == 9) {
        int v = 0;
        for (char c : t) {
            int d = hex_digit(c);
            if (d < 0)
                return false;
            v = v << 4 | d;
        }
        out = from16(static_cast<uint16_t>(v));
        return true;
    }
    if (t.size() != 36)
        return false;
    uint8_t msb_first[16];
    int n = 0;
    for (size_t i = 0; i < t.size(); i++) {
        // Dash positions of the 8-4-4-4-12 grouping. Every group has an even number of digits, so
        // a pair of digits never straddles a dash.
        bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_here) {
            if (t[i] != '-')
                return false;
            continue;
        }
        // Takes two digits per byte; the extra i++ below steps over the second one. The bounds
        // test keeps the look-ahead inside the string at its last character.
        int hi = hex_digit(t[i]), lo = i + 1 < t.size() ? hex_digit(t[i + 1]) : -1;
        if (hi < 0 || lo < 0 || n >= 16)
            return false;
        msb_first[n++] = static_cast<uint8_t>(hi << 4 | lo);
        i++;
    }
    if (n != 16)
        return false;
    // Text runs from the most significant byte, storage from the least, hence the reversal. It
    // must come before is16(), which reads the stored bytes.
    for (int i = 0; i < 16; i++)
        out.bytes[i] = msb_first[15 - i];
    out.wire_len = out.is16() ? 2 : 16;
    return true;
}

// Judges by value and ignores wire_len, so a 16-bit UUID that arrived in its 128-bit form still
// counts. 0x12345678 does not, as its upper half lands in bytes 14 and 15.
bool Uuid::is16() const { return !std::memcmp(bytes, BASE_UUID, 12) && bytes[14] == 0 && bytes[15] == 0; }

// Means something only when is16() holds; for another UUID it is just two bytes out of the middle
// of the value.
uint16_t Uuid::value16() const { return get16(bytes + 12); }

Bytes Uuid::wire() const
{
    Bytes b;
    append_wire(b);
    return b;
}

// The stored order is the wire order, so the short form is simply bytes 12 and 13. wire_len
// decides here, not is16().
void Uuid::append_wire(Bytes &out) const
{
    if (wire_len == 2)
        out.insert(out.end(), bytes + 12, bytes + 14);
    else
        out.insert(out.end(), bytes, bytes + 16);
}

// The prefixed form is the one parse() reads back; plain_text() writes short UUIDs as 0x2A00,
// which parse() refuses.
std::string Uuid::text() const { return is16() ? trace::fmt("uuid:%04X", value16()) : "uuid:" + plain_text(); }

std::string Uuid::plain_text() const
{
    if (is16())
        return trace::fmt("0x%04X", value16());
    const uint8_t *b = bytes;
    return trace::fmt("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[15], b[14], b[13],
                      b[12], b[11], b[10], b[9], b[8], b[7], b[6], b[5], b[4], b[3], b[2], b[1], b[0]);
}

// wire_len is left out of the comparison, so the short and the 128-bit form of the same UUID are
// equal.
bool Uuid::operator==(const Uuid &o) const { return !std::memcmp(bytes, o.bytes, 16); }

// ---- GATT ----

std::string properties_text(uint8_t props)
{
    // Indexed by bit number, so the order has to follow the property bits: 0x12 has bits 1 and 4
    // set and gives "read,notify".
    static const char *const names[8] = {"broadcast", "read",     "write-without-response", "write",
                                         "notify",    "indicate", "signed-write",           "extended"};
    std::string s;
    for (int i = 0; i < 8; i++)
        if (props & (1u << i))
            s += s.empty() ? names[i] : std::string(",") + names[i];
    return s.empty() ? "none" : s;
}

// The value of a characteristic declaration: 5 bytes with a short UUID, 19 with a long one. With
// the attribute handle in front, these become the 7- and 21-byte entries that
// parse_characteristics accepts.
Bytes characteristic_value(uint8_t properties, uint16_t value_handle, const Uuid &uuid)
{
    Bytes v{properties};
    put16(v, value_handle);
    uuid.append_wire(v);
    return v;
}

// ---- PDUs ----

bool well_formed(const Bytes &p)
{
    // Checks the opcode and the length, not the contents. The parsers that return their result
    // directly index fixed offsets without looking at the size, so a PDU has to pass here, or
    // through is(), before it reaches them.
    if (p.empty())
        return false;
    const Layout *l = layout_of(p[0]);
    if (!l)
        return false;
    switch (l->tail) {
    case Tail::NONE: return p.size() == l->fixed;
    case Tail::VALUE: return p.size() >= l->fixed;
    // The UUID forms are exact lengths: a Read By Type Request has 5 + 2 = 7 or 5 + 16 = 21 bytes,
    // nothing between.
    case Tail::UUID: return p.size() == l->fixed + 2u || p.size() == l->fixed + 16u;
    }
    return false;
}

bool is(const Bytes &pdu, Opcode op) { return !pdu.empty() && pdu[0] == op && well_formed(pdu); }

// With an MTU of 23 a notification has room for 20 bytes and a Read Response for 22. An unknown
// opcode is counted as one byte, and an MTU no larger than the fixed part gives 0 instead of
// wrapping.
size_t value_room(Opcode op, uint16_t mtu)
{
    const Layout *l = layout_of(op);
    size_t fixed = l ? l->fixed : 1;
    return mtu > fixed ? mtu - fixed : 0;
}

// Carries the opcode of the request being refused, then the handle concerned, then the error code.
Bytes error_rsp(uint8_t request, uint16_t handle, uint8_t code)
{
    Bytes b{ERROR_RSP, request};
    put16(b, handle);
    b.push_back(code);
    return b;
}

Bytes mtu_req(uint16_t mtu) { return pdu(MTU_REQ, {mtu}); }
Bytes mtu_rsp(uint16_t mtu) { return pdu(MTU_RSP, {mtu}); }
Bytes find_info_req(uint16_t start, uint16_t end) { return pdu(FIND_INFO_REQ, {start, end}); }

// The attribute type is a plain 16-bit number because this request has no room for a long UUID,
// unlike the Read By Type and Read By Group requests.
Bytes find_by_type_req(uint16_t start, uint16_t end, uint16_t type, const Bytes &value)
{
    return pdu(FIND_BY_TYPE_REQ, {start, end, type}, value.data(), value.size());
}

// The request is 7 or 21 bytes long, depending on the form the UUID keeps in wire_len.
Bytes read_by_type_req(uint16_t start, uint16_t end, const Uuid &type)
{
    Bytes b = pdu(READ_BY_TYPE_REQ, {start, end});
    type.append_wire(b);
    return b;
}

Bytes read_by_group_req(uint16_t start, uint16_t end, const Uuid &type)
{
    Bytes b = pdu(READ_BY_GROUP_REQ, {start, end});
    type.append_wire(b);
    return b;
}

Bytes read_req(uint16_t handle) { return pdu(READ_REQ, {handle}); }
// No fields, so the value follows the opcode at once; an empty value leaves the opcode alone,
// which is still well formed.
Bytes read_rsp(const uint8_t *value, size_t n) { return pdu(READ_RSP, {}, value, n); }
Bytes read_blob_req(uint16_t handle, uint16_t offset) { return pdu(READ_BLOB_REQ, {handle, offset}); }
Bytes read_blob_rsp(const uint8_t *value, size_t n) { return pdu(READ_BLOB_RSP, {}, value, n); }
Bytes write_req(uint16_t handle, const Bytes &value) { return pdu(WRITE_REQ, {handle}, value.data(), value.size()); }
Bytes write_rsp() { return Bytes{WRITE_RSP}; }
Bytes write_cmd(uint16_t handle, const Bytes &value) { return pdu(WRITE_CMD, {handle}, value.data(), value.size()); }

Bytes prepare_write_req(uint16_t handle, uint16_t offset, const Bytes &value)
{
    return pdu(PREPARE_WRITE_REQ, {handle, offset}, value.data(), value.size());
}

Bytes prepare_write_rsp(uint16_t handle, uint16_t offset, const Bytes &value)
{
    return pdu(PREPARE_WRITE_RSP, {handle, offset}, value.data(), value.size());
}

Bytes execute_write_req(uint8_t flags) { return Bytes{EXECUTE_WRITE_REQ, flags}; }
Bytes execute_write_rsp() { return Bytes{EXECUTE_WRITE_RSP}; }
Bytes notification(uint16_t handle, const uint8_t *value, size_t n) { return pdu(NOTIFICATION, {handle}, value, n); }
Bytes indication(uint16_t handle, const uint8_t *value, size_t n) { return pdu(INDICATION, {handle}, value, n); }
Bytes confirmation() { return Bytes{CONFIRMATION}; }

// From here to parse_execute_flags the parsers trust the length and cannot report failure: the
// caller checks the PDU first.
ErrorRsp parse_error_rsp(const Bytes &p) { return ErrorRsp{p[1], get16(&p[2]), p[4]}; }
uint16_t parse_mtu(const Bytes &p) { return get16(&p[1]); }
Range parse_range(const Bytes &p) { return Range{get16(&p[1]), get16(&p[3])}; }

TypedRange parse_typed_range(const Bytes &p)
{
    TypedRange r;
    r.start = get16(&p[1]);
    r.end = get16(&p[3]);
    // The result can be ignored because a well-formed request leaves exactly 2 or 16 bytes here.
    // On a PDU shorter than 5 bytes the subtraction would wrap.
    Uuid::from_wire(p.data() + 5, p.size() - 5, r.type);
    return r;
}

FindByType parse_find_by_type(const Bytes &p)
{
    return FindByType{get16(&p[1]), get16(&p[3]), get16(&p[5]), tail_of(p, 7)};
}
uint16_t parse_handle(const Bytes &p) { return get16(&p[1]); }
Blob parse_read_blob(const Bytes &p) { return Blob{get16(&p[1]), get16(&p[3])}; }
// Fits the PDUs with a handle and then a value: write requests and commands, notifications and
// indications.
HandleValue parse_handle_value(const Bytes &p) { return HandleValue{get16(&p[1]), tail_of(p, 3)}; }
Prepared parse_prepare_write(const Bytes &p) { return Prepared{get16(&p[1]), get16(&p[3]), tail_of(p, 5)}; }
uint8_t parse_execute_flags(const Bytes &p) { return p[1]; }

// The list parsers check opcode, length and entry size themselves and return false on a mismatch,
// with `out` already emptied. A response with a header and no entries returns true and an empty
// list.
bool parse_find_info_rsp(const Bytes &p, std::vector<InfoEntry> &out)
{
    out.clear();
    if (p.size() < 2 || p[0] != FIND_INFO_RSP || (p[1] != 1 && p[1] != 2))
        return false;
    // Format 1 means a handle and a 16-bit UUID (2 + 2 bytes), format 2 a handle and a 128-bit one
    // (2 + 16).
    size_t size = p[1] == 1 ? 4 : 18;
    if (!entries_fill(p, 2, size))
        return false;
    for (size_t i = 2; i + size <= p.size(); i += size) {
        InfoEntry e;
        e.handle = get16(&p[i]);
        Uuid::from_wire(&p[i + 2], size - 2, e.type);
        out.push_back(e);
    }
    return true;
}

bool parse_read_by_type_rsp(const Bytes &p, std::vector<HandleValue> &out)
{
    out.clear();
    // An entry holds at least its 2-byte handle. The size test comes first, so the length byte is
    // only read when it is there.
    if (p.size() < 2 || p[0] != READ_BY_TYPE_RSP || p[1] < 2 || !entries_fill(p, 2, p[1]))
        return false;
    size_t size = p[1];
    for (size_t i = 2; i + size <= p.size(); i += size)
        out.push_back(HandleValue{get16(&p[i]), Bytes(p.begin() + static_cast<long>(i + 2),
                                                      p.begin() + static_cast<long>(i + size))});
    return true;
}

bool parse_read_by_group_rsp(const Bytes &p, std::vector<GroupEntry> &out)
{
    out.clear();
    // The smallest group entry is two handles and a 2-byte value, such as a 16-bit service UUID.
    if (p.size() < 2 || p[0] != READ_BY_GROUP_RSP || p[1] < 6 || !entries_fill(p, 2, p[1]))
        return false;
    size_t size = p[1];
    for (size_t i = 2; i + size <= p.size(); i += size)
        out.push_back(GroupEntry{get16(&p[i]), get16(&p[i + 2]),
                                 Bytes(p.begin() + static_cast<long>(i + 4), p.begin() + static_cast<long>(i + size))});
    return true;
}

bool parse_characteristics(const Bytes &p, std::vector<CharacteristicDecl> &out)
{
    std::vector<HandleValue> entries;
    out.clear();
    // Entry lengths are handle 2, properties 1, value handle 2 and a UUID of 2 or 16: 7 or 21.
    // With that settled, each value has 5 or 19 bytes, so the fixed offsets in the loop stay
    // inside it.
    if (!parse_read_by_type_rsp(p, entries) || (p[1] != 7 && p[1] != 21))
        return false;
    for (const HandleValue &e : entries) {
        CharacteristicDecl d;
        d.handle = e.handle;
        d.properties = e.value[0];
        d.value_handle = get16(&e.value[1]);
        Uuid::from_wire(&e.value[3], e.value.size() - 3, d.uuid);
        out.push_back(d);
    }
    return true;
}

// Each item is a handle, a 16-bit length and that many bytes, so a 2-byte value takes 6. An item
// that runs past the end stops the walk; the ones before it are kept, and the cut-off rest is
// dropped without notice. The opcode is not checked.
std::vector<HandleValue> parse_multiple_notification(const Bytes &p)
{
    std::vector<HandleValue> out;
    size_t i = 1;
    while (i + 4 <= p.size()) {
        size_t len = get16(&p[i + 2]);
        if (i + 4 + len > p.size())
            break;
        out.push_back(HandleValue{get16(&p[i]), Bytes(p.begin() + static_cast<long>(i + 4),
                                                      p.begin() + static_cast<long>(i + 4 + len))});
        i += 4 + len;
    }
    return out;
}

// ---- Lists of entries ----

EntryList::EntryList(Opcode rsp) : pdu_{rsp}
{
    // A Find By Type Value Response has its entries straight after the opcode. The others reserve
    // a byte that the first add() fills in.
    if (rsp != FIND_BY_TYPE_RSP)
        pdu_.push_back(0); // the entries' length, or Find Information's format
}

// False means the entry is empty, differs in size from the first one, or would exceed the MTU; the
// list is then unchanged and can be sent as it stands. With an MTU of 23, three 7-byte entries fit
// behind the 2-byte header: 2 + 21 = 23.
bool EntryList::add(const Bytes &entry, uint16_t mtu)
{
    if (entry.empty() || (entry_size_ && entry.size() != entry_size_) || pdu_.size() + entry.size() > mtu)
        return false;
    // Zero stands for "no entry yet", which works because empty entries are refused above. The
    // first entry sets the size for the whole list.
    if (!entry_size_) {
        entry_size_ = entry.size();
        if (pdu_[0] == FIND_INFO_RSP)
            pdu_[1] = entry_size_ == 4 ? 1 : 2; // 16-bit or 128-bit UUIDs
        else if (pdu_[0] != FIND_BY_TYPE_RSP)
            pdu_[1] = static_cast<uint8_t>(entry_size_);
    }
    pdu_.insert(pdu_.end(), entry.begin(), entry.end());
    return true;
}

// Gives 4 or 18 bytes, the two sizes Find Information knows. EntryList takes no mix of them, so a
// type of the other form has to start a new response.
Bytes info_entry(uint16_t handle, const Uuid &type)
{
    Bytes b;
    put16(b, handle);
    type.append_wire(b);
    return b;
}

// A complete entry of a Find By Type Value Response, and also the front of a group entry.
Bytes handles_entry(uint16_t found, uint16_t group_end)
{
    Bytes b;
    put16(b, found);
    put16(b, group_end);
    return b;
}

Bytes value_entry(uint16_t handle, const uint8_t *value, size_t n)
{
    Bytes b(2 + n);
    b[0] = static_cast<uint8_t>(handle);
    b[1] = static_cast<uint8_t>(handle >> 8);
    std::copy_n(value, n, b.begin() + 2);
    return b;
}

// Like the other entry builders it fixes no length; entries of one response must come out equally
// long for EntryList to take them.
Bytes group_entry(uint16_t start, uint16_t end, const Bytes &value)
{
    Bytes b = handles_entry(start, end);
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

// The longest value that fits one entry: an MTU of 23 gives 19, one of 517 gives 253, because the
// length byte counts the handle as well and stops at 255. The MTU must be at least 4, as the
// subtraction is unsigned.
size_t read_by_type_value_max(uint16_t mtu)
{
    constexpr size_t LENGTH_OCTET_MAX = 255;
    return std::min<size_t>(mtu - 4u, LENGTH_OCTET_MAX - 2); // opcode, length, handle
}

// ---- Traces ----

std::string describe(const Bytes &p)
{
    if (p.empty())
        return "(empty PDU)";
    const char *name = opcode_name(p[0]);
    std::string s = name ? name : trace::fmt("opcode 0x%02X", p[0]);
    // Anything malformed is dumped as hex here, so the cases below can use the unchecked parsers
    // and fixed offsets.
    if (!well_formed(p))
        return s + " " + tail_hex(p, 1);
    switch (p[0]) {
    case ERROR_RSP: {
        ErrorRsp e = parse_error_rsp(p);
        // The request opcode is whatever the peer put there, so it may have no name and is then
        // printed as a number.
        const char *name_of_req = opcode_name(e.request);
        std::string req = name_of_req ? name_of_req : trace::fmt("0x%02X", e.request);
        return s + trace::fmt(" to %s, handle 0x%04X, error 0x%02X", req.c_str(), e.handle, e.code);
    }
    case MTU_REQ: case MTU_RSP:
        return s + trace::fmt(" MTU %u", parse_mtu(p));
    case FIND_INFO_REQ:
        return s + " " + range_text(p);
    case FIND_BY_TYPE_REQ:
        return s + " " + range_text(p) + " type " + uuid_text(p, 5, 2) + " value " + tail_hex(p, 7);
    case READ_BY_TYPE_REQ: case READ_BY_GROUP_REQ:
        // Being well formed, the PDU has 2 or 16 bytes left after the range.
        return s + " " + range_text(p) + " type " + uuid_text(p, 5, p.size() - 5);
    case READ_REQ:
        return s + trace::fmt(" handle 0x%04X", parse_handle(p));
    case READ_BLOB_REQ: {
        Blob b = parse_read_blob(p);
        return s + trace::fmt(" handle 0x%04X offset %u", b.handle, b.offset);
    }
    case WRITE_REQ: case WRITE_CMD: case NOTIFICATION: case INDICATION:
        return s + trace::fmt(" handle 0x%04X value ", get16(&p[1])) + tail_hex(p, 3);
    case PREPARE_WRITE_REQ: case PREPARE_WRITE_RSP:
        return s + trace::fmt(" handle 0x%04X offset %u value ", get16(&p[1]), get16(&p[3])) + tail_hex(p, 5);
    case EXECUTE_WRITE_REQ:
        return s + (p[1] ? " (write)" : " (cancel)");
    case FIND_INFO_RSP: case READ_BY_TYPE_RSP: case READ_BY_GROUP_RSP:
        return s + trace::fmt(" (%u-byte entries) ", p[1]) + tail_hex(p, 2);
    case WRITE_RSP: case EXECUTE_WRITE_RSP: case CONFIRMATION:
        return s;
    // Known opcodes without a layout of their own here, such as Read Response; unknown ones were
    // already handled as malformed.
    default:
        return s + " " + tail_hex(p, 1);
    }
}

} // namespace vchip::att
