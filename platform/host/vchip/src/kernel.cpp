// The event kernel: one FIFO of messages, task descriptors with handler tables searched from the
// last row to the first, one-shot timers in 10 ms units, and a bounded message heap.
#include "vchip/kernel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "ble_stack.h"
#include "vchip/chip.h"
#include "vchip/irq.h"
#include "vchip/trace.h"

namespace vchip::kernel {
namespace {

constexpr uint64_t MSG_MAGIC = 0x6b654d7367486472ull;
constexpr Time TICK = 10 * MS;

// Sits directly in front of the parameters, in one allocation. Firmware holds only the parameter
// pointer, and param_of and hdr_of step one header forward or back between the two.
struct alignas(16) MsgHdr {
    uint64_t magic;
    size_t charge;
    ke_msg_id_t id;
    ke_task_id_t dest;
    ke_task_id_t src;
    uint16_t len;
    uint64_t sent_seq;
};
static_assert(sizeof(MsgHdr) % 16 == 0, "parameters stay 16-byte aligned");

uint8_t *param_of(MsgHdr *m) { return reinterpret_cast<uint8_t *>(m + 1); }
// Pure pointer arithmetic: for a pointer handed in by firmware, nothing may be read through the
// result until is_live has found it.
MsgHdr *hdr_of(const void *param) { return const_cast<MsgHdr *>(static_cast<const MsgHdr *>(param) - 1); }

// An existing task with a desc is a firmware task, whose states live in the descriptor's own
// array; one without is a native task, with its handler and states held here.
struct Task {
    bool exists = false;
    const ke_task_desc *desc = nullptr;
    NativeHandler native;
    uint8_t native_idx_max = 0;
    std::vector<ke_state_t> native_state;
    std::string name;
};

struct Timer {
    EventId event;
    Time due;
    uint64_t set_seq;
};

// The timers by (message, task), in that order, in a sorted list: they are few, and setting one
// again after it fired reuses the list's room instead of allocating a tree node.
using TimerKey = std::pair<ke_msg_id_t, ke_task_id_t>;
struct TimerTable {
    std::vector<std::pair<TimerKey, Timer>> list;

    using iterator = std::vector<std::pair<TimerKey, Timer>>::iterator;
    iterator begin() { return list.begin(); }
    iterator end() { return list.end(); }
    iterator lower(const TimerKey &k)
    {
        return std::lower_bound(list.begin(), list.end(), k, [](const auto &e, const TimerKey &key) { return e.first < key; });
    }
    iterator find(const TimerKey &k)
    {
        auto it = lower(k);
        return it != list.end() && it->first == k ? it : list.end();
    }
    void set(const TimerKey &k, const Timer &t)
    {
        auto it = lower(k);
        if (it != list.end() && it->first == k) {
            it->second = t;
            return;
        }
        // The position is kept as an index because reserve may move the list, which would leave
        // the iterator dangling.
        size_t at = static_cast<size_t>(it - list.begin());
        if (list.size() == list.capacity())
            list.reserve(list.size() + 16); // room up front: no growth inside the insert
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), {k, t});
    }
    void erase(iterator it) { list.erase(it); }
    void erase(const TimerKey &k)
    {
        auto it = find(k);
        if (it != list.end())
            list.erase(it);
    }
    void clear() { list.clear(); }
};

// live owns each message from allocation to release; queue and saved only point to them. That is
// why free_all and the destructor free through live alone, and why a message must have left queue
// and saved before free_msg gets it.
struct State {
    Task tasks[256];
    std::deque<MsgHdr *> queue;
    std::map<ke_task_id_t, std::deque<MsgHdr *>> saved;
    std::deque<std::function<void()>> stack_work;
    TimerTable timers;
    std::vector<MsgHdr *> live; // few at a time, bounded by the heap limit: a list needs no node per message
    // One counter serves both sent messages and set timers, so their numbers can be compared to
    // tell which came first.
    uint64_t seq = 0;
    size_t heap_used = 0;
    size_t heap_limit = DEFAULT_HEAP_LIMIT;
    std::vector<LogEntry> log;
    bool keep_log = false;
    std::map<ke_msg_id_t, std::string> msg_names;
    std::map<uint8_t, std::string> task_names;
    std::vector<TraceMask> masks;

    ~State()
    {
        for (MsgHdr *m : live)
            std::free(m);
    }
};

// A plain global, asked for on every access, never destroyed: models' static objects may still
// reach it while the process exits.
State &the_state = *new State(); // zeroed, as a static one was

inline State &st() { return the_state; }

bool is_native(ke_task_id_t id)
{
    const Task &t = st().tasks[KE_TYPE_GET(id)];
    return t.exists && !t.desc;
}

