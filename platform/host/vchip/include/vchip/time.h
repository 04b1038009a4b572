// Simulated time of the virtual chip: a deterministic event queue, nanosecond resolution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vchip {

using Time = uint64_t; // nanoseconds since power-on
constexpr Time NS = 1;
constexpr Time US = 1000;
constexpr Time MS = 1000 * US;
constexpr Time SEC = 1000 * MS;
constexpr Time NEVER = UINT64_MAX;

using EventId = uint64_t;

Time now();

// Events run in time order, ties in the order they were scheduled. They run inside the virtual
// chip and must not call back into the firmware. Chip events belong to the chip's models and are
// dropped by a chip reset; world events (the central, the air, scripts) outlive resets.
EventId schedule_at(Time t, std::function<void()> fn);
EventId schedule_in(Time dt, std::function<void()> fn);
EventId schedule_world_at(Time t, std::function<void()> fn);
EventId schedule_world_in(Time dt, std::function<void()> fn);
void cancel(EventId id);
bool is_scheduled(EventId id);
Time next_event_time();
// The time of the earliest event other than `id` (NEVER when there is none).
Time next_event_time_except(EventId id);
// Events scheduled and not yet run or cancelled, chip and world alike.
size_t pending_events();
// Events run since power-on (for the speed benchmark).
uint64_t events_run();

// Runs the earliest event (moving the clock to its time); false when none is scheduled.
bool run_next_event();
// Moves the clock forward without running events; the caller ran every event before t.
void advance_clock_to(Time t);

void drop_chip_events();
void reset_time(); // power-on: clock to 0, every event dropped

} // namespace vchip
