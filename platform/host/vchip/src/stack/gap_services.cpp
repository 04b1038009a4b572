// The GAP and GATT services the stack places at configuration. The device name, appearance and
// preferred parameters are asked of the application at each read.
#include "stack_model.h"
#include "vchip/trace.h"

namespace vchip::stack {
namespace {

constexpr uint16_t UUID_GAP_SERVICE = 0x1800, UUID_GATT_SERVICE = 0x1801;
constexpr uint16_t UUID_DEVICE_NAME = 0x2A00, UUID_APPEARANCE = 0x2A01, UUID_PREF_PARAMS = 0x2A04;
constexpr uint16_t UUID_SERVICE_CHANGED = 0x2A05;

// Describes an attribute with no stored value and no extended permissions; the providers below
// supply what is read.
AttDef att_def(uint16_t uuid, uint16_t perm, uint16_t max_len)
{
    return AttDef{Uuid::from16(uuid), perm, max_len, 0, {}};
}

// Holds no state, so one instance serves every link. A read isn't answered here: the done callback
// travels with the question and runs once the application's GAPC_GET_DEV_INFO_CFM arrives.
class GapService : public Provider {
public:
    void read(int link, const Attr &a, ReadDone done) override
    {
        // The request code is also the key the confirmation must carry to be matched with this
        // read.
        uint8_t req;
        if (a.type.is(UUID_DEVICE_NAME))
            req = GAPC_DEV_NAME;
        else if (a.type.is(UUID_APPEARANCE))
            req = GAPC_DEV_APPEARANCE;
        else if (a.type.is(UUID_PREF_PARAMS))
            req = GAPC_DEV_SLV_PREF_PARAMS;
        else
            return done(att::ERR_READ_NOT_PERMITTED, {});
        // The question is sent in the name of this link's GAPC instance, so a confirmation
        // returned to it reaches gapc_handle with the right link index.
        ask_application(link, GAPC_GET_DEV_INFO_REQ_IND, KE_BUILD_ID(TASK_GAPC, link), GAPC_GET_DEV_INFO_CFM, req,
                        std::move(done));
    }
    void write(int, const Attr &, uint16_t, const std::vector<uint8_t> &, WriteDone done) override
    {
        done(att::ERR_WRITE_NOT_PERMITTED);
    }
};

// Answers at once from the link's own svc_changed_cccd. The subscription belongs to one
// connection, since the Link is replaced when a connection starts or ends.
class GattService : public Provider {
public:
    void read(int link, const Attr &a, ReadDone done) override
    {
        // The Service Changed value itself is only indicated, so a read of it is refused.
        if (!a.type.is(ATT_DESC_CLIENT_CHAR_CFG))
            return done(att::ERR_READ_NOT_PERMITTED, {});
        uint16_t v = host().links[link].svc_changed_cccd;
        // Low byte first, as cccd_write takes it: 0x0002 is returned as 02 00.
        done(0, {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)});
    }
    void write(int link, const Attr &a, uint16_t offset, const std::vector<uint8_t> &value, WriteDone done) override
    {
        if (!a.type.is(ATT_DESC_CLIENT_CHAR_CFG))
            return done(att::ERR_WRITE_NOT_PERMITTED);
        uint16_t v;
        // Service Changed is indicated, never notified
        if (uint8_t why = cccd_write(offset, value, att::CCCD_INDICATE, v))
            return done(why);
        // Reached only after cccd_write accepted the value, so a refused write keeps the earlier
        // subscription.
        host().links[link].svc_changed_cccd = v;
        done(0);
    }
};

// The database keeps pointers to these two, so they live as long as the program.
GapService gap_service;
GattService gatt_service;

} // namespace

// Places GAP before GATT. Handles only grow, so a configured GATT start handle must lie beyond the
// last GAP handle. A service that can't be placed is traced and the other is still tried.
void db_add_builtin(Db &db, uint16_t att_cfg)
{
    const Config &cfg = host().config;
    // Each declaration must be directly followed by its value, the order db_add_service checks
    // for.
    std::vector<AttDef> gap = {
        att_def(ATT_DECL_CHARACTERISTIC, PERM_MASK_RD, 0), att_def(UUID_DEVICE_NAME, PERM_MASK_RD, GAP_MAX_NAME_SIZE),
        att_def(ATT_DECL_CHARACTERISTIC, PERM_MASK_RD, 0), att_def(UUID_APPEARANCE, PERM_MASK_RD, 2)};
    if (att_cfg & GAPM_MASK_ATT_SLV_PREF_CON_PAR_EN) {
        gap.push_back(att_def(ATT_DECL_CHARACTERISTIC, PERM_MASK_RD, 0));
        // Eight octets: minimum interval, maximum interval, latency and timeout, two octets each.
        gap.push_back(att_def(UUID_PREF_PARAMS, PERM_MASK_RD, 8));
    }
    // Stays empty without Service Changed; the GATT service is then placed with its declaration
    // alone, taking one handle.
    std::vector<AttDef> gatt;
    if (att_cfg & GAPM_MASK_ATT_SVC_CHG_EN) {
        gatt.push_back(att_def(ATT_DECL_CHARACTERISTIC, PERM_MASK_RD, 0));
        gatt.push_back(att_def(UUID_SERVICE_CHANGED, PERM_MASK_IND, 4));
        gatt.push_back(att_def(ATT_DESC_CLIENT_CHAR_CFG, PERM_MASK_RD | PERM_MASK_WRITE_REQ, att::CCCD_LEN));
    }
    uint16_t start;
    std::string why;
    // Permissions of 0 make a primary service that adds no security level of its own. The returned
    // start handle isn't needed here.
    if (db_add_service(db, cfg.cmd.gap_start_hdl, Uuid::from16(UUID_GAP_SERVICE), 0, TASK_NONE, &gap_service, gap,
                       start, why))
        trace::emit(trace::stack, "stack", "GAP service not placed: " + why);
    if (db_add_service(db, cfg.cmd.gatt_start_hdl, Uuid::from16(UUID_GATT_SERVICE), 0, TASK_NONE, &gatt_service,
                       gatt, start, why))
        trace::emit(trace::stack, "stack", "GATT service not placed: " + why);
}

} // namespace vchip::stack
