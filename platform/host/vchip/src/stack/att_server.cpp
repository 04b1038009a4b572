// The stack model's ATT bearer on L2CAP channel 4: the server that answers the central's
// requests from the attribute database (passing reads and writes on to the service's task where
// the application keeps the value), the client side of the device's own MTU exchange, and
// notifications.
#include <algorithm>

#include "stack_model.h"
#include "vchip/chip.h"
#include "vchip/trace.h"

namespace vchip::stack {
namespace {

// Opcodes as they stand in the first byte of a PDU. WRITE_CMD is WRITE_REQ with COMMAND_FLAG set:
// 0x12 | 0x40 = 0x52.
enum : uint8_t {
    ERROR_RSP = 0x01,
    MTU_REQ = 0x02,
    MTU_RSP = 0x03,
    FIND_INFO_REQ = 0x04,
    FIND_INFO_RSP = 0x05,
    FIND_BY_TYPE_REQ = 0x06,
    FIND_BY_TYPE_RSP = 0x07,
    READ_BY_TYPE_REQ = 0x08,
    READ_BY_TYPE_RSP = 0x09,
    READ_REQ = 0x0A,
    READ_RSP = 0x0B,
    READ_BLOB_REQ = 0x0C,
    READ_BLOB_RSP = 0x0D,
    READ_MULTIPLE_REQ = 0x0E,
    READ_MULTIPLE_RSP = 0x0F,
    READ_BY_GROUP_REQ = 0x10,
    READ_BY_GROUP_RSP = 0x11,
    WRITE_REQ = 0x12,
    WRITE_RSP = 0x13,
    PREPARE_WRITE_REQ = 0x16,
    PREPARE_WRITE_RSP = 0x17,
    EXECUTE_WRITE_REQ = 0x18,
    EXECUTE_WRITE_RSP = 0x19,
    READ_MULTIPLE_VAR_REQ = 0x20,
    READ_MULTIPLE_VAR_RSP = 0x21,
    NOTIFICATION = 0x1B,
    INDICATION = 0x1D,
    CONFIRMATION = 0x1E,
    WRITE_CMD = 0x52,
    SIGNED_WRITE_CMD = 0xD2,
};

constexpr uint8_t COMMAND_FLAG = 0x40;
constexpr size_t PREPARE_QUEUE_MAX = 32;
constexpr Time ATT_TRANSACTION_TIMEOUT = 30 * SEC;
constexpr uint16_t READ_BY_TYPE_VALUE_MAX = 253; // one length octet covers handle and value

const char *op_name(uint8_t op)
{
    switch (op) {
    case ERROR_RSP: return "Error Response";
    case MTU_REQ: return "Exchange MTU Request";
    case MTU_RSP: return "Exchange MTU Response";
    case FIND_INFO_REQ: return "Find Information Request";
    case FIND_INFO_RSP: return "Find Information Response";
    case FIND_BY_TYPE_REQ: return "Find By Type Value Request";
    case FIND_BY_TYPE_RSP: return "Find By Type Value Response";
    case READ_BY_TYPE_REQ: return "Read By Type Request";
    case READ_BY_TYPE_RSP: return "Read By Type Response";
    case READ_REQ: return "Read Request";
    case READ_RSP: return "Read Response";
    case READ_BLOB_REQ: return "Read Blob Request";
    case READ_BLOB_RSP: return "Read Blob Response";
    case READ_MULTIPLE_REQ: return "Read Multiple Request";
    case READ_MULTIPLE_RSP: return "Read Multiple Response";
    case READ_BY_GROUP_REQ: return "Read By Group Type Request";
    case READ_BY_GROUP_RSP: return "Read By Group Type Response";
    case WRITE_REQ: return "Write Request";
    case WRITE_RSP: return "Write Response";
    case PREPARE_WRITE_REQ: return "Prepare Write Request";
    case PREPARE_WRITE_RSP: return "Prepare Write Response";
    case EXECUTE_WRITE_REQ: return "Execute Write Request";
    case EXECUTE_WRITE_RSP: return "Execute Write Response";
    case READ_MULTIPLE_VAR_REQ: return "Read Multiple Variable Request";
    case READ_MULTIPLE_VAR_RSP: return "Read Multiple Variable Response";
    case NOTIFICATION: return "Handle Value Notification";
    case INDICATION: return "Handle Value Indication";
    case CONFIRMATION: return "Handle Value Confirmation";
    case WRITE_CMD: return "Write Command";
    case SIGNED_WRITE_CMD: return "Signed Write Command";
    default: return nullptr;
    }
}

// Little-endian: bytes 34 12 give 0x1234. There is no bounds check, so a caller must have checked
// the PDU's length first.
uint16_t get16(const std::vector<uint8_t> &p, size_t at) { return static_cast<uint16_t>(p[at] | p[at + 1] << 8); }

void put16(std::vector<uint8_t> &v, uint16_t x)
{
    v.push_back(x & 0xFF);
    v.push_back(x >> 8);
}

// Five bytes: opcode, the request being refused, the handle low byte first, and the code. Refusing
// a Read Request of handle 0x0025 gives 01 0A 25 00 and then the code.
std::vector<uint8_t> error_pdu(uint8_t req, uint16_t handle, uint8_t code)
{
    std::vector<uint8_t> v{ERROR_RSP, req};
    put16(v, handle);
    v.push_back(code);
    return v;
}

std::string uuid_text(const std::vector<uint8_t> &p, size_t at, size_t len)
{
    Uuid u;
    if (!Uuid::from_wire(p.data() + at, len, u))
        return trace::hex(p.data() + at, len, "");
    return u.text();
}

std::string range_text(const std::vector<uint8_t> &p)
{
    return trace::fmt("0x%04X..0x%04X", get16(p, 1), get16(p, 3));
}

std::string tail_hex(const std::vector<uint8_t> &p, size_t from)
{
    return from < p.size() ? trace::hex(p.data() + from, p.size() - from) : std::string("(empty)");
}

// Pumping is not re-entered: a response sent while the pump runs lets its loop go on.
bool pumping[ble::MAX_LINKS];

Link &L(int link) { return host().links[link]; }

ke_task_id_t gattc_of(int link) { return KE_BUILD_ID(TASK_GATTC, link); }

// Ends the request being served and serves the next one.
void respond(int link, const std::vector<uint8_t> &pdu)
{
    // The response goes out before busy falls, so it precedes any answer to the next request.
    // Called from within the pump, att_pump returns at once and the running loop carries on;
    // called later, from a confirmation, it starts the pump again.
    att_send(link, pdu);
    L(link).busy = false;
    att_pump(link);
}

void finish(int link)
{
    // For PDUs that get no response, or whose response has already been sent.
    L(link).busy = false;
    att_pump(link);
}

uint8_t read_refusal(const Link &l, const Attr &a)
{
    // 0 means allowed. The permission bit is tested before the security level, so a value that
    // cannot be read at all is reported as such and not as a security problem.
    if ((a.perm & PERM_MASK_RD) == 0)
        return ATT_ERR_READ_NOT_PERMITTED;
    if (read_level(host().db, a) > l.security)
        return ATT_ERR_INSUFF_AUTHEN;
    return 0;
}

uint8_t write_refusal(const Link &l, const Attr &a, bool command)
{
    if ((a.perm & (command ? PERM_MASK_WRITE_COMMAND : PERM_MASK_WRITE_REQ)) == 0)
        return ATT_ERR_WRITE_NOT_PERMITTED;
    if (write_level(host().db, a) > l.security)
        return ATT_ERR_INSUFF_AUTHEN;
    return 0;
}

// Reads an attribute's whole value: the stack's own, a provider's, or the service task's.
void read_attr(int link, const Attr &a, ReadDone done)
{
    // done may run before this returns, when the value is at hand, or much later from
    // complete_read, so callers leave the rest of their work to it. The declaration of a service,
    // at s.start, is answered from the database even where a provider or task serves the rest.
    Db &db = host().db;
    if (a.type.is(ATT_DECL_CHARACTERISTIC)) {
        done(0, declaration_value(db, a));
        return;
    }
    const Service &s = db.service_of(a);
    if (s.provider && a.handle != s.start) {
        s.provider->read(link, a, std::move(done));
        return;
    }
    if ((a.ext_perm & PERM_MASK_RI) && a.handle != s.start) {
        Link &l = L(link);
        // Parked before the message is sent. There is one slot per link, which suffices because
        // busy holds back the next request until this one is answered; the handle is the key the
        // answer must carry.
        l.read = Link::PendingRead{true, GATTC_READ_CFM, a.handle, std::move(done)};
        auto *ind = kernel::alloc<gattc_read_req_ind>(GATTC_READ_REQ_IND, s.task, gattc_of(link));
        ind->handle = a.handle;
        ke_msg_send(ind);
        return;
    }
    done(0, a.value);
}

// Writes an attribute: to a provider, or passed on to the service task (which confirms it).
void write_attr(int link, const Attr &a, uint16_t offset, const std::vector<uint8_t> &value, WriteDone done)
{
    const Service &s = host().db.service_of(a);
    if (s.provider) {
        s.provider->write(link, a, offset, value, std::move(done));
        return;
    }
    // The confirmation comes later, so the closure keeps the handle and copies of the data and
    // looks the attribute up again instead of holding a reference.
    uint16_t handle = a.handle;
    // Without PERM_MASK_RI the database is what later reads are answered from, so the confirmed
    // value is stored there; with it the application keeps the value.
    bool kept = (a.ext_perm & PERM_MASK_RI) == 0;
    // A list and not a single slot, since write commands are not waited for and several can be
    // outstanding.
    L(link).writes.push_back({handle, [handle, kept, offset, value, done](uint8_t status) {
                                  if (status == 0 && kept) {
                                      if (Attr *at = host().db.find(handle)) {
                                          // Two bytes written at offset 3 of a 4-byte value
                                          // lengthen it to 5 and replace byte 3; bytes outside the
                                          // written span stay.
                                          if (at->value.size() < offset + value.size())
                                              at->value.resize(offset + value.size());
                                          std::copy(value.begin(), value.end(), at->value.begin() + offset);
                                      }
                                  }
                                  if (done)
                                      done(status);
                              }});
    auto *ind = kernel::alloc<gattc_write_req_ind>(GATTC_WRITE_REQ_IND, s.task, gattc_of(link),
                                                   static_cast<uint16_t>(value.size()));
    ind->handle = handle;
    ind->offset = offset;
    ind->length = static_cast<uint16_t>(value.size());
    // data() of an empty vector may be null, which memcpy must not be given.
    if (!value.empty())
        std::memcpy(ind->value, value.data(), value.size());
    ke_msg_send(ind);
}

bool bad_range(int link, uint8_t op, uint16_t start, uint16_t end)
{
    // True means that the request has already been answered, so the caller must return without a
    // second response.
    if (start == 0 || start > end) {
        respond(link, error_pdu(op, start, ATT_ERR_INVALID_HANDLE));
        return true;
    }
    return false;
}

// A request of a handle range and a 2- or 16-byte type; false when it was answered with an error.
bool typed_range(int link, const std::vector<uint8_t> &p, uint16_t &start, uint16_t &end, Uuid &type)
{
    // Opcode, two handles and the type: 1 + 4 + 2 = 7 bytes or 1 + 4 + 16 = 21.
    if (p.size() != 7 && p.size() != 21) {
        respond(link, error_pdu(p[0], 0, ATT_ERR_INVALID_PDU));
        return false;
    }
    start = get16(p, 1);
    end = get16(p, 3);
    if (bad_range(link, p[0], start, end))
        return false;
    Uuid::from_wire(p.data() + 5, p.size() - 5, type);
    return true;
}

void exchange_mtu(int link, const std::vector<uint8_t> &p)
{
    if (p.size() != 3)
        return respond(link, error_pdu(p[0], 0, ATT_ERR_INVALID_PDU));
    Link &l = L(link);
    uint16_t server = host().config.configured ? host().config.cmd.max_mtu : ATT_MTU_MAX;
    uint16_t client = get16(p, 1);
    // Client 100 against server 247 gives 100; a client asking for less than the default still
    // gets the default.
    uint16_t mtu = std::max<uint16_t>(ATT_MTU_DEFAULT, std::min(client, server));
    std::vector<uint8_t> rsp{MTU_RSP};
    // The response carries the server's own limit, not the agreed value; the other side takes the
    // minimum itself.
    put16(rsp, server);
    att_send(link, rsp);
    if (mtu != l.mtu) {
        l.mtu = mtu;
        auto *ind = kernel::alloc<gattc_mtu_changed_ind>(GATTC_MTU_CHANGED_IND, l.app_task, gattc_of(link));
        ind->mtu = mtu;
        ind->seq_num = 0;
        ke_msg_send(ind);
    }
    finish(link);
}

void find_information(int link, const std::vector<uint8_t> &p)
{
    if (p.size() != 5)
        return respond(link, error_pdu(p[0], 0, ATT_ERR_INVALID_PDU));
    uint16_t start = get16(p, 1), end = get16(p, 3);
    if (bad_range(link, p[0], start, end))
        return;
    std::vector<uint8_t> rsp{FIND_INFO_RSP, 0};
    uint8_t len = 0;
    // The response has one format byte for all entries, so the first match fixes the UUID width
    // and the list ends at the first attribute of another width. It stops there rather than
    // skipping, so the client can go on from the last handle it got without a gap. With an MTU of
    // 23, five entries with 2-byte UUIDs fit (2 + 5 * 4 = 22).
    for (auto &a : host().db.attrs) {
        if (a.handle < start || a.handle > end)
            continue;
        if (!len) {
            len = a.type.wire_len;
            rsp[1] = len == 2 ? 1 : 2;
        }
        if (a.type.wire_len != len || rsp.size() + 2 + len > L(link).mtu)
            break;
        put16(rsp, a.handle);
        a.type.append_wire(rsp);
    }
    respond(link, len ? rsp : error_pdu(p[0], start, ATT_ERR_ATTRIBUTE_NOT_FOUND));
}

void find_by_type_value(int link, const std::vector<uint8_t> &p)
{
    if (p.size() < 7)
        return respond(link, error_pdu(p[0], 0, ATT_ERR_INVALID_PDU));
    uint16_t start = get16(p, 1), end = get16(p, 3);
    if (bad_range(link, p[0], start, end))
        return;
    Uuid type = Uuid::from16(get16(p, 5));
    std::vector<uint8_t> wanted(p.begin() + 7, p.end());
    Db &db = host().db;
    std::vector<uint8_t> rsp{FIND_BY_TYPE_RSP};
    for (auto &a : db.attrs) {
        if (a.handle < start || a.handle > end || !(a.type == type))
            continue;
        const Service &s = db.service_of(a);
        // Only values the stack holds can be compared; the application's stay unread.
        std::vector<uint8_t> v;
        if (a.type.is(ATT_DECL_CHARACTERISTIC))
            v = declaration_value(db, a);
        else if (a.handle == s.start || (!s.provider && !(a.ext_perm & PERM_MASK_RI)))
            v = a.value;
        else
            continue;
        if (v != wanted)
            continue;
        if (rsp.size() + 4 > L(link).mtu)
            break;
        put16(rsp, a.handle);
        // A service declaration reports the end of its group, so the client learns the service's
        // whole handle range; any other attribute is its own group.
        put16(rsp, a.handle == s.start ? s.end : a.handle);
    }
    respond(link, rsp.size() > 1 ? rsp : error_pdu(p[0], start, ATT_ERR_ATTRIBUTE_NOT_FOUND));
}

// Read By Type: the matching attributes are read one after the other until one has another
// length, cannot be read, or the response is full.
struct ReadByType {
    int link;
    std::vector<uint16_t> handles;
    size_t next = 0;
    std::vector<uint8_t> rsp{READ_BY_TYPE_RSP, 0};

