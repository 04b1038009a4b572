// Profile servers of the stack model: the Battery Service server (levels, notification
// configuration per link) and the Device Information server (values asked of the application).
#include <algorithm>
#include <cstddef>

#include "stack_model.h"
#include "vchip/trace.h"

namespace vchip::stack {
namespace {

// Answers GATT reads and writes for two services and turns kernel messages from the application
// into values, notifications and responses. make_profile builds one profile object, whose build()
// adds its services to the shared attribute database with the object itself as provider and
// records the handles it was given. Later reads and writes are matched against those handles. Bass
// keeps its levels locally and works through a queue of level updates, answering each once its
// notifications are done. Diss stores no values: a read is parked with the application and
// completed when the confirmation comes back through handle().
constexpr uint16_t UUID_BATTERY_SERVICE = 0x180F, UUID_BATTERY_LEVEL = 0x2A19;
constexpr uint16_t UUID_DEVICE_INFO_SERVICE = 0x180A;
constexpr uint8_t BATTERY_LEVEL_MAX = 100;

// Device Information characteristics, one per diss_features bit.
constexpr uint16_t DIS_CHAR_UUIDS[] = {0x2A29, 0x2A24, 0x2A25, 0x2A27, 0x2A26, 0x2A28, 0x2A23, 0x2A2A, 0x2A50};
// Also bounds the shift over the features bits in Diss::build and the size of value_hdl, so a new
// UUID in the table extends both.
constexpr size_t DIS_CHAR_COUNT = sizeof DIS_CHAR_UUIDS / sizeof DIS_CHAR_UUIDS[0];

// The value may be left out: of the callers here, the presentation format alone stores octets in
// the database, while levels, configurations and device information are produced in read().
AttDef att_def(uint16_t uuid, uint16_t perm, uint16_t max_len, std::vector<uint8_t> value = {})
{
    return AttDef{Uuid::from16(uuid), perm, max_len, 0, std::move(value)};
}

// State shared by the instances of one profile: arrays sized for the maximum, of which the first
// nb entries are in use. Updates come in through handle(), wait in the queue, and leave through
// next_update() and notified().
class Bass : public Profile, public Provider {
public:
    uint8_t nb = 0;
    uint8_t level[BASS_NB_BAS_INSTANCES_MAX] = {};
    // A zero entry means the attribute does not exist; zero is not a valid ATT handle, so it can
    // serve as the marker.
    uint16_t level_hdl[BASS_NB_BAS_INSTANCES_MAX] = {}, cccd_hdl[BASS_NB_BAS_INSTANCES_MAX] = {};
    uint8_t ntf_cfg[ble::MAX_LINKS] = {}; // bit i: level notifications of instance i on

    struct Update {
        ke_task_id_t src, dest;
        bass_batt_level_upd_req req;
    };
    // Each entry keeps the requester's and the profile's task ids, because the response goes out
    // after the request message has been handled.
    std::deque<Update> updates; // one at a time; the next once every notification went out
    bool updating = false;
    // Notifications of the current update not yet finished, plus one held by next_update() while
    // it is still walking the links.
    size_t outstanding = 0;

    bool build(Db &db, const gapm_profile_task_add_cmd &cmd, const uint8_t *cfg, size_t len, std::string &why)
    {
        bass_db_cfg c{};
        if (len < sizeof c) {
            why = "database configuration missing";
            return false;
        }
        // Copied into a local structure because the configuration arrives as raw octets with no
        // promise of alignment. The size test above must come first.
        std::memcpy(&c, cfg, sizeof c);
        // The upper bound protects the fixed arrays; the lower one ensures that start_hdl gets
        // set, as instance 0 sets it.
        if (c.bas_nb < 1 || c.bas_nb > BASS_NB_BAS_INSTANCES_MAX) {
            why = trace::fmt("%u Battery Service instances", c.bas_nb);
            return false;
        }
        nb = c.bas_nb;
        for (uint8_t i = 0; i < nb; i++) {
            bool ntf = c.features[i] & BAS_BATT_LVL_NTF_SUP;
            const prf_char_pres_fmt &f = c.batt_level_pres_format[i];
            // Characteristic Presentation Format: format, exponent, unit, name space, description
            std::vector<uint8_t> pres = {f.format, static_cast<uint8_t>(f.exponent), static_cast<uint8_t>(f.unit & 0xFF),
                                         static_cast<uint8_t>(f.unit >> 8), f.name_space,
                                         static_cast<uint8_t>(f.description & 0xFF),
                                         static_cast<uint8_t>(f.description >> 8)};
            std::vector<AttDef> atts = {att_def(ATT_DECL_CHARACTERISTIC, PERM_MASK_RD, 0),
                                         att_def(UUID_BATTERY_LEVEL, PERM_MASK_RD | (ntf ? PERM_MASK_NTF : 0), 1)};
            // The client configuration exists only for instances that support notification, so it
            // must sit directly after the level: the handle arithmetic below counts on it at
            // offset 3, with the presentation format last.
            if (ntf)
                atts.push_back(att_def(ATT_DESC_CLIENT_CHAR_CFG, PERM_MASK_RD | PERM_MASK_WRITE_REQ, att::CCCD_LEN));
            atts.push_back(att_def(ATT_DESC_CHAR_PRES_FORMAT, PERM_MASK_RD, 7, pres));
            uint16_t start;
            // The start handle the application asked for applies to the first instance; later ones
            // pass 0, since they cannot begin at the same handle.
            if (db_add_service(db, i == 0 ? cmd.start_hdl : 0, Uuid::from16(UUID_BATTERY_SERVICE), cmd.sec_lvl,
                               TASK_NONE, this, atts, start, why))
                return false;
            if (i == 0)
                start_hdl = start;
            // Service declaration, characteristic declaration, value, configuration: with start
            // 0x0010 the level is at 0x0012 and its configuration at 0x0013. Reordering atts
            // changes these offsets.
            level_hdl[i] = static_cast<uint16_t>(start + 2);
            cccd_hdl[i] = ntf ? static_cast<uint16_t>(start + 3) : 0;
        }
        return true;
    }

