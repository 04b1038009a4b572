#include "vchip/chip.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <csetjmp>

#include "vchip/irq.h"
#include "vchip/mem.h"
#include "vchip/trace.h"

namespace vchip {
namespace {

// Stored in pending_jump just before the longjmp; cpu_thread_main reads it there and ignores what
// setjmp returns.
enum Jump { JUMP_NONE, JUMP_RESET, JUMP_ABORT };

struct ComponentEntry {
    int order;
    const char *name;
    void (*reset)();
};

std::vector<ComponentEntry> &components()
{
    static std::vector<ComponentEntry> list;
    return list;
}

#if defined(__SANITIZE_ADDRESS__)
#define TB_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TB_ASAN_FIBERS 1
#endif
#endif

#ifdef TB_ASAN_FIBERS
// ASan's own swapcontext warns on first use; the switches are announced to it below instead, so
// the C library's is called directly.
int real_swapcontext(ucontext_t *from, const ucontext_t *to)
{
    using Fn = int (*)(ucontext_t *, const ucontext_t *);
    static Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "swapcontext"));
    return fn(from, to);
}
#define swapcontext real_swapcontext
extern "C" void __sanitizer_start_switch_fiber(void **fake_stack_save, const void *bottom, size_t size);
extern "C" void __sanitizer_finish_switch_fiber(void *fake_stack_save, const void **bottom_old, size_t *size_old);
#else
// Past the coroutine's first entry a switch is a _setjmp/_longjmp pair: swapcontext also saves
// and restores the signal mask, a system call each way, and nothing here changes the mask.
#define TB_JUMP_SWITCH 1
#endif

// The firmware's main runs as a coroutine on the simulator's own thread: a switch of contexts
// hands the chip over, with no second thread, lock or wake-up involved. Its stack is mapped
// lazily, so only the pages the firmware touches count.
constexpr size_t CPU_STACK_SIZE = 8u << 20;

struct Fiber {
    ucontext_t cpu_ctx;
    ucontext_t sim_ctx;
    void *stack = nullptr;
    bool running = false; // the coroutine has started and not yet returned
    bool on_cpu = false;  // control is inside the coroutine
    const void *sim_stack_bottom = nullptr;
    size_t sim_stack_size = 0;
#ifdef TB_JUMP_SWITCH
    jmp_buf cpu_jump, sim_jump;
    bool entered = false; // the coroutine has been switched into once since it was made
#endif
};

struct Cpu {
    Fiber fiber;
    bool powered = false;
    bool abort = false;
    Jump pending_jump = JUMP_NONE;
    bool reset_requested = false;
    std::string reset_reason;
    Time stop_at = 0;
    const std::function<bool()> *cond = nullptr;
    StopReason reason = StopReason::TIME_REACHED;
    bool fault_pending = false;
    bool main_returned = false;
    bool wfi_seen = false;
    bool in_run = false; // inside chip_run_until
    bool sleep_requested = false; // the wait that follows is an idle one, not a polling loop's
    bool asleep = false;          // in the WFI that runs the current event
    int internal = 0;
    void *image = nullptr;
    std::string image_path;
    std::function<int()> entry; // runs in place of the image's main when set
    int resets = 0;
    bool power_on_reset = false;
    std::vector<std::string> faults;
    jmp_buf top;
};

// A plain global: it is asked for at every sync point.
Cpu the_cpu;

inline Cpu &cpu() { return the_cpu; }

bool on_cpu_thread() { return the_cpu.powered && the_cpu.fiber.on_cpu; }

void cpu_thread_main();

void fiber_entry()
{
#ifdef TB_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(nullptr, &the_cpu.fiber.sim_stack_bottom, &the_cpu.fiber.sim_stack_size);
#endif
    cpu_thread_main();
    Fiber &f = the_cpu.fiber;
    f.running = false;
    f.on_cpu = false;
#ifdef TB_ASAN_FIBERS
    // The coroutine ends here: ASan may forget its fake stack.
    __sanitizer_start_switch_fiber(nullptr, f.sim_stack_bottom, f.sim_stack_size);
#endif
#ifdef TB_JUMP_SWITCH
    _longjmp(f.sim_jump, 1); // sim_ctx is as old as the first entry: the simulator waits in sim_jump
#endif
    // Returning resumes sim_ctx through uc_link.
}

