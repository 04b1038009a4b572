// Internals shared by the stack model's tasks: the attribute database, the links, the profiles.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ble_stack.h"
#include "vchip/att/att.h"
#include "vchip/ble_link.h"
#include "vchip/kernel.h"
#include "vchip/stack.h"
#include "vchip/time.h"

namespace vchip::stack {

int gapm_handle(const kernel::Message &msg);
int gattm_handle(const kernel::Message &msg);
int gattc_handle(const kernel::Message &msg);
int gapc_handle(const kernel::Message &msg);

// The completion of a GAP manager operation; send_gapm_cmp lets a forced status replace status.
void send_gapm_cmp(ke_task_id_t dest, uint8_t operation, uint8_t status);
void send_gapm_cmp_final(ke_task_id_t dest, uint8_t operation, uint8_t status);
std::string bdaddr_text(const uint8_t addr[6]);

constexpr uint16_t ATT_CID = 4;
constexpr uint16_t ATT_MTU_MAX = 512; // what the stack offers until it is configured

using att::Uuid;

// ---- Attribute database ----
using ReadDone = std::function<void(uint8_t status, const std::vector<uint8_t> &value)>;
using WriteDone = std::function<void(uint8_t status)>;

struct Attr;

// A service whose attributes the stack itself answers (GAP, GATT, the profiles).
class Provider {
public:
    virtual ~Provider() = default;
    virtual void read(int link, const Attr &a, ReadDone done) = 0;
    virtual void write(int link, const Attr &a, uint16_t offset, const std::vector<uint8_t> &value, WriteDone done) = 0;
};

struct Attr {
    uint16_t handle = 0;
    Uuid type;
    uint16_t perm = 0;     // attm_perm_mask
    uint16_t max_len = 0;  // largest value a write may leave
    uint16_t ext_perm = 0; // attm_value_perm_mask
    std::vector<uint8_t> value; // what the stack keeps for attributes without PERM_MASK_RI
    size_t service = 0;
};

struct Service {
    uint16_t start = 0, end = 0;
    Uuid uuid;
    bool primary = true;
    uint8_t perm = 0;
    ke_task_id_t task = TASK_NONE; // receives the read and write indications of its attributes
    Provider *provider = nullptr;  // or the stack answers them itself
};

struct AttDef {
    Uuid type;
    uint16_t perm, max_len, ext_perm;
    std::vector<uint8_t> value;
};

struct Db {
    std::vector<Attr> attrs; // in handle order
    std::vector<Service> services;
    uint16_t next_handle = 1;

    Attr *find(uint16_t handle);
    const Service &service_of(const Attr &a) const { return services[a.service]; }
};

// The value of a characteristic declaration, built from the value attribute behind it.
std::vector<uint8_t> declaration_value(const Db &db, const Attr &decl);
// The most bytes a write may leave in the attribute (a CCCD always holds 2).
uint16_t write_max_len(const Attr &a);
// Checks a write to a CCCD the stack keeps: 0 and the new value, or the ATT error.
uint8_t cccd_write(uint16_t offset, const std::vector<uint8_t> &value, uint16_t allowed, uint16_t &out);
// The security level an access needs (0 none), from the attribute and its service.
uint8_t read_level(const Db &db, const Attr &a);
uint8_t write_level(const Db &db, const Attr &a);
uint8_t notify_level(const Db &db, const Attr &a, bool indication);
// Whether the access needs a 16-octet key (the attribute's or its service's EKS bit).
bool needs_full_key(const Db &db, const Attr &a);
// Adds a service; 0 and its start handle, or a status and why.
uint8_t db_add_service(Db &db, uint16_t start_hdl, const Uuid &uuid, uint8_t perm, ke_task_id_t task,
                       Provider *provider, const std::vector<AttDef> &atts, uint16_t &start_out, std::string &why);
// The GAP and GATT services the stack places at configuration.
void db_add_builtin(Db &db, uint16_t att_cfg);

// ---- Links ----
// Security of a link, compared with the levels of the permission bits.
enum : uint8_t {
    LINK_SEC_NONE = 0,         // not encrypted
    LINK_SEC_UNAUTH = 1,       // encrypted, key without MITM protection
    LINK_SEC_AUTH = 2,         // encrypted, key with MITM protection
    LINK_SEC_SECURE_CON = 3,   // encrypted, MITM-protected Secure Connections key
};
// The security a key of these gap_auth bits gives an encrypted link.
uint8_t link_security_of(uint8_t key_auth);

struct Link {
    bool connected = false;
    bool confirmed = false; // nothing flows until the application confirms the connection
    uint64_t epoch = 0;     // tells callbacks of an older connection from this one
    ble::LinkInfo info{};
    ke_task_id_t app_task = TASK_APP;
    uint16_t mtu = att::MTU_MIN;
    // What the link's encryption gives (LINK_SEC_*), and what is known of the peer's key: the
    // application's connection confirmation says whether it holds one, a pairing on the link
    // records the one it made (the Security Manager sets these before it hands its key out).
    uint8_t security = LINK_SEC_NONE;
    bool ltk_present = false;
    uint8_t key_auth = 0;  // gap_auth bits of the key
    uint8_t key_size = 16; // octets
    bool encrypt_asked = false; // GAPC_ENCRYPT_REQ_IND sent, its confirmation not yet back

