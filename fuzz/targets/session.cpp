/*
 * Boots an image for one fuzz input, joins a simulated central to it, and turns chip faults into
 * aborts, which libFuzzer reports as crashes.
 */
#include "session.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

Session::Session(const std::string &image)
{
    sim.boot_or_die(image);
    air = std::make_unique<sim::Air>();
    central = std::make_unique<sim::Central>(*air);
}

Session::~Session()
{
    // The central was built on the air, so it goes first.
    central.reset();
    air.reset();
    sim.power_off();
}

bool Session::connect()
{
    central->connect();
    sim.run_until([this] { return central->idle(); }, 20 * SEC);
    return central->connected();
}

void Session::run(vchip::Time dt)
{
    vchip::Time end = sim.now() + dt;
    vchip::StopReason why = sim.run_until(end);
    if (!sim.faults().empty()) {
        std::fprintf(stderr, "chip fault: %s\n", sim.faults().front().c_str());
        std::abort();
    }
    // A run that stops early for any other reason returns normally, short of its end.
    if (why == vchip::StopReason::TIME_REACHED && sim.now() < end) {
        std::fprintf(stderr, "simulated time stopped short of the run's end\n");
        std::abort();
    }
}

} // namespace fuzz