// From the simulator into the coroutine; returns when the coroutine hands back or ends.
void switch_to_cpu()
{
    Fiber &f = the_cpu.fiber;
    f.on_cpu = true;
#ifdef TB_ASAN_FIBERS
    void *fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, f.stack, CPU_STACK_SIZE);
#endif
#ifdef TB_JUMP_SWITCH
    if (_setjmp(f.sim_jump) == 0) {
        if (f.entered)
            _longjmp(f.cpu_jump, 1);
        f.entered = true;
        swapcontext(&f.sim_ctx, &f.cpu_ctx);
    }
#else
    swapcontext(&f.sim_ctx, &f.cpu_ctx);
#endif
#ifdef TB_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    f.on_cpu = false;
}

// From the coroutine back to the simulator; returns when the simulator switches in again.
void switch_to_sim()
{
    Fiber &f = the_cpu.fiber;
    f.on_cpu = false;
#ifdef TB_ASAN_FIBERS
    void *fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, f.sim_stack_bottom, f.sim_stack_size);
#endif
#ifdef TB_JUMP_SWITCH
    if (_setjmp(f.cpu_jump) == 0)
        _longjmp(f.sim_jump, 1);
#else
    swapcontext(&f.cpu_ctx, &f.sim_ctx);
#endif
#ifdef TB_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(fake, &f.sim_stack_bottom, &f.sim_stack_size);
#endif
    f.on_cpu = true;
}

