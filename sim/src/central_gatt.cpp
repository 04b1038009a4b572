// The central's ATT client: the MTU exchange, discovery of services, characteristics and
// descriptors, reads, writes (request, command, long, prepared by hand), subscriptions and raw
// ATT PDUs; and what the device sends it on ATT (notifications, indications, answers).
#include <algorithm>
#include <optional>

#include "central_procs.h"
#include "vchip/ll/l2cap.h"
#include "vchip/trace.h"

namespace sim {

using vchip::now;
using vchip::ll::CID_ATT;
using vchip::trace::fmt;
using vchip::trace::hex;

namespace {

// An Error Response to the request `req`: its handle and code.
bool att_error(const Bytes &pdu, uint8_t req, uint16_t &handle, uint8_t &code)
{
    // False also for an Error Response that names another request; handle and code are then left
    // unset, and callers go on to treat the PDU as an unexpected answer.
    if (!att::is(pdu, att::ERROR_RSP))
        return false;
    att::ErrorRsp e = att::parse_error_rsp(pdu);
    if (e.request != req)
        return false;
    handle = e.handle;
    code = e.code;
    return true;
}

const char *plural(size_t n) { return n == 1 ? "" : "s"; }

// The caller must keep from + n within the size of b; nothing is checked here.
Bytes slice(const Bytes &b, size_t from, size_t n)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

} // namespace

// ---- Procedures ----

struct MtuProc : Central::Proc {
    uint16_t mtu;
    explicit MtuProc(uint16_t m) : Proc("mtu"), mtu(m) {}
    // Runs without a link too, where it just sets the value for the next connection. That also
    // bypasses the queue's test for a dead ATT bearer, so start makes that test itself.
    bool needs_link() const override { return false; }
    void start(Central &c) override
    {
        // Stored before the checks below, so a procedure that fails on this link still changes
        // what the central offers from then on.
        c.config_.mtu = mtu;
        if (!c.connected()) {
            done(c, true, fmt("%u, offered on the next connection", mtu));
            return;
        }
        if (c.att_dead_) {
            fail(c, "the ATT bearer timed out");
            return;
        }
        // ATT lets a client exchange the MTU once per connection. The flag is set before the
        // request goes out, so a refused exchange counts too.
        if (c.mtu_requested_) {
            fail(c, "the central exchanged its MTU on this link already");
            return;
        }
        c.mtu_requested_ = true;
        request(c, att::mtu_req(mtu));
    }
    void att_response(Central &c, const Bytes &pdu) override
    {
        uint16_t h;
        uint8_t code;
        if (att_error(pdu, att::MTU_REQ, h, code)) {
            fail(c, att_error_text(code), 0, code);
            return;
        }
        if (!att::is(pdu, att::MTU_RSP)) {
            fail(c, "unexpected answer " + bytes_text(pdu));
            return;
        }
        uint16_t server = att::parse_mtu(pdu);
        // Both sides use the smaller offer, but no less than MTU_MIN: 247 here and 185 from the
        // device give 185.
        c.att_mtu_ = std::max<uint16_t>(att::MTU_MIN, std::min(mtu, server));
        done(c, true, fmt("%u (the device offers %u)", c.att_mtu_, server));
    }
};

// Reads the device's attribute database in three passes: all primary services, then the
// characteristics of each service, then the descriptors of each characteristic. Every answer
// either asks for the next page of the same range or calls advance, which picks the next range or
// ends. Results go straight into the central's services_, and si and ci index into it.
struct DiscoverProc : Central::Proc {
    enum Stage { SERVICES, CHARACTERISTICS, DESCRIPTORS } stage = SERVICES;
    // The lowest handle the next answer may name. Entries below it are refused, which keeps the
    // requests moving forward through the handles.
    uint16_t next = 1;
    // The service and the characteristic in it whose range is being read.
    size_t si = 0, ci = 0;
    DiscoverProc() : Proc("discover") {}

    static Bytes services_from(uint16_t start)
    {
        return att::read_by_group_req(start, 0xFFFF, Uuid::from16(att::UUID_PRIMARY_SERVICE));
    }
    static Bytes characteristics_from(uint16_t start, uint16_t end)
    {
        return att::read_by_type_req(start, end, Uuid::from16(att::UUID_CHARACTERISTIC));
    }

