// GATT manager task of the stack model: services added by the application.
#include "stack_model.h"
#include "vchip/trace.h"

namespace vchip::stack {
namespace {

// Adds services that the application describes to the attribute database. add_service checks the
// request and turns its packed descriptions into AttDef records, and handle_add_svc wraps it so
// that a refused request leaves the database unchanged and is still answered. The device must be
// configured first.
uint8_t add_service(const kernel::Message &m, uint16_t &start, std::string &why)
{
    if (m.len < sizeof(gattm_svc_desc)) {
        why = "request shorter than a service description";
        return GAP_ERR_INVALID_PARAM;
    }
    gattm_svc_desc desc;
    std::memcpy(&desc, m.param, sizeof desc);
    // Checked before the loop below reads the descriptions: 3 attributes need the service
    // description plus 3 attribute descriptions.
    if (m.len < sizeof(gattm_svc_desc) + desc.nb_att * sizeof(gattm_att_desc)) {
        why = trace::fmt("request too short for its %u attribute descriptions", desc.nb_att);
        return GAP_ERR_INVALID_PARAM;
    }
    if (!host().config.configured) {
        why = "the device is not configured";
        return GAP_ERR_COMMAND_DISALLOWED;
    }
    Uuid uuid;
    // The UUID length is a code inside the permission bits, so it is masked and shifted down
    // before use.
    if (!Uuid::from_desc(desc.uuid, (desc.perm & PERM_MASK_SVC_UUID_LEN) >> PERM_POS_SVC_UUID_LEN, uuid)) {
        why = "service UUID length";
        return GAP_ERR_INVALID_PARAM;
    }
    std::vector<AttDef> atts;
    const uint8_t *p = m.param + sizeof(gattm_svc_desc);
    for (unsigned i = 0; i < desc.nb_att; i++) {
        gattm_att_desc a;
        std::memcpy(&a, p + i * sizeof a, sizeof a);
        AttDef s{};
        // One bad attribute refuses the whole service, before the database has been touched.
        if (!Uuid::from_desc(a.uuid, (a.ext_perm & PERM_MASK_UUID_LEN) >> PERM_POS_UUID_LEN, s.type)) {
            why = trace::fmt("attribute %u: UUID length", i);
            return GAP_ERR_INVALID_PARAM;
        }
        s.perm = a.perm;
        s.max_len = a.max_len;
        s.ext_perm = a.ext_perm;
        atts.push_back(s);
    }
    return db_add_service(host().db, desc.start_hdl, uuid, desc.perm, desc.task_id, nullptr, atts, start, why);
}

void handle_add_svc(const kernel::Message &m)
{
    // The status can still turn into an error after the service was added, so the copy is needed
    // even when add_service succeeds.
    Db saved = host().db;
    uint16_t start = 0;
    std::string why;
    uint8_t status = completion_status(GATTM_ADD_SVC_RSP, 0, add_service(m, start, why));
    if (status) {
        host().db = saved;
        // Clears a handle that add_service may already have filled in, so a refusal does not
        // report one.
        start = 0;
        trace::emit(trace::stack, "stack", trace::fmt("service add refused (0x%02X)%s%s", status,
                                                      why.empty() ? "" : ": ", why.c_str()));
    } else {
        // Relies on the new service being the last in the list.
        const Service &s = host().db.services.back();
        trace::emit(trace::stack, "stack",
                    trace::fmt("service %s added at 0x%04X..0x%04X for ", s.uuid.plain_text().c_str(), s.start,
                               s.end) + kernel::task_name(s.task));
    }
    auto *rsp = kernel::alloc<gattm_add_svc_rsp>(GATTM_ADD_SVC_RSP, m.src, TASK_GATTM);
    rsp->start_hdl = start;
    rsp->status = status;
    ke_msg_send(rsp);
}

} // namespace

// Requests other than GATTM_ADD_SVC_REQ are logged and consumed without a response.
int gattm_handle(const kernel::Message &m)
{
    if (m.id == GATTM_ADD_SVC_REQ)
        handle_add_svc(m);
    else
        trace::emit(trace::stack, "stack", "GATTM: no model for " + kernel::msg_name(m.id));
    return KE_MSG_CONSUMED;
}

} // namespace vchip::stack