bool firmware_context() { return !in_internal(); }

// Kernel critical sections end by unmasking, not by restoring the caller's mask.
void end_critical_section()
{
    // Internal callers leave the mask as it is. Firmware that masked interrupts before such a
    // kernel call finds them unmasked when it returns.
    if (firmware_context())
        irq::set_primask(0);
}

// Searched from the newest: a message is mostly freed soon after it was allocated.
std::vector<MsgHdr *>::iterator live_entry(MsgHdr *m)
{
    auto &live = st().live;
    for (auto it = live.end(); it != live.begin();)
        if (*--it == m)
            return it;
    return live.end();
}

bool is_live(MsgHdr *m) { return live_entry(m) != st().live.end(); }

// The last entry fills the gap, which saves shifting the rest but leaves live in no particular
// order. A block that is not in live is ignored.
void free_msg(MsgHdr *m)
{
    State &s = st();
    auto it = live_entry(m);
    if (it == s.live.end())
        return;
    *it = s.live.back();
    s.live.pop_back();
    s.heap_used -= m->charge;
    m->magic = 0;
    std::free(m);
}

void free_all()
{
    State &s = st();
    for (MsgHdr *m : s.live) {
        m->magic = 0;
        std::free(m);
    }
    s.live.clear();
    s.queue.clear();
    s.saved.clear();
    s.heap_used = 0;
}

bool should_log(const MsgHdr *m) { return !(is_native(m->src) && is_native(m->dest)); }

void record(const MsgHdr *m, LogEntry::Outcome outcome)
{
    if (!should_log(m))
        return;
    State &s = st();
    const uint8_t *p = reinterpret_cast<const uint8_t *>(m + 1);
    if (s.keep_log)
        s.log.push_back({now(), m->id, m->src, m->dest, std::vector<uint8_t>(p, p + m->len), outcome, m->sent_seq});
    if (trace::enabled(trace::kernel)) {
        // Indexed by the outcome, so the strings must stay in the order of the LogEntry
        // enumerators.
        static const char *const why[] = {"", " [saved]", " [no handler]", " [instance dropped]", " [no task]"};
        std::string text = task_name(m->src) + " -> " + task_name(m->dest) + "  " + msg_name(m->id) + why[outcome];
        if (m->len)
            text += "  " + masked_hex(m->id, p, m->len);
        trace::emit(trace::kernel, "kernel", std::move(text));
    }
}

// A default row matches any id, so its place matters: at index 0 it is tried last, while at index
// 2 it hides rows 0 and 1.
const ke_msg_handler *search(const ke_state_handler *table, ke_msg_id_t id)
{
    if (!table || !table->msg_table)
        return nullptr;
    for (int i = table->msg_cnt - 1; i >= 0; i--) {
        const ke_msg_handler *row = &table->msg_table[i];
        if (row->id == id || row->id == KE_MSG_DEFAULT_HANDLER)
            return row;
    }
    return nullptr;
}

void park(MsgHdr *m) { st().saved[m->dest].push_back(m); }

// A message kept with KE_MSG_NO_FREE stays charged to the heap until it is freed, directly or
// after being sent again.
void handle_result(MsgHdr *m, int result)
{
    if (result == KE_MSG_CONSUMED)
        free_msg(m);
    else if (result == KE_MSG_SAVED)
        park(m);
    // KE_MSG_NO_FREE: the handler owns the message now.
}

// Runs with no objects that need destroying on the stack: a firmware handler may reset the chip
// or hand control back to the simulator from inside.
void deliver(MsgHdr *m)
{
    // The message is already off the queue. The task must exist, the instance must be below the
    // task's limit and, for a firmware task, a handler must be found; failing one of these logs
    // the reason and frees the message.
    State &s = st();
    Task &task = s.tasks[KE_TYPE_GET(m->dest)];
    uint8_t idx = KE_IDX_GET(m->dest);
    if (!task.exists) {
        record(m, LogEntry::NO_TASK);
        free_msg(m);
        return;
    }
    if (!task.desc) {
        if (idx >= task.native_idx_max) {
            record(m, LogEntry::INSTANCE_DROPPED);
            free_msg(m);
            return;
        }
        record(m, LogEntry::HANDLED);
        int result;
        {
            Internal in;
            result = task.native(Message{m->id, m->dest, m->src, param_of(m), m->len});
        }
        handle_result(m, result);
        return;
    }
    const ke_task_desc *desc = task.desc;
    if (idx >= desc->idx_max) {
        record(m, LogEntry::INSTANCE_DROPPED);
        free_msg(m);
        return;
    }
    const ke_msg_handler *row = nullptr;
    // The current state's table is searched first. The default table is the fallback, also when
    // the state number is outside the table.
    if (desc->state_handler && desc->state) {
        ke_state_t state = desc->state[idx];
        if (state < desc->state_max)
            row = search(&desc->state_handler[state], m->id);
    }
    if (!row)
        row = search(desc->default_handler, m->id);
    if (!row || !row->func) {
        record(m, LogEntry::NO_HANDLER);
        free_msg(m);
        return;
    }
    ke_msg_func_t func = row->func;
    // Whether the message is saved is known only after the handler returns, so its log entry is
    // then corrected by index. The bound check covers a log that is switched off or was cleared
    // meanwhile.
    size_t log_index = s.log.size();
    record(m, LogEntry::HANDLED);
    int result = func(m->id, param_of(m), m->dest, m->src);
    if (result == KE_MSG_SAVED && log_index < s.log.size())
        s.log[log_index].outcome = LogEntry::SAVED;
    handle_result(m, result);
}