    // Returns the index of the instance owning this handle in the given table, or -1. Entries of 0
    // are skipped so that an instance without a client configuration matches nothing.
    int instance_of(uint16_t handle, const uint16_t *handles) const
    {
        for (int i = 0; i < nb; i++)
            if (handles[i] && handles[i] == handle)
                return i;
        return -1;
    }

    void read(int link, const Attr &a, ReadDone done) override
    {
        if (int i = instance_of(a.handle, level_hdl); i >= 0)
            return done(0, {level[i]});
        // The configuration is rebuilt from the link's bit as two octets, low octet first. With
        // ntf_cfg 0x02, instance 1 reads {1, 0} and instance 0 reads {0, 0}.
        if (int i = instance_of(a.handle, cccd_hdl); i >= 0)
            return done(0, {static_cast<uint8_t>((ntf_cfg[link] >> i) & 1), 0});
        // What is left, such as the presentation format, is served from the value stored when the
        // service was built.
        done(0, a.value);
    }

    void write(int link, const Attr &a, uint16_t offset, const std::vector<uint8_t> &value, WriteDone done) override
    {
        // The client configuration is the one writable attribute here, so a handle that is not in
        // cccd_hdl is refused.
        int i = instance_of(a.handle, cccd_hdl);
        if (i < 0)
            return done(att::ERR_WRITE_NOT_PERMITTED);
        uint16_t v;
        // the level is notified, never indicated
        if (uint8_t why = cccd_write(offset, value, att::CCCD_NOTIFY, v))
            return done(why);
        // Replaces the bit of this instance and keeps the others: with 0x01 stored, enabling
        // instance 1 gives (0x01 & ~0x02) | 0x02 = 0x03.
        ntf_cfg[link] = static_cast<uint8_t>((ntf_cfg[link] & ~(1u << i)) | (v << i));
        auto *ind = kernel::alloc<bass_batt_level_ntf_cfg_ind>(BASS_BATT_LEVEL_NTF_CFG_IND, app_task,
                                                               KE_BUILD_ID(task_type, link));
        ind->conidx = static_cast<uint8_t>(link);
        ind->ntf_cfg = static_cast<uint8_t>(v);
        ke_msg_send(ind);
        done(0);
    }

    // The configuration lasts as long as the link. Without this reset the next central on the same
    // index would inherit it; BASS_ENABLE_REQ is how the application puts an earlier one back.
    void link_closed(int link) override { ntf_cfg[link] = 0; }

    // Restores a link's notification configuration from the application. The whole octet is
    // replaced, covering every instance at once, and a response is sent whether or not the request
    // was accepted.
    void enable(const kernel::Message &m)
    {
        bass_enable_req req{};
        std::memcpy(&req, m.param, std::min<size_t>(m.len, sizeof req));
        uint8_t status = GAP_ERR_NO_ERROR;
        Link *l = link_at(req.conidx);
        // The link is looked up before its state is tested, so l is not null in the next
        // condition. A truncated message counts as an invalid parameter.
        if (m.len < sizeof req || !l)
            status = PRF_ERR_INVALID_PARAM;
        else if (!l->connected)
            status = PRF_ERR_REQ_DISALLOWED;
        // completion_status may change the outcome, so the configuration is stored only after it,
        // and only when the final status is no error.
        status = completion_status(BASS_ENABLE_RSP, 0, status);
        if (status == GAP_ERR_NO_ERROR)
            ntf_cfg[req.conidx] = req.ntf_cfg;
        trace::emit(trace::stack, "stack", trace::fmt("BASS: enable for link %u, notifications 0x%02X: status 0x%02X",
                                                      req.conidx, req.ntf_cfg, status));
        auto *rsp = kernel::alloc<bass_enable_rsp>(BASS_ENABLE_RSP, m.src, m.dest);
        rsp->conidx = req.conidx;
        rsp->status = status;
        ke_msg_send(rsp);
    }

