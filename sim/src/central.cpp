// The simulated central: its construction, the procedure queue with the base every procedure
// shares, and the results. The jobs live beside: scanning and initiating (central_scan.cpp), the
// link's events and procedures (central_link.cpp), L2CAP and signalling (central_l2cap.cpp), the
// ATT client (central_gatt.cpp), its small ATT server (central_att_server.cpp), SMP
// (central_smp.cpp) and the texts of its lines (central_text.cpp).
#include "central_procs.h"
#include "vchip/trace.h"

namespace sim {

using vchip::now;
using vchip::trace::fmt;

// ---- Procedures ----

void Central::Proc::closed(Central &c, uint8_t reason)
{
    fail(c, fmt("the link went (reason 0x%02x, %s)", reason, vchip::ll::error_name(reason)));
}

// Replaces a pending timer, so a procedure has at most one. The id is cleared before fn runs
// because fn may arm the next timer; clearing it afterwards would lose the new id, and keeping the
// old one would make disarm cancel an event that has already fired.
void Central::Proc::arm(Time dt, std::function<void()> fn)
{
    disarm();
    timer = vchip::schedule_world_in(dt, [this, fn] {
        timer = 0;
        fn();
    });
}

void Central::Proc::disarm()
{
    if (timer)
        vchip::cancel(timer);
    timer = 0;
}

// Each request restarts the timer, so the 30 s apply to one answer, not to a procedure of many
// requests. On a timeout att_dead_ is set before the failure is reported, and start_next then
// refuses later ATT procedures.
void Central::Proc::request(Central &c, const Bytes &pdu)
{
    awaiting_att = true;
    c.att_send(pdu);
    arm(Central::ATT_TIMEOUT, [this, &c] {
        awaiting_att = false;
        c.att_dead_ = true;
        fail(c, "no ATT response within 30 s; the central sends no further ATT requests on this link");
    });
}

void Central::Proc::done(Central &c, bool ok, const std::string &text, uint16_t handle, const Bytes &value,
                         uint8_t att_err)
{
    // The first outcome counts. A later one, such as the link closing after a failure, is dropped
    // here.
    if (finished)
        return;
    finished = true;
    awaiting_att = false;
    disarm();
    Result r;
    r.op = op;
    r.ok = ok;
    r.att_error = att_err;
    r.hci_error = hci_error;
    r.handle = handle;
    r.value = value;
    r.text = op + ": " + text;
    // Moves this procedure out of current_, so nothing that relies on being the current one may
    // follow.
    c.finish(std::move(r));
}

void Central::Proc::fail(Central &c, const std::string &text, uint16_t handle, uint8_t att_err)
{
    done(c, false, text, handle, {}, att_err);
}

// ---- Central ----

Central::Central(Air &air) : Central(air, Config{}) {}

// Seed 0 is replaced by 1, so both give the same random sequence.
Central::Central(Air &air, const Config &config)
    : air_(air), config_(config), scan_radio_(config.name, true), link_radio_(config.name, true),
      prng_(config.seed ? config.seed : 1)
{
    own_ = config.address;
    air_.attach(scan_radio_);
    air_.attach(link_radio_);
    // The capture decrypts what it can as a sniffer that knows this central's keys.
    session_source_ = air_.add_session_source([this](uint32_t aa) -> std::optional<vchip::crypto::LlSession> {
        if (conn_ && conn_->open() && conn_->access_address() == aa)
            return conn_->session();
        return std::nullopt;
    });
}

// The session source goes first because its callback reads conn_, and the pending events are
// cancelled because they hold this pointer. Procedures are destroyed before the link is aborted,
// and the radios are stopped before they leave the air.
Central::~Central()
{
    air_.remove_session_source(session_source_);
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

// One flag for the whole process, shared by every Central.
bool history_kept = false;

void Central::keep_history(bool on) { history_kept = on; }

// Before the first result this refers to a static empty one. A reference to a real result goes
// stale once the next procedure finishes.
const Result &Central::last() const
{
    static const Result none;
    return results_.empty() ? none : results_.back();
}

// Returns the first match in discovery order. The pointer leads into services_, which a new
// discovery clears.
const GattCharacteristic *Central::find_characteristic(const Uuid &uuid) const
{
    for (auto &s : services_)
        for (auto &ch : s.characteristics)
            if (ch.uuid == uuid)
                return &ch;
    return nullptr;
}

// A SplitMix64 step: the state advances by a constant and the copy is mixed, so equal seeds give
// equal sequences.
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

// ---- The queue ----

void Central::enqueue(std::unique_ptr<Proc> p)
{
    queue_.push_back(std::move(p));
    // Even an idle queue starts through an event, so the caller gets control back before the
    // procedure runs.
    if (!current_ && !start_event_)
        start_event_ = vchip::schedule_world_at(now(), [this] { start_next(); });
}

void Central::start_next()
{
    start_event_ = 0;
    // Destroys the previous procedure now that none of its methods is still on the call stack.
    retired_.reset();
    if (current_ || queue_.empty())
        return;
    if (queue_.front()->needs_database() && !discovered_ && connected() && !att_dead_)
        queue_.push_front(make_discover_proc());
    current_ = std::move(queue_.front());
    queue_.pop_front();
    started_ = now();
    // fail moves current_ to retired_, so current_ is null afterwards and the function has to
    // return at once.
    if (current_->needs_link() && !connected()) {
        current_->fail(*this, "not connected");
        return;
    }
    if (current_->needs_link() && current_->needs_att() && att_dead_) {
        current_->fail(*this, "the ATT bearer timed out");
        return;
    }
    current_->start(*this);
}

void Central::finish(Result r)
{
    r.started = started_;
    r.finished = now();
    emit(r.text);
    // Without history only the latest result is kept, which bounds memory in long runs.
    if (!history_kept && !results_.empty())
        results_.clear();
    results_.push_back(std::move(r));
    // Kept alive rather than destroyed, because finish is called from inside one of this
    // procedure's own methods.
    retired_ = std::move(current_);
    if (!start_event_)
        start_event_ = vchip::schedule_world_at(now(), [this] { start_next(); });
}

} // namespace sim
