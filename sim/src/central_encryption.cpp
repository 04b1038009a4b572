// The central's side of link encryption: starting it with a key the caller gives or the one its
// identity stored, the one line of its outcome (encryption on, or the HCI reason it failed
// with), and the identity and key-store commands around it.
#include <cstring>
#include <optional>

#include "central_procs.h"
#include "vchip/trace.h"

namespace sim {

using vchip::ll::error_name;
using vchip::trace::fmt;

namespace {

// The link layer answers within its 40 s procedure timeout; this is the last resort.
constexpr Time ENCRYPTION_LIMIT = 45 * vchip::SEC;

} // namespace

struct EncryptProc : Central::Proc {
    std::optional<LinkKey> key; // none: the stored one
    explicit EncryptProc(std::optional<LinkKey> k) : Proc("encrypt"), key(k) {}
    bool needs_att() const override { return false; }
    void start(Central &c) override
    {
        if (!key) {
            const PeerKeys *stored = c.keys();
            if (!stored || !stored->has_ltk)
                return fail(c, "no key stored for identity " + addr_text(c.config_.address));
            key = LinkKey{stored->ltk, stored->ediv, stored->rand};
        }
        c.conn_->start_encryption(key->ltk.data(), key->ediv, key->rand.data());
        arm(ENCRYPTION_LIMIT, [this, &c] { fail(c, "no outcome within 45 s"); });
    }
    void encryption(Central &c, uint8_t status) override
    {
        if (status == 0)
            done(c, true, "encryption on");
        else
            fail_hci(c, status);
    }
    void closed(Central &c, uint8_t reason) override { fail_hci(c, reason); }
    void fail_hci(Central &c, uint8_t reason)
    {
        hci_error = reason;
        fail(c, fmt("failed: 0x%02x (%s)", reason, error_name(reason)));
    }
};

// The identity and the key store change in the queue's order, between the procedures around.
struct IdentityProc : Central::Proc {
    std::optional<vchip::ble::Address> identity; // none: forget the current one's keys
    explicit IdentityProc(std::optional<vchip::ble::Address> id) : Proc(id ? "identity" : "forget"), identity(id) {}
    bool needs_link() const override { return false; }
    void start(Central &c) override
    {
        if (identity) {
            c.config_.address = *identity;
            const PeerKeys *k = c.keys();
            return done(c, true,
                        addr_text(*identity) + (k ? ", with the keys it stored" : ", no keys stored") +
                            ", for the following connections");
        }
        bool had = c.keys() != nullptr;
        c.forget_keys(c.config_.address);
        done(c, true, (had ? "dropped the keys of identity " : "no keys stored for identity ") + addr_text(c.config_.address));
    }
};

void Central::encrypt(const LinkKey &key)
{
    enqueue(std::make_unique<EncryptProc>(key));
}

void Central::encrypt()
{
    enqueue(std::make_unique<EncryptProc>(std::nullopt));
}

void Central::forget()
{
    enqueue(std::make_unique<IdentityProc>(std::nullopt));
}

void Central::set_identity(const vchip::ble::Address &identity)
{
    enqueue(std::make_unique<IdentityProc>(identity));
}

void Central::encryption_changed(uint8_t status)
{
    if (current_)
        current_->encryption(*this, status);
}

} // namespace sim