bool has_work()
{
    State &s = st();
    return !s.stack_work.empty() || !s.queue.empty();
}

// Call only when has_work is true, since front on an empty queue is undefined. Stack work goes
// ahead of messages, and each call handles one item.
void step()
{
    State &s = st();
    if (!s.stack_work.empty()) {
        {
            Internal in;
            // Moved out and popped before it runs, so that work which clears the list does not
            // destroy itself.
            std::function<void()> work = std::move(s.stack_work.front());
            s.stack_work.pop_front();
            work();
        }
        return;
    }
    MsgHdr *m = s.queue.front();
    s.queue.pop_front();
    deliver(m);
}

void timer_fired(ke_msg_id_t id, ke_task_id_t task)
{
    State &s = st();
    // The timer is one-shot: its entry goes before the message is even queued, so the handler can
    // set the same timer again.
    s.timers.erase({id, task});
    void *p = ke_msg_alloc(id, task, TASK_NONE, 0);
    MsgHdr *m = hdr_of(p);
    m->sent_seq = ++s.seq;
    s.queue.push_back(m);
}

// Names, trace masks, the keep_log switch and the sequence counter survive every reset; the log
// and a changed heap limit survive all but a power-on. Timer events are cancelled because they
// would otherwise still fire for timers no longer listed.
void reset()
{
    State &s = st();
    free_all();
    for (auto &[key, t] : s.timers)
        cancel(t.event);
    s.timers.clear();
    s.stack_work.clear();
    for (auto &t : s.tasks)
        t = Task{};
    if (resetting_from_power_on()) {
        s.heap_limit = DEFAULT_HEAP_LIMIT;
        s.log.clear();
    }
}

Component component(40, "kernel", reset);

} // namespace

void create_native_task(uint8_t type, uint8_t idx_max, const char *name, NativeHandler handler)
{
    Task &t = st().tasks[type];
    t = Task{};
    t.exists = true;
    t.native = std::move(handler);
    t.native_idx_max = idx_max;
    t.native_state.assign(idx_max, 0);
    t.name = name;
}

bool task_exists(uint8_t type) { return st().tasks[type].exists; }

void post_stack_work(std::function<void()> work) { st().stack_work.push_back(std::move(work)); }

// The bytes are copied, so the caller may reuse its buffer on return. With len 0, param is not
// read and may be null.
void send_bytes(ke_msg_id_t id, ke_task_id_t dest, ke_task_id_t src, const void *param, uint16_t len)
{
    Internal in;
    void *p = ke_msg_alloc(id, dest, src, len);
    if (len)
        std::memcpy(p, param, len);
    ke_msg_send(p);
}

const std::vector<LogEntry> &log() { return st().log; }
void clear_log() { st().log.clear(); }
void keep_log(bool on) { st().keep_log = on; }

std::vector<PendingTimer> pending_timers()
{
    std::vector<PendingTimer> out;
    for (auto &[key, t] : st().timers)
        out.push_back({key.first, key.second, t.due, t.set_seq});
    return out;
}

size_t queued_messages() { return st().queue.size(); }

void set_heap_limit(size_t bytes) { st().heap_limit = bytes; }
size_t heap_in_use() { return st().heap_used; }

void set_msg_name(ke_msg_id_t id, const char *name) { st().msg_names[id] = name; }

void set_trace_masks(std::vector<TraceMask> masks) { st().masks = std::move(masks); }

