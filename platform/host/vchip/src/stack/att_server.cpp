// The stack model's ATT bearer on L2CAP channel 4: the server that answers the central's
// requests from the attribute database (passing reads and writes on to the service's task where
// the application keeps the value), the client side of the device's own MTU exchange, and
// notifications.
#include <algorithm>

#include "stack_model.h"
#include "vchip/chip.h"
#include "vchip/trace.h"

namespace vchip::stack {

// The application's statuses go on the air as they are.
static_assert(uint8_t(ATT_ERR_INVALID_HANDLE) == att::ERR_INVALID_HANDLE);
// A status is passed on by plain cast, so a value that differed between the two sets would reach
// the central as another error. These checks turn that into a build failure.
static_assert(uint8_t(ATT_ERR_READ_NOT_PERMITTED) == att::ERR_READ_NOT_PERMITTED);
static_assert(uint8_t(ATT_ERR_WRITE_NOT_PERMITTED) == att::ERR_WRITE_NOT_PERMITTED);
static_assert(uint8_t(ATT_ERR_INVALID_PDU) == att::ERR_INVALID_PDU);
static_assert(uint8_t(ATT_ERR_INSUFF_AUTHEN) == att::ERR_INSUFF_AUTHEN);
static_assert(uint8_t(ATT_ERR_REQUEST_NOT_SUPPORTED) == att::ERR_REQUEST_NOT_SUPPORTED);
static_assert(uint8_t(ATT_ERR_INVALID_OFFSET) == att::ERR_INVALID_OFFSET);
static_assert(uint8_t(ATT_ERR_INSUFF_AUTHOR) == att::ERR_INSUFF_AUTHOR);
static_assert(uint8_t(ATT_ERR_PREPARE_QUEUE_FULL) == att::ERR_PREPARE_QUEUE_FULL);
static_assert(uint8_t(ATT_ERR_ATTRIBUTE_NOT_FOUND) == att::ERR_ATTRIBUTE_NOT_FOUND);
static_assert(uint8_t(ATT_ERR_ATTRIBUTE_NOT_LONG) == att::ERR_ATTRIBUTE_NOT_LONG);
static_assert(uint8_t(ATT_ERR_INSUFF_ENC_KEY_SIZE) == att::ERR_INSUFF_ENC_KEY_SIZE);
static_assert(uint8_t(ATT_ERR_INVALID_ATTRIBUTE_VAL_LEN) == att::ERR_INVALID_ATTRIBUTE_VAL_LEN);
static_assert(uint8_t(ATT_ERR_UNLIKELY_ERR) == att::ERR_UNLIKELY_ERR);
static_assert(uint8_t(ATT_ERR_INSUFF_ENC) == att::ERR_INSUFF_ENC);
static_assert(uint8_t(ATT_ERR_UNSUPP_GRP_TYPE) == att::ERR_UNSUPP_GRP_TYPE);
static_assert(uint8_t(ATT_ERR_INSUFF_RESOURCE) == att::ERR_INSUFF_RESOURCE);

namespace {

using Bytes = att::Bytes;

// Pieces queued per link, not per attribute. The next one is answered with Prepare Queue Full.
constexpr size_t PREPARE_QUEUE_MAX = 32;
constexpr Time ATT_TRANSACTION_TIMEOUT = 30 * SEC;

// Pumping is not re-entered: a response sent while the pump runs lets its loop go on.
bool pumping[ble::MAX_LINKS];

// Gives the slot without checking that the link is up. Code that runs later and may outlive the
// connection uses link_at or compares the epoch.
Link &L(int link) { return host().links[link]; }

ke_task_id_t gattc_of(int link) { return KE_BUILD_ID(TASK_GATTC, link); }

// The largest MTU this side offers, in both directions of the exchange. Until the application has
// configured the device, the stack's maximum applies.
uint16_t own_mtu() { return host().config.configured ? host().config.cmd.max_mtu : ATT_MTU_MAX; }

// Ends the request being served and serves the next one.
void respond(int link, const Bytes &pdu)
{
    // The response leaves before the next request is taken up, which keeps answers in request
    // order. Called from within the pump, att_pump returns at once and the outer loop goes on;
    // called later, from a confirmation, it starts the loop again.
    att_send(link, pdu);
    L(link).busy = false;
    att_pump(link);
}

// The same ending for a PDU that gets no response here: a command, or a request whose response was
// already sent.
void finish(int link)
{
    L(link).busy = false;
    att_pump(link);
}

uint8_t read_refusal(const Link &l, const Attr &a)
{
    // Returns 0 when reading is allowed. The attribute's own permission is tested before the
    // link's security, so an unreadable value is reported as such and does not prompt the central
    // to encrypt in vain.
    if ((a.perm & PERM_MASK_RD) == 0)
        return att::ERR_READ_NOT_PERMITTED;
    return access_refusal(l, read_level(host().db, a), needs_full_key(host().db, a));
}

uint8_t write_refusal(const Link &l, const Attr &a, bool command)
{
    // Write Request and Write Command have separate permission bits, so an attribute can accept
    // one and refuse the other.
    if ((a.perm & (command ? PERM_MASK_WRITE_COMMAND : PERM_MASK_WRITE_REQ)) == 0)
        return att::ERR_WRITE_NOT_PERMITTED;
    return access_refusal(l, write_level(host().db, a), needs_full_key(host().db, a));
}

// Reads an attribute's whole value: the stack's own, a provider's, or the service task's.
void read_attr(int link, const Attr &a, ReadDone done)
{
    // done may run before this returns, for values at hand, or much later, once the service
    // answers. Callers must not touch the request's state after the call, and keep the handle
    // instead of the attribute.
    Db &db = host().db;
    if (a.type.is(ATT_DECL_CHARACTERISTIC)) {
        done(0, declaration_value(db, a));
        return;
    }
    const Service &s = db.service_of(a);
    // The service declaration itself is always served from the stored value, even when a provider
    // or the application owns the rest of the service.
    if (s.provider && a.handle != s.start) {
        s.provider->read(link, a, std::move(done));
        return;
    }
    if ((a.ext_perm & PERM_MASK_RI) && a.handle != s.start) {
        Link &l = L(link);
        // One slot is enough, because a link serves one request at a time and a read holds it busy
        // until done. It is filled before the message goes out, and complete_read later matches
        // the confirmation by message id and handle.
        l.read = Link::PendingRead{true, GATTC_READ_CFM, a.handle, std::move(done)};
        auto *ind = kernel::alloc<gattc_read_req_ind>(GATTC_READ_REQ_IND, s.task, gattc_of(link));
        ind->handle = a.handle;
        ke_msg_send(ind);
        return;
    }
    done(0, a.value);
}

// Writes an attribute: to a provider, or passed on to the service task (which confirms it).
void write_attr(int link, const Attr &a, uint16_t offset, const Bytes &value, WriteDone done)
{
    const Service &s = host().db.service_of(a);
    if (s.provider) {
        s.provider->write(link, a, offset, value, std::move(done));
        return;
    }
    uint16_t handle = a.handle;
    bool kept = (a.ext_perm & PERM_MASK_RI) == 0;
    // A queue, unlike the single read slot, because write commands are not waited for and several
    // can be unconfirmed at once. The attribute is looked up again by handle on confirmation,
    // since the reference may no longer hold by then.
    L(link).writes.push_back({handle, [handle, kept, offset, value, done](uint8_t status) {
                                  if (status == 0 && kept) {
                                      if (Attr *at = host().db.find(handle)) {
                                          // The stack's copy changes only after the service
                                          // accepted the write. A 5-byte piece at offset 3 of a
                                          // 4-byte value grows it to 8 bytes before copying.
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
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!value.empty())
        std::memcpy(ind->value, value.data(), value.size());
    ke_msg_send(ind);
}

bool bad_range(int link, uint8_t op, uint16_t start, uint16_t end)
{
    // On a bad range the error has already been sent and the request ended, so the caller only has
    // to return; a second response would answer a request the central never made.
    if (start == 0 || start > end) {
        respond(link, att::error_rsp(op, start, att::ERR_INVALID_HANDLE));
        return true;
    }
    return false;
}

void exchange_mtu(int link, const Bytes &p)
{
    Link &l = L(link);
    uint16_t server = own_mtu();
    // The link uses the smaller of both sides' sizes, but never less than the ATT minimum. With
    // 247 here and 185 asked, it becomes 185. The response still carries 247, as each side
    // announces its own limit.
    uint16_t mtu = std::max<uint16_t>(att::MTU_MIN, std::min(att::parse_mtu(p), server));
    att_send(link, att::mtu_rsp(server));
    // The response goes out before the new size applies. The application is told only of a real
    // change, with sequence number 0 because it did not ask for this exchange.
    if (mtu != l.mtu) {
        l.mtu = mtu;
        auto *ind = kernel::alloc<gattc_mtu_changed_ind>(GATTC_MTU_CHANGED_IND, l.app_task, gattc_of(link));
        ind->mtu = mtu;
        ind->seq_num = 0;
        ke_msg_send(ind);
    }
    finish(link);
}

void find_information(int link, const Bytes &p)
{
    att::Range q = att::parse_range(p);
    if (bad_range(link, p[0], q.start, q.end))
        return;
    att::EntryList rsp(att::FIND_INFO_RSP);
    for (auto &a : host().db.attrs) {
        if (a.handle < q.start || a.handle > q.end)
            continue;
        // The first entry the list does not take ends the response. The central continues with a
        // new request from the handle after the last one it got, so no entry may be skipped to fit
        // a later one.
        if (!rsp.add(att::info_entry(a.handle, a.type), L(link).mtu))
            break;
    }
    respond(link, rsp.empty() ? att::error_rsp(p[0], q.start, att::ERR_ATTRIBUTE_NOT_FOUND) : rsp.pdu());
}

void find_by_type_value(int link, const Bytes &p)
{
    att::FindByType q = att::parse_find_by_type(p);
    if (bad_range(link, p[0], q.start, q.end))
        return;
    Uuid type = Uuid::from16(q.type);
    Db &db = host().db;
    att::EntryList rsp(att::FIND_BY_TYPE_RSP);
    for (auto &a : db.attrs) {
        if (a.handle < q.start || a.handle > q.end || !(a.type == type))
            continue;
        const Service &s = db.service_of(a);
        // Only values the stack holds can be compared; the application's stay unread.
        Bytes v;
        if (a.type.is(ATT_DECL_CHARACTERISTIC))
            v = declaration_value(db, a);
        else if (a.handle == s.start || (!s.provider && !(a.ext_perm & PERM_MASK_RI)))
            v = a.value;
        else
            continue;
        if (v != q.value)
            continue;
        // A service declaration is reported with the end of its group, any other attribute with
        // its own handle twice. A service from 0x0010 to 0x0018 gives that pair, which is how a
        // central finds a service by UUID.
        if (!rsp.add(att::handles_entry(a.handle, a.handle == s.start ? s.end : a.handle), L(link).mtu))
            break;
    }
    respond(link, rsp.empty() ? att::error_rsp(p[0], q.start, att::ERR_ATTRIBUTE_NOT_FOUND) : rsp.pdu());
}

// Read By Type: the matching attributes are read one after the other until one has another
// length, cannot be read, or the response is full.
struct ReadByType {
    int link;
    // Handles, not attribute pointers, because a read may wait for the service task and the
    // database is searched again at each step.
    std::vector<uint16_t> handles;
    size_t next = 0;
    att::EntryList rsp{att::READ_BY_TYPE_RSP};

    // The shared pointer keeps the job alive while a read waits for the service. For values at
    // hand the callback runs at once and calls step again, so the nesting is bounded by the
    // entries that fit the response.
    static void step(std::shared_ptr<ReadByType> self)
    {
        bool first = self->next == 0;
        if (self->next >= self->handles.size())
            return respond(self->link, self->rsp.pdu());
        Attr *a = host().db.find(self->handles[self->next]);
        if (!a)
            return respond(self->link, self->rsp.pdu());
        // A refusal is an error only for the first attribute. Later it merely ends the list, and
        // the central meets the error when it asks again from that handle.
        if (uint8_t why = read_refusal(L(self->link), *a)) {
            if (first)
                return respond(self->link, att::error_rsp(att::READ_BY_TYPE_REQ, a->handle, why));
            return respond(self->link, self->rsp.pdu());
        }
        uint16_t handle = a->handle;
        read_attr(self->link, *a, [self, handle, first](uint8_t status, const Bytes &value) {
            // Read again in the callback, since the value may arrive well after the step began.
            uint16_t mtu = L(self->link).mtu;
            if (status) {
                if (first)
                    return respond(self->link, att::error_rsp(att::READ_BY_TYPE_REQ, handle, status));
                return respond(self->link, self->rsp.pdu());
            }
            size_t n = std::min(value.size(), att::read_by_type_value_max(mtu));
            // Only the first value may be cut; the others join whole or end the list.
            if ((!first && n != value.size()) || !self->rsp.add(att::value_entry(handle, value.data(), n), mtu))
                return respond(self->link, self->rsp.pdu());
            self->next++;
            // A cut first value fills its entry, so it stands alone in the response. The central
            // fetches the rest with Read Blob.
            if (n < value.size()) // a cut value ends the list
                return respond(self->link, self->rsp.pdu());
            step(self);
        });
    }
};

void read_by_type(int link, const Bytes &p)
{
    att::TypedRange q = att::parse_typed_range(p);
    if (bad_range(link, p[0], q.start, q.end))
        return;
    auto job = std::make_shared<ReadByType>();
    job->link = link;
    // All matches are collected up front, so the steps that follow need neither the range nor the
    // type.
    for (auto &a : host().db.attrs)
        if (a.handle >= q.start && a.handle <= q.end && a.type == q.type)
            job->handles.push_back(a.handle);
    if (job->handles.empty())
        return respond(link, att::error_rsp(p[0], q.start, att::ERR_ATTRIBUTE_NOT_FOUND));
    ReadByType::step(job);
}

// Read Request and Read Blob Request.
void read(int link, const Bytes &p)
{
    uint8_t op = p[0];
    bool blob = op == att::READ_BLOB_REQ;
    // A plain read is treated as a blob read at offset 0, so both share the checks and the slicing
    // below.
    att::Blob q = blob ? att::parse_read_blob(p) : att::Blob{att::parse_handle(p), 0};
    Attr *a = host().db.find(q.handle);
    if (!a)
        return respond(link, att::error_rsp(op, q.handle, att::ERR_INVALID_HANDLE));
    if (uint8_t why = read_refusal(L(link), *a))
        return respond(link, att::error_rsp(op, q.handle, why));
    read_attr(link, *a, [link, op, q, blob](uint8_t status, const Bytes &value) {
        if (status)
            return respond(link, att::error_rsp(op, q.handle, status));
        // An offset equal to the length is allowed and gives an empty response, which tells the
        // central that the value has ended. Only an offset beyond it is an error.
        if (q.offset > value.size())
            return respond(link, att::error_rsp(op, q.handle, att::ERR_INVALID_OFFSET));
        // With an MTU of 23, a response holds 22 bytes of value, so a 50-byte value is read at
        // offsets 0, 22 and 44 in parts of 22, 22 and 6.
        size_t n = std::min(value.size() - q.offset, att::value_room(att::READ_RSP, L(link).mtu));
        const uint8_t *from = value.data() + q.offset;
        respond(link, blob ? att::read_blob_rsp(from, n) : att::read_rsp(from, n));
    });
}

void read_by_group_type(int link, const Bytes &p)
{
    att::TypedRange q = att::parse_typed_range(p);
    if (bad_range(link, p[0], q.start, q.end))
        return;
    // Only the two service declarations count as grouping types here; any other type is refused,
    // even if the database holds such attributes.
    bool primary = q.type.is(ATT_DECL_PRIMARY_SERVICE);
    if (!primary && !q.type.is(ATT_DECL_SECONDARY_SERVICE))
        return respond(link, att::error_rsp(p[0], q.start, att::ERR_UNSUPP_GRP_TYPE));
    att::EntryList rsp(att::READ_BY_GROUP_RSP);
    for (auto &s : host().db.services) {
        // A service is listed by where it starts. One running from 0x0001 to 0x0008 is left out of
        // a search from 0x0005, which lets the central continue after the last group without
        // seeing it twice.
        if (s.start < q.start || s.start > q.end || s.primary != primary)
            continue;
        if (!rsp.add(att::group_entry(s.start, s.end, s.uuid.wire()), L(link).mtu))
            break;
    }
    respond(link, rsp.empty() ? att::error_rsp(p[0], q.start, att::ERR_ATTRIBUTE_NOT_FOUND) : rsp.pdu());
}

// A write command the service refused after the stack took it: its bytes are gone, and the
// central never hears of it, so the timeline keeps the count.
void count_lost_command(int link, uint64_t epoch, uint16_t handle, size_t bytes, uint8_t status)
{
    // The refusal may come after the link closed and its slot went to another connection. The
    // epoch tells the two apart, so the loss is not charged to the wrong one.
    Link *l = link_at(link);
    if (!l || l->epoch != epoch)
        return;
    l->command_bytes_lost += bytes;
    trace::emit(trace::att, "att",
                trace::fmt("link %d: write command to 0x%04X not taken (0x%02X): %zu bytes lost, %llu on this link",
                           link, handle, status, bytes, static_cast<unsigned long long>(l->command_bytes_lost)));
}

// Write Request and Write Command.
void write(int link, const Bytes &p)
{
    uint8_t op = p[0];
    bool command = op == att::WRITE_CMD;
    att::HandleValue w = att::parse_handle_value(p);
    Attr *a = host().db.find(w.handle);
    // Stays 0 if the write may go ahead. An unknown handle is found first, then missing permission
    // or security, and the length last, so a central without access learns nothing about the
    // allowed length.
    uint8_t why = 0;
    if (!a)
        why = att::ERR_INVALID_HANDLE;
    else if ((why = write_refusal(L(link), *a, command)) == 0 && w.value.size() > write_max_len(*a))
        why = att::ERR_INVALID_ATTRIBUTE_VAL_LEN;
    if (command) {
        // A command has no answer: a refused one is dropped, an accepted one is not waited for.
        if (!why)
            write_attr(link, *a, 0, w.value, [link, handle = w.handle, n = w.value.size(), epoch = L(link).epoch](uint8_t status) {
                if (status)
                    count_lost_command(link, epoch, handle, n, status);
            });
        else
            trace::emit(trace::att, "att", trace::fmt("link %d: write command to 0x%04X dropped (0x%02X)", link,
                                                      w.handle, why));
        // The next PDU is served while the service may still be working on this command. That is
        // why the callback carries its own copies of handle, size and epoch.
        return finish(link);
    }
    if (why)
        return respond(link, att::error_rsp(op, w.handle, why));
    uint16_t handle = w.handle;
    // The link stays busy until the service confirms, so the response reports its real verdict and
    // no later request overtakes it.
    write_attr(link, *a, 0, w.value, [link, op, handle](uint8_t status) {
        respond(link, status ? att::error_rsp(op, handle, status) : att::write_rsp());
    });
}

void prepare_write(int link, const Bytes &p)
{
    att::Prepared w = att::parse_prepare_write(p);
    Link &l = L(link);
    Attr *a = host().db.find(w.handle);
    if (!a)
        return respond(link, att::error_rsp(p[0], w.handle, att::ERR_INVALID_HANDLE));
    // Permission is checked for each piece as it is queued, but offset and length are left to
    // execute_write, which is where ATT reports them.
    if (uint8_t why = write_refusal(l, *a, false))
        return respond(link, att::error_rsp(p[0], w.handle, why));
    if (l.prepared.size() >= PREPARE_QUEUE_MAX)
        return respond(link, att::error_rsp(p[0], w.handle, att::ERR_PREPARE_QUEUE_FULL));
    // Pieces are kept in arrival order and later written in that order, so where two overlap the
    // later one wins. The response echoes the piece for the central to compare.
    l.prepared.push_back({w.handle, w.offset, w.value});
    respond(link, att::prepare_write_rsp(w.handle, w.offset, w.value));
}

// Delivers the queued pieces one at a time, each once the previous one was confirmed.
void execute_piece(int link, std::shared_ptr<std::vector<Link::Prepared>> pieces, size_t i)
{
    // Past the last piece, all were confirmed, and the one response to the execute request is
    // sent.
    if (i >= pieces->size())
        return respond(link, att::execute_write_rsp());
    const Link::Prepared &piece = (*pieces)[i];
    Attr *a = host().db.find(piece.handle);
    if (!a)
        return respond(link, att::error_rsp(att::EXECUTE_WRITE_REQ, piece.handle, att::ERR_INVALID_HANDLE));
    uint16_t handle = piece.handle;
    // The captured pointer keeps the pieces alive until the last confirmation. The first refusal
    // ends the run with its status; pieces confirmed before it stay written.
    write_attr(link, *a, piece.offset, piece.value, [link, pieces, i, handle](uint8_t status) {
        if (status)
            return respond(link, att::error_rsp(att::EXECUTE_WRITE_REQ, handle, status));
        execute_piece(link, pieces, i + 1);
    });
}

void execute_write(int link, const Bytes &p)
{
    uint8_t flags = att::parse_execute_flags(p);
    // Checked before the queue is touched, so an invalid flag leaves the prepared pieces in place.
    if (flags != att::EXECUTE_CANCEL && flags != att::EXECUTE_WRITE)
        return respond(link, att::error_rsp(p[0], 0, att::ERR_INVALID_PDU));
    Link &l = L(link);
    // The queue is taken over before anything is checked further, so it is empty afterwards
    // whether the pieces are written, cancelled or refused.
    auto pieces = std::make_shared<std::vector<Link::Prepared>>(std::move(l.prepared));
    l.prepared.clear();
    if (flags == att::EXECUTE_CANCEL || pieces->empty())
        return respond(link, att::execute_write_rsp());
    // Nothing is written unless every piece fits its attribute.
    for (auto &piece : *pieces) {
        Attr *a = host().db.find(piece.handle);
        uint16_t max = a ? write_max_len(*a) : 0;
        // With a maximum of 20, a piece at offset 21 is an invalid offset, while 4 bytes at offset
        // 18 end at 22 and are an invalid length. A missing attribute counts as maximum 0; an
        // empty piece at offset 0 still passes and is refused in execute_piece.
        if (piece.offset > max)
            return respond(link, att::error_rsp(p[0], piece.handle, att::ERR_INVALID_OFFSET));
        if (piece.offset + piece.value.size() > max)
            return respond(link, att::error_rsp(p[0], piece.handle, att::ERR_INVALID_ATTRIBUTE_VAL_LEN));
    }
    execute_piece(link, pieces, 0);
}

// The requests and commands the server answers; each handler gets a well-formed PDU.
const struct {
    uint8_t op;
    // Must lead to exactly one respond or finish, at once or from a later callback; without it the
    // link stays busy and its inbox stops. Handlers listed for two opcodes tell them apart by the
    // first byte.
    void (*serve)(int link, const Bytes &p);
} HANDLERS[] = {
    {att::MTU_REQ, exchange_mtu},
    {att::FIND_INFO_REQ, find_information},
    {att::FIND_BY_TYPE_REQ, find_by_type_value},
    {att::READ_BY_TYPE_REQ, read_by_type},
    {att::READ_REQ, read},
    {att::READ_BLOB_REQ, read},
    {att::READ_BY_GROUP_REQ, read_by_group_type},
    {att::WRITE_REQ, write},
    {att::WRITE_CMD, write},
    {att::PREPARE_WRITE_REQ, prepare_write},
    {att::EXECUTE_WRITE_REQ, execute_write},
};

void serve(int link, const Bytes &p)
{
    // Set before dispatch, because a handler that answers at once clears it again; setting it
    // afterwards would leave the link blocked.
    L(link).busy = true;
    uint8_t op = p[0];
    if (op == att::INDICATION)
        return respond(link, att::confirmation()); // the device keeps no client database
    for (auto &h : HANDLERS) {
        if (h.op != op)
            continue;
        // The handlers parse without checking lengths, so this test has to stay ahead of them. A
        // malformed command is dropped silently, since commands get no error response.
        if (att::well_formed(p))
            return h.serve(link, p);
        return att::is_command(op) ? finish(link) : respond(link, att::error_rsp(op, 0, att::ERR_INVALID_PDU));
    }
    // Commands the server does not know are dropped; signed writes too, without signing keys on an
    // unbonded link.
    if (att::is_command(op))
        return finish(link);
    respond(link, att::error_rsp(op, 0, att::ERR_REQUEST_NOT_SUPPORTED));
}

void mtu_exchange_done(int link, uint8_t status, uint16_t mtu)
{
    Link &l = L(link);
    // An answer, the timeout and a disconnection can each end the exchange. The first one clears
    // the flag, and whatever comes later is ignored, so the requester gets one completion.
    if (!l.mtu_pending)
        return;
    l.mtu_pending = false;
    cancel(l.mtu_timer);
    if (status == 0) {
        l.mtu = mtu;
        auto *ind = kernel::alloc<gattc_mtu_changed_ind>(GATTC_MTU_CHANGED_IND, l.mtu_src, gattc_of(link));
        ind->mtu = mtu;
        ind->seq_num = l.mtu_seq;
        ke_msg_send(ind);
    }
    // Sent for every outcome, and after the MTU change on success, so the requester already knows
    // the new size when its operation completes.
    auto *evt = kernel::alloc<gattc_cmp_evt>(GATTC_CMP_EVT, l.mtu_src, gattc_of(link));
    evt->operation = GATTC_MTU_EXCH;
    evt->status = completion_status(GATTC_CMP_EVT, GATTC_MTU_EXCH, status);
    evt->seq_num = l.mtu_seq;
    ke_msg_send(evt);
}

// A response to the device's own request (only the MTU exchange is ever asked).
void client_response(int link, const Bytes &p)
{
    Link &l = L(link);
    // A response nobody asked for is dropped, including one that arrives after the timeout.
    if (!l.mtu_pending)
        return;
    if (att::is(p, att::MTU_RSP)) {
        mtu_exchange_done(link, 0, std::max<uint16_t>(att::MTU_MIN, std::min(att::parse_mtu(p), own_mtu())));
    } else if (att::is(p, att::ERROR_RSP) && att::parse_error_rsp(p).request == att::MTU_REQ) {
        // A code of 0 in an error response would read as success further on, so it is replaced by
        // a real error. The MTU passed along is the current one and is not applied.
        uint8_t code = att::parse_error_rsp(p).code;
        mtu_exchange_done(link, code ? code : uint8_t(att::ERR_UNLIKELY_ERR), l.mtu);
    }
}

// What the server does not serve: answers to the device's own requests, and what needs no answer.
bool for_the_client(uint8_t op)
{
    return att::is_response(op) || op == att::NOTIFICATION || op == att::CONFIRMATION;
}

} // namespace

void trace_att(int link, bool inbound, const std::vector<uint8_t> &pdu)
{
    // The check comes first so that the PDU is not decoded into text when the trace is off.
    if (trace::enabled(trace::att))
        trace::emit(trace::att, "att", trace::fmt("link %d %s ", link, inbound ? "<-" : "->") + att::describe(pdu));
}

void att_send(int link, const std::vector<uint8_t> &pdu, std::function<void(bool)> done)
{
    trace_att(link, false, pdu);
    ble::Controller *c = ble::controller();
    if (!c) {
        trace::emit(trace::stack, "stack", "no controller: ATT PDU dropped");
        // Here the callback runs before att_send returns, so callers must have their own state
        // ready before they call it.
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
    // Answers for the client side skip the inbox. They are handled even while a request is waiting
    // for the service, so the device's own MTU exchange cannot be held up by the central's
    // requests.
    if (for_the_client(pdu[0]))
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
    // Requests that arrive before the link is confirmed stay queued until the pump is called
    // again. The conditions are tested afresh each time round, because serving one PDU may leave
    // the link busy or closed.
    while (l.connected && l.confirmed && !l.busy && !l.inbox.empty()) {
        // The PDU lives only until serve returns, so a handler that waits for the service has to
        // copy what its callback needs.
        std::vector<uint8_t> pdu = std::move(l.inbox.front());
        l.inbox.pop_front();
        serve(link, pdu);
    }
    pumping[link] = false;
}

bool complete_read(Link &l, ke_msg_id_t answer, uint16_t key, uint8_t status, const std::vector<uint8_t> &value)
{
    // False means that the confirmation fits no waiting read: another message type, another
    // handle, or a read dropped when the link closed.
    if (!l.read.active || l.read.answer != answer || l.read.key != key)
        return false;
    ReadDone done = std::move(l.read.done);
    // The slot is emptied before the callback, because the callback may start the next read,
    // either in a Read By Type or for the next request, and clearing afterwards would wipe it.
    l.read = Link::PendingRead{};
    done(status, value);
    return true;
}

void att_notify(int link, uint16_t handle, const std::vector<uint8_t> &value, std::function<void(bool)> done)
{
    Link &l = L(link);
    uint64_t id = ++l.next_notification;
    // Kept with the link and not in the send callback, so att_link_closed can report it as failed.
    // It is stored before sending, since the send may complete at once.
    l.notifications[id] = std::move(done);
    // A notification cannot be continued, so what exceeds the room is cut off: with an MTU of 23,
    // at most 20 bytes of value go out.
    size_t n = std::min(value.size(), att::value_room(att::NOTIFICATION, l.mtu));
    Bytes pdu = att::notification(handle, value.data(), n);
    uint64_t epoch = l.epoch;
    att_send(link, pdu, [link, epoch, id](bool delivered) {
        Link &lk = L(link);
        // Three checks keep the report to a single call: the epoch rules out a later connection in
        // the same slot, a missing id means that closing the link already reported it, and the
        // entry is erased before the callback runs.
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
    Link &l = L(link);
    l.mtu_pending = true;
    l.mtu_src = src;
    l.mtu_seq = seq;
    // If no answer comes within the time limit, the exchange ends with a timeout error and the old
    // MTU stays in use. The timer and the requester's data are set before the request goes out.
    l.mtu_timer = link_timer(link, ATT_TRANSACTION_TIMEOUT, [link](Link &) {
        trace::emit(trace::att, "att", trace::fmt("link %d: no answer to the Exchange MTU Request", link));
        mtu_exchange_done(link, GAP_ERR_TIMEOUT, L(link).mtu);
    });
    att_send(link, att::mtu_req(own_mtu()));
}

void att_link_closed(int link)
{
    Link &l = L(link);
    // The inbox goes first and the waiting read and writes are dropped without calling them,
    // because their callbacks would send responses on a closed link.
    l.inbox.clear();
    l.prepared.clear();
    l.read = Link::PendingRead{};
    l.writes.clear();
    l.busy = false;
    if (l.mtu_pending)
        mtu_exchange_done(link, GAP_ERR_DISCONNECTED, l.mtu);
    // Taken out of the link before any callback runs, so a callback that changes the map cannot
    // disturb the loop. Send completions that come later no longer find their id and do nothing.
    auto pending = std::move(l.notifications);
    l.notifications.clear();
    for (auto &[id, cb] : pending)
        if (cb)
            cb(false);
}

} // namespace vchip::stack