    // Static with a shared pointer, because the job must outlive the call when a service task
    // answers later; the callback's copy keeps it alive.
    static void step(std::shared_ptr<ReadByType> self)
    {
        Link &l = L(self->link);
        bool first = self->next == 0;
        if (self->next >= self->handles.size())
            return respond(self->link, self->rsp);
        Attr *a = host().db.find(self->handles[self->next]);
        if (!a)
            return respond(self->link, self->rsp);
        // A refusal of the first attribute is the answer to the whole request; a later one just
        // ends the list, and the client meets the error when it asks again from that handle.
        if (uint8_t why = read_refusal(l, *a)) {
            if (first)
                return respond(self->link, error_pdu(READ_BY_TYPE_REQ, a->handle, why));
            return respond(self->link, self->rsp);
        }
        uint16_t handle = a->handle;
        read_attr(self->link, *a, [self, handle, first](uint8_t status, const std::vector<uint8_t> &value) {
            Link &lk = L(self->link);
            if (status) {
                if (first)
                    return respond(self->link, error_pdu(READ_BY_TYPE_REQ, handle, status));
                return respond(self->link, self->rsp);
            }
            // The value is cut to what one entry can hold: the MTU less 2 header and 2 handle
            // bytes. With an MTU of 23 a 30-byte value is cut to 19, and the entry length is 21.
            size_t n = std::min<size_t>({value.size(), size_t(lk.mtu - 4), READ_BY_TYPE_VALUE_MAX});
            // The first value fixes the entry length. A later one must have that length uncut and
            // still fit, or it is left for the client's next request.
            if (first)
                self->rsp[1] = static_cast<uint8_t>(2 + n);
            else if (n != size_t(self->rsp[1] - 2) || value.size() != n ||
                     self->rsp.size() + self->rsp[1] > lk.mtu)
                return respond(self->link, self->rsp);
            put16(self->rsp, handle);
            self->rsp.insert(self->rsp.end(), value.begin(), value.begin() + n);
            self->next++;
            if (n < value.size()) // a cut value ends the list
                return respond(self->link, self->rsp);
            step(self);
        });
    }
};

void read_by_type(int link, const std::vector<uint8_t> &p)
{
    uint16_t start, end;
    Uuid type;
    if (!typed_range(link, p, start, end, type))
        return;
    auto job = std::make_shared<ReadByType>();
    job->link = link;
    // Handles are collected, not references, because the reads may be answered over time and each
    // attribute is looked up again at its turn.
    for (auto &a : host().db.attrs)
        if (a.handle >= start && a.handle <= end && a.type == type)
            job->handles.push_back(a.handle);
    if (job->handles.empty())
        return respond(link, error_pdu(p[0], start, ATT_ERR_ATTRIBUTE_NOT_FOUND));
    ReadByType::step(job);
}

void read(int link, const std::vector<uint8_t> &p, bool blob)
{
    if (p.size() != (blob ? 5u : 3u))
        return respond(link, error_pdu(p[0], 0, ATT_ERR_INVALID_PDU));
    uint8_t op = p[0];
    uint16_t handle = get16(p, 1);
    uint16_t offset = blob ? get16(p, 3) : 0;
    Attr *a = host().db.find(handle);
    if (!a)
        return respond(link, error_pdu(op, handle, ATT_ERR_INVALID_HANDLE));
    if (uint8_t why = read_refusal(L(link), *a))
        return respond(link, error_pdu(op, handle, why));
    read_attr(link, *a, [link, op, handle, offset, blob](uint8_t status, const std::vector<uint8_t> &value) {
        if (status)
            return respond(link, error_pdu(op, handle, status));
        // An offset equal to the length is valid and yields an empty part, which tells the client
        // that it has everything.
        if (offset > value.size())
            return respond(link, error_pdu(op, handle, ATT_ERR_INVALID_OFFSET));
        std::vector<uint8_t> rsp{blob ? READ_BLOB_RSP : READ_RSP};
        // With an MTU of 23, a 50-byte value comes as 22 bytes from the read, then 22 and 6 from
        // Blob requests at offsets 22 and 44. Each of them fetches the whole value again.
        size_t n = std::min<size_t>(value.size() - offset, L(link).mtu - 1u);
        rsp.insert(rsp.end(), value.begin() + offset, value.begin() + offset + n);
        respond(link, rsp);
    });
}

void read_by_group_type(int link, const std::vector<uint8_t> &p)
{
    uint16_t start, end;
    Uuid type;
    if (!typed_range(link, p, start, end, type))
        return;
    bool primary = type.is(ATT_DECL_PRIMARY_SERVICE);
    if (!primary && !type.is(ATT_DECL_SECONDARY_SERVICE))
        return respond(link, error_pdu(p[0], start, ATT_ERR_UNSUPP_GRP_TYPE));
    std::vector<uint8_t> rsp{READ_BY_GROUP_RSP, 0};
    for (auto &s : host().db.services) {
        if (s.start < start || s.start > end || s.primary != primary)
            continue;
        // An entry is two handles and the UUID, 6 or 20 bytes. One length holds for the whole
        // response, so a service with the other UUID width ends the list; an MTU of 23 takes three
        // short entries (2 + 3 * 6 = 20).
        uint8_t len = static_cast<uint8_t>(4 + s.uuid.wire_len);
        if (!rsp[1])
            rsp[1] = len;
        if (len != rsp[1] || rsp.size() + len > L(link).mtu)
            break;
        put16(rsp, s.start);
        put16(rsp, s.end);
        s.uuid.append_wire(rsp);
    }
    respond(link, rsp[1] ? rsp : error_pdu(p[0], start, ATT_ERR_ATTRIBUTE_NOT_FOUND));
}

void write(int link, const std::vector<uint8_t> &p, bool command)
{
    if (p.size() < 3) {
        if (command)
            return finish(link);
        return respond(link, error_pdu(p[0], 0, ATT_ERR_INVALID_PDU));
    }
    uint8_t op = p[0];
    uint16_t handle = get16(p, 1);
    std::vector<uint8_t> value(p.begin() + 3, p.end());
    Attr *a = host().db.find(handle);
    uint8_t why = 0;
    if (!a)
        why = ATT_ERR_INVALID_HANDLE;
    else if ((why = write_refusal(L(link), *a, command)) == 0 && value.size() > write_max_len(*a))
        why = ATT_ERR_INVALID_ATTRIBUTE_VAL_LEN;
    if (command) {
        // A command has no answer: a refused one is dropped, an accepted one is not waited for.
        if (!why)
            write_attr(link, *a, 0, value, [](uint8_t) {});
        else
            trace::emit(trace::att, "att", trace::fmt("link %d: write command to 0x%04X dropped (0x%02X)", link,
                                                      handle, why));
        // The link is freed at once, so the next request may be served while the service task has
        // yet to confirm this write.
        return finish(link);
    }
    if (why)
        return respond(link, error_pdu(op, handle, why));
    write_attr(link, *a, 0, value, [link, op, handle](uint8_t status) {
        respond(link, status ? error_pdu(op, handle, status) : std::vector<uint8_t>{WRITE_RSP});
    });
}

void prepare_write(int link, const std::vector<uint8_t> &p)
{
    if (p.size() < 5)
        return respond(link, error_pdu(p[0], 0, ATT_ERR_INVALID_PDU));
    uint16_t handle = get16(p, 1), offset = get16(p, 3);
    Link &l = L(link);
    Attr *a = host().db.find(handle);
    if (!a)
        return respond(link, error_pdu(p[0], handle, ATT_ERR_INVALID_HANDLE));
    if (uint8_t why = write_refusal(l, *a, false))
        return respond(link, error_pdu(p[0], handle, why));
    // Permission and security are checked here for each piece; offset and length are not checked
    // until the queue is executed.
    if (l.prepared.size() >= PREPARE_QUEUE_MAX)
        return respond(link, error_pdu(p[0], handle, ATT_ERR_PREPARE_QUEUE_FULL));
    l.prepared.push_back({handle, offset, std::vector<uint8_t>(p.begin() + 5, p.end())});
    std::vector<uint8_t> rsp(p);
    rsp[0] = PREPARE_WRITE_RSP;
    respond(link, rsp);
}

// Delivers the queued pieces one at a time, each once the previous one was confirmed.
void execute_piece(int link, std::shared_ptr<std::vector<Link::Prepared>> pieces, size_t i)
{
    // pieces is shared with the callback because each confirmation can come after this call has
    // returned. A failing status stops the chain, and the error names that piece's handle.
    if (i >= pieces->size())
        return respond(link, {EXECUTE_WRITE_RSP});
    const Link::Prepared &piece = (*pieces)[i];
    Attr *a = host().db.find(piece.handle);
    if (!a)
        return respond(link, error_pdu(EXECUTE_WRITE_REQ, piece.handle, ATT_ERR_INVALID_HANDLE));
    uint16_t handle = piece.handle;
    write_attr(link, *a, piece.offset, piece.value, [link, pieces, i, handle](uint8_t status) {
        if (status)
            return respond(link, error_pdu(EXECUTE_WRITE_REQ, handle, status));
        execute_piece(link, pieces, i + 1);
    });
}

void execute_write(int link, const std::vector<uint8_t> &p)
{
    if (p.size() != 2 || p[1] > 1)
        return respond(link, error_pdu(p[0], 0, ATT_ERR_INVALID_PDU));
    Link &l = L(link);
    // Taken out of the link first, so the queue is empty afterwards whether the pieces are
    // written, cancelled or refused.
    auto pieces = std::make_shared<std::vector<Link::Prepared>>(std::move(l.prepared));
    l.prepared.clear();
    if (p[1] == 0 || pieces->empty())
        return respond(link, {EXECUTE_WRITE_RSP});
    // Nothing is written unless every piece fits its attribute.
    for (auto &piece : *pieces) {
        Attr *a = host().db.find(piece.handle);
        uint16_t max = a ? write_max_len(*a) : 0;
        if (piece.offset > max)
            return respond(link, error_pdu(p[0], piece.handle, ATT_ERR_INVALID_OFFSET));
        // The sum is formed in size_t, so it cannot wrap at 16 bits. With room for 20 bytes, 4
        // bytes at offset 18 are refused as 22.
        if (piece.offset + piece.value.size() > max)
            return respond(link, error_pdu(p[0], piece.handle, ATT_ERR_INVALID_ATTRIBUTE_VAL_LEN));
    }
    execute_piece(link, pieces, 0);
}

void serve(int link, const std::vector<uint8_t> &p)
{
    // Each handler must end in exactly one respond or finish, now or from a callback, or the link
    // stays busy and no later request is served. p lives only as long as this call, so callbacks
    // keep copies of what they need from it.
    L(link).busy = true;
    switch (p[0]) {
    case MTU_REQ: return exchange_mtu(link, p);
    case FIND_INFO_REQ: return find_information(link, p);
    case FIND_BY_TYPE_REQ: return find_by_type_value(link, p);
    case READ_BY_TYPE_REQ: return read_by_type(link, p);
    case READ_REQ: return read(link, p, false);
    case READ_BLOB_REQ: return read(link, p, true);
    case READ_BY_GROUP_REQ: return read_by_group_type(link, p);
    case WRITE_REQ: return write(link, p, false);
    case WRITE_CMD: return write(link, p, true);
    case PREPARE_WRITE_REQ: return prepare_write(link, p);
    case EXECUTE_WRITE_REQ: return execute_write(link, p);
    case INDICATION: return respond(link, {CONFIRMATION}); // the device keeps no client database
    case SIGNED_WRITE_CMD: return finish(link);            // no signing keys on an unbonded link
    default:
        // An unknown command must not be answered, while an unknown request must be, or the client
        // would wait for its timeout.
        if (p[0] & COMMAND_FLAG)
            return finish(link);
        return respond(link, error_pdu(p[0], 0, ATT_ERR_REQUEST_NOT_SUPPORTED));
    }
}

void mtu_exchange_done(int link, uint8_t status, uint16_t mtu)
{
    Link &l = L(link);
    // An answer, the timeout and a closed link all end here; clearing mtu_pending makes the first
    // of them the only one reported.
    if (!l.mtu_pending)
        return;
    l.mtu_pending = false;
    cancel(l.mtu_timer);
    // On success the change indication precedes the completion event; on failure only the
    // completion is sent and mtu is not used.
    if (status == 0) {
        l.mtu = mtu;
        auto *ind = kernel::alloc<gattc_mtu_changed_ind>(GATTC_MTU_CHANGED_IND, l.mtu_src, gattc_of(link));
        ind->mtu = mtu;
        ind->seq_num = l.mtu_seq;
        ke_msg_send(ind);
    }
    auto *evt = kernel::alloc<gattc_cmp_evt>(GATTC_CMP_EVT, l.mtu_src, gattc_of(link));
    evt->operation = GATTC_MTU_EXCH;
    evt->status = completion_status(GATTC_CMP_EVT, GATTC_MTU_EXCH, status);
    evt->seq_num = l.mtu_seq;
    ke_msg_send(evt);
}

// A response to the device's own request (only the MTU exchange is ever asked).
void client_response(int link, const std::vector<uint8_t> &p)
{
    Link &l = L(link);
    if (!l.mtu_pending)
        return;
    // Anything that matches neither form is ignored, and the exchange goes on waiting for its
    // answer or the timeout.
    if (p[0] == MTU_RSP && p.size() == 3) {
        uint16_t server = get16(p, 1);
        uint16_t mine = host().config.configured ? host().config.cmd.max_mtu : ATT_MTU_MAX;
        mtu_exchange_done(link, 0, std::max<uint16_t>(ATT_MTU_DEFAULT, std::min(server, mine)));
    } else if (p[0] == ERROR_RSP && p.size() == 5 && p[1] == MTU_REQ) {
        // An error response with code 0 would read as success, so another code takes its place.
        mtu_exchange_done(link, p[4] ? p[4] : uint8_t(ATT_ERR_UNLIKELY_ERR), l.mtu);
    }
}

bool is_response(uint8_t op)
{
    // These PDUs are not served and so do not occupy the link. Notifications and confirmations
    // count among them and client_response ignores them; an indication is absent because serve has
    // to confirm it.
    switch (op) {
    case ERROR_RSP: case MTU_RSP: case FIND_INFO_RSP: case FIND_BY_TYPE_RSP: case READ_BY_TYPE_RSP:
    case READ_RSP: case READ_BLOB_RSP: case READ_MULTIPLE_RSP: case READ_BY_GROUP_RSP: case WRITE_RSP:
    case PREPARE_WRITE_RSP: case EXECUTE_WRITE_RSP: case READ_MULTIPLE_VAR_RSP: case NOTIFICATION:
    case CONFIRMATION:
        return true;
    default:
        return false;
    }
}

} // namespace

std::string att_describe(const std::vector<uint8_t> &p)
{
    if (p.empty())
        return "(empty PDU)";
    const char *name = op_name(p[0]);
    std::string s = name ? name : trace::fmt("opcode 0x%02X", p[0]);
    size_t n = p.size();
    // The cases check the size before reading fields, as the trace also sees malformed PDUs; one
    // of an unexpected size falls through to its name and raw bytes. 0A 25 00 becomes "Read
    // Request handle 0x0025".
    switch (p[0]) {
    case ERROR_RSP:
        if (n == 5)
            return s + trace::fmt(" to %s, handle 0x%04X, error 0x%02X",
                                  op_name(p[1]) ? op_name(p[1]) : trace::fmt("0x%02X", p[1]).c_str(), get16(p, 2), p[4]);
        break;
    case MTU_REQ: case MTU_RSP:
        if (n == 3)
            return s + trace::fmt(" MTU %u", get16(p, 1));
        break;
    case FIND_INFO_REQ:
        if (n == 5)
            return s + " " + range_text(p);
        break;
    case FIND_BY_TYPE_REQ:
        if (n >= 7)
            return s + " " + range_text(p) + " type " + uuid_text(p, 5, 2) + " value " + tail_hex(p, 7);
        break;
    case READ_BY_TYPE_REQ: case READ_BY_GROUP_REQ:
        if (n == 7 || n == 21)
            return s + " " + range_text(p) + " type " + uuid_text(p, 5, n - 5);
        break;
    case READ_REQ:
        if (n == 3)
            return s + trace::fmt(" handle 0x%04X", get16(p, 1));
        break;
    case READ_BLOB_REQ:
        if (n == 5)
            return s + trace::fmt(" handle 0x%04X offset %u", get16(p, 1), get16(p, 3));
        break;
    case WRITE_REQ: case WRITE_CMD: case NOTIFICATION: case INDICATION:
        if (n >= 3)
            return s + trace::fmt(" handle 0x%04X value ", get16(p, 1)) + tail_hex(p, 3);
        break;
    case PREPARE_WRITE_REQ: case PREPARE_WRITE_RSP:
        if (n >= 5)
            return s + trace::fmt(" handle 0x%04X offset %u value ", get16(p, 1), get16(p, 3)) + tail_hex(p, 5);
        break;
    case EXECUTE_WRITE_REQ:
        if (n == 2)
            return s + (p[1] ? " (write)" : " (cancel)");
        break;
    case READ_RSP: case READ_BLOB_RSP:
        return s + " " + tail_hex(p, 1);
    case FIND_INFO_RSP: case READ_BY_TYPE_RSP: case READ_BY_GROUP_RSP:
        if (n >= 2)
            return s + trace::fmt(" (%u-byte entries) ", p[1]) + tail_hex(p, 2);
        break;
    case WRITE_RSP: case EXECUTE_WRITE_RSP: case CONFIRMATION:
        if (n == 1)
            return s;
        break;
    default:
        break;
    }
    return s + " " + tail_hex(p, 1);
}

void trace_att(int link, bool inbound, const std::vector<uint8_t> &pdu)
{
    if (trace::enabled(trace::att))
        trace::emit(trace::att, "att", trace::fmt("link %d %s ", link, inbound ? "<-" : "->") + att_describe(pdu));
}

void att_send(int link, const std::vector<uint8_t> &pdu, std::function<void(bool)> done)
{
    trace_att(link, false, pdu);
    ble::Controller *c = ble::controller();
    if (!c) {
        trace::emit(trace::stack, "stack", "no controller: ATT PDU dropped");
        if (done)
            done(false);
        return;
    }
    c->send_l2cap(link, ATT_CID, pdu, done ? std::move(done) : [](bool) {});
}

void att_received(int link, const std::vector<uint8_t> &pdu)
{
    Link *l = link_at(link);
    if (!l || !l->connected)
        return;
    trace_att(link, true, pdu);
    if (pdu.empty())
        return;
    // Responses bypass the inbox, so the answer to the device's own MTU request gets through while
    // a request of the central is still being served.
    if (is_response(pdu[0]))
        return client_response(link, pdu);
    l->inbox.push_back(pdu);
    att_pump(link);
}

void att_pump(int link)
{
    Link &l = L(link);
    if (pumping[link])
        return;
    pumping[link] = true;
    // Requests that arrive before the link is confirmed, or during another one, wait in the inbox.
    // The conditions are read again each round, because serving may leave the link busy.
    while (l.connected && l.confirmed && !l.busy && !l.inbox.empty()) {
        std::vector<uint8_t> pdu = std::move(l.inbox.front());
        l.inbox.pop_front();
        serve(link, pdu);
    }
    pumping[link] = false;
}

bool complete_read(Link &l, ke_msg_id_t answer, uint16_t key, uint8_t status, const std::vector<uint8_t> &value)
{
    // An answer of the wrong kind or for another handle, or one with no read waiting, is rejected,
    // and a waiting read goes on waiting.
    if (!l.read.active || l.read.answer != answer || l.read.key != key)
        return false;
    // The slot is freed before done runs, because done may go on to the next attribute or request
    // and park a new read in it.
    ReadDone done = std::move(l.read.done);
    l.read = Link::PendingRead{};
    done(status, value);
    return true;
}

void att_notify(int link, uint16_t handle, const std::vector<uint8_t> &value, std::function<void(bool)> done)
{
    Link &l = L(link);
    // The callback is kept on the link under an id, not in the closure below, so that
    // att_link_closed can also end it. Whichever comes first removes the entry, and the callback
    // runs once.
    uint64_t id = ++l.next_notification;
    l.notifications[id] = std::move(done);
    std::vector<uint8_t> pdu{NOTIFICATION};
    put16(pdu, handle);
    // Opcode and handle take 3 bytes, so with an MTU of 23 a longer value is cut to 20.
    size_t n = std::min<size_t>(value.size(), l.mtu - 3u);
    pdu.insert(pdu.end(), value.begin(), value.begin() + n);
    uint64_t epoch = l.epoch;
    att_send(link, pdu, [link, epoch, id](bool delivered) {
        // A report from an earlier connection on the same link slot carries another epoch and is
        // dropped.
        Link &lk = L(link);
        if (lk.epoch != epoch)
            return;
        auto it = lk.notifications.find(id);
        if (it == lk.notifications.end())
            return;
        auto cb = std::move(it->second);
        lk.notifications.erase(it);
        if (cb)
            cb(delivered && lk.connected);
    });
}

void start_mtu_exchange(int link, ke_task_id_t src, uint16_t seq)
{
    // The state is set and the timer armed before the request is sent, so an immediate answer
    // finds them. If the request is dropped for lack of a controller, the timer ends the exchange.
    Link &l = L(link);
    l.mtu_pending = true;
    l.mtu_src = src;
    l.mtu_seq = seq;
    l.mtu_timer = link_timer(link, ATT_TRANSACTION_TIMEOUT, [link](Link &) {
        trace::emit(trace::att, "att", trace::fmt("link %d: no answer to the Exchange MTU Request", link));
        mtu_exchange_done(link, GAP_ERR_TIMEOUT, L(link).mtu);
    });
    std::vector<uint8_t> pdu{MTU_REQ};
    put16(pdu, host().config.configured ? host().config.cmd.max_mtu : ATT_MTU_MAX);
    att_send(link, pdu);
}

void att_link_closed(int link)
{
    Link &l = L(link);
    // The waiting read and writes are dropped without calling their callbacks, as a response could
    // no longer be sent.
    l.inbox.clear();
    l.prepared.clear();
    l.read = Link::PendingRead{};
    l.writes.clear();
    l.busy = false;
    if (l.mtu_pending)
        mtu_exchange_done(link, GAP_ERR_DISCONNECTED, l.mtu);
    // Moved out before the callbacks run, so one that notifies again adds to the new list and not
    // to the one being walked.
    auto pending = std::move(l.notifications);
    l.notifications.clear();
    for (auto &[id, cb] : pending)
        if (cb)
            cb(false);
}

} // namespace vchip::stack
