#include "vchip/time.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vchip {
namespace {

// Events live in a pool of reused nodes ordered by a binary heap, so a steady run allocates
// nothing once the pool has grown to its peak. An EventId is the node's index with the node's
// generation above it: a node's generation moves on whenever it is freed, so a stale id (of an
// event that ran, was cancelled or was dropped by a reset) never names a later event.
constexpr int SLOT_BITS = 32;
constexpr uint64_t SLOT_MASK = (uint64_t{1} << SLOT_BITS) - 1;
constexpr uint32_t FREE = UINT32_MAX;

struct Node {
    std::function<void()> fn;
    uint32_t generation = 1;
    uint32_t heap_pos = FREE;
    bool world = false;
};

// The heap holds the ordering keys beside the node index: comparing needs no trip to the pool.
struct Entry {
    Time t;
    uint64_t seq; // ties run in the order they were scheduled
    uint32_t slot;
};

bool earlier(const Entry &a, const Entry &b) { return a.t != b.t ? a.t < b.t : a.seq < b.seq; }

struct Queue {
    Time now = 0;
    uint64_t next_seq = 1;
    uint64_t run = 0;
    std::vector<Node> nodes;
    std::vector<uint32_t> free_slots;
    std::vector<Entry> heap;
};

// Never destroyed: models' static objects may still cancel events while the process exits.
Queue &s = *new Queue();

void place(size_t pos, const Entry &e)
{
    s.heap[pos] = e;
    s.nodes[e.slot].heap_pos = static_cast<uint32_t>(pos);
}

void sift_up(size_t pos, Entry e)
{
    while (pos > 0) {
        size_t parent = (pos - 1) / 2;
        if (!earlier(e, s.heap[parent]))
            break;
        place(pos, s.heap[parent]);
        pos = parent;
    }
    place(pos, e);
}

void sift_down(size_t pos, Entry e)
{
    const size_t n = s.heap.size();
    for (;;) {
        size_t child = 2 * pos + 1;
        if (child >= n)
            break;
        if (child + 1 < n && earlier(s.heap[child + 1], s.heap[child]))
            child++;
        if (!earlier(s.heap[child], e))
            break;
        place(pos, s.heap[child]);
        pos = child;
    }
    place(pos, e);
}

void heap_remove(size_t pos)
{
    Entry last = s.heap.back();
    s.heap.pop_back();
    if (pos == s.heap.size())
        return;
    if (pos > 0 && earlier(last, s.heap[(pos - 1) / 2]))
        sift_up(pos, last);
    else
        sift_down(pos, last);
}

// Returns the node to the pool; its callback is destroyed now, as a cancelled event's always was.
void release(uint32_t slot)
{
    Node &n = s.nodes[slot];
    n.heap_pos = FREE;
    n.generation++;
    n.fn = nullptr;
    s.free_slots.push_back(slot);
}

Node *scheduled(EventId id)
{
    uint64_t slot = id & SLOT_MASK;
    if (slot >= s.nodes.size())
        return nullptr;
    Node &n = s.nodes[slot];
    return n.heap_pos != FREE && n.generation == static_cast<uint32_t>(id >> SLOT_BITS) ? &n : nullptr;
}

EventId add(Time t, std::function<void()> fn, bool world)
{
    if (t < s.now)
        t = s.now;
    uint32_t slot;
    if (!s.free_slots.empty()) {
        slot = s.free_slots.back();
        s.free_slots.pop_back();
    } else {
        slot = static_cast<uint32_t>(s.nodes.size());
        s.nodes.emplace_back();
    }
    Node &n = s.nodes[slot];
    n.fn = std::move(fn);
    n.world = world;
    s.heap.push_back({});
    sift_up(s.heap.size() - 1, Entry{t, s.next_seq++, slot});
    return (static_cast<EventId>(n.generation) << SLOT_BITS) | slot;
}

} // namespace

Time now() { return s.now; }

EventId schedule_at(Time t, std::function<void()> fn) { return add(t, std::move(fn), false); }
EventId schedule_in(Time dt, std::function<void()> fn) { return add(s.now + dt, std::move(fn), false); }
EventId schedule_world_at(Time t, std::function<void()> fn) { return add(t, std::move(fn), true); }
EventId schedule_world_in(Time dt, std::function<void()> fn) { return add(s.now + dt, std::move(fn), true); }

void cancel(EventId id)
{
    Node *n = scheduled(id);
    if (!n)
        return;
    uint32_t slot = static_cast<uint32_t>(id & SLOT_MASK);
    heap_remove(n->heap_pos);
    release(slot);
}

bool is_scheduled(EventId id) { return scheduled(id) != nullptr; }

Time next_event_time() { return s.heap.empty() ? NEVER : s.heap.front().t; }

Time next_event_time_except(EventId id)
{
    if (s.heap.empty())
        return NEVER;
    const Node *n = scheduled(id);
    if (!n || n->heap_pos != 0)
        return s.heap.front().t;
    // The excluded event is the earliest: the next one is one of its two children.
    Time t = NEVER;
    for (size_t child = 1; child <= 2 && child < s.heap.size(); child++)
        t = std::min(t, s.heap[child].t);
    return t;
}

size_t pending_events() { return s.heap.size(); }

uint64_t events_run() { return s.run; }

bool run_next_event()
{
    if (s.heap.empty())
        return false;
    Entry top = s.heap.front();
    std::function<void()> fn = std::move(s.nodes[top.slot].fn);
    s.now = top.t;
    heap_remove(0);
    release(top.slot);
    s.run++;
    fn();
    return true;
}

void advance_clock_to(Time t)
{
    if (t > s.now)
        s.now = t;
}

// Keeps the world's events; the heap is rebuilt from them (the order is total, so it comes out
// the same).
void drop_chip_events()
{
    std::vector<Entry> kept;
    kept.reserve(s.heap.size());
    for (const Entry &e : s.heap)
        if (s.nodes[e.slot].world)
            kept.push_back(e);
        else
            release(e.slot);
    s.heap.clear();
    for (const Entry &e : kept) {
        s.heap.push_back({});
        sift_up(s.heap.size() - 1, e);
    }
}

void reset_time()
{
    for (const Entry &e : s.heap)
        release(e.slot);
    s.heap.clear();
    s.now = 0;
    s.run = 0;
}

} // namespace vchip