    void answer_update(const Update &u, uint8_t status)
    {
        // Source and destination swap roles: the response goes to the task that sent the request
        // and comes from the task that received it.
        auto *rsp = kernel::alloc<bass_batt_level_upd_rsp>(BASS_BATT_LEVEL_UPD_RSP, u.src, u.dest);
        rsp->status = completion_status(BASS_BATT_LEVEL_UPD_RSP, 0, status);
        ke_msg_send(rsp);
    }

    // Starts queued updates until one is left waiting for its notifications or the queue is empty.
    // A refused update is answered at once and does not block the ones behind it.
    void next_update()
    {
        while (!updating && !updates.empty()) {
            Update u = updates.front();
            updates.pop_front();
            uint8_t i = u.req.bas_instance;
            if (i >= nb || u.req.batt_level > BATTERY_LEVEL_MAX) {
                trace::emit(trace::stack, "stack", trace::fmt("BASS: level %u for instance %u refused",
                                                              u.req.batt_level, i));
                answer_update(u, PRF_ERR_INVALID_PARAM);
                continue;
            }
            // Stored before any notification, so a read made meanwhile already returns the new
            // level, also on links that get no notification.
            level[i] = u.req.batt_level;
            updating = true;
            outstanding = 1; // held until every link has been offered the level
            for (int link = 0; link < ble::MAX_LINKS; link++) {
                Link &l = host().links[link];
                // A link is offered the level only if it is connected and confirmed, its bit for
                // this instance is set, and the instance has a client configuration at all.
                if (!l.connected || !l.confirmed || !((ntf_cfg[link] >> i) & 1) || !cccd_hdl[i])
                    continue;
                // The profile's sec_lvl holds for its notifications too.
                const Attr *value = host().db.find(level_hdl[i]);
                if (value && access_refusal(l, notify_level(host().db, *value, false), false))
                    continue;
                outstanding++;
                // The callback captures the API id rather than this, because the profile may be
                // gone when the notification completes. It then looks the profile up again and
                // does nothing if it is absent.
                uint16_t api = api_id;
                att_notify(link, level_hdl[i], {level[i]}, [api, u](bool) {
                    auto it = host().profiles.find(api);
                    if (it != host().profiles.end())
                        static_cast<Bass &>(*it->second).notified(u);
                });
            }
            // Drops the count held since the start. If no link took the level, this brings the
            // count to 0 and the requester is answered immediately; with two notifications pending
            // it goes from 3 to 2.
            notified(u);
        }
    }

    // Called once per finished notification and once by next_update() itself. The call that brings
    // the count to 0 answers the request and starts the next one.
    void notified(const Update &u)
    {
        if (--outstanding)
            return;
        // Must be cleared before next_update(), whose loop does not run while an update is in
        // progress.
        updating = false;
        answer_update(u, GAP_ERR_NO_ERROR);
        next_update();
    }

    int handle(const kernel::Message &m) override
    {
        switch (m.id) {
        case BASS_ENABLE_REQ:
            enable(m);
            break;
        case BASS_BATT_LEVEL_UPD_REQ: {
            Update u{m.src, m.dest, {}};
            std::memcpy(&u.req, m.param, std::min<size_t>(m.len, sizeof u.req));
            updates.push_back(u);
            next_update();
            break;
        }
        default:
            trace::emit(trace::stack, "stack", "BASS: no model for " + kernel::msg_name(m.id));
            break;
        }
        return KE_MSG_CONSUMED;
    }
};

// Keeps just the handles of the characteristics it exposes. A read and the application's
// confirmation are tied together by the index of the characteristic, which is also its bit in the
// features.
class Diss : public Profile, public Provider {
public:
    uint16_t value_hdl[DIS_CHAR_COUNT] = {};