    void start(Central &c) override
    {
        // Invalidates pointers that find_characteristic returned earlier. The database stays
        // marked as not discovered until end, so a failed discovery is not taken for a complete
        // one.
        c.services_.clear();
        c.discovered_ = false;
        request(c, services_from(0x0001));
    }
    void att_response(Central &c, const Bytes &pdu) override
    {
        uint16_t h;
        uint8_t code;
        // An Error Response counts only if it names the request this stage sends.
        uint8_t req = stage == SERVICES          ? att::READ_BY_GROUP_REQ
                      : stage == CHARACTERISTICS ? att::READ_BY_TYPE_REQ
                                                 : att::FIND_INFO_REQ;
        if (att_error(pdu, req, h, code)) {
            // Attribute Not Found is how a server says that the range holds nothing more, so it
            // moves discovery on; any other code fails it.
            if (code != att::ERR_ATTRIBUTE_NOT_FOUND) {
                fail(c, fmt("%s at 0x%04x: ", att::opcode_name(req), h) + att_error_text(code), h, code);
                return;
            }
            advance(c);
            return;
        }
        bool ok = stage == SERVICES          ? services(c, pdu)
                  : stage == CHARACTERISTICS ? characteristics(c, pdu)
                                             : descriptors(c, pdu);
        if (!ok)
            fail(c, "malformed answer " + bytes_text(pdu));
    }
    // Each page ends the range or moves `next` past its last handle.
    bool services(Central &c, const Bytes &p)
    {
        std::vector<att::GroupEntry> entries;
        if (!att::parse_read_by_group_rsp(p, entries))
            return false;
        uint16_t last = 0;
        for (const att::GroupEntry &e : entries) {
            GattService s;
            s.start = e.start;
            s.end = e.end;
            Uuid::from_wire(e.value.data(), e.value.size(), s.uuid);
            // Refuses a service that starts before the requested range or ends before it starts.
            // Services already stored from the page stay in services_, but the procedure fails.
            if (s.start < next || s.end < s.start)
                return false;
            // A service's end handle, not its start, is where the search goes on, because its
            // attributes lie in between.
            last = s.end;
            c.services_.push_back(s);
        }
        next_page(c, last, 0xFFFF, [](uint16_t from) { return services_from(from); });
        return true;
    }
    bool characteristics(Central &c, const Bytes &p)
    {
        std::vector<att::CharacteristicDecl> decls;
        if (!att::parse_characteristics(p, decls))
            return false;
        // This reference and the index stay valid because no service is added once the first stage
        // is over.
        GattService &s = c.services_[si];
        uint16_t last = 0;
        for (const att::CharacteristicDecl &d : decls) {
            GattCharacteristic ch;
            ch.decl_handle = d.handle;
            ch.properties = d.properties;
            ch.value_handle = d.value_handle;
            ch.uuid = d.uuid;
            // A declaration outside the requested part of the service is treated as a malformed
            // answer.
            if (ch.decl_handle < next || ch.decl_handle > s.end)
                return false;
            last = ch.decl_handle;
            s.characteristics.push_back(ch);
        }
        uint16_t end = s.end;
        next_page(c, last, end, [end](uint16_t from) { return characteristics_from(from, end); });
        return true;
    }
    bool descriptors(Central &c, const Bytes &p)
    {
        std::vector<att::InfoEntry> entries;
        if (!att::parse_find_info_rsp(p, entries))
            return false;
        GattCharacteristic &ch = c.services_[si].characteristics[ci];
        uint16_t last = 0;
        for (const att::InfoEntry &e : entries) {
            GattDescriptor d;
            d.handle = e.handle;
            d.uuid = e.type;
            // Descriptors must lie behind the value, where next starts, and within the end handle
            // computed for this characteristic.
            if (d.handle < next || d.handle > ch.end_handle)
                return false;
            last = d.handle;
            ch.descriptors.push_back(d);
        }
        uint16_t end = ch.end_handle;
        next_page(c, last, end, [end](uint16_t from) { return att::find_info_req(from, end); });
        return true;
    }
    // After a page that ended at `last`: the range is done at `end`, else the next page follows.
    void next_page(Central &c, uint16_t last, uint16_t end, const std::function<Bytes(uint16_t)> &ask)
    {
        // A page without entries leaves last at 0, below next, and so ends the range instead of
        // asking the same question again. The test against end also keeps last + 1 from wrapping
        // at 0xFFFF. A service page that ends at 0x0009 goes on from 0x000A.
        if (last >= end || last < next) {
            advance(c);
            return;
        }
        next = static_cast<uint16_t>(last + 1);
        request(c, ask(next));
    }
    // Goes to the next range to ask about, or ends.
    void advance(Central &c)
    {
        auto &svcs = c.services_;
        if (stage == SERVICES) {
            stage = CHARACTERISTICS;
            si = 0;
            // A device without services is a valid result: the discovery succeeds with zero
            // counts.
            if (svcs.empty()) {
                end(c);
                return;
            }
            next = svcs[0].start;
            request(c, characteristics_from(next, svcs[0].end));
            return;
        }
        if (stage == CHARACTERISTICS) {
            // One request chain per service; when the last service is done, control falls through
            // to the descriptor stage.
            if (++si < svcs.size()) {
                next = svcs[si].start;
                request(c, characteristics_from(next, svcs[si].end));
                return;
            }
            // Each characteristic ends before the next declaration or with its service.
            for (auto &s : svcs)
                for (size_t i = 0; i < s.characteristics.size(); i++)
                    s.characteristics[i].end_handle =
                        i + 1 < s.characteristics.size()
                            ? static_cast<uint16_t>(s.characteristics[i + 1].decl_handle - 1)
                            : s.end;
            // The descriptor ranges need the end handles just set. With declarations at 0x0010 and
            // 0x0013 in a service that ends at 0x0016, the characteristics end at 0x0012 and
            // 0x0016.
            stage = DESCRIPTORS;
            si = 0;
            // next_descriptor_range increments ci before using it, so the largest size_t wraps to
            // 0 and the first characteristic is not skipped.
            ci = static_cast<size_t>(-1);
        }
        next_descriptor_range(c);
    }
    void next_descriptor_range(Central &c)
    {
        auto &svcs = c.services_;
        for (;;) {
            ci++;
            // A loop rather than a single test, because services without characteristics have to
            // be skipped as well.
            while (si < svcs.size() && ci >= svcs[si].characteristics.size()) {
                si++;
                ci = 0;
            }
            if (si >= svcs.size()) {
                end(c);
                return;
            }
            GattCharacteristic &ch = svcs[si].characteristics[ci];
            // Asks only where a handle is left behind the value: value 0x0011 with end 0x0012 asks
            // for 0x0012 alone, while value and end both at 0x0011 leave no room for a descriptor,
            // and the loop goes on without a request.
            if (ch.value_handle < ch.end_handle) {
                next = static_cast<uint16_t>(ch.value_handle + 1);
                request(c, att::find_info_req(next, ch.end_handle));
                return;
            }
        }
    }
    // Reached only when every range has been read. It marks the database usable before it prints
    // it, and done comes last because it retires this procedure.
    void end(Central &c)
    {
        c.discovered_ = true;
        size_t nc = 0, nd = 0;
        for (auto &s : c.services_) {
            c.emit(fmt("service 0x%04x-0x%04x %s", s.start, s.end, s.uuid.text().c_str()));
            for (auto &ch : s.characteristics) {
                nc++;
                c.emit(fmt("  characteristic 0x%04x value 0x%04x %s properties 0x%02x (%s)", ch.decl_handle,
                           ch.value_handle, ch.uuid.text().c_str(), ch.properties,
                           att::properties_text(ch.properties).c_str()));
                for (auto &d : ch.descriptors) {
                    nd++;
                    c.emit(fmt("    descriptor 0x%04x %s", d.handle, d.uuid.text().c_str()));
                }
            }
        }
        done(c, true,
             fmt("%zu service%s, %zu characteristic%s, %zu descriptor%s", c.services_.size(),
                 plural(c.services_.size()), nc, plural(nc), nd, plural(nd)));
    }
};

// Lets the queue in start_next create a discovery without seeing the type.
std::unique_ptr<Central::Proc> make_discover_proc() { return std::make_unique<DiscoverProc>(); }

// Reads a value of any length up to VALUE_MAX: one Read Request, then Read Blob Requests at
// growing offsets for as long as the responses come back full.
struct ReadProc : Central::Proc {
    uint16_t handle;
    Bytes value;
    explicit ReadProc(uint16_t h) : Proc("read"), handle(h) {}
    void start(Central &c) override { request(c, att::read_req(handle)); }
    void att_response(Central &c, const Bytes &pdu) override
    {
        uint16_t h;
        uint8_t code;
        // Bytes already collected mean that the pending request is a blob. An empty first response
        // cannot confuse this, because it is not full and ends the read.
        bool blob = !value.empty();
        if (att_error(pdu, blob ? att::READ_BLOB_REQ : att::READ_REQ, h, code)) {
            // A value that exactly fills a response looks as if it continued. The server then
            // answers the blob with one of these codes, which means that the value is complete,
            // not that the read failed.
            if (blob && (code == att::ERR_ATTRIBUTE_NOT_LONG || code == att::ERR_INVALID_OFFSET)) {
                finish_ok(c);
                return;
            }
            fail(c, fmt("0x%04x: ", handle) + att_error_text(code), handle, code);
            return;
        }
        if (!att::is(pdu, blob ? att::READ_BLOB_RSP : att::READ_RSP)) {
            fail(c, "unexpected answer " + bytes_text(pdu), handle);
            return;
        }
        // Skips the opcode, the one byte in front of the value in both kinds of response.
        value.insert(value.end(), pdu.begin() + 1, pdu.end());
        // A full response may have more behind it: read on with blobs.
        if (pdu.size() - 1 == att::value_room(att::READ_RSP, c.att_mtu_) && value.size() < att::VALUE_MAX) {
            // The bytes collected so far are the next offset. At an MTU of 23 a response carries
            // 22 value bytes, so 50 bytes arrive as 22, 22 and 6, with blobs at offsets 22 and 44.
            request(c, att::read_blob_req(handle, static_cast<uint16_t>(value.size())));
            return;
        }
        finish_ok(c);
    }
    void finish_ok(Central &c)
    {
        done(c, true,
             fmt("0x%04x: %s (%zu byte%s)", handle, bytes_text(value).c_str(), value.size(), plural(value.size())),
             handle, value);
    }
};

// Reads by type over the whole handle range without needing a discovery. One answer ends it:
// matches that do not fit into this response are not asked for.
struct ReadUuidProc : Central::Proc {
    Uuid uuid;
    explicit ReadUuidProc(const Uuid &u) : Proc("read"), uuid(u) {}
    void start(Central &c) override { request(c, att::read_by_type_req(0x0001, 0xFFFF, uuid)); }
    void att_response(Central &c, const Bytes &p) override
    {
        uint16_t h;
        uint8_t code;
        if (att_error(p, att::READ_BY_TYPE_REQ, h, code)) {
            fail(c, uuid.text() + ": " + att_error_text(code), h, code);
            return;
        }
        std::vector<att::HandleValue> entries;
        // The test for an empty list protects the entries[0] used for the result.
        if (!att::parse_read_by_type_rsp(p, entries) || entries.empty()) {
            fail(c, "unexpected answer " + bytes_text(p));
            return;
        }
        std::string text = uuid.text() + ":";
        for (const att::HandleValue &e : entries)
            text += fmt(" 0x%04x = %s;", e.handle, bytes_text(e.value).c_str());
        // Drops the semicolon behind the last entry.
        text.pop_back();
        // The text lists each entry of the answer, but the result's handle and value are those of
        // the first.
        done(c, true, text, entries[0].handle, entries[0].value);
    }
};

// Finds the handle a UUID names: a characteristic's value, else a descriptor.
bool resolve_uuid(const Central &c, const Uuid &u, uint16_t &handle)
{
    // Characteristics win over descriptors, and within each kind the first in discovery order is
    // taken.
    if (const GattCharacteristic *ch = c.find_characteristic(u)) {
        handle = ch->value_handle;
        return true;
    }
    for (auto &s : c.database())
        for (auto &ch : s.characteristics)
            for (auto &d : ch.descriptors)
                if (d.uuid == u) {
                    handle = d.handle;
                    return true;
                }
    return false;
}

// Covers three ways of writing. The constructor chooses REQUEST or COMMAND, and start turns a
// request that does not fit into one PDU into LONG. A command ends when the link layer reports its
// delivery through sent; the other two end through att_response.
struct WriteProc : Central::Proc {
    enum Mode { REQUEST, COMMAND, LONG } mode;
    uint16_t handle;
    // Set when the target was named by UUID; handle is then 0 until start resolves it.
    std::optional<Uuid> uuid;
    Bytes value;
    // In a long write, how many bytes the server has echoed back correctly.
    size_t offset = 0;
    size_t chunk = 0;
    // Set once a long write has gone wrong. The next answer then belongs to the cancel request,
    // while cancel_error keeps the code to report.
    bool cancelling = false;
    uint8_t cancel_error = 0;
    // What l2cap_send returned for a command, to recognise its delivery report in sent.
    uint64_t tag = 0;
    WriteProc(bool command, uint16_t h, std::optional<Uuid> u, Bytes v)
        : Proc(command ? "write-cmd" : "write"), mode(command ? COMMAND : REQUEST), handle(h), uuid(u),
          value(std::move(v))
    {
    }
    // A UUID can be resolved only against a discovered database; a write by handle needs none.
    bool needs_database() const override { return uuid.has_value(); }
    std::string where() const { return fmt("0x%04x", handle); }
    // The piece of a long write at `offset`.
    Bytes piece() const { return slice(value, offset, std::min(chunk, value.size() - offset)); }
    void start(Central &c) override
    {
        // Resolved here and not when the write was queued, because the discovery it depends on may
        // have run in between.
        if (uuid && !resolve_uuid(c, *uuid, handle)) {
            fail(c, "no characteristic or descriptor " + uuid->text() + " in the database");
            return;
        }
        size_t room = att::value_room(att::WRITE_REQ, c.att_mtu_);
        if (mode == COMMAND) {
            // A command cannot be split, since the prepared writes that carry a long value are
            // requests.
            if (value.size() > room) {
                fail(c, fmt("%zu bytes do not fit the MTU of %u (at most %zu)", value.size(), c.att_mtu_, room),
                     handle);
                return;
            }
            Bytes pdu = att::write_cmd(handle, value);
            // Traces and sends by hand, because att_send does not hand back the tag that sent has
            // to compare. No answer timer is armed, as a command gets no response.
            c.emit_att(true, pdu);
            tag = c.l2cap_send(CID_ATT, pdu);
            return;
        }
        if (value.size() > room) {
            mode = LONG;
            // A prepared write also carries an offset, so its pieces are smaller. At an MTU of 23
            // they hold 18 bytes, and a value of 50 goes out as 18, 18 and 14 at offsets 0, 18 and
            // 36, followed by the execute request.
            chunk = att::value_room(att::PREPARE_WRITE_REQ, c.att_mtu_);
            request(c, att::prepare_write_req(handle, 0, piece()));
            return;
        }
        request(c, att::write_req(handle, value));
    }
    void sent(Central &c, uint64_t t, bool ok) override
    {
        // Delivery reports for other frames, and those for the requests of the other two modes, do
        // not end the write.
        if (mode != COMMAND || t != tag)
            return;
        if (ok)
            done(c, true, fmt("%s: %zu byte%s sent", where().c_str(), value.size(), plural(value.size())), handle);
        else
            fail(c, where() + ": the link went before the command was delivered", handle);
    }
    void att_response(Central &c, const Bytes &p) override
    {
        uint16_t h;
        uint8_t code;
        if (mode == REQUEST) {
            if (att_error(p, att::WRITE_REQ, h, code))
                fail(c, where() + ": " + att_error_text(code), handle, code);
            else if (att::is(p, att::WRITE_RSP))
                done(c, true, where() + " " + bytes_text(value) + ": ok", handle);
            else
                fail(c, "unexpected answer " + bytes_text(p), handle);
            return;
        }
        // Whatever the server says to the cancel request, the write fails with the error that
        // caused the cancelling.
        if (cancelling) {
            fail(c, fmt("%s offset %zu: ", where().c_str(), offset) + att_error_text(cancel_error), handle,
                 cancel_error);
            return;
        }
        // All pieces have been echoed, so this answers the execute request. A long value is never
        // empty, so the test cannot hold before the first piece is confirmed.
        if (offset >= value.size()) {
            if (att_error(p, att::EXECUTE_WRITE_REQ, h, code))
                fail(c, where() + " (long write, executing): " + att_error_text(code), handle, code);
            else if (att::is(p, att::EXECUTE_WRITE_RSP))
                done(c, true, fmt("%s: %zu bytes in a long write: ok", where().c_str(), value.size()), handle);
            else
                fail(c, "unexpected answer " + bytes_text(p), handle);
            return;
        }
        if (att_error(p, att::PREPARE_WRITE_REQ, h, code)) {
            // Throw away what the server queued so far.
            cancelling = true;
            cancel_error = code;
            // The failure is reported only after the answer to this request, so the server's queue
            // is dealt with before the next procedure starts.
            request(c, att::execute_write_req(att::EXECUTE_CANCEL));
            return;
        }
        Bytes sent_piece = piece();
        // Compares the whole PDU with the echo ATT prescribes (opcode, handle, offset and bytes),
        // so an answer of another kind is caught here too.
        if (p != att::prepare_write_rsp(handle, static_cast<uint16_t>(offset), sent_piece)) {
            cancelling = true;
            cancel_error = 0;
            fail(c, fmt("%s offset %zu: the server's echo differs: %s", where().c_str(), offset, bytes_text(p).c_str()),
                 handle);
            c.att_send(att::execute_write_req(att::EXECUTE_CANCEL));
            return;
        }
        // Moves on only after a matching echo, by the length of the piece that was sent.
        offset += sent_piece.size();
        if (offset < value.size())
            request(c, att::prepare_write_req(handle, static_cast<uint16_t>(offset), piece()));
        else
            request(c, att::execute_write_req(att::EXECUTE_WRITE));
    }
};

// Queues a single piece at an offset the caller chooses. The server holds it until an ExecuteProc
// commits or cancels, so several of these can build up one write by hand.
struct PrepareProc : Central::Proc {
    uint16_t handle, offset;
    Bytes value;
    PrepareProc(uint16_t h, uint16_t o, Bytes v) : Proc("prepare-write"), handle(h), offset(o), value(std::move(v)) {}
    // Sent as given: neither the size nor the offset is checked here, which lets a script see how
    // the device reacts.
    void start(Central &c) override { request(c, att::prepare_write_req(handle, offset, value)); }
    void att_response(Central &c, const Bytes &p) override
    {
        uint16_t h;
        uint8_t code;
        std::string where = fmt("0x%04x offset %u", handle, offset);
        if (att_error(p, att::PREPARE_WRITE_REQ, h, code))
            fail(c, where + ": " + att_error_text(code), handle, code);
        else if (p == att::prepare_write_rsp(handle, offset, value))
            done(c, true, where + ": " + bytes_text(value) + " queued", handle);
        else
            fail(c, where + ": the server's echo differs: " + bytes_text(p), handle);
    }
};

// Acts on everything the server has queued on this link, whichever procedure prepared it.
struct ExecuteProc : Central::Proc {
    bool commit;
    explicit ExecuteProc(bool c) : Proc("execute"), commit(c) {}
    void start(Central &c) override
    {
        request(c, att::execute_write_req(commit ? att::EXECUTE_WRITE : att::EXECUTE_CANCEL));
    }
    void att_response(Central &c, const Bytes &p) override
    {
        uint16_t h;
        uint8_t code;
        // The handle comes from the Error Response, as this request names none and the server
        // reports the attribute at which the write failed.
        if (att_error(p, att::EXECUTE_WRITE_REQ, h, code))
            fail(c, fmt("0x%04x: ", h) + att_error_text(code), h, code);
        else if (att::is(p, att::EXECUTE_WRITE_RSP))
            done(c, true, commit ? "queued writes done" : "queued writes cancelled");
        else
            fail(c, "unexpected answer " + bytes_text(p));
    }
};

// Turns a characteristic's notifications or indications on or off by writing its configuration
// descriptor, which it finds in the discovered database.
struct SubscribeProc : Central::Proc {
    Uuid uuid;
    bool enable;
    uint16_t cccd = 0;
    Bytes value;
    SubscribeProc(const Uuid &u, bool e) : Proc(e ? "subscribe" : "unsubscribe"), uuid(u), enable(e) {}
    bool needs_database() const override { return true; }
    void start(Central &c) override
    {
        const GattCharacteristic *ch = c.find_characteristic(uuid);
        if (!ch) {
            fail(c, "no characteristic " + uuid.text() + " in the database");
            return;
        }
        for (auto &d : ch->descriptors)
            if (d.uuid.is(att::UUID_CCCD))
                cccd = d.handle;
        // Handle 0 is never a valid attribute handle, so it can stand for "not found".
        if (!cccd) {
            fail(c, uuid.text() + " has no client characteristic configuration descriptor");
            return;
        }
        // Notifications when the characteristic has them, else indications.
        uint16_t bits = !enable                                ? 0
                        : (ch->properties & att::PROP_NOTIFY)   ? att::CCCD_NOTIFY
                        : (ch->properties & att::PROP_INDICATE) ? att::CCCD_INDICATE
                                                                : att::CCCD_NOTIFY;
        // The bits travel low byte first: notifications are 01 00, indications 02 00 and off 00
        // 00. A characteristic with neither property still gets the notify bit, which leaves it to
        // the device to accept or refuse.
        value = Bytes{static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8)};
        request(c, att::write_req(cccd, value));
    }
    void att_response(Central &c, const Bytes &p) override
    {
        uint16_t h;
        uint8_t code;
        std::string where = fmt("%s: CCCD 0x%04x = %s", uuid.text().c_str(), cccd, bytes_text(value).c_str());
        if (att_error(p, att::WRITE_REQ, h, code))
            fail(c, where + ": " + att_error_text(code), cccd, code);
        else if (att::is(p, att::WRITE_RSP))
            done(c, true, where + ": ok", cccd);
        else
            fail(c, "unexpected answer " + bytes_text(p), cccd);
    }
};

