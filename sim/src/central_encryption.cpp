// The central's side of link encryption: starting it with a key the caller gives, and the one
// line of its outcome (encryption on, or the HCI reason it failed with).
#include <cstring>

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
    LinkKey key;
    explicit EncryptProc(const LinkKey &k) : Proc("encrypt"), key(k) {}
    bool needs_att() const override { return false; }
    void start(Central &c) override
    {
        c.conn_->start_encryption(key.ltk.data(), key.ediv, key.rand.data());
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

void Central::encrypt(const LinkKey &key)
{
    enqueue(std::make_unique<EncryptProc>(key));
}

void Central::encryption_changed(uint8_t status)
{
    if (current_)
        current_->encryption(*this, status);
}

} // namespace sim
