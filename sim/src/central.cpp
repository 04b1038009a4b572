// The simulated central: scanner, initiator, the central side of the link, ATT client with the
// GATT procedures, and the small ATT server that answers what the device asks.
#include "sim/central.h"

#include <algorithm>
#include <cstring>

#include "vchip/ll/crc.h"
#include "vchip/ll/l2cap.h"
#include "vchip/trace.h"

namespace sim {

using namespace vchip::ll;
using vchip::now;
using vchip::trace::fmt;
using vchip::trace::hex;

namespace {

// Time spent on one advertising channel before the scan moves to the next.
constexpr Time SCAN_WINDOW = 100 * vchip::MS;
// How long a scan with duration 0 waits for its first device.
constexpr Time SCAN_FIRST_LIMIT = 5 * vchip::SEC;
// LinkProc's failure text names these 45 s, so the two have to change together.
constexpr Time LINK_PROCEDURE_LIMIT = 45 * vchip::SEC;

// Opcodes that answer a request of the central. Notifications and indications (0x1B, 0x1D, 0x23)
// are left out because att_received takes them first, and the confirmation 0x1E because it goes on
// to att_server.
bool is_att_response(uint8_t op)
{
    switch (op) {
    case 0x01:
    case 0x03:
    case 0x05:
    case 0x07:
    case 0x09:
    case 0x0B:
    case 0x0D:
    case 0x0F:
    case 0x11:
    case 0x13:
    case 0x17:
    case 0x19:
    case 0x21:
        return true;
    default:
        return false;
    }
}

std::string bytes_text(const Bytes &b)
{
    return b.empty() ? "(empty)" : hex(b.data(), b.size());
}

std::string addr_text(const vchip::ble::Address &a)
{
    return address_text(a) + (a.type ? " (random)" : " (public)");
}

// Walks the AD structures: a length that counts type and data, the type, then the data. The bytes
// 03 09 41 42 have length 3 and type 0x09 and give the name AB. The first name wins, complete
// (0x09) or shortened (0x08). The walk ends at a zero length or at a structure that claims more
// bytes than are left.
std::string ad_name(const Bytes &d)
{
    size_t i = 0;
    while (i + 1 < d.size() && d[i]) {
        size_t len = d[i];
        if (i + 1 + len > d.size())
            break;
        if (d[i + 1] == 0x09 || d[i + 1] == 0x08)
            return std::string(reinterpret_cast<const char *>(&d[i + 2]), len - 1);
        i += 1 + len;
    }
    return {};
}

// Puts the fields behind the opcode as 16-bit values, low byte first, and then the tail unchanged:
// opcode 0x0A with field 0x0012 gives 0A 12 00.
Bytes att_pdu(uint8_t op, std::initializer_list<uint16_t> fields, const Bytes &tail = {})
{
    Bytes b{op};
    for (uint16_t f : fields)
        put16(b, f);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// An Error Response to the request `req`: its handle and code.
bool att_error(const Bytes &pdu, uint8_t req, uint16_t &handle, uint8_t &code)
{
    // The request opcode has to match as well, so an error for some other request ends up in the
    // caller's branch for unexpected answers. The outputs are left untouched when this returns
    // false.
    if (pdu.size() != 5 || pdu[0] != 0x01 || pdu[1] != req)
        return false;
    handle = get16(&pdu[2]);
    code = pdu[4];
    return true;
}

std::string error_text(uint8_t code)
{
    return fmt("error 0x%02x (%s)", code, att_error_name(code));
}

} // namespace

// ---- Procedures ----

struct Central::Proc {
    // Names the procedure in its Result and leads the result text.
    std::string op;
    // Set by request() until the answer or the timeout. att_received hands over a response only
    // while it is set; otherwise the response is just logged.
    bool awaiting_att = false;
    // Lets done() take effect once, so whichever of answer, timeout and link loss comes first
    // decides the result.
    bool finished = false;
    // The one pending timeout, 0 when there is none.
    vchip::EventId timer = 0;

    explicit Proc(std::string name) : op(std::move(name)) {}
    // Timer callbacks capture this, so a pending one must not outlive the procedure.
    virtual ~Proc() { disarm(); }
    // When true, start_next fails the procedure without a link instead of starting it.
    virtual bool needs_link() const { return true; }
    // When true, start_next runs a discovery first if the database of this link is not known yet.
    virtual bool needs_database() const { return false; }
    virtual void start(Central &c) = 0;
    // Central forwards radio and link events to the current procedure through these hooks. They do
    // nothing by default, and a procedure overrides the ones it waits for.
    virtual void att(Central &c, const Bytes &pdu) { (void)c, (void)pdu; }
    virtual void adv(Central &c, const Packet &p, const AdvPdu &a) { (void)c, (void)p, (void)a; }
    virtual void found(Central &c, const AdvReport &r) { (void)c, (void)r; }
    virtual void established(Central &c) { (void)c; }
    virtual void sent(Central &c, uint64_t tag, bool ok) { (void)c, (void)tag, (void)ok; }
    virtual void length(Central &c, const vchip::ble::DataLength &l) { (void)c, (void)l; }
    virtual void phy(Central &c, uint8_t status, Phy tx, Phy rx) { (void)c, (void)status, (void)tx, (void)rx; }
    virtual void params(Central &c, const vchip::ble::ConnParams &p) { (void)c, (void)p; }
    virtual void failed(Central &c, uint8_t opcode, uint8_t error) { (void)c, (void)opcode, (void)error; }
    // Losing the link fails a procedure unless it overrides this, as the connect and disconnect
    // procedures do.
    virtual void closed(Central &c, uint8_t reason)
    {
        fail(c, fmt("the link went (reason 0x%02x, %s)", reason, error_name(reason)));
    }