// Sends bytes as they are, with no check of their form. With expect set it waits for an answer
// under the usual timeout; without it, the procedure ends when the link reports the PDU delivered
// or lost.
struct RawAttProc : Central::Proc {
    Bytes pdu;
    bool expect;
    uint64_t tag = 0;
    RawAttProc(Bytes p, bool e) : Proc("att"), pdu(std::move(p)), expect(e) {}
    void start(Central &c) override
    {
        if (expect) {
            request(c, pdu);
            return;
        }
        // As with a write command, the PDU is sent directly because the tag is needed to match the
        // delivery report.
        c.emit_att(true, pdu);
        tag = c.l2cap_send(CID_ATT, pdu);
    }
    void att_response(Central &c, const Bytes &p) override
    {
        att::ErrorRsp e;
        // Any Error Response makes the result a failure, whichever request it names, because the
        // raw PDU need not be a known one.
        bool err = att::is(p, att::ERROR_RSP);
        if (err)
            e = att::parse_error_rsp(p);
        done(c, !err, bytes_text(pdu) + " -> " + bytes_text(p), e.handle, p, e.code);
    }
    void sent(Central &c, uint64_t t, bool ok) override
    {
        if (t == tag)
            done(c, ok, bytes_text(pdu) + (ok ? " delivered" : " lost with the link"));
    }
};