std::string masked_hex(ke_msg_id_t id, const uint8_t *param, size_t len)
{
    std::string text = trace::hex(param, len);
    auto hide = [&text, len](size_t from, size_t n) {
        // Each byte takes two hex digits and a separator, so byte 2 is at characters 6 and 7.
        for (size_t i = from; i < from + n && i < len; i++)
            text.replace(3 * i, 2, "xx");
    };
    for (const TraceMask &m : st().masks) {
        if (m.id != id)
            continue;
        // A negative when_offset applies the mask unconditionally; a condition on a byte past the
        // end counts as not met.
        if (m.when_offset >= 0 && (static_cast<size_t>(m.when_offset) >= len || param[m.when_offset] != m.when_value))
            continue;
        // Offset 4, length 2 and stride 8 on 16 bytes hide bytes 4, 5, 12 and 13. Stride 0 hides
        // one stretch, and without the break it would loop forever.
        for (size_t at = m.offset; at < len; at += m.stride) {
            hide(at, m.length);
            if (!m.stride)
                break;
        }
    }
    return text;
}

std::string msg_name(ke_msg_id_t id)
{
    auto &names = st().msg_names;
    auto it = names.find(id);
    std::string hexid = trace::fmt("0x%04X", id);
    return it == names.end() ? hexid : it->second + " (" + hexid + ")";
}

void set_task_name(uint8_t type, const char *name) { st().task_names[type] = name; }

// A name given through set_task_name beats a native task's own. With neither, instance 2 of type 7
// reads task7[2], while instance 0 gets no suffix.
std::string task_name(ke_task_id_t id)
{
    uint8_t type = KE_TYPE_GET(id), idx = KE_IDX_GET(id);
    const Task &t = st().tasks[type];
    std::string base;
    auto it = st().task_names.find(type);
    if (it != st().task_names.end())
        base = it->second;
    else if (t.exists && !t.name.empty())
        base = t.name;
    else
        base = trace::fmt("task%u", type);
    return idx ? base + trace::fmt("[%u]", idx) : base;
}

} // namespace vchip::kernel

using namespace vchip;
using namespace vchip::kernel;