bool start_fiber()
{
    Fiber &f = the_cpu.fiber;
    if (!f.stack) {
        void *p = mmap(nullptr, CPU_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            return false;
        f.stack = p;
    }
    getcontext(&f.cpu_ctx);
    f.cpu_ctx.uc_stack.ss_sp = f.stack;
    f.cpu_ctx.uc_stack.ss_size = CPU_STACK_SIZE;
    f.cpu_ctx.uc_link = &f.sim_ctx;
    makecontext(&f.cpu_ctx, fiber_entry, 0);
    f.running = true;
#ifdef TB_JUMP_SWITCH
    f.entered = false;
#endif
    return true;
}

bool load_image(std::string &error)
{
    Cpu &c = cpu();
    // Clears any older error, so the message read below belongs to this dlopen.
    dlerror();
    void *h = dlopen(c.image_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char *e = dlerror();
        error = e ? e : "cannot load image";
        return false;
    }
    if (!c.entry && !dlsym(h, "main")) {
        error = "image has no main: " + c.image_path;
        dlclose(h);
        return false;
    }
    c.image = h;
    return true;
}

void unload_image()
{
    Cpu &c = cpu();
    if (!c.image)
        return;
    dlclose(c.image);
    c.image = nullptr;
    // A reset must bring every firmware global back to its load value, so the image has to leave
    // memory for good; an image pinned in memory would keep the last run's state.
    void *still = dlopen(c.image_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD gives a handle only if the image is still resident, and that handle is a new
    // reference which has to be closed.
    if (still) {
        dlclose(still);
        fault("firmware image stayed loaded after unload; its globals would survive a reset");
    }
}

void reset_components()
{
    // Sorts a copy; components with equal order keep their registration order.
    auto list = components();
    std::stable_sort(list.begin(), list.end(), [](auto &a, auto &b) { return a.order < b.order; });
    // Keeps simulator calls made by the reset functions from yielding or jumping.
    Internal in;
    for (auto &e : list)
        e.reset();
    irq::bind_firmware_vectors();
    mem::map_image_ram(image_symbol("main"));
}

void do_reset(const std::string &reason)
{
    Cpu &c = cpu();
    trace::emit(trace::chip, "chip", "reset: " + reason);
    drop_chip_events();
    unload_image();
    std::string error;
    if (!load_image(error)) {
        fault("cannot reload image: " + error);
        return;
    }
    c.power_on_reset = false;
    reset_components();
    c.resets++;
    c.fault_pending = false;
    c.main_returned = false;
    c.wfi_seen = false;
    c.sleep_requested = c.asleep = false;
    c.reset_requested = false;
}

void hand_back(StopReason r)
{
    cpu().reason = r;
    switch_to_sim();
}

[[noreturn]] void jump_to_top(Jump j)
{
    cpu().pending_jump = j;
    longjmp(cpu().top, 1);
}

// Hands control back to the simulator; returns when the next run starts.
void cpu_yield(StopReason r)
{
    // The flags are read after hand_back has returned and released its lock, since longjmp would
    // skip the unlock. Abort is tested first, so a power-off wins over a requested reset.
    hand_back(r);
    Cpu &c = cpu();
    if (c.abort)
        jump_to_top(JUMP_ABORT);
    if (c.reset_requested)
        jump_to_top(JUMP_RESET);
}

// Time is tested before the condition, so when both hold the run ends with TIME_REACHED.
bool stop_due(StopReason &why)
{
    Cpu &c = cpu();
    if (now() >= c.stop_at) {
        why = StopReason::TIME_REACHED;
        return true;
    }
    if (c.cond && *c.cond && (*c.cond)()) {
        why = StopReason::CONDITION;
        return true;
    }
    return false;
}

void run_main()
{
    Cpu &c = cpu();
    const char *name = c.entry ? "entry" : "main";
    trace::emit(trace::chip, "cpu", name);
    // main is looked up on each start, because a reset reloads the image and its address may
    // change.
    int rc = c.entry ? c.entry() : reinterpret_cast<int (*)()>(dlsym(c.image, "main"))();
    trace::emit(trace::chip, "cpu", trace::fmt("%s returned %d", name, rc));
    c.main_returned = true;
    // Later runs come back at once with MAIN_RETURNED; only a reset or power-off jump leaves this
    // loop.
    for (;;)
        cpu_yield(StopReason::MAIN_RETURNED);
}

void cpu_thread_main()
{
    Cpu &c = cpu();
    setjmp(c.top);
    // Every reset and the final abort come back here, with the firmware's stack abandoned.
    if (c.abort || c.pending_jump == JUMP_ABORT)
        return;
    if (c.pending_jump == JUMP_RESET || c.reset_requested) {
        c.pending_jump = JUMP_NONE;
        do_reset(c.reset_reason);
    }
    if (c.fault_pending) {
        for (;;)
            cpu_yield(StopReason::FAULT);
    }
    run_main();
}

} // namespace

const char *stop_reason_name(StopReason r)
{
    switch (r) {
    case StopReason::TIME_REACHED:
        return "time reached";
    case StopReason::CONDITION:
        return "condition met";
    case StopReason::FAULT:
        return "fault";
    case StopReason::MAIN_RETURNED:
        return "main returned";
    }
    return "?";
}

Component::Component(int order, const char *name, void (*reset)())
{
    components().push_back({order, name, reset});
}

Internal::Internal() { cpu().internal++; }
Internal::~Internal() { cpu().internal--; }
bool in_internal() { return cpu().internal > 0; }

// True only while power-on resets the components, so they can tell a cold start from a reset that
// must keep their contents.
bool resetting_from_power_on() { return cpu().power_on_reset; }

bool chip_power_on(const std::string &image_path, std::string &error)
{
    return chip_power_on(image_path, {}, error);
}

bool chip_power_on(const std::string &image_path, std::function<int()> entry, std::string &error)
{
    Cpu &c = cpu();
    if (c.powered)
        chip_power_off();
    c.image_path = image_path;
    c.entry = std::move(entry);
    c.faults.clear();
    c.resets = 0;
    c.abort = false;
    c.pending_jump = JUMP_NONE;
    c.reset_requested = false;
    c.fault_pending = false;
    c.main_returned = false;
    c.wfi_seen = false;
    c.internal = 0;
    reset_time();
    if (!load_image(error))
        return false;
    c.power_on_reset = true;
    reset_components();
    c.power_on_reset = false;
    trace::emit(trace::chip, "chip", "power-on, image " + image_path);
    if (!start_fiber()) {
        error = "cannot map the firmware's stack";
        unload_image();
        return false;
    }
    c.powered = true;
    return true;
}

// Starts the components without image or CPU thread: delays then run events directly on the
// caller's thread, and chip_run_until answers FAULT.
void chip_bare_power_on()
{
    Cpu &c = cpu();
    if (c.powered)
        chip_power_off();
    c.faults.clear();
    c.resets = 0;
    c.fault_pending = false;
    c.internal = 0;
    reset_time();
    c.power_on_reset = true;
    reset_components();
    c.power_on_reset = false;
}

StopReason chip_run_until(Time t, const std::function<bool()> &cond)
{
    Cpu &c = cpu();
    if (!c.powered)
        return StopReason::FAULT;
    if (cond && cond())
        return StopReason::CONDITION;
    if (now() >= t && !c.reset_requested)
        return StopReason::TIME_REACHED;
    c.stop_at = t;
    c.cond = &cond;
    c.in_run = true;
    switch_to_cpu();
    c.in_run = false;
    c.cond = nullptr;
    return c.reason;
}

void chip_request_reset(const std::string &reason)
{
    Cpu &c = cpu();
    c.reset_requested = true;
    c.reset_reason = reason;
}

void chip_power_off()
{
    Cpu &c = cpu();
    if (!c.powered)
        return;
    c.abort = true;
    while (c.fiber.running)
        switch_to_cpu();
    c.powered = false;
    {
        Internal in;
        drop_chip_events();
    }
    unload_image();
    reset_time();
}

bool chip_powered() { return cpu().powered; }
const std::string &chip_image_path() { return cpu().image_path; }

void *image_symbol(const char *name)
{
    Cpu &c = cpu();
    return c.image ? dlsym(c.image, name) : nullptr;
}

int chip_reset_count() { return cpu().resets; }
const std::vector<std::string> &chip_faults() { return cpu().faults; }
bool chip_cpu_halted() { return cpu().wfi_seen && !irq::any_enabled(); }

Time chip_quiet_until()
{
    const Cpu &c = cpu();
    if (!c.in_run || !c.asleep || (c.cond && *c.cond))
        return 0;
    return c.stop_at;
}

void cpu_sync()
{
    Cpu &c = cpu();
    if (c.internal || !on_cpu_thread())
        return;
    // Everything is checked again after each yield, because the simulator may have asked for a
    // reset or set a new stop time meanwhile. A pending fault is not cleared here, so it stops
    // each run until a reset or power-off.
    for (;;) {
        if (c.reset_requested)
            jump_to_top(JUMP_RESET);
        if (c.fault_pending) {
            cpu_yield(StopReason::FAULT);
            continue;
        }
        irq::serve();
        StopReason why;
        if (stop_due(why)) {
            cpu_yield(why);
            continue;
        }
        return;
    }
}

static void run_one_event()
{
    Internal in;
    run_next_event();
}

void cpu_delay(Time dt)
{
    Cpu &c = cpu();
    Time target = now() + dt;
    if (c.internal || !on_cpu_thread()) {
        while (next_event_time() <= target)
            run_one_event();
        advance_clock_to(target);
        return;
    }
    // With the clock at 100, dt 50 and stop_at 120, an event due at 110 runs, then the clock goes
    // to 120 and cpu_sync yields. If the next run stops at 200, the delay continues to its target
    // of 150 and returns.
    for (;;) {
        cpu_sync();
        Time next = next_event_time();
        if (next <= target && next < c.stop_at) {
            run_one_event();
            continue;
        }
        if (target <= c.stop_at) {
            advance_clock_to(target);
            break;
        }
        advance_clock_to(c.stop_at);
    }
    cpu_sync();
}

void cpu_idle_wait()
{
    cpu().sleep_requested = true;
    cpu_wait_event();
}

void cpu_wait_event()
{
    Cpu &c = cpu();
    const bool from_wfi = c.sleep_requested;
    c.sleep_requested = false;
    if (c.internal || !on_cpu_thread()) {
        run_one_event();
        return;
    }
    cpu_sync();
    if (next_event_time() >= c.stop_at) {
        advance_clock_to(c.stop_at);
        cpu_sync();
        return;
    }
    c.asleep = from_wfi;
    run_one_event();
    c.asleep = false;
    cpu_sync();
}

// Only records the fault and returns; the CPU thread stops at its next cpu_sync, so the caller has
// to back out by itself.
void fault(const std::string &what)
{
    Cpu &c = cpu();
    c.faults.push_back(what);
    c.fault_pending = true;
    trace::emit(trace::chip, "chip", "FAULT: " + what);
}

// Takes a plain string: from firmware context it does not return, and nothing on the stack gets
// destroyed on the way out.
void chip_reset(const char *reason)
{
    Cpu &c = cpu();
    c.reset_reason = reason;
    c.reset_requested = true;
    // Under an Internal guard or on another thread the call returns, and the request waits for the
    // next cpu_sync.
    if (!c.internal && on_cpu_thread())
        jump_to_top(JUMP_RESET);
}

void note_wfi()
{
    Cpu &c = cpu();
    c.sleep_requested = true;
    if (!c.wfi_seen && !irq::any_enabled()) {
        c.wfi_seen = true;
        trace::emit(trace::chip, "cpu", "halted: waiting for an interrupt with every line disabled");
    }
}

} // namespace vchip