// ---- Procedure entry points ----

void Central::exchange_mtu(uint16_t mtu)
{
    // Like the entry points below, this only queues a procedure; the outcome shows up later as a
    // result.
    enqueue(std::make_unique<MtuProc>(mtu));
}
void Central::discover()
{
    enqueue(std::make_unique<DiscoverProc>());
}
void Central::read(uint16_t handle)
{
    enqueue(std::make_unique<ReadProc>(handle));
}
void Central::read(const Uuid &uuid)
{
    enqueue(std::make_unique<ReadUuidProc>(uuid));
}
void Central::write(uint16_t handle, const Bytes &v)
{
    enqueue(std::make_unique<WriteProc>(false, handle, std::nullopt, v));
}
void Central::write(const Uuid &uuid, const Bytes &v)
{
    // The handle is a placeholder that start replaces with the one the UUID resolves to.
    enqueue(std::make_unique<WriteProc>(false, 0, uuid, v));
}
void Central::write_command(uint16_t handle, const Bytes &v)
{
    enqueue(std::make_unique<WriteProc>(true, handle, std::nullopt, v));
}
void Central::write_command(const Uuid &uuid, const Bytes &v)
{
    enqueue(std::make_unique<WriteProc>(true, 0, uuid, v));
}
void Central::prepare_write(uint16_t handle, uint16_t offset, const Bytes &v)
{
    enqueue(std::make_unique<PrepareProc>(handle, offset, v));
}
void Central::execute_write(bool commit)
{
    enqueue(std::make_unique<ExecuteProc>(commit));
}
void Central::subscribe(const Uuid &uuid, bool enable)
{
    enqueue(std::make_unique<SubscribeProc>(uuid, enable));
}
void Central::send_att(const Bytes &pdu, bool expect_response)
{
    enqueue(std::make_unique<RawAttProc>(pdu, expect_response));
}

