// Host side of the event kernel: the stack model's native tasks and what tests can see.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ke.h"
#include "vchip/time.h"

namespace vchip::kernel {

struct Message {
    ke_msg_id_t id;
    ke_task_id_t dest;
    ke_task_id_t src;
    const uint8_t *param;
    uint16_t len;
};

using NativeHandler = std::function<int(const Message &)>;

// A task of the stack model; instances at or above idx_max are dropped like any other task's.
void create_native_task(uint8_t type, uint8_t idx_max, const char *name, NativeHandler handler);
bool task_exists(uint8_t type);

// Link-layer and L2CAP work: runs before timers and queued messages in Kernel_Schedule.
void post_stack_work(std::function<void()> work);

// Allocation and sending from internal code (the stack model).
template <typename T>
T *alloc(ke_msg_id_t id, ke_task_id_t dest, ke_task_id_t src, uint16_t extra = 0)
{
    return static_cast<T *>(ke_msg_alloc(id, dest, src, static_cast<uint16_t>(sizeof(T) + extra)));
}
void send_bytes(ke_msg_id_t id, ke_task_id_t dest, ke_task_id_t src, const void *param, uint16_t len);

struct LogEntry {
    Time t;
    ke_msg_id_t id;
    ke_task_id_t src;
    ke_task_id_t dest;
    std::vector<uint8_t> param;
    enum Outcome { HANDLED, SAVED, NO_HANDLER, INSTANCE_DROPPED, NO_TASK } outcome;
    uint64_t sent_seq; // order of sends and timer settings, across both
};
// Every message delivered to or sent by a task that is not the stack model's, while the log is
// kept (tests ask for it; a long run keeps nothing).
const std::vector<LogEntry> &log();
void clear_log();
void keep_log(bool on);

struct PendingTimer {
    ke_msg_id_t id;
    ke_task_id_t task;
    Time due;
    uint64_t set_seq;
};
std::vector<PendingTimer> pending_timers();
size_t queued_messages();

// Bytes the kernel heap may hold for messages; exhausting it resets the chip.
void set_heap_limit(size_t bytes);
size_t heap_in_use();
constexpr size_t DEFAULT_HEAP_LIMIT = 8192;

// Parameter bytes the message trace never shows (keys): it writes "xx" in their place. A mask
// covers `length` bytes from `offset`, again every `stride` bytes to the end of the parameters
// when stride is not 0 (packed arrays), and only when the byte at `when_offset` (if not -1) is
// `when_value` (a union that holds a key for some requests only).
struct TraceMask {
    ke_msg_id_t id;
    uint16_t offset, length;
    uint16_t stride = 0;
    int16_t when_offset = -1;
    uint8_t when_value = 0;
};
void set_trace_masks(std::vector<TraceMask> masks);
// The parameter bytes as the trace shows them, masked.
std::string masked_hex(ke_msg_id_t id, const uint8_t *param, size_t len);

// Display names for message and task ids, used by the trace.
void set_msg_name(ke_msg_id_t id, const char *name);
std::string msg_name(ke_msg_id_t id);
std::string task_name(ke_task_id_t id);
void set_task_name(uint8_t type, const char *name);

} // namespace vchip::kernel