    // There is one timer per procedure, so arming replaces whatever was pending.
    void arm(Time dt, std::function<void()> fn)
    {
        disarm();
        timer = vchip::schedule_world_in(dt, [this, fn] {
            // Cleared before fn runs, because fn may end the procedure or arm again, and disarm()
            // would then cancel the event that is firing right now.
            timer = 0;
            fn();
        });
    }
    void disarm()
    {
        if (timer)
            vchip::cancel(timer);
        timer = 0;
    }
    // Sends an ATT request and waits for its response. A timeout marks the bearer dead, since ATT
    // allows no further requests after one; start_next then refuses ATT procedures until the next
    // connection clears the mark.
    void request(Central &c, const Bytes &pdu)
    {
        awaiting_att = true;
        c.att_send(pdu);
        arm(Central::ATT_TIMEOUT, [this, &c] {
            awaiting_att = false;
            c.att_dead_ = true;
            fail(c, "no ATT response within 30 s; the central sends no further ATT requests on this link");
        });
    }
    // Ends the procedure and passes the result to Central::finish. That moves this object to
    // retired_ instead of deleting it, so methods that called done() can still return through it.
    void done(Central &c, bool ok, const std::string &text, uint16_t handle = 0, const Bytes &value = {},
              uint8_t att_err = 0)
    {
        if (finished)
            return;
        finished = true;
        awaiting_att = false;
        disarm();
        Result r;
        r.op = op;
        r.ok = ok;
        r.att_error = att_err;
        r.handle = handle;
        r.value = value;
        r.text = op + ": " + text;
        c.finish(std::move(r));
    }
    void fail(Central &c, const std::string &text, uint16_t handle = 0, uint8_t att_err = 0)
    {
        done(c, false, text, handle, {}, att_err);
    }
};

// Scans actively and gathers devices in reports_. Duration 0 ends with the first found() call,
// otherwise the scan lasts its full time. A device that does not answer the scan request causes no
// found() call, but it is in reports_ and still counts when the timer runs out.
struct ScanProc : Central::Proc {
    Time duration;
    explicit ScanProc(Time d) : Proc("scan"), duration(d) {}
    bool needs_link() const override { return false; }
    void start(Central &c) override
    {
        c.reports_.clear();
        // Forgetting the old choice lets a later connect without a peer take the first connectable
        // device of this scan.
        c.last_found_.reset();
        c.active_scan_ = true;
        c.start_scanning();
        arm(duration ? duration : SCAN_FIRST_LIMIT, [this, &c] { end(c); });
    }
    void found(Central &c, const AdvReport &) override
    {
        if (!duration)
            end(c);
    }
    // May run inside the receive handler of after_scan_request. That handler tests scanning_
    // afterwards and so leaves the radio stopped.
    void end(Central &c)
    {
        c.active_scan_ = false;
        c.stop_scanning();
        if (c.reports_.empty())
            fail(c, "no device found");
        else
            done(c, true, fmt("%zu device%s found", c.reports_.size(), c.reports_.size() == 1 ? "" : "s"));
    }
};

// Waits for an ADV_IND from the wanted peer, has Central answer it with a connection request, and
// ends when the link reports established or closed. The time limit covers only the wait for
// advertising.
struct ConnectProc : Central::Proc {
    std::optional<vchip::ble::Address> own, peer;
    bool initiated = false;
    ConnectProc(std::optional<vchip::ble::Address> o, std::optional<vchip::ble::Address> p)
        : Proc("connect"), own(o), peer(p)
    {
    }
    bool needs_link() const override { return false; }
    void start(Central &c) override
    {
        if (c.conn_) {
            fail(c, "already connected");
            return;
        }
        // If no scan has found a device either, peer stays empty and adv() takes the first ADV_IND
        // it hears.
        if (!peer && c.last_found_)
            peer = c.last_found_;
        c.start_scanning();
        arm(Central::CONNECT_TIMEOUT, [this, &c] {
            c.stop_scanning();
            fail(c, peer ? "no connectable advertising from " + addr_text(*peer) + " within 10 s"
                         : std::string("no connectable advertising within 10 s"));
        });
    }
    void adv(Central &c, const Packet &p, const AdvPdu &a) override
    {
        // Only ADV_IND invites a connection from anyone, so the other advertising types are passed
        // over. Once a peer is chosen, later packets are ignored.
        if (initiated || a.type != ADV_IND)
            return;
        vchip::ble::Address from{};
        pdu_address(a, 0, from);
        // The type is part of the identity: a public and a random address can have the same six
        // bytes.
        if (peer && (peer->type != from.type || std::memcmp(peer->addr, from.addr, 6)))
            return;
        initiated = true;
        // Stored even when the caller named no peer, because established() dereferences it for the
        // result text.
        peer = from;
        c.initiate(p, from, own ? *own : c.config_.address);
        disarm();
        // Six connection events without an answer end the attempt (the link reports it).
    }
    void established(Central &c) override
    {
        const vchip::ll::Connection *l = c.conn_.get();
        // The interval counts units of 1.25 ms and the timeout units of 10 ms: interval 24 prints
        // as 30.00 ms and timeout 100 as 1000 ms.
        vchip::ble::ConnParams pr = l->params();
        done(c, true,
             fmt("connected to %s as %s, interval %u (%.2f ms), latency %u, timeout %u ms", addr_text(*peer).c_str(),
                 addr_text(c.own_).c_str(), pr.interval, pr.interval * 1.25, pr.latency, pr.timeout * 10u));
    }
    void closed(Central &c, uint8_t reason) override
    {
        fail(c, fmt("no connection (reason 0x%02x, %s)", reason, error_name(reason)));
    }
};

// Stores the MTU in the configuration first, so it also holds for later connections and for the
// answers of att_server, and then exchanges it if a link is up.
struct MtuProc : Central::Proc {
    uint16_t mtu;
    explicit MtuProc(uint16_t m) : Proc("mtu"), mtu(m) {}
    bool needs_link() const override { return false; }
    void start(Central &c) override
    {
        c.config_.mtu = mtu;
        if (!c.connected()) {
            done(c, true, fmt("%u, offered on the next connection", mtu));
            return;
        }
        // Since needs_link() is false, the dead bearer check in start_next does not cover this
        // procedure and has to be made here.
        if (c.att_dead_) {
            fail(c, "the ATT bearer timed out");
            return;
        }
        // ATT lets a client exchange its MTU once per connection. The flag is cleared when the
        // next link is set up.
        if (c.mtu_requested_) {
            fail(c, "the central exchanged its MTU on this link already");
            return;
        }
        c.mtu_requested_ = true;
        request(c, att_pdu(0x02, {mtu}));
    }
    void att(Central &c, const Bytes &pdu) override
    {
        uint16_t h;
        uint8_t code;
        if (att_error(pdu, 0x02, h, code)) {
            fail(c, error_text(code), 0, code);
            return;
        }
        if (pdu.size() != 3 || pdu[0] != 0x03) {
            fail(c, "unexpected answer " + bytes_text(pdu));
            return;
        }
        uint16_t server = get16(&pdu[1]);
        // The smaller offer wins, but 23 is the least ATT allows: 247 against 185 gives 185, and
        // 247 against 10 gives 23.
        c.att_mtu_ = std::max<uint16_t>(23, std::min(mtu, server));
        done(c, true, fmt("%u (the device offers %u)", c.att_mtu_, server));
    }
};

// Reads the device's database in three stages: primary services, the characteristics of each
// service, and the descriptors behind each characteristic value. Every answer is one page. The
// stage's handler stores its entries in services_, then next_page() asks for the rest of the range
// or advance() moves to the next one. Error 0x0A, attribute not found, is the normal end of a
// range.
struct DiscoverProc : Central::Proc {
    enum Stage { SERVICES, CHARACTERISTICS, DESCRIPTORS } stage = SERVICES;
    // First handle of the range being asked for. Entries below it are refused, so a server that
    // repeats itself cannot keep the discovery going forever.
    uint16_t next = 1;
    // Index of the service and of the characteristic in it that the current request is about.
    size_t si = 0, ci = 0;
    DiscoverProc() : Proc("discover") {}

