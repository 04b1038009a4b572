// The virtual chip's core: its CPU runs the firmware image on a thread of its own, which hands
// control back to the simulator at the chip's sync points, so a run can stop at any simulated
// time and go on later. Resets restart the image from main with its memory at its load values.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vchip/time.h"

namespace vchip {

enum class StopReason {
    TIME_REACHED,  // the run reached its end time
    CONDITION,     // the run's condition held
    FAULT,         // the chip faulted; it stays stopped until a reset
    MAIN_RETURNED, // the image's main returned
};

const char *stop_reason_name(StopReason r);

// ---- Simulator side ----
// Loads a firmware image (a shared object) and powers the chip on; nothing runs until run_until.
bool chip_power_on(const std::string &image_path, std::string &error);
// The same for a firmware object module without main: the CPU thread runs `entry` in its place,
// from the top again after every reset (with the module reloaded, so symbols must be looked up
// afresh). Like main, the entry must not keep objects with destructors across firmware calls.
bool chip_power_on(const std::string &image_path, std::function<int()> entry, std::string &error);
// Runs the firmware until simulated time t, or until cond holds at a sync point.
StopReason chip_run_until(Time t, const std::function<bool()> &cond = {});
// Resets the chip before the next run continues (a reset pin, a watchdog).
void chip_request_reset(const std::string &reason);
// Resets every model without an image or a CPU thread, for tests that drive the chip's models
// and the kernel directly from the test's own thread.
void chip_bare_power_on();
// Stops the CPU thread and unloads the image.
void chip_power_off();
bool chip_powered();
const std::string &chip_image_path();
void *image_symbol(const char *name);

int chip_reset_count();
const std::vector<std::string> &chip_faults();
bool chip_cpu_halted(); // in a WFI loop with every interrupt line disabled
// The time before which only the queued events can make anything happen: the firmware sleeps in
// a WFI and the run goes on to its end without a condition. Zero otherwise (the firmware busy or
// in a delay, a condition that may stop the run at any event, events run outside a run).
Time chip_quiet_until();

// ---- Chip side ----
// Sync point: serves pending interrupts, performs a pending reset and hands control back when the
// run's end is due. Every platform entry calls it; it does nothing in internal code.
void cpu_sync();
// Busy-wait: time passes, events run and interrupts are served meanwhile.
void cpu_delay(Time dt);
// Idles to the next event (or the run's end).
void cpu_wait_event();
// The same where the firmware idles (a WFI, the kernel's scheduler with nothing to do): what it
// does on waking depends only on what the event changed, so a link may run empty events in bulk.
void cpu_idle_wait();
// Reports a fault: the run stops at the next sync point and the chip stays stopped.
void fault(const std::string &what);
// Resets the chip: at once from firmware context, at the next sync point from internal code.
void chip_reset(const char *reason);
void note_wfi();

// Code of the virtual chip that runs on behalf of the firmware (models, events, stack tasks)
// marks itself internal: sync points inside it neither yield nor serve interrupts.
struct Internal {
    Internal();
    ~Internal();
    Internal(const Internal &) = delete;
    Internal &operator=(const Internal &) = delete;
};
bool in_internal();

// Every model registers a reset function; resets run them in ascending order.
struct Component {
    Component(int order, const char *name, void (*reset)());
};

} // namespace vchip

namespace vchip {
// True while the components reset for a power-on rather than a chip reset.
bool resetting_from_power_on();
}