// ---- Load ----

bool Central::stream_write_commands(uint16_t handle, const std::vector<Bytes> &values)
{
    // Bypasses the procedure queue: the commands go to the link at once, produce no results, and
    // can mix with a running procedure's traffic.
    if (!connected())
        return false;
    // All sizes are checked before the first send, so one value that is too long means that none
    // is sent.
    for (auto &v : values)
        if (v.size() > att::value_room(att::WRITE_CMD, att_mtu_))
            return false;
    for (auto &v : values)
        att_send(att::write_cmd(handle, v));
    return true;
}

// Lets a caller of stream_write_commands see how much is still queued; without an open link it is
// 0.
size_t Central::frames_waiting() const { return conn_ && conn_->open() ? conn_->queued_frames() : 0; }

// ---- ATT on the link ----

void Central::att_send(const Bytes &pdu)
{
    // The tag from l2cap_send is dropped here, so a sender that must learn of the delivery calls
    // l2cap_send itself.
    emit_att(true, pdu);
    l2cap_send(CID_ATT, pdu);
}

void Central::emit_att(bool out, const Bytes &pdu) const
{
    // The test comes first so that no text is built while ATT tracing is off, and an empty PDU has
    // no opcode to look up.
    if (!vchip::trace::enabled(vchip::trace::att) || pdu.empty())
        return;
    // May be null for an opcode without a name, hence the fallback text below.
    const char *name = att::opcode_name(pdu[0]);
    vchip::trace::emit(vchip::trace::att, config_.name,
                       fmt("%s %s%s%s", out ? "->" : "<-", name ? name : "ATT PDU", pdu.size() > 1 ? ": " : "",
                           pdu.size() > 1 ? hex(pdu.data() + 1, pdu.size() - 1).c_str() : ""));
}

