#include "fake_host.h"

#include <algorithm>
#include <cstring>

#include "vchip/trace.h"

namespace linktest {

using vchip::ble::controller;

namespace {

void put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
uint16_t get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
Bytes u16(uint16_t v)
{
    return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

const Bytes CUSTOM_UUID{0x24, 0xDC, 0x0E, 0x6E, 0x01, 0x40, 0xCA, 0x9E, 0xE5, 0xA9, 0xA3, 0x00, 0xB5, 0xF3, 0x93, 0xE0};

Bytes decl(uint8_t props, uint16_t value_handle, const Bytes &uuid)
{
    Bytes b{props};
    put16(b, value_handle);
    b.insert(b.end(), uuid.begin(), uuid.end());
    return b;
}

} // namespace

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
    if (vchip::ble::host() == this)
        vchip::ble::set_host(nullptr);
}

void FakeHost::install()
{
    vchip::ble::set_host(this);
}

bool FakeHost::start_advertising(const vchip::ble::AdvParams &p)
{
    adv = p;
    return controller()->start_advertising(p);
}

void FakeHost::note(const std::string &what)
{
    events.push_back({vchip::now(), what});
}

bool FakeHost::saw(const std::string &what) const
{
    for (auto &e : events)
        if (e.what == what)
            return true;
    return false;
}

void FakeHost::send_att(const Bytes &pdu)
{
    controller()->send_l2cap(link, 0x0004, pdu, nullptr);
}

void FakeHost::notify(uint16_t handle, const Bytes &value)
{
    Bytes pdu{0x1B};
    put16(pdu, handle);
    pdu.insert(pdu.end(), value.begin(), value.end());
    if (pdu.size() > mtu)
        pdu.resize(mtu);
    controller()->send_l2cap(link, 0x0004, pdu, [this](bool ok) { notify_done.push_back(ok); });
}

void FakeHost::request_mtu(uint16_t m)
{
    send_att(Bytes{0x02, static_cast<uint8_t>(m), static_cast<uint8_t>(m >> 8)});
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
    mtu = 23;
    note("connected");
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
    if (cid != 0x0004 || payload.empty())
        return;
    att_in.push_back(payload);
    if (payload[0] == 0x03) {
        mtu = std::max<uint16_t>(23, std::min<uint16_t>(get16(&payload[1]), 512));
        note("mtu exchanged");
        return;
    }
    if (payload[0] == 0x01) {
        note(vchip::trace::fmt("att error 0x%02x for 0x%02x", payload.size() > 4 ? payload[4] : 0, payload[1]));
        return;
    }
    if (!mute)
        serve(payload);
}

std::vector<FakeHost::Attr> FakeHost::attributes()
{
    const Bytes primary = u16(0x2800), chr = u16(0x2803);
    return {
        {H_GAP, primary, nullptr, u16(0x1800), true, false},
        {H_NAME_DECL, chr, nullptr, decl(0x02, H_NAME, u16(0x2A00)), true, false},
        {H_NAME, u16(0x2A00), &name, {}, true, false},
        {H_CUSTOM, primary, nullptr, CUSTOM_UUID, true, false},
        {H_TB1_DECL, chr, nullptr, decl(0x12, H_TB1, u16(0xBEC1)), true, false},
        {H_TB1, u16(0xBEC1), &tb1_value, {}, true, false},
        {H_TB1_CCCD, u16(0x2902), &tb1_cccd_bytes, {}, true, true},
        {H_TB1_DESC, u16(0x2901), nullptr, Bytes{'L', 'E', 'D', '1', '_', 'V', 'A', 'L', 'U', 'E'}, true, false},
        {H_LONG_DECL, chr, nullptr, decl(0x0E, H_LONG, u16(0xBEC2)), true, false},
        {H_LONG, u16(0xBEC2), &long_value, {}, true, true},
        {H_BATT, primary, nullptr, u16(0x180F), true, false},
        {H_LEVEL_DECL, chr, nullptr, decl(0x12, H_LEVEL, u16(0x2A19)), true, false},
        {H_LEVEL, u16(0x2A19), &level, {}, true, false},
        {H_LEVEL_CCCD, u16(0x2902), &level_cccd, {}, true, true},
    };
}

void FakeHost::serve(const Bytes &p)
{
    uint8_t op = p[0];
    auto error = [&](uint16_t h, uint8_t code) {
        Bytes e{0x01, op};
        put16(e, h);
        e.push_back(code);
        send_att(e);
    };
    static const struct {
        uint8_t op;
        size_t min;
    } sizes[] = {{0x02, 3}, {0x10, 7}, {0x08, 7}, {0x04, 5}, {0x0A, 3},
                 {0x0C, 5}, {0x12, 3}, {0x52, 3}, {0x16, 5}, {0x18, 2}};
    for (auto &sz : sizes)
        if (sz.op == op && p.size() < sz.min) {
            if (!(op & 0x40))
                error(0, 0x04);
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
    case 0x02: {
        uint16_t client = get16(&p[1]);
        mtu = std::max<uint16_t>(23, std::min<uint16_t>(client, 512));
        Bytes r{0x03};
        put16(r, 512);
        send_att(r);
        return;
    }
    case 0x10:
    case 0x08: {
        uint16_t start = get16(&p[1]), end = get16(&p[3]);
        Bytes type(p.begin() + 5, p.end());
        Bytes r{static_cast<uint8_t>(op + 1), 0};
        size_t each = 0;
        for (size_t i = 0; i < attrs.size(); i++) {
            const Attr &a = attrs[i];
            if (a.handle < start || a.handle > end || a.type != type)
                continue;
            Bytes v = value_of(a);
            Bytes entry = u16(a.handle);
            if (op == 0x10) {
                uint16_t group_end = 0xFFFF;
                for (size_t j = i + 1; j < attrs.size(); j++)
                    if (attrs[j].type == u16(0x2800)) {
                        group_end = static_cast<uint16_t>(attrs[j].handle - 1);
                        break;
                    }
                put16(entry, group_end);
            }
            entry.insert(entry.end(), v.begin(), v.end());
            if (each == 0)
                each = entry.size();
            if (entry.size() != each || r.size() + each > mtu)
                break;
            r.insert(r.end(), entry.begin(), entry.end());
        }
        if (!each) {
            error(start, 0x0A);
            return;
        }
        r[1] = static_cast<uint8_t>(each);
        send_att(r);
        return;
    }
    case 0x04: {
        uint16_t start = get16(&p[1]), end = get16(&p[3]);
        Bytes r{0x05, 0};
        size_t each = 0;
        for (auto &a : attrs) {
            if (a.handle < start || a.handle > end)
                continue;
            if (!each) {
                each = 2 + a.type.size();
                r[1] = a.type.size() == 2 ? 1 : 2;
            }
            if (2 + a.type.size() != each || r.size() + each > mtu)
                break;
            put16(r, a.handle);
            r.insert(r.end(), a.type.begin(), a.type.end());
        }
        if (!each)
            error(start, 0x0A);
        else
            send_att(r);
        return;
    }
    case 0x0A:
    case 0x0C: {
        uint16_t h = get16(&p[1]);
        size_t off = op == 0x0C ? get16(&p[3]) : 0;
        Attr *a = find(h);
        if (!a) {
            error(h, 0x01);
            return;
        }
        Bytes v = value_of(*a);
        if (off > v.size()) {
            error(h, 0x07);
            return;
        }
        size_t n = std::min<size_t>(v.size() - off, mtu - 1u);
        Bytes r(1 + n);
        r[0] = static_cast<uint8_t>(op + 1);
        std::copy_n(v.begin() + static_cast<long>(off), n, r.begin() + 1);
        send_att(r);
        return;
    }
    case 0x12:
    case 0x52: {
        uint16_t h = get16(&p[1]);
        Attr *a = find(h);
        Bytes v(p.begin() + 3, p.end());
        if (!a || !a->writable || !a->value) {
            if (op == 0x12)
                error(h, a ? 0x03 : 0x01);
            return;
        }
        if ((h == H_TB1_CCCD || h == H_LEVEL_CCCD) && v.size() != 2) {
            if (op == 0x12)
                error(h, 0x0D);
            return;
        }
        *a->value = v;
        if (h == H_TB1_CCCD)
            tb1_cccd = get16(v.data());
        writes.push_back({h, v});
        if (op == 0x12)
            send_att(Bytes{0x13});
        return;
    }
    case 0x16: {
        uint16_t h = get16(&p[1]);
        Attr *a = find(h);
        if (!a || !a->writable) {
            error(h, a ? 0x03 : 0x01);
            return;
        }
        prepared.push_back({h, get16(&p[3]), Bytes(p.begin() + 5, p.end())});
        Bytes r = p;
        r[0] = 0x17;
        send_att(r);
        return;
    }
    case 0x18: {
        if (p[1] == 1) {
            for (auto &[h, off, v] : prepared) {
                Attr *a = find(h);
                if (off > a->value->size()) {
                    prepared.clear();
                    error(h, 0x07);
                    return;
                }
                a->value->resize(std::max(a->value->size(), off + v.size()));
                std::copy(v.begin(), v.end(), a->value->begin() + off);
            }
            if (!prepared.empty())
                writes.push_back({std::get<0>(prepared.front()), *find(std::get<0>(prepared.front()))->value});
        }
        prepared.clear();
        send_att(Bytes{0x19});
        return;
    }
    default:
        if (!(op & 0x40) && op != 0x01 && op != 0x1E && !(op & 1))
            error(0, 0x06);
        return;
    }
}

} // namespace linktest
