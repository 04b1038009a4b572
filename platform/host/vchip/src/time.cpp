#include "vchip/time.h"

#include <map>
#include <unordered_map>
#include <utility>

namespace vchip {
namespace {

struct Event {
    std::function<void()> fn;
    bool world;
};

struct Queue {
    Time now = 0;
    uint64_t next_seq = 1;
    std::map<std::pair<Time, EventId>, Event> events;
    std::unordered_map<EventId, Time> when;
};

Queue &q()
{
    static Queue queue;
    return queue;
}

EventId add(Time t, std::function<void()> fn, bool world)
{
    Queue &s = q();
    if (t < s.now)
        t = s.now;
    EventId id = s.next_seq++;
    s.events.emplace(std::make_pair(t, id), Event{std::move(fn), world});
    s.when.emplace(id, t);
    return id;
}

} // namespace

Time now() { return q().now; }

EventId schedule_at(Time t, std::function<void()> fn) { return add(t, std::move(fn), false); }
EventId schedule_in(Time dt, std::function<void()> fn) { return add(q().now + dt, std::move(fn), false); }
EventId schedule_world_at(Time t, std::function<void()> fn) { return add(t, std::move(fn), true); }
EventId schedule_world_in(Time dt, std::function<void()> fn) { return add(q().now + dt, std::move(fn), true); }

void cancel(EventId id)
{
    Queue &s = q();
    auto it = s.when.find(id);
    if (it == s.when.end())
        return;
    s.events.erase(std::make_pair(it->second, id));
    s.when.erase(it);
}

bool is_scheduled(EventId id) { return q().when.count(id) != 0; }

Time next_event_time()
{
    Queue &s = q();
    return s.events.empty() ? NEVER : s.events.begin()->first.first;
}

size_t pending_events() { return q().events.size(); }

bool run_next_event()
{
    Queue &s = q();
    if (s.events.empty())
        return false;
    auto it = s.events.begin();
    std::function<void()> fn = std::move(it->second.fn);
    s.now = it->first.first;
    s.when.erase(it->first.second);
    s.events.erase(it);
    fn();
    return true;
}

void advance_clock_to(Time t)
{
    if (t > q().now)
        q().now = t;
}

void drop_chip_events()
{
    Queue &s = q();
    for (auto it = s.events.begin(); it != s.events.end();) {
        if (!it->second.world) {
            s.when.erase(it->first.second);
            it = s.events.erase(it);
        } else {
            ++it;
        }
    }
}

void reset_time()
{
    Queue &s = q();
    s.events.clear();
    s.when.clear();
    s.now = 0;
}

} // namespace vchip