extern "C" {

// Removes native tasks as well, so those have to be created after this call. The log and the heap
// limit are kept.
void Kernel_Init(void *)
{
    cpu_sync();
    {
        Internal in;
        State &s = st();
        free_all();
        for (auto &[key, t] : s.timers)
            cancel(t.event);
        s.timers.clear();
        s.stack_work.clear();
        for (auto &t : s.tasks)
            t = Task{};
    }
    end_critical_section();
    cpu_sync();
}

// Waits only if there is nothing to do on entry, then runs until both lists are empty, including
// whatever the handlers add. The sync after each step lets interrupts in between messages, and
// these may bring more work.
void Kernel_Schedule(void)
{
    cpu_sync();
    if (!has_work())
        cpu_idle_wait();
    while (has_work()) {
        step();
        cpu_sync();
    }
}

// The descriptor is kept by pointer, so it must outlive the task. A type already taken is refused
// and its first task stays in place.
uint8_t ke_task_create(uint8_t task_type, struct ke_task_desc const *p_task_desc)
{
    cpu_sync();
    uint8_t status = KE_TASK_OK;
    State &s = st();
    if (task_type > KE_TASK_TYPE_MAX)
        status = KE_TASK_TYPE_TOO_HIGH;
    else if (s.tasks[task_type].exists)
        status = KE_TASK_ALREADY_EXISTS;
    else {
        Task &t = s.tasks[task_type];
        t.exists = true;
        t.desc = p_task_desc;
    }
    end_critical_section();
    cpu_sync();
    return status;
}

void *ke_msg_alloc(ke_msg_id_t const id, ke_task_id_t const dest_id, ke_task_id_t const src_id,
                   uint16_t const param_len)
{
    cpu_sync();
    State &s = st();
    // The charge is the header plus the parameters rounded up to 16: 0 bytes add 0, 5 add 16 and
    // 17 add 32.
    size_t charge = sizeof(MsgHdr) + ((param_len + 15u) & ~15u);
    if (s.heap_used + charge > s.heap_limit) {
        trace::emit(trace::chip, "kernel", trace::fmt("message heap exhausted (%zu of %zu bytes in use, %u more asked)",
                                                      s.heap_used, s.heap_limit, param_len));
        chip_reset("kernel heap exhausted");
        // Internal code gets its block anyway; the reset follows at the next sync point.
    }
    auto *m = static_cast<MsgHdr *>(std::calloc(1, sizeof(MsgHdr) + param_len + 1));
    if (!m)
        std::abort();
    m->magic = MSG_MAGIC;
    m->charge = charge;
    m->id = id;
    m->dest = dest_id;
    m->src = src_id;
    m->len = param_len;
    s.live.push_back(m);
    s.heap_used += charge;
    // Unmasking comes before the sync so that interrupts held back by the mask can be taken there.
    end_critical_section();
    cpu_sync();
    return param_of(m);
}

void ke_msg_send(void const *param_ptr)
{
    cpu_sync();
    MsgHdr *m = hdr_of(param_ptr);
    State &s = st();
    // The magic lies inside the block, so it is read only after is_live has matched the pointer.
    if (!param_ptr || !is_live(m) || m->magic != MSG_MAGIC) {
        fault("ke_msg_send of a pointer that no ke_msg_alloc returned");
        return;
    }
    // The block itself is queued without a copy, so the sender must not change or free it from
    // here on.
    m->sent_seq = ++s.seq;
    s.queue.push_back(m);
    end_critical_section();
    cpu_sync();
}

void ke_msg_free(void const *param_ptr)
{
    cpu_sync();
    MsgHdr *m = hdr_of(param_ptr);
    if (!param_ptr || !is_live(m)) {
        fault("ke_msg_free of a pointer that no ke_msg_alloc returned");
        return;
    }
    free_msg(m);
    cpu_sync();
}

void ke_timer_set(ke_msg_id_t const timer_id, ke_task_id_t const task, uint32_t delay)
{
    cpu_sync();
    {
        Internal in;
        State &s = st();
        if (delay < 1)
            delay = 1;
        if (delay > KE_TIMER_DELAY_MAX)
            delay = KE_TIMER_DELAY_MAX;
        auto key = std::make_pair(timer_id, task);
        auto it = s.timers.find(key);
        bool replaced = it != s.timers.end();
        // There is one timer per message and task. Without the cancel, the old event would still
        // fire and erase the new entry.
        if (replaced)
            cancel(it->second.event);
        Time due = now() + delay * TICK;
        EventId ev = schedule_at(due, [timer_id, task] { timer_fired(timer_id, task); });
        s.timers.set(key, Timer{ev, due, ++s.seq});
        if (trace::enabled(trace::timer))
            trace::emit(trace::timer, "timer",
                        trace::fmt("%s %s for %s, %u x 10 ms", replaced ? "reset" : "set", msg_name(timer_id).c_str(),
                                   task_name(task).c_str(), delay));
    }
    cpu_sync();
}

void ke_timer_clear(ke_msg_id_t const timer_id, ke_task_id_t const task)
{
    cpu_sync();
    {
        Internal in;
        State &s = st();
        // This stops only a timer that has not fired; the message of one that has is already
        // queued and stays there.
        auto it = s.timers.find({timer_id, task});
        if (it != s.timers.end()) {
            cancel(it->second.event);
            s.timers.erase(it);
            if (trace::enabled(trace::timer))
                trace::emit(trace::timer, "timer", "cleared " + msg_name(timer_id) + " for " + task_name(task));
        }
    }
    cpu_sync();
}

void ke_state_set(ke_task_id_t const id, ke_state_t const state_id)
{
    cpu_sync();
    {
        Internal in;
        State &s = st();
        Task &t = s.tasks[KE_TYPE_GET(id)];
        uint8_t idx = KE_IDX_GET(id);
        ke_state_t *slot = nullptr;
        if (t.exists && t.desc && t.desc->state && idx < t.desc->idx_max)
            slot = &t.desc->state[idx];
        else if (t.exists && !t.desc && idx < t.native_state.size())
            slot = &t.native_state[idx];
        // An unknown task or instance has no slot and is ignored. Setting the present state again
        // leaves parked messages parked.
        if (slot && *slot != state_id) {
            *slot = state_id;
            // Messages parked in the old state go back in front of the queue, oldest first.
            auto it = s.saved.find(id);
            if (it != s.saved.end()) {
                // Goes from newest to oldest because each push lands in front of the last: with A
                // and B parked and C queued, the result is A, B, C.
                for (auto r = it->second.rbegin(); r != it->second.rend(); ++r)
                    s.queue.push_front(*r);
                s.saved.erase(it);
            }
        }
    }
    cpu_sync();
}

ke_state_t ke_state_get(ke_task_id_t const id)
{
    cpu_sync();
    State &s = st();
    Task &t = s.tasks[KE_TYPE_GET(id)];
    uint8_t idx = KE_IDX_GET(id);
    if (t.exists && t.desc && t.desc->state && idx < t.desc->idx_max)
        return t.desc->state[idx];
    if (t.exists && !t.desc && idx < t.native_state.size())
        return t.native_state[idx];
    // An unknown task or instance reads as 0, just like one that is in state 0.
    return 0;
}

} // extern "C"
