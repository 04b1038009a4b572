// One image freshly powered on with the air and the simulated central, for one fuzz input.
#pragma once

#include <memory>
#include <string>

#include "sim/air.h"
#include "sim/central.h"
#include "sim/simulator.h"

namespace fuzz {

using vchip::MS;
using vchip::SEC;

class Session {
public:
    explicit Session(const std::string &image);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Scans and connects; false when the link did not come up.
    bool connect();
    // Runs for dt of simulated time. A run that does not get there, or a chip that faulted, is a
    // fault of the code under test: the harness stops with a report.
    void run(vchip::Time dt);

    sim::Simulator sim;
    std::unique_ptr<sim::Air> air;
    std::unique_ptr<sim::Central> central;
};

} // namespace fuzz