// Sorts what the device sent by opcode: notifications and indications are recorded, responses go
// to the waiting procedure, and the rest, the device's own requests and commands, goes to the
// central's small server.
void Central::att_received(const Bytes &pdu)
{
    emit_att(false, pdu);
    if (pdu.empty())
        return;
    uint8_t op = pdu[0];
    if (op == att::NOTIFICATION || op == att::INDICATION) {
        if (!att::well_formed(pdu)) {
            emit("malformed " + std::string(att::opcode_name(op)) + ": " + bytes_text(pdu));
            return;
        }
        att::HandleValue hv = att::parse_handle_value(pdu);
        Notification n;
        n.t = now();
        n.handle = hv.handle;
        n.value = hv.value;
        n.indication = op == att::INDICATION;
        // Kept only when history is on; the trace line below appears either way.
        if (history_kept)
            notifications_.push_back(n);
        emit(fmt("%s 0x%04x: %s", n.indication ? "indication" : "notification", n.handle, bytes_text(n.value).c_str()));
        // ATT requires this confirmation, and the device may not send another indication before it
        // arrives.
        if (n.indication)
            att_send(att::confirmation());
        return;
    }
    if (op == att::MULTIPLE_NOTIFICATION) {
        // One PDU can carry values for several handles; each becomes a notification of its own
        // with the same arrival time.
        for (const att::HandleValue &hv : att::parse_multiple_notification(pdu)) {
            Notification n;
            n.t = now();
            n.handle = hv.handle;
            n.value = hv.value;
            if (history_kept)
                notifications_.push_back(n);
            emit(fmt("notification 0x%04x: %s", n.handle, bytes_text(n.value).c_str()));
        }
        return;
    }
    if (att::is_response(op)) {
        // A response carries no reference to its request, so the waiting flag alone decides who
        // gets it, and the procedure itself checks that the opcode fits. With nobody waiting, for
        // example after a timeout, the response is only reported.
        if (current_ && current_->awaiting_att) {
            // The flag and the timer are cleared before the handler runs, because the handler may
            // send its next request, which sets both again.
            current_->awaiting_att = false;
            current_->disarm();
            current_->att_response(*this, pdu);
        } else {
            emit("unexpected " + std::string(att::opcode_name(op)) + ": " + bytes_text(pdu));
        }
        return;
    }
    att_server(pdu);
}

} // namespace sim