    bool build(Db &db, const gapm_profile_task_add_cmd &cmd, const uint8_t *cfg, size_t len, std::string &why)
    {
        diss_db_cfg c{};
        if (len < sizeof c) {
            why = "database configuration missing";
            return false;
        }
        std::memcpy(&c, cfg, sizeof c);
        std::vector<AttDef> atts;
        std::vector<size_t> ids;
        for (size_t i = 0; i < DIS_CHAR_COUNT; i++) {
            // Bits that are clear leave no attributes behind, so handles stay contiguous and ids
            // has to remember which characteristic each pair belongs to.
            if (!(c.features & (1u << i)))
                continue;
            atts.push_back(att_def(ATT_DECL_CHARACTERISTIC, PERM_MASK_RD, 0));
            atts.push_back(att_def(DIS_CHAR_UUIDS[i], PERM_MASK_RD, 0));
            ids.push_back(i);
        }
        uint16_t start;
        if (db_add_service(db, cmd.start_hdl, Uuid::from16(UUID_DEVICE_INFO_SERVICE), cmd.sec_lvl, TASK_NONE, this,
                           atts, start, why))
            return false;
        start_hdl = start;
        // Each characteristic takes two handles after the service declaration. With features 0x05,
        // ids is {0, 2}: value_hdl[0] is start + 2 and value_hdl[2] is start + 4, while
        // value_hdl[1] stays 0.
        for (size_t k = 0; k < ids.size(); k++)
            value_hdl[ids[k]] = static_cast<uint16_t>(start + 2 + 2 * k);
        return true;
    }

    void read(int link, const Attr &a, ReadDone done) override
    {
        for (uint8_t i = 0; i < DIS_CHAR_COUNT; i++)
            if (value_hdl[i] == a.handle)
                return ask_application(link, DISS_VALUE_REQ_IND, KE_BUILD_ID(task_type, 0), DISS_VALUE_CFM, i,
                                       std::move(done));
        done(att::ERR_READ_NOT_PERMITTED, {});
    }

    void write(int, const Attr &, uint16_t, const std::vector<uint8_t> &, WriteDone done) override
    {
        done(att::ERR_WRITE_NOT_PERMITTED);
    }

    int handle(const kernel::Message &m) override
    {
        // The length test also keeps the subtraction below from wrapping around, since m.len is at
        // least the offset of data afterwards.
        if (m.id != DISS_VALUE_CFM || m.len < offsetof(diss_value_cfm, data)) {
            trace::emit(trace::stack, "stack", "DISS: no model for " + kernel::msg_name(m.id));
            return KE_MSG_CONSUMED;
        }
        uint8_t id = m.param[0];
        // The length octet is limited to what the message carries. With data at offset 2, a length
        // of 20 in a message of 12 octets yields 10.
        size_t n = std::min<size_t>(m.param[1], m.len - offsetof(diss_value_cfm, data));
        std::vector<uint8_t> value(m.param + offsetof(diss_value_cfm, data),
                                   m.param + offsetof(diss_value_cfm, data) + n);
        // The confirmation is matched by value index and not by link, so the first link with a
        // matching read takes it; another link waiting for the same value needs a confirmation of
        // its own.
        for (auto &l : host().links)
            if (complete_read(l, DISS_VALUE_CFM, id, 0, value))
                return KE_MSG_CONSUMED;
        trace::emit(trace::stack, "stack", trace::fmt("DISS: value %u that no read waits for", id));
        return KE_MSG_CONSUMED;
    }
};

} // namespace

// Returns the new profile, owned by the caller, or null with the reason in status. The database
// holds the object's address as provider from build() on; moving the unique_ptr does not move the
// object, so that address stays valid.
std::unique_ptr<Profile> make_profile(uint16_t api_id, const gapm_profile_task_add_cmd &cmd, const uint8_t *cfg,
                                      size_t cfg_len, uint8_t &status)
{
    std::string why;
    status = GAP_ERR_NO_ERROR;
    std::unique_ptr<Profile> p;
    bool ok = false;
    if (api_id == TASK_ID_BASS) {
        auto b = std::make_unique<Bass>();
        ok = b->build(host().db, cmd, cfg, cfg_len, why);
        p = std::move(b);
    } else if (api_id == TASK_ID_DISS) {
        auto d = std::make_unique<Diss>();
        ok = d->build(host().db, cmd, cfg, cfg_len, why);
        p = std::move(d);
    } else {
        why = trace::fmt("no profile with API id 0x%02X", api_id);
    }
    if (!ok) {
        // p is set as soon as the API id is known, even if build() failed. That separates a bad
        // configuration from an unknown profile.
        status = p ? GAP_ERR_INVALID_PARAM : GAP_ERR_NOT_SUPPORTED;
        trace::emit(trace::stack, "stack", "profile add refused: " + why);
        return nullptr;
    }
    // Filled in after build(), so build() must not rely on either member.
    p->api_id = api_id;
    p->app_task = cmd.app_task;
    return p;
}

} // namespace vchip::stack