    void start(Central &c) override
    {
        c.services_.clear();
        c.discovered_ = false;
        request(c, att_pdu(0x10, {0x0001, 0xFFFF, 0x2800}));
    }
    void att(Central &c, const Bytes &pdu) override
    {
        uint16_t h;
        uint8_t code;
        uint8_t req = stage == SERVICES ? 0x10 : stage == CHARACTERISTICS ? 0x08 : 0x04;
        if (att_error(pdu, req, h, code)) {
            if (code != 0x0A) {
                fail(c, fmt("%s at 0x%04x: ", att_opcode_name(req), h) + error_text(code), h, code);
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
        // An entry is a start handle, an end handle and a UUID, so a 16-bit UUID makes it 6 bytes
        // long. A page without entries passes and leaves last at 0, which next_page() takes as the
        // end of the range.
        if (p.size() < 2 || p[0] != 0x11 || p[1] < 6 || (p.size() - 2) % p[1])
            return false;
        size_t len = p[1];
        uint16_t last = 0;
        for (size_t i = 2; i + len <= p.size(); i += len) {
            GattService s;
            s.start = get16(&p[i]);
            s.end = get16(&p[i + 2]);
            s.uuid = Uuid::from_wire(&p[i + 4], len - 4);
            if (s.start < next || s.end < s.start)
                return false;
            last = s.end;
            c.services_.push_back(s);
        }
        next_page(c, last, 0xFFFF, [](uint16_t from) { return att_pdu(0x10, {from, 0xFFFF, 0x2800}); });
        return true;
    }
    bool characteristics(Central &c, const Bytes &p)
    {
        // An entry is the declaration handle (2), the properties (1), the value handle (2) and a
        // UUID of 2 or 16 bytes, which makes 7 or 21.
        if (p.size() < 2 || p[0] != 0x09 || (p[1] != 7 && p[1] != 21) || (p.size() - 2) % p[1])
            return false;
        GattService &s = c.services_[si];
        size_t len = p[1];
        uint16_t last = 0;
        for (size_t i = 2; i + len <= p.size(); i += len) {
            GattCharacteristic ch;
            ch.decl_handle = get16(&p[i]);
            ch.properties = p[i + 2];
            ch.value_handle = get16(&p[i + 3]);
            ch.uuid = Uuid::from_wire(&p[i + 5], len - 5);
            if (ch.decl_handle < next || ch.decl_handle > s.end)
                return false;
            last = ch.decl_handle;
            s.characteristics.push_back(ch);
        }
        uint16_t end = s.end;
        next_page(c, last, end, [end](uint16_t from) { return att_pdu(0x08, {from, end, 0x2803}); });
        return true;
    }
    bool descriptors(Central &c, const Bytes &p)
    {
        if (p.size() < 2 || p[0] != 0x05 || (p[1] != 1 && p[1] != 2))
            return false;
        // Format 1 carries 16-bit UUIDs and format 2 carries 128-bit ones; with the 2-byte handle
        // an entry has 4 or 18 bytes.
        size_t len = p[1] == 1 ? 4 : 18;
        if ((p.size() - 2) % len)
            return false;
        GattCharacteristic &ch = c.services_[si].characteristics[ci];
        uint16_t last = 0;
        for (size_t i = 2; i + len <= p.size(); i += len) {
            GattDescriptor d;
            d.handle = get16(&p[i]);
            d.uuid = Uuid::from_wire(&p[i + 2], len - 2);
            if (d.handle < next || d.handle > ch.end_handle)
                return false;
            last = d.handle;
            ch.descriptors.push_back(d);
        }
        uint16_t end = ch.end_handle;
        next_page(c, last, end, [end](uint16_t from) { return att_pdu(0x04, {from, end}); });
        return true;
    }
    // After a page that ended at `last`: the range is done at `end`, else the next page follows.
    void next_page(Central &c, uint16_t last, uint16_t end, const std::function<Bytes(uint16_t)> &ask)
    {
        // The second test catches a page without entries. The first one also keeps last + 1 from
        // wrapping, since last is below end and so below 0xFFFF when the code goes on. A page
        // ending at 0x0009 in a range up to 0x0020 continues from 0x000A.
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
        // The services are complete. Without any there is nothing left to ask, otherwise the
        // characteristics of the first one follow.
        if (stage == SERVICES) {
            stage = CHARACTERISTICS;
            si = 0;
            if (svcs.empty()) {
                end(c);
                return;
            }
            next = svcs[0].start;
            request(c, att_pdu(0x08, {next, svcs[0].end, 0x2803}));
            return;
        }
        if (stage == CHARACTERISTICS) {
            if (++si < svcs.size()) {
                next = svcs[si].start;
                request(c, att_pdu(0x08, {next, svcs[si].end, 0x2803}));
                return;
            }
            // Each characteristic ends before the next declaration or with its service.
            for (auto &s : svcs)
                for (size_t i = 0; i < s.characteristics.size(); i++)
                    s.characteristics[i].end_handle =
                        i + 1 < s.characteristics.size()
                            ? static_cast<uint16_t>(s.characteristics[i + 1].decl_handle - 1)
                            : s.end;
            // Descriptor ranges need the end handles set just above, which could be worked out
            // only with every declaration known. Declarations at 0x0010 and 0x0013 in a service
            // ending at 0x0018 give the ends 0x0012 and 0x0018.
            stage = DESCRIPTORS;
            si = 0;
            // next_descriptor_range() increments ci before using it, so this wraps to 0 and the
            // search begins with the first characteristic.
            ci = static_cast<size_t>(-1);
        }
        next_descriptor_range(c);
    }
    void next_descriptor_range(Central &c)
    {
        auto &svcs = c.services_;
        for (;;) {
            ci++;
            // A loop rather than a single step, because services without characteristics have to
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
            // A value on the characteristic's last handle leaves no room for descriptors, so no
            // request is spent on it. A value at 0x0012 with the end at 0x0014 asks for 0x0013 to
            // 0x0014.
            if (ch.value_handle < ch.end_handle) {
                next = static_cast<uint16_t>(ch.value_handle + 1);
                request(c, att_pdu(0x04, {next, ch.end_handle}));
                return;
            }
        }
    }
    void end(Central &c)
    {
        // Set even when no service was found, so an empty database is not asked for again on this
        // link.
        c.discovered_ = true;
        size_t nc = 0, nd = 0;
        for (auto &s : c.services_) {
            c.emit(fmt("service 0x%04x-0x%04x %s", s.start, s.end, s.uuid.text().c_str()));
            for (auto &ch : s.characteristics) {
                nc++;
                c.emit(fmt("  characteristic 0x%04x value 0x%04x %s properties 0x%02x (%s)", ch.decl_handle,
                           ch.value_handle, ch.uuid.text().c_str(), ch.properties,
                           properties_text(ch.properties).c_str()));
                for (auto &d : ch.descriptors) {
                    nd++;
                    c.emit(fmt("    descriptor 0x%04x %s", d.handle, d.uuid.text().c_str()));
                }
            }
        }
        done(c, true,
             fmt("%zu service%s, %zu characteristic%s, %zu descriptor%s", c.services_.size(),
                 c.services_.size() == 1 ? "" : "s", nc, nc == 1 ? "" : "s", nd, nd == 1 ? "" : "s"));
    }
};

// Reads with a Read Request and carries on with Read Blob Requests for as long as the answers come
// back full, joining the parts in value.
struct ReadProc : Central::Proc {
    uint16_t handle;
    Bytes value;
    explicit ReadProc(uint16_t h) : Proc("read"), handle(h) {}
    void start(Central &c) override { request(c, att_pdu(0x0A, {handle})); }
    void att(Central &c, const Bytes &pdu) override
    {
        uint16_t h;
        uint8_t code;
        // An empty first answer ends the read at once, so value holds bytes exactly when the
        // pending request is a blob. That tells which opcodes to expect.
        bool blob = !value.empty();
        if (att_error(pdu, blob ? 0x0C : 0x0A, h, code)) {
            // Attribute not long (0x0B) or invalid offset (0x07) on a blob means the value ended
            // exactly with the previous answer, so what has been read is complete.
            if (blob && (code == 0x0B || code == 0x07)) {
                finish_ok(c);
                return;
            }
            fail(c, fmt("0x%04x: ", handle) + error_text(code), handle, code);
            return;
        }
        if (pdu.empty() || pdu[0] != (blob ? 0x0D : 0x0B)) {
            fail(c, "unexpected answer " + bytes_text(pdu), handle);
            return;
        }
        value.insert(value.end(), pdu.begin() + 1, pdu.end());
        // A full response may have more behind it: read on with blobs.
        if (pdu.size() - 1 == static_cast<size_t>(c.att_mtu_ - 1) && value.size() < 512) {
            // The bytes read so far are the next offset. With an MTU of 23 a full answer carries
            // 22 bytes, so the blobs start at 22, 44 and so on. The read stops at 512 bytes, the
            // longest value an attribute may have.
            request(c, att_pdu(0x0C, {handle, static_cast<uint16_t>(value.size())}));
            return;
        }
        finish_ok(c);
    }
    void finish_ok(Central &c)
    {
        done(c, true,
             fmt("0x%04x: %s (%zu byte%s)", handle, bytes_text(value).c_str(), value.size(),
                 value.size() == 1 ? "" : "s"),
             handle, value);
    }
};

// Reads by type over the whole handle range. One answer can carry several attributes: the text
// lists each of them, while the result's handle and value are those of the first. No further page
// is requested.
struct ReadUuidProc : Central::Proc {
    Uuid uuid;
    explicit ReadUuidProc(const Uuid &u) : Proc("read"), uuid(u) {}
    void start(Central &c) override { request(c, att_pdu(0x08, {0x0001, 0xFFFF}, uuid.wire())); }
    void att(Central &c, const Bytes &p) override
    {
        uint16_t h;
        uint8_t code;
        if (att_error(p, 0x08, h, code)) {
            fail(c, uuid.text() + ": " + error_text(code), h, code);
            return;
        }
        if (p.size() < 2 || p[0] != 0x09 || p[1] < 2 || (p.size() - 2) % p[1]) {
            fail(c, "unexpected answer " + bytes_text(p));
            return;
        }
        size_t len = p[1];
        std::string text = uuid.text() + ":";
        uint16_t first = get16(&p[2]);
        Bytes value(p.begin() + 4, p.begin() + 2 + static_cast<long>(len));
        for (size_t i = 2; i + len <= p.size(); i += len)
            text += fmt(" 0x%04x = %s;", get16(&p[i]),
                        bytes_text(Bytes(p.begin() + static_cast<long>(i) + 2, p.begin() + static_cast<long>(i + len)))
                            .c_str());
        // Drops the semicolon behind the last entry.
        text.pop_back();
        done(c, true, text, first, value);
    }
};

// Finds the handle a UUID names: a characteristic's value, else a descriptor.
bool resolve_uuid(const Central &c, const Uuid &u, uint16_t &handle)
{
    // A characteristic value wins over a descriptor, and the first match in discovery order is
    // taken. UUID 0x2902 therefore gives the first such descriptor in the database, whichever
    // characteristic it belongs to.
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

// Writes a value as a request, as a command without an answer, or as a long write made of Prepare
// Write Requests and a closing Execute. start() changes REQUEST to LONG by itself when the value
// does not fit. In a long write att() tells the phase from cancelling and offset: parts are
// pending while offset is below the size, the execute once it has reached it.
struct WriteProc : Central::Proc {
    enum Mode { REQUEST, COMMAND, LONG } mode;
    uint16_t handle;
    std::optional<Uuid> uuid;
    Bytes value;
    // Bytes of the value whose echo has been checked.
    size_t offset = 0;
    // Fixed at the start of a long write. The MTU can still change when the device asks for it,
    // and att() must cut the same part as prepare() did to compare the echo.
    size_t chunk = 0;
    // The queue is being dropped, and cancel_error keeps the code that caused it.
    bool cancelling = false;
    uint8_t cancel_error = 0;
    uint64_t tag = 0;
    WriteProc(bool command, uint16_t h, std::optional<Uuid> u, Bytes v)
        : Proc(command ? "write-cmd" : "write"), mode(command ? COMMAND : REQUEST), handle(h), uuid(u),
          value(std::move(v))
    {
    }
    // A handle given as a number needs no discovery.
    bool needs_database() const override { return uuid.has_value(); }
    std::string where() const { return fmt("0x%04x", handle); }
    void start(Central &c) override
    {
        if (uuid && !resolve_uuid(c, *uuid, handle)) {
            fail(c, "no characteristic or descriptor " + uuid->text() + " in the database");
            return;
        }
        // Opcode and handle take 3 bytes of the PDU, so an MTU of 23 leaves 20 for the value.
        size_t room = c.att_mtu_ - 3u;
        if (mode == COMMAND) {
            // Commands have no long form, so a value that is too big fails here instead of being
            // split.
            if (value.size() > room) {
                fail(c, fmt("%zu bytes do not fit the MTU of %u (at most %zu)", value.size(), c.att_mtu_, room),
                     handle);
                return;
            }
            Bytes pdu = att_pdu(0x52, {handle}, value);
            c.emit_att(true, pdu);
            // ATT does not answer a command; the procedure ends when sent() reports this tag.
            tag = c.l2cap_send(CID_ATT, pdu);
            return;
        }
        if (value.size() > room) {
            mode = LONG;
            // A prepare request also carries the offset and so spends 5 bytes. With an MTU of 23 a
            // 40-byte value goes out in parts of 18, 18 and 4.
            chunk = c.att_mtu_ - 5u;
            prepare(c);
            return;
        }
        request(c, att_pdu(0x12, {handle}, value));
    }
    void prepare(Central &c)
    {
        size_t n = std::min(chunk, value.size() - offset);
        request(c, att_pdu(0x16, {handle, static_cast<uint16_t>(offset)},
                           Bytes(value.begin() + static_cast<long>(offset),
                                 value.begin() + static_cast<long>(offset + n))));
    }
    void sent(Central &c, uint64_t t, bool ok) override
    {
        // Other payloads are reported through the same hook, such as confirmations of indications,
        // so the tag has to match.
        if (mode != COMMAND || t != tag)
            return;
        if (ok)
            done(c, true, fmt("%s: %zu byte%s sent", where().c_str(), value.size(), value.size() == 1 ? "" : "s"),
                 handle);
        else
            fail(c, where() + ": the link went before the command was delivered", handle);
    }
    void att(Central &c, const Bytes &p) override
    {
        uint16_t h;
        uint8_t code;
        if (mode == REQUEST) {
            if (att_error(p, 0x12, h, code))
                fail(c, where() + ": " + error_text(code), handle, code);
            else if (p.size() == 1 && p[0] == 0x13)
                done(c, true, where() + " " + bytes_text(value) + ": ok", handle);
            else
                fail(c, "unexpected answer " + bytes_text(p), handle);
            return;
        }
        // This answers the cancelling execute. Its content does not matter, because the result
        // reports the prepare that failed before.
        if (cancelling) {
            fail(c, fmt("%s offset %zu: ", where().c_str(), offset) + error_text(cancel_error), handle, cancel_error);
            return;
        }
        // Every part has been echoed, so this can only answer the execute request.
        if (offset >= value.size()) {
            if (att_error(p, 0x18, h, code))
                fail(c, where() + " (long write, executing): " + error_text(code), handle, code);
            else if (p.size() == 1 && p[0] == 0x19)
                done(c, true, fmt("%s: %zu bytes in a long write: ok", where().c_str(), value.size()), handle);
            else
                fail(c, "unexpected answer " + bytes_text(p), handle);
            return;
        }
        if (att_error(p, 0x16, h, code)) {
            // Throw away what the server queued so far.
            cancelling = true;
            cancel_error = code;
            request(c, Bytes{0x18, 0x00});
            return;
        }
        // offset has not moved since prepare(), so this gives the same length as the part just
        // sent.
        size_t n = std::min(chunk, value.size() - offset);
        Bytes echo =
            att_pdu(0x17, {handle, static_cast<uint16_t>(offset)},
                    Bytes(value.begin() + static_cast<long>(offset), value.begin() + static_cast<long>(offset + n)));
        if (p != echo) {
            cancelling = true;
            cancel_error = 0;
            fail(c, fmt("%s offset %zu: the server's echo differs: %s", where().c_str(), offset, bytes_text(p).c_str()),
                 handle);
            c.att_send(Bytes{0x18, 0x00});
            return;
        }
        // The offset advances only after a correct echo. The closing execute with flag 0x01 makes
        // the server write what it has queued.
        offset += n;
        if (offset < value.size())
            prepare(c);
        else
            request(c, Bytes{0x18, 0x01});
    }
};

// Queues one part at the server and leaves it there for ExecuteProc to commit or drop. Unlike a
// long write it sends no cancel on an error, so parts queued earlier stay queued.
struct PrepareProc : Central::Proc {
    uint16_t handle, offset;
    Bytes value;
    PrepareProc(uint16_t h, uint16_t o, Bytes v) : Proc("prepare-write"), handle(h), offset(o), value(std::move(v)) {}
    void start(Central &c) override { request(c, att_pdu(0x16, {handle, offset}, value)); }
    void att(Central &c, const Bytes &p) override
    {
        uint16_t h;
        uint8_t code;
        std::string where = fmt("0x%04x offset %u", handle, offset);
        if (att_error(p, 0x16, h, code))
            fail(c, where + ": " + error_text(code), handle, code);
        else if (p == att_pdu(0x17, {handle, offset}, value))
            done(c, true, where + ": " + bytes_text(value) + " queued", handle);
        else
            fail(c, where + ": the server's echo differs: " + bytes_text(p), handle);
    }
};

// Commits or cancels whatever earlier prepare requests left in the server's queue.
struct ExecuteProc : Central::Proc {
    bool commit;
    explicit ExecuteProc(bool c) : Proc("execute"), commit(c) {}
    void start(Central &c) override { request(c, Bytes{0x18, static_cast<uint8_t>(commit ? 1 : 0)}); }
    void att(Central &c, const Bytes &p) override
    {
        uint16_t h;
        uint8_t code;
        // The procedure has no handle of its own; the one reported comes from the error response
        // and names the attribute the server objected to.
        if (att_error(p, 0x18, h, code))
            fail(c, fmt("0x%04x: ", h) + error_text(code), h, code);
        else if (p.size() == 1 && p[0] == 0x19)
            done(c, true, commit ? "queued writes done" : "queued writes cancelled");
        else
            fail(c, "unexpected answer " + bytes_text(p));
    }
};

// Turns notifications or indications on or off by writing the characteristic's configuration
// descriptor (0x2902), which it looks up in the discovered database.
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
            if (d.uuid == Uuid::from16(0x2902))
                cccd = d.handle;
        if (!cccd) {
            fail(c, uuid.text() + " has no client characteristic configuration descriptor");
            return;
        }
        // Notifications are preferred: properties 0x30 give 1 and 0x20 alone gives 2. With neither
        // bit set, 1 is still written and the server's answer decides. Unsubscribing writes 0.
        uint16_t bits = !enable ? 0 : (ch->properties & 0x10) ? 1 : (ch->properties & 0x20) ? 2 : 1;
        value = Bytes{static_cast<uint8_t>(bits), 0};
        request(c, att_pdu(0x12, {cccd}, value));
    }
    void att(Central &c, const Bytes &p) override
    {
        uint16_t h;
        uint8_t code;
        std::string where = fmt("%s: CCCD 0x%04x = %s", uuid.text().c_str(), cccd, bytes_text(value).c_str());
        if (att_error(p, 0x12, h, code))
            fail(c, where + ": " + error_text(code), cccd, code);
        else if (p.size() == 1 && p[0] == 0x13)
            done(c, true, where + ": ok", cccd);
        else
            fail(c, "unexpected answer " + bytes_text(p), cccd);
    }
};

// Procedures of the link layer rather than ATT.
struct LinkProc : Central::Proc {
    // The kind selects the call made in start() and the hook that counts as its outcome. The link
    // reports changes the device began through the same hooks, so each one tests the kind before
    // it ends the procedure.
    enum Kind { PARAMS, PHY, LENGTH, DISCONNECT, CONTROL } kind;
    // Arguments of the kind: PARAMS uses all four as minimum and maximum interval, latency and
    // timeout, PHY uses a and b for the two directions, and LENGTH uses a for the octets.
    uint16_t a = 0, b = 0, c_ = 0, d = 0;
    Bytes raw;
    LinkProc(Kind k, const char *name) : Proc(name), kind(k) {}
    void start(Central &c) override
    {
        // needs_link() is true here, so start_next has already turned the procedure away if there
        // was no link.
        vchip::ll::Connection &l = *c.conn_;
        switch (kind) {
        case PARAMS:
            l.request_params(a, b, c_, d);
            break;
        case PHY:
            l.set_phy(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
            break;
        case LENGTH:
            // The time limit is derived from the octets at the 1M PHY, so the two limits describe
            // the same packet.
            l.set_data_length(a, time_for_octets(Phy::LE_1M, a));
            break;
        case DISCONNECT:
            l.terminate(ERR_REMOTE_USER_TERMINATED);
            break;
        case CONTROL:
            l.send_control(raw);
            // A raw control PDU has no known outcome to wait for. Returning here also keeps the
            // timer below from being armed for a finished procedure.
            done(c, true, describe_ctrl(raw.data(), raw.size()) + " queued");
            return;
        }
        arm(LINK_PROCEDURE_LIMIT, [this, &c] { fail(c, "no outcome within 45 s"); });
    }
    void params(Central &c, const vchip::ble::ConnParams &p) override
    {
        if (kind == PARAMS)
            done(c, true,
                 fmt("interval %u (%.2f ms), latency %u, timeout %u ms", p.interval, p.interval * 1.25, p.latency,
                     p.timeout * 10u));
    }
    void phy(Central &c, uint8_t status, Phy tx, Phy rx) override
    {
        if (kind != PHY)
            return;
        if (status)
            fail(c, fmt("refused: 0x%02x (%s)", status, error_name(status)));
        else
            done(c, true, fmt("tx %s, rx %s", phy_name(tx), phy_name(rx)));
    }
    void length(Central &c, const vchip::ble::DataLength &l) override
    {
        if (kind == LENGTH)
            done(c, true,
                 fmt("out %u octets/%u us, in %u octets/%u us", l.max_tx_octets, l.max_tx_time, l.max_rx_octets,
                     l.max_rx_time));
    }
    void failed(Central &c, uint8_t opcode, uint8_t error) override
    {
        // A PHY change reports its refusal as a status through phy(), so it is not handled here.
        if (kind == PARAMS || kind == LENGTH)
            fail(c, fmt("%s refused: 0x%02x (%s)", ctrl_name(opcode), error, error_name(error)));
    }
    void closed(Central &c, uint8_t reason) override
    {
        // Here the end of the link is the result that was asked for; for the other kinds it
        // remains a failure.
        if (kind == DISCONNECT)
            done(c, true, fmt("link closed (0x%02x, %s)", reason, error_name(reason)));
        else
            Proc::closed(c, reason);
    }
};

// Sends a PDU exactly as given. With expect set, whatever response arrives next ends the
// procedure, without a check that it belongs to the request; otherwise delivery by the link does.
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
        c.emit_att(true, pdu);
        tag = c.l2cap_send(CID_ATT, pdu);
    }
    void att(Central &c, const Bytes &p) override
    {
        uint16_t h = 0;
        uint8_t code = 0;
        // The request opcode inside the error is not compared, as the bytes sent may be no regular
        // request.
        bool err = p.size() == 5 && p[0] == 0x01;
        if (err) {
            h = get16(&p[2]);
            code = p[4];
        }
        done(c, !err, bytes_text(pdu) + " -> " + bytes_text(p), h, p, code);
    }
    void sent(Central &c, uint64_t t, bool ok) override
    {
        if (t == tag)
            done(c, ok, bytes_text(pdu) + (ok ? " delivered" : " lost with the link"));
    }
};

// ---- Central ----

Central::Central(Air &air) : Central(air, Config{}) {}

// Scanning and the link each have a radio of their own, attached here and detached in the
// destructor. The seed fixes the sequence of random(), so equal seeds give equal connection
// parameters; seed 0 acts as 1.
Central::Central(Air &air, const Config &config)
    : air_(air), config_(config), scan_radio_(config.name, true), link_radio_(config.name, true),
      prng_(config.seed ? config.seed : 1)
{
    own_ = config.address;
    air_.attach(scan_radio_);
    air_.attach(link_radio_);
}

// The order matters. Pending events capture this and go first. The procedures follow, so that link
// events caused by the abort find no current one. The connection uses link_radio_ and goes before
// the radios are stopped and detached.
Central::~Central()
{
    if (start_event_)
        vchip::cancel(start_event_);
    if (scan_timer_)
        vchip::cancel(scan_timer_);
    if (cleanup_event_)
        vchip::cancel(cleanup_event_);
    current_.reset();
    retired_.reset();
    queue_.clear();
    if (conn_)
        conn_->abort();
    conn_.reset();
    closed_links_.clear();
    scan_radio_.stop();
    link_radio_.stop();
    air_.detach(scan_radio_);
    air_.detach(link_radio_);
}

// Before the first result this refers to a default Result, which is static so that the reference
// stays valid.
const Result &Central::last() const
{
    static const Result none;
    return results_.empty() ? none : results_.back();
}

// The pointer leads into services_, which a new discovery or a new connection clears, so it must
// not be kept across either.
const GattCharacteristic *Central::find_characteristic(const Uuid &uuid) const
{
    for (auto &s : services_)
        for (auto &ch : s.characteristics)
            if (ch.uuid == uuid)
                return &ch;
    return nullptr;
}

// A SplitMix64 step: the state advances by a fixed odd number and a scrambled copy of it is
// returned. Its period is 2^64, and the sequence depends on the seed alone.
uint64_t Central::random()
{
    prng_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = prng_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void Central::emit(const std::string &text) const
{
    vchip::trace::emit(vchip::trace::central, config_.name, text);
}

void Central::emit_att(bool out, const Bytes &pdu) const
{
    // Tested first so that no hex text is built while this trace is off. An empty PDU has no
    // opcode to name.
    if (!vchip::trace::enabled(vchip::trace::att) || pdu.empty())
        return;
    vchip::trace::emit(vchip::trace::att, config_.name,
                       fmt("%s %s%s%s", out ? "->" : "<-", att_opcode_name(pdu[0]), pdu.size() > 1 ? ": " : "",
                           pdu.size() > 1 ? hex(pdu.data() + 1, pdu.size() - 1).c_str() : ""));
}

void Central::enqueue(std::unique_ptr<Proc> p)
{
    queue_.push_back(std::move(p));
    // Starts through an event at the current time, not directly, so the caller returns first and
    // several calls in a row simply line up. While a procedure is running nothing is scheduled
    // here, because finish() does that.
    if (!current_ && !start_event_)
        start_event_ = vchip::schedule_world_at(now(), [this] { start_next(); });
}

void Central::start_next()
{
    start_event_ = 0;
    // The previous procedure is freed here, in an event of its own, when none of its methods is on
    // the stack any more.
    retired_.reset();
    if (current_ || queue_.empty())
        return;
    // The discovery goes in front and the procedure that needs it stays next in the queue. Without
    // a link or with a dead bearer none is added, and the checks below deal with the procedure
    // itself.
    if (queue_.front()->needs_database() && !discovered_ && connected() && !att_dead_)
        queue_.push_front(std::make_unique<DiscoverProc>());
    current_ = std::move(queue_.front());
    queue_.pop_front();
    started_ = now();
    if (current_->needs_link() && !connected()) {
        current_->fail(*this, "not connected");
        return;
    }
    // Link layer procedures do not use ATT and keep working after an ATT timeout, hence the
    // exception for LinkProc.
    if (current_->needs_link() && att_dead_ && dynamic_cast<LinkProc *>(current_.get()) == nullptr) {
        current_->fail(*this, "the ATT bearer timed out");
        return;
    }
    current_->start(*this);
}

// Called from done() of the current procedure, which is therefore still on the stack. Moving it to
// retired_ keeps it alive and leaves current_ empty, so further events at this instant reach no
// procedure.
void Central::finish(Result r)
{
    r.started = started_;
    r.finished = now();
    emit(r.text);
    results_.push_back(std::move(r));
    retired_ = std::move(current_);
    if (!start_event_)
        start_event_ = vchip::schedule_world_at(now(), [this] { start_next(); });
}

// ---- Procedure entry points ----

void Central::scan(Time duration)
{
    // Like the entry points below, this only queues. The outcome is added to results_ later, in
    // queue order, and a discovery put in by start_next adds a result of its own.
    enqueue(std::make_unique<ScanProc>(duration));
}

void Central::connect(std::optional<vchip::ble::Address> own, std::optional<vchip::ble::Address> peer)
{
    enqueue(std::make_unique<ConnectProc>(own, peer));
}

void Central::exchange_mtu(uint16_t mtu)
{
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
    // Handle 0 is a placeholder: the UUID is resolved when the procedure starts, by which time the
    // database has been discovered.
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

void Central::update_params(uint16_t interval_min, uint16_t interval_max, uint16_t latency, uint16_t timeout)
{
    auto p = std::make_unique<LinkProc>(LinkProc::PARAMS, "update-params");
    p->a = interval_min;
    p->b = interval_max;
    p->c_ = latency;
    p->d = timeout;
    enqueue(std::move(p));
}

void Central::set_phy(uint8_t tx_phys, uint8_t rx_phys)
{
    auto p = std::make_unique<LinkProc>(LinkProc::PHY, "phy");
    p->a = tx_phys;
    p->b = rx_phys;
    enqueue(std::move(p));
}

void Central::set_data_length(uint16_t tx_octets)
{
    auto p = std::make_unique<LinkProc>(LinkProc::LENGTH, "data-length");
    p->a = tx_octets;
    enqueue(std::move(p));
}

void Central::disconnect()
{
    enqueue(std::make_unique<LinkProc>(LinkProc::DISCONNECT, "disconnect"));
}
void Central::send_att(const Bytes &pdu, bool expect_response)
{
    enqueue(std::make_unique<RawAttProc>(pdu, expect_response));
}

void Central::send_ll_control(const Bytes &b)
{
    auto p = std::make_unique<LinkProc>(LinkProc::CONTROL, "ll-control");
    p->raw = b;
    enqueue(std::move(p));
}

// ---- Scanning and initiating ----

void Central::start_scanning()
{
    // A scan that is already running keeps its channel and its timer.
    if (scanning_)
        return;
    scanning_ = true;
    scan_slot_ = 0;
    scan_channel();
}

// scan_timer_ holds the next channel change or a pending scan or connection request, so this stops
// whichever of them is waiting.
void Central::stop_scanning()
{
    scanning_ = false;
    if (scan_timer_)
        vchip::cancel(scan_timer_);
    scan_timer_ = 0;
    scan_radio_.stop();
}

// Listens on channel 37, 38 or 39 for one window, then moves on; slot 2 (channel 39) is followed
// by slot 0 (channel 37). It also resumes scanning after a scan request, on the same channel and
// with a fresh window.
void Central::scan_channel()
{
    if (!scanning_)
        return;
    scan_radio_.listen_continuous(static_cast<uint8_t>(37 + scan_slot_), ADV_ACCESS_ADDRESS,
                                  [this](const Packet &p) { on_adv_packet(p); });
    if (scan_timer_)
        vchip::cancel(scan_timer_);
    scan_timer_ = vchip::schedule_world_in(SCAN_WINDOW, [this] {
        scan_timer_ = 0;
        scan_slot_ = (scan_slot_ + 1) % 3;
        scan_channel();
    });
}

// Records the advertiser, offers the packet to the current procedure, and in an active scan
// requests the scan response. Reports are kept up to date during a connect attempt as well, when
// no scan requests are sent.
void Central::on_adv_packet(const Packet &p)
{
    AdvPdu a;
    vchip::ble::Address from{};
    if (!decode_adv(p.pdu.data(), p.pdu.size(), a) || !pdu_address(a, 0, from))
        return;
    // Scan responses and the requests of other devices travel on the same channels and are not
    // advertisers.
    if (a.type != ADV_IND && a.type != ADV_NONCONN_IND && a.type != ADV_SCAN_IND && a.type != ADV_DIRECT_IND)
        return;
    AdvReport *r = nullptr;
    for (auto &x : reports_)
        if (x.address.type == from.type && !std::memcmp(x.address.addr, from.addr, 6))
            r = &x;
    bool fresh = r == nullptr;
    if (fresh) {
        reports_.push_back(AdvReport{});
        r = &reports_.back();
        r->address = from;
    }
    r->t = p.end;
    r->pdu_type = a.type;
    // The payload begins with the six address bytes. The minimum keeps the start from passing the
    // end of a shorter payload.
    r->adv_data.assign(a.payload.begin() + std::min<size_t>(6, a.payload.size()), a.payload.end());
    r->name = ad_name(r->adv_data);
    // Only ADV_IND can be answered with a connection, so other types are no default for connect.
    // The first such device stays chosen until the next scan.
    if (a.type == ADV_IND && !last_found_)
        last_found_ = from;
    if (current_)
        current_->adv(*this, p, a);
    // adv() may just have begun a connection. That stops the scan and puts the connection request
    // in scan_timer_, which the code below would cancel.
    if (!scanning_)
        return;
    // One scan response per device is enough; repeated advertising then only refreshes the report.
    if (!active_scan_ || r->has_scan_rsp)
        return;
    // This type gives no scan response, so the device is reported at first sight instead of after
    // an exchange.
    if (a.type == ADV_NONCONN_IND) {
        if (fresh) {
            r->has_scan_rsp = false;
            emit(fmt("found %s %s: %s [%s]", addr_text(from).c_str(), adv_pdu_name(a.type),
                     describe_ad(r->adv_data).c_str(), bytes_text(r->adv_data).c_str()));
            if (current_)
                current_->found(*this, *r);
        }
        return;
    }
    // Directed advertising cannot be scanned either: such a device stays in reports_ but is not
    // passed to found().
    if (a.type != ADV_IND && a.type != ADV_SCAN_IND)
        return;
    // Active scanning: ask for the scan response T_IFS after the advertising PDU.
    uint8_t ch = p.channel;
    // The radio has to stop listening before it can transmit, and a channel change must not cut
    // into the exchange. The timer then holds the request, so stop_scanning() can still call it
    // off.
    scan_radio_.stop();
    if (scan_timer_)
        vchip::cancel(scan_timer_);
    scan_timer_ = scan_radio_.at(p.end + T_IFS, [this, ch, from] {
        scan_timer_ = 0;
        Time end = scan_radio_.transmit(ch, Phy::LE_1M, ADV_ACCESS_ADDRESS, ADV_CRC_INIT, make_scan_req(own_, from),
                                        Dir::ADVERTISING);
        after_scan_request(ch, from, end);
    });
}

// Waits for the scan response until T_IFS plus the widening after the request. Whether it comes or
// not, scanning goes on unless it was stopped in the meantime, for instance by the procedure told
// about the device.
void Central::after_scan_request(uint8_t channel, const vchip::ble::Address &adv, Time end)
{
    scan_radio_.listen(
        channel, Phy::LE_1M, ADV_ACCESS_ADDRESS, end + T_IFS + Connection::WINDOW_WIDENING,
        [this, adv](const Packet &p) {
            AdvPdu a;
            vchip::ble::Address from{};
            // Another device may be heard on the channel, so the response has to carry the address
            // that was asked.
            if (decode_adv(p.pdu.data(), p.pdu.size(), a) && a.type == SCAN_RSP && pdu_address(a, 0, from) &&
                from.type == adv.type && !std::memcmp(from.addr, adv.addr, 6)) {
                for (auto &r : reports_) {
                    if (r.address.type != adv.type || std::memcmp(r.address.addr, adv.addr, 6) || r.has_scan_rsp)
                        continue;
                    r.has_scan_rsp = true;
                    r.scan_rsp.assign(a.payload.begin() + 6, a.payload.end());
                    emit(fmt("found %s %s: %s [%s]; scan response: %s [%s]", addr_text(adv).c_str(),
                             adv_pdu_name(r.pdu_type), describe_ad(r.adv_data).c_str(), bytes_text(r.adv_data).c_str(),
                             describe_ad(r.scan_rsp).c_str(), bytes_text(r.scan_rsp).c_str()));
                    // The procedure gets a copy, so changes to reports_ cannot alter the report it
                    // is working on.
                    AdvReport copy = r;
                    if (current_)
                        current_->found(*this, copy);
                    break;
                }
            }
            if (scanning_)
                scan_channel();
        },
        [this] {
            if (scanning_)
                scan_channel();
        });
}

// Sends the connection request T_IFS after the advertising PDU on the same channel and creates the
// connection from the moment that ends. Nothing confirms the link here: established() or closed()
// reports later how it went.
void Central::initiate(const Packet &adv_packet, const vchip::ble::Address &peer, const vchip::ble::Address &own)
{
    stop_scanning();
    ConnectInd c;
    c.init_a = own;
    c.adv_a = peer;
    // Not every 32-bit value is allowed as an access address, so values are drawn until one
    // passes.
    do
        c.access_address = static_cast<uint32_t>(random());
    while (!valid_access_address(c.access_address));
    c.crc_init = static_cast<uint32_t>(random()) & 0xFFFFFF;
    c.win_size = 1;
    c.win_offset = 0;
    c.interval = config_.interval;
    c.latency = config_.latency;
    c.timeout = config_.timeout;
    c.channel_map = ALL_DATA_CHANNELS;
    // The remainder is 0 to 11, so the hop is 5 to 16, the range the link layer allows.
    c.hop = static_cast<uint8_t>(5 + random() % 12);
    c.sca = config_.sca;
    // Kept for the text of the connect result and for the scan requests of later scans.
    own_ = own;
    uint8_t ch = adv_packet.channel;
    scan_timer_ = scan_radio_.at(adv_packet.end + T_IFS, [this, c, ch] {
        scan_timer_ = 0;
        Time end = scan_radio_.transmit(ch, Phy::LE_1M, ADV_ACCESS_ADDRESS, ADV_CRC_INIT, encode_connect_ind(c),
                                        Dir::ADVERTISING);
        ConnectionSetup s;
        s.role = Role::CENTRAL;
        s.ind = c;
        s.connect_ind_end = end;
        s.max_tx_octets = config_.max_tx_octets;
        s.max_tx_time = time_for_octets(Phy::LE_1M, config_.max_tx_octets);
        s.phys = config_.phys;
        // All of this belongs to a single link: the MTU starts at 23, the bearer is usable again,
        // and handles learned from an earlier device must not be used. It is reset before the
        // connection starts, so its first callbacks already see the new state.
        established_ = false;
        att_mtu_ = 23;
        att_dead_ = false;
        mtu_requested_ = false;
        services_.clear();
        discovered_ = false;
        conn_ = std::make_unique<Connection>(link_radio_, *this, s);
        conn_->start();
    });
}

// ---- Link events ----

void Central::established()
{
    // closed() uses this to tell a dropped link from one that never came up.
    established_ = true;
    if (current_)
        current_->established(*this);
}

void Central::received(uint16_t cid, const Bytes &payload)
{
    switch (cid) {
    case CID_ATT:
        att_received(payload);
        break;
    case CID_SIGNALING:
        signaling_received(payload);
        break;
    case CID_SMP:
        smp_received(payload);
        break;
    default:
        emit(fmt("L2CAP channel 0x%04x: %s (ignored)", cid, bytes_text(payload).c_str()));
        break;
    }
}

void Central::sent(uint64_t tag, bool delivered)
{
    if (current_)
        current_->sent(*this, tag, delivered);
}

void Central::data_length_changed(const vchip::ble::DataLength &now)
{
    if (current_)
        current_->length(*this, now);
}

void Central::phy_changed(uint8_t status, Phy tx, Phy rx)
{
    if (current_)
        current_->phy(*this, status, tx, rx);
}

void Central::params_updated(const vchip::ble::ConnParams &p)
{
    if (current_)
        current_->params(*this, p);
}

void Central::procedure_failed(uint8_t opcode, uint8_t error)
{
    if (current_)
        current_->failed(*this, opcode, error);
}

void Central::closed(uint8_t reason)
{
    disconnections_.push_back(reason);
    bool was = established_;
    established_ = false;
    emit(
        fmt("%s, reason 0x%02x (%s)", was ? "disconnected" : "connection not established", reason, error_name(reason)));
    // The connection is on the stack of this call: it goes later.
    closed_links_.push_back(std::move(conn_));
    // One event frees whatever has closed by the time it runs. conn_ is already empty at this
    // point.
    if (!cleanup_event_)
        cleanup_event_ = vchip::schedule_world_at(now(), [this] {
            cleanup_event_ = 0;
            closed_links_.clear();
        });
    // The procedure is told last, so anything it tries to send now is dropped by l2cap_send().
    if (current_)
        current_->closed(*this, reason);
}

void Central::note(const std::string &text)
{
    emit("link: " + text);
}

// ---- ATT ----

uint64_t Central::l2cap_send(uint16_t cid, const Bytes &payload)
{
    // Returns 0 without an open link, otherwise the tag that sent() reports later.
    if (!conn_ || !conn_->open())
        return 0;
    return conn_->send_l2cap(cid, payload);
}

// Bypasses the procedure queue: the commands go straight to the link in order and leave no Result.
// Sizes are checked before anything is sent, so one value that is too long (over 20 bytes at an
// MTU of 23) means that none goes out.
bool Central::stream_write_commands(uint16_t handle, const std::vector<Bytes> &values)
{
    if (!connected())
        return false;
    for (auto &v : values)
        if (v.size() > att_mtu_ - 3u)
            return false;
    for (auto &v : values)
        att_send(att_pdu(0x52, {handle}, v));
    return true;
}

// This is 0 without an open link too, so 0 alone does not prove that everything was delivered.
size_t Central::frames_waiting() const { return conn_ && conn_->open() ? conn_->queued_frames() : 0; }

// Drops the tag, so it suits PDUs whose delivery nobody waits for. Procedures that end on delivery
// call l2cap_send() themselves.
void Central::att_send(const Bytes &pdu)
{
    emit_att(true, pdu);
    l2cap_send(CID_ATT, pdu);
}

// Sorts by opcode: values pushed by the device are recorded, responses go to the waiting
// procedure, and whatever remains is left to the central's own server.
void Central::att_received(const Bytes &pdu)
{
    emit_att(false, pdu);
    if (pdu.empty())
        return;
    uint8_t op = pdu[0];
    if (op == 0x1B || op == 0x1D) {
        if (pdu.size() < 3) {
            emit("malformed " + std::string(att_opcode_name(op)) + ": " + bytes_text(pdu));
            return;
        }
        Notification n;
        n.t = now();
        n.handle = get16(&pdu[1]);
        n.value.assign(pdu.begin() + 3, pdu.end());
        n.indication = op == 0x1D;
        notifications_.push_back(n);
        emit(fmt("%s 0x%04x: %s", n.indication ? "indication" : "notification", n.handle, bytes_text(n.value).c_str()));
        // The device may not send another indication until this one is confirmed, while a
        // notification gets no answer.
        if (n.indication)
            att_send(Bytes{0x1E});
        return;
    }
    // Several notifications in one PDU, each a handle, a length and the value: 12 00 01 00 AA is
    // the value AA for handle 0x0012. An entry that claims more bytes than are left ends the loop,
    // and the ones before it are kept.
    if (op == 0x23) {
        size_t i = 1;
        while (i + 4 <= pdu.size()) {
            Notification n;
            n.t = now();
            n.handle = get16(&pdu[i]);
            size_t len = get16(&pdu[i + 2]);
            if (i + 4 + len > pdu.size())
                break;
            n.value.assign(pdu.begin() + static_cast<long>(i + 4), pdu.begin() + static_cast<long>(i + 4 + len));
            notifications_.push_back(n);
            emit(fmt("notification 0x%04x: %s", n.handle, bytes_text(n.value).c_str()));
            i += 4 + len;
        }
        return;
    }
    if (is_att_response(op)) {
        if (current_ && current_->awaiting_att) {
            // Cleared before att() runs, because att() may send the next request, which sets the
            // flag and the timer again.
            current_->awaiting_att = false;
            current_->disarm();
            current_->att(*this, pdu);
        } else {
            emit("unexpected " + std::string(att_opcode_name(op)) + ": " + bytes_text(pdu));
        }
        return;
    }
    att_server(pdu);
}

// The central's own ATT server holds no attributes.
void Central::att_server(const Bytes &pdu)
{
    uint8_t op = pdu[0];
    // An Error Response names the opcode it answers, the handle concerned and the error code.
    auto reply_error = [this, op](uint16_t handle, uint8_t code) {
        Bytes e{0x01, op};
        put16(e, handle);
        e.push_back(code);
        att_send(e);
    };
    // Bit 0x40 marks commands such as 0x52. They have to leave before the switch, or an unknown
    // one would be answered with an error by the default case.
    if (op & 0x40)
        return; // commands get no answer
    switch (op) {
    case 0x02: {
        if (pdu.size() != 3) {
            reply_error(0, 0x04);
            return;
        }
        uint16_t client = get16(&pdu[1]);
        att_send(att_pdu(0x03, {config_.mtu}));
        // The same rule as in MtuProc. The device's exchange is separate from the central's own,
        // so mtu_requested_ is left alone.
        att_mtu_ = std::max<uint16_t>(23, std::min(client, config_.mtu));
        emit(fmt("the device asked for an MTU of %u; the central offers %u: MTU %u", client, config_.mtu, att_mtu_));
        return;
    }
    case 0x04:
    case 0x06:
    case 0x08:
    case 0x10:
        // Searches over a handle range find nothing and get attribute not found (0x0A) for the
        // starting handle. A PDU too short to hold both handles is invalid (0x04).
        reply_error(pdu.size() >= 3 ? get16(&pdu[1]) : 0, pdu.size() >= 5 ? 0x0A : 0x04);
        return;
    case 0x0A:
    case 0x0C:
    case 0x0E:
    case 0x12:
    case 0x16:
    case 0x20:
        // These requests name a handle, and without attributes each handle is invalid (0x01).
        reply_error(pdu.size() >= 3 ? get16(&pdu[1]) : 0, pdu.size() >= 3 ? 0x01 : 0x04);
        return;
    case 0x18:
        // Every prepare request was refused, so the queue is empty and executing or cancelling it
        // succeeds.
        att_send(Bytes{0x19});
        return;
    case 0x1E:
        return;
    default:
        // Request not supported, the answer ATT prescribes for opcodes a server does not know.
        reply_error(0, 0x06);
        return;
    }
}

void Central::signaling_received(const Bytes &p)
{
    if (p.size() < 4)
        return;
    uint8_t code = p[0], id = p[1];
    // A Connection Parameter Update Request: a 4-byte header and four 16-bit values. One of
    // another length falls through to the reject below.
    if (code == 0x12 && p.size() == 12) {
        uint16_t min = get16(&p[4]), max = get16(&p[6]), latency = get16(&p[8]), timeout = get16(&p[10]);
        // The response repeats the request's identifier; 2, 0 is its data length and the last two
        // bytes are the result, 0 for accepted.
        Bytes rsp{0x13, id, 2, 0, 0, 0};
        l2cap_send(CID_SIGNALING, rsp);
        emit(fmt("the device asks for interval %u-%u, latency %u, timeout %u: accepted", min, max, latency, timeout));
        // The central keeps its configured interval as far as the range allows. With a range of 10
        // to 20, a configured 40 becomes 20 and a configured 6 becomes 10.
        if (conn_)
            conn_->update_params(std::min(std::max(config_.interval, min), max), latency, timeout);
        return;
    }
    // Odd codes are answers. Rejecting them could keep the two sides answering each other without
    // end.
    if (code == 0x01 || code == 0x13 || code & 1)
        return; // rejects and responses
    // Reason 0 is command not understood, sent under the identifier of the request so that the
    // device can match it.
    Bytes reject{0x01, id, 2, 0, 0, 0};
    l2cap_send(CID_SIGNALING, reject);
}

void Central::smp_received(const Bytes &p)
{
    if (p.empty())
        return;
    // Other SMP packets belong to a pairing under way, which cannot exist here because each
    // attempt is refused, so they are dropped unanswered.
    if (p[0] == 0x01 || p[0] == 0x0B) {
        l2cap_send(CID_SMP, Bytes{0x05, 0x05});
        emit(fmt("SMP %s answered with Pairing Failed (pairing not supported)",
                 p[0] == 0x01 ? "Pairing Request" : "Security Request"));
    }
}

} // namespace sim