    // ATT server: one request at a time, the rest wait here
    std::deque<std::vector<uint8_t>> inbox;
    bool busy = false;
    struct Prepared {
        uint16_t handle, offset;
        std::vector<uint8_t> value;
    };
    std::vector<Prepared> prepared;
    struct PendingRead {
        bool active = false;
        ke_msg_id_t answer = 0; // the confirmation that completes it
        uint16_t key = 0;       // handle, device-info request or DIS value id
        ReadDone done;
    } read;
    struct PendingWrite {
        uint16_t handle;
        WriteDone done;
    };
    std::deque<PendingWrite> writes; // confirmations come back in order
    uint64_t command_bytes_lost = 0; // write commands the service refused after the stack took them

    // ATT client: the exchange MTU the device starts
    bool mtu_pending = false;
    ke_task_id_t mtu_src = 0;
    uint16_t mtu_seq = 0;
    EventId mtu_timer = 0;

    // notifications handed to the controller and not yet delivered
    std::map<uint64_t, std::function<void(bool delivered)>> notifications;
    uint64_t next_notification = 0;

    // GAP controller procedures
    struct Proc {
        bool active = false;
        ke_task_id_t src = 0;
        EventId timer = 0;
    };
    Proc pkt, phy, disconnect;
    bool param_request = false;
    uint16_t svc_changed_cccd = 0;
};

// 0 when a link of this security may access what needs `level` (and a 16-octet key, with
// full_key); else the ATT error: Insufficient Encryption on an unencrypted link whose peer has a
// key (it need only encrypt), Insufficient Authentication when it has none or the key is too weak,
// Insufficient Encryption Key Size for a short key.
uint8_t access_refusal(const Link &l, uint8_t level, bool full_key);

// ---- Profiles ----
struct Profile {
    prf_env_tag env{}; // what prf_env_get hands out; first, as the firmware reads it
    uint16_t api_id = 0;
    uint8_t task_type = 0;
    ke_task_id_t app_task = TASK_APP;
    uint16_t start_hdl = 0;
    virtual ~Profile() = default;
    virtual int handle(const kernel::Message &m) = 0;
    virtual void link_closed(int) {}
};

// Builds a profile from its add command's database configuration; nullptr and a status when
// the profile is unknown or its configuration is refused.
std::unique_ptr<Profile> make_profile(uint16_t api_id, const gapm_profile_task_add_cmd &cmd, const uint8_t *cfg,
                                      size_t cfg_len, uint8_t &status);

// Stack state that lives until the next stack reset command.
struct Host {
    bool reset_done = false;
    Config config{};
    Db db;
    Link links[ble::MAX_LINKS];
    bool advertising = false;
    uint8_t adv_operation = 0;
    ke_task_id_t adv_src = TASK_APP;
    std::map<uint16_t, std::unique_ptr<Profile>> profiles; // by API id
    // The controller's filter lists as the list commands left them.
    std::vector<ble::Address> white_list;
    std::vector<ble::ResolvingEntry> resolving_list;
    uint8_t next_profile_type = TASK_PRF_FIRST;
};
Host &host();
// Drops the stack state, cancelling its pending events (stack reset command, chip reset).
void clear_host();

Link *link_at(int link); // nullptr outside the link range
Link *link_of_task(ke_task_id_t task); // the link of a GAPC or GATTC instance

// ---- ATT ----
// Sends an ATT PDU on a link; done (if any) hears whether it was delivered.
void att_send(int link, const std::vector<uint8_t> &pdu, std::function<void(bool)> done = {});
// A PDU the central sent.
void att_received(int link, const std::vector<uint8_t> &pdu);
// Serves the requests that wait, once the link is confirmed and idle.
void att_pump(int link);
// Ends a link's ATT state: pending requests dropped, operations completed as disconnected.
void att_link_closed(int link);
// Sends a Handle Value Notification; done(true) when delivered, done(false) when the link went.
void att_notify(int link, uint16_t handle, const std::vector<uint8_t> &value, std::function<void(bool)> done);
void trace_att(int link, bool inbound, const std::vector<uint8_t> &pdu);

// Starts the device's own Exchange MTU Request on a link.
void start_mtu_exchange(int link, ke_task_id_t src, uint16_t seq);
// Asks a link's application task for a value (device information, DIS values) for a read.
void ask_application(int link, ke_msg_id_t ind_id, ke_task_id_t from, ke_msg_id_t answer, uint8_t key, ReadDone done);
// Completes a pending read whose confirmation arrived.
bool complete_read(Link &l, ke_msg_id_t answer, uint16_t key, uint8_t status, const std::vector<uint8_t> &value);

uint64_t next_epoch();
// Arms a chip event for a link that is dropped when the link's epoch moves on.
EventId link_timer(int link, Time dt, std::function<void(Link &)> fn);

// ---- Security Manager (responder) ----
// An SMP PDU the central sent.
void smp_received(int link, const std::vector<uint8_t> &pdu);
// While a pairing waits for the link to be encrypted with the key it made (legacy STK, or the
// Secure Connections LTK): true and that key, air order.
bool smp_pairing_key(int link, uint8_t key[16]);
// The encryption a pairing waited for started (status 0) or failed.
void smp_encryption_changed(int link, uint8_t status);
bool smp_pairing_active(int link);
// The application's GAPC_BOND_CFM.
void smp_bond_cfm(int link, const kernel::Message &m);
// Ends a link's pairing state (disconnection, reset); with report, a pairing under way is
// reported to the application as failed.
void smp_link_closed(int link, bool report = true);

} // namespace vchip::stack
