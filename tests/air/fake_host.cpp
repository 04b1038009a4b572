/*
 * Turns link-layer callbacks into a log that tests can read, and answers the central's ATT
 * requests from an attribute table built afresh for each one. install() registers the object as
 * the host that gets the callbacks; a connection then sets link and mtu, which later sends use.
 * Incoming ATT PDUs pass through l2cap_received(), which handles MTU and error responses itself
 * and hands the rest to serve() unless mute is set. Writes land in member buffers the table points
 * to, so they outlast the request and the connection.
 */
#include "fake_host.h"

#include <algorithm>
#include <cstring>

#include "vchip/att/att.h"
#include "vchip/ll/l2cap.h"
#include "vchip/trace.h"

namespace linktest {

namespace att = vchip::att;
using vchip::ble::controller;
using vchip::ll::CID_ATT;

namespace {

// ATT integers are least significant byte first. The caller must make sure two bytes are there;
// serve() does so with its table of minimum sizes.
uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
Bytes u16(uint16_t v)
{
    return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

// Its 16 bytes make this service's group entry longer than those of the two 16-bit services, so
// service discovery needs several responses.
const Bytes CUSTOM_UUID{0x24, 0xDC, 0x0E, 0x6E, 0x01, 0x40, 0xCA, 0x9E, 0xE5, 0xA9, 0xA3, 0x00, 0xB5, 0xF3, 0x93, 0xE0};

// value_handle must be the handle of the row that holds the value, since clients take the handle
// to read or write from here.
Bytes decl(uint8_t props, uint16_t value_handle, uint16_t uuid)
{
    return att::characteristic_value(props, value_handle, att::Uuid::from16(uuid));
}

} // namespace

// The address bytes are least significant first, so this one shows as e5:ff:ff:22:11:94. Each
// element's length byte counts the type and the data: 0x10 is one type byte plus the 15 characters
// of the name, and has to change with the name.
vchip::ble::AdvParams sensor_advertising()
{
    vchip::ble::AdvParams p{};
    p.type = vchip::ble::AdvType::CONNECTABLE_UNDIRECTED;
    p.interval_min = p.interval_max = 64;
    p.channel_map = 7;
    p.filter_policy = 0;
    p.own = vchip::ble::Address{{0x94, 0x11, 0x22, 0xFF, 0xFF, 0xE5}, 1};
    static const uint8_t data[] = {0x02, 0x01, 0x06, 0x10, 0x09, 'T', 'a', 'r',  'n',  'b',  'e',  'a', 'c',
                                   'o',  'n',  '_',  'U',  'A',  'R', 'T', 0x04, 0xFF, 0xFF, 0xFF, 0x03};
    p.adv_data.assign(data, data + sizeof data);
    p.scan_rsp = {0x04, 0xFF, 0xFF, 0xFF, 0x03};
    return p;
}

FakeHost::FakeHost() : tb1_cccd_bytes{0, 0} {}

FakeHost::~FakeHost()
{
    // Another host may have been installed since; only a pointer to this object is cleared, so it
    // cannot dangle.
    if (vchip::ble::host() == this)
        vchip::ble::set_host(nullptr);
}

void FakeHost::install()
{
    vchip::ble::set_host(this);
}

bool FakeHost::start_advertising(const vchip::ble::AdvParams &p)
{
    // Kept so that disconnected() can start the same advertising again.
    adv = p;
    return controller()->start_advertising(p);
}

void FakeHost::note(const std::string &what)
{
    events.push_back({vchip::now(), what});
}

// Matches the whole text, so a disconnect is found only with its reason, as in "disconnected
// 0x13".
bool FakeHost::saw(const std::string &what) const
{
    for (auto &e : events)
        if (e.what == what)
            return true;
    return false;
}

void FakeHost::send_att(const Bytes &pdu)
{
    controller()->send_l2cap(link, CID_ATT, pdu, nullptr);
}

void FakeHost::notify(uint16_t handle, const Bytes &value)
{
    Bytes pdu = att::notification(handle, value.data(), value.size());
    // A notification cannot be continued in a second PDU, so the excess is cut. At an MTU of 23
    // the 3-byte header leaves 20 bytes of value.
    if (pdu.size() > mtu)
        pdu.resize(mtu);
    // The outcome arrives later through the callback, which holds this, so the host must still
    // exist by then.
    controller()->send_l2cap(link, CID_ATT, pdu, [this](bool ok) { notify_done.push_back(ok); });
}

void FakeHost::request_mtu(uint16_t m)
{
    send_att(att::mtu_req(m));
}

void FakeHost::advertising_ended(bool by_connection)
{
    note(by_connection ? "advertising ended by a connection" : "advertising ended");
}

void FakeHost::connected(int l, const vchip::ble::LinkInfo &info)
{
    link = l;
    connected_now = true;
    connected_info = info;
    // Each connection starts from the ATT default for LE; a larger value from an earlier link must
    // not carry over.
    mtu = 23;
    note("connected");
    // The time is what the PDU takes at 8 microseconds per octet: 14 octets of preamble, access
    // address, header, MIC and CRC come on top of the payload. For 251 octets that is (251 + 14) *
    // 8 = 2120.
    if (data_length_on_connect)
        controller()->set_data_length(l, data_length_on_connect,
                                      static_cast<uint16_t>((data_length_on_connect + 14) * 8));
    if (phy_on_connect)
        controller()->set_phy(l, phy_on_connect, phy_on_connect);
}

void FakeHost::disconnected(int, uint8_t reason)
{
    connected_now = false;
    disconnect_reasons.push_back(reason);
    note(vchip::trace::fmt("disconnected 0x%02x", reason));
    if (readvertise)
        controller()->start_advertising(adv);
}

void FakeHost::data_length_changed(int, const vchip::ble::DataLength &len)
{
    lengths.push_back(len);
    note("data length");
}

void FakeHost::phy_updated(int, uint8_t status, uint8_t tx, uint8_t rx)
{
    // Stored whatever the status is; the status itself goes only into the event text.
    phys.push_back({tx, rx});
    note(vchip::trace::fmt("phy %u %u status %u", tx, rx, status));
}

void FakeHost::param_request(int l, const vchip::ble::ConnParams &, uint16_t, uint16_t)
{
    note("param request");
    controller()->reply_param_request(l, accept_params, 0xFFFF, 0xFFFF);
}

void FakeHost::params_updated(int, const vchip::ble::ConnParams &now)
{
    params.push_back(now);
    note("params updated");
}

void FakeHost::l2cap_received(int, uint16_t cid, const std::vector<uint8_t> &payload)
{
    if (cid != CID_ATT || payload.empty())
        return;
    // Recorded before any handling, so a muted host still shows what the central sent.
    att_in.push_back(payload);
    if (payload[0] == att::MTU_RSP) {
        mtu = std::max<uint16_t>(23, std::min<uint16_t>(get16(&payload[1]), 512));
        note("mtu exchanged");
        return;
    }
    if (payload[0] == att::ERROR_RSP) {
        note(vchip::trace::fmt("att error 0x%02x for 0x%02x", payload.size() > 4 ? payload[4] : 0, payload[1]));
        return;
    }
    if (!mute)
        serve(payload);
}

// Rows must stay in ascending handle order, because serve() derives the end of a service from the
// next service row. A row has either a pointer to a live member or fixed bytes. One marked
// writable needs the pointer, since executing prepared writes dereferences it.
std::vector<FakeHost::Attr> FakeHost::attributes()
{
    const Bytes primary = u16(att::UUID_PRIMARY_SERVICE), chr = u16(att::UUID_CHARACTERISTIC);
    return {
        {H_GAP, primary, nullptr, u16(0x1800), true, false},
        {H_NAME_DECL, chr, nullptr, decl(att::PROP_READ, H_NAME, 0x2A00), true, false},
        {H_NAME, u16(0x2A00), &name, {}, true, false},
        {H_CUSTOM, primary, nullptr, CUSTOM_UUID, true, false},
        {H_TB1_DECL, chr, nullptr, decl(att::PROP_READ | att::PROP_NOTIFY, H_TB1, 0xBEC1), true, false},
        {H_TB1, u16(0xBEC1), &tb1_value, {}, true, false},
        {H_TB1_CCCD, u16(att::UUID_CCCD), &tb1_cccd_bytes, {}, true, true},
        {H_TB1_DESC, u16(att::UUID_USER_DESCRIPTION), nullptr, Bytes{'L', 'E', 'D', '1', '_', 'V', 'A', 'L', 'U', 'E'},
         true, false},
        {H_LONG_DECL, chr, nullptr, decl(att::PROP_READ | att::PROP_WRITE_NO_RSP | att::PROP_WRITE, H_LONG, 0xBEC2),
         true, false},
        {H_LONG, u16(0xBEC2), &long_value, {}, true, true},
        {H_BATT, primary, nullptr, u16(0x180F), true, false},
        {H_LEVEL_DECL, chr, nullptr, decl(att::PROP_READ | att::PROP_NOTIFY, H_LEVEL, 0x2A19), true, false},
        {H_LEVEL, u16(0x2A19), &level, {}, true, false},
        {H_LEVEL_CCCD, u16(att::UUID_CCCD), &level_cccd, {}, true, true},
    };
}

void FakeHost::serve(const Bytes &p)
{
    uint8_t op = p[0];
    auto error = [&](uint16_t h, uint8_t code) { send_att(att::error_rsp(op, h, code)); };
    // Smallest PDU per opcode, opcode byte included, so the fixed fields can be read below without
    // further checks. READ_BY_TYPE_REQ needs 1 + 2 + 2 bytes plus a type of at least 2, which
    // makes 7. A short command is dropped, as commands get no error response.
    static const struct {
        uint8_t op;
        size_t min;
    } sizes[] = {{att::MTU_REQ, 3},   {att::READ_BY_GROUP_REQ, 7}, {att::READ_BY_TYPE_REQ, 7}, {att::FIND_INFO_REQ, 5},
                 {att::READ_REQ, 3},  {att::READ_BLOB_REQ, 5},     {att::WRITE_REQ, 3},        {att::WRITE_CMD, 3},
                 {att::PREPARE_WRITE_REQ, 5}, {att::EXECUTE_WRITE_REQ, 2}};
    for (auto &sz : sizes)
        if (sz.op == op && p.size() < sz.min) {
            if (!att::is_command(op))
                error(0, att::ERR_INVALID_PDU);
            return;
        }
    std::vector<Attr> attrs = attributes();
    auto value_of = [](const Attr &a) { return a.value ? *a.value : a.fixed; };
    auto find = [&](uint16_t h) -> Attr * {
        for (auto &a : attrs)
            if (a.handle == h)
                return &a;
        return nullptr;
    };
    switch (op) {
    case att::MTU_REQ: {
        uint16_t client = get16(&p[1]);
        // The client's value is held within 23 to 512: 247 gives 247, while 10 gives 23. The
        // response offers 512 either way.
        mtu = std::max<uint16_t>(23, std::min<uint16_t>(client, 512));
        send_att(att::mtu_rsp(512));
        return;
    }
    case att::READ_BY_GROUP_REQ:
    case att::READ_BY_TYPE_REQ: {
        bool group = op == att::READ_BY_GROUP_REQ;
        uint16_t start = get16(&p[1]), end = get16(&p[3]);
        Bytes type(p.begin() + 5, p.end());
        // The second byte is the entry length, filled in once the first match has set it.
        Bytes r{group ? att::READ_BY_GROUP_RSP : att::READ_BY_TYPE_RSP, 0};
        size_t each = 0;
        for (size_t i = 0; i < attrs.size(); i++) {
            const Attr &a = attrs[i];
            if (a.handle < start || a.handle > end || a.type != type)
                continue;
            Bytes v = value_of(a);
            Bytes entry;
            if (group) {
                // A service runs up to the handle before the next one, and the last is open-ended:
                // 0x0001 to 0x0003, 0x0004 to 0x000A, then 0x000B to 0xFFFF.
                uint16_t group_end = 0xFFFF;
                for (size_t j = i + 1; j < attrs.size(); j++)
                    if (attrs[j].type == u16(att::UUID_PRIMARY_SERVICE)) {
                        group_end = static_cast<uint16_t>(attrs[j].handle - 1);
                        break;
                    }
                entry = att::group_entry(a.handle, group_end, v);
            } else {
                entry = att::value_entry(a.handle, v.data(), v.size());
            }
            if (each == 0)
                each = entry.size();
            // One response carries entries of one length only, so a different length ends it, as
            // does a full PDU. At an MTU of 23, three 7-byte characteristic entries fill 2 + 21
            // bytes and the fourth waits for the client's next request.
            if (entry.size() != each || r.size() + each > mtu)
                break;
            r.insert(r.end(), entry.begin(), entry.end());
        }
        if (!each) {
            error(start, att::ERR_ATTRIBUTE_NOT_FOUND);
            return;
        }
        r[1] = static_cast<uint8_t>(each);
        send_att(r);
        return;
    }
    case att::FIND_INFO_REQ: {
        uint16_t start = get16(&p[1]), end = get16(&p[3]);
        att::EntryList r(att::FIND_INFO_RSP);
        for (auto &a : attrs) {
            if (a.handle < start || a.handle > end)
                continue;
            att::Uuid type;
            att::Uuid::from_wire(a.type.data(), a.type.size(), type);
            // A full response is sent as it stands; the client asks again from the handle after
            // the last one it got.
            if (!r.add(att::info_entry(a.handle, type), mtu))
                break;
        }
        if (r.empty())
            error(start, att::ERR_ATTRIBUTE_NOT_FOUND);
        else
            send_att(r.pdu());
        return;
    }
    case att::READ_REQ:
    case att::READ_BLOB_REQ: {
        uint16_t h = get16(&p[1]);
        size_t off = op == att::READ_BLOB_REQ ? get16(&p[3]) : 0;
        Attr *a = find(h);
        if (!a) {
            error(h, att::ERR_INVALID_HANDLE);
            return;
        }
        Bytes v = value_of(*a);
        // An offset equal to the length is valid and yields an empty part, which tells a client
        // reading in parts that it has reached the end.
        if (off > v.size()) {
            error(h, att::ERR_INVALID_OFFSET);
            return;
        }
        // One byte goes to the opcode. At an MTU of 23, a 120-byte value takes five parts of 22
        // bytes and a last one of 10.
        size_t n = std::min<size_t>(v.size() - off, mtu - 1u);
        send_att(op == att::READ_BLOB_REQ ? att::read_blob_rsp(v.data() + off, n) : att::read_rsp(v.data() + off, n));
        return;
    }
    case att::WRITE_REQ:
    case att::WRITE_CMD: {
        bool request = op == att::WRITE_REQ;
        uint16_t h = get16(&p[1]);
        Attr *a = find(h);
        Bytes v(p.begin() + 3, p.end());
        if (!a || !a->writable || !a->value) {
            if (request)
                error(h, a ? att::ERR_WRITE_NOT_PERMITTED : att::ERR_INVALID_HANDLE);
            return;
        }
        // Checked before storing, so a CCCD keeps its two bytes and get16() below has both to
        // read.
        if ((h == H_TB1_CCCD || h == H_LEVEL_CCCD) && v.size() != att::CCCD_LEN) {
            if (request)
                error(h, att::ERR_INVALID_ATTRIBUTE_VAL_LEN);
            return;
        }
        *a->value = v;
        if (h == H_TB1_CCCD)
            tb1_cccd = get16(v.data());
        writes.push_back({h, v});
        if (request)
            send_att(att::write_rsp());
        return;
    }
    case att::PREPARE_WRITE_REQ: {
        uint16_t h = get16(&p[1]), off = get16(&p[3]);
        Bytes v(p.begin() + 5, p.end());
        Attr *a = find(h);
        if (!a || !a->writable) {
            error(h, a ? att::ERR_WRITE_NOT_PERMITTED : att::ERR_INVALID_HANDLE);
            return;
        }
        // Only queued here: the value stays as it was until the execute request, and the offset is
        // checked then.
        prepared.push_back({h, off, v});
        send_att(att::prepare_write_rsp(h, off, v));
        return;
    }
    case att::EXECUTE_WRITE_REQ: {
        if (p[1] == att::EXECUTE_WRITE) {
            for (auto &[h, off, v] : prepared) {
                Attr *a = find(h);
                // Compared with the value as grown by the parts before it, so parts have to come
                // in order. Starting from an empty value, 18 bytes at 0 allow the next part at 18,
                // but not at 36.
                if (off > a->value->size()) {
                    prepared.clear();
                    error(h, att::ERR_INVALID_OFFSET);
                    return;
                }
                a->value->resize(std::max(a->value->size(), off + v.size()));
                std::copy(v.begin(), v.end(), a->value->begin() + off);
            }
            // A long write is logged as a single entry with the complete value, under the handle
            // of the first part. This has to precede the clearing of the queue.
            if (!prepared.empty())
                writes.push_back({std::get<0>(prepared.front()), *find(std::get<0>(prepared.front()))->value});
        }
        // Any other flag byte cancels: the queue is emptied with nothing written, and the response
        // is the same.
        prepared.clear();
        send_att(att::execute_write_rsp());
        return;
    }
    default:
        // Requests have even opcodes; the confirmation is not one.
        if (!att::is_command(op) && op % 2 == 0 && op != att::CONFIRMATION)
            error(0, att::ERR_REQUEST_NOT_SUPPORTED);
        return;
    }
}

} // namespace linktest
