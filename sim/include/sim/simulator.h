// The simulator: boots a firmware image on the virtual chip and runs it in simulated time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vchip/chip.h"
#include "vchip/time.h"

namespace sim {

using vchip::Time;

// Images built next to the simulator, by name ("sensor_image").
std::vector<std::string> image_names();
// The path of an image given by name or by path; empty when there is none.
std::string find_image(const std::string &name_or_path);

class Simulator {
public:
    Simulator();
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Powers the chip on with the image; nothing runs before the first run call.
    bool boot(const std::string &image, std::string &error);
    void boot_or_die(const std::string &image);

    vchip::StopReason run_for(Time dt);
    vchip::StopReason run_until(Time t);
    // Runs until cond holds at one of the chip's sync points, for at most max_dt.
    vchip::StopReason run_until(const std::function<bool()> &cond, Time max_dt);

    Time now() const;
    void reset(const std::string &reason);
    void power_off();

    // A firmware global of the running image. Pointers do not survive a chip reset.
    template <typename T>
    T *symbol(const char *name) const
    {
        return static_cast<T *>(vchip::image_symbol(name));
    }
    template <typename T>
    T &global(const char *name) const
    {
        T *p = symbol<T>(name);
        if (!p)
            missing(name);
        return *p;
    }

    const std::vector<std::string> &faults() const;
    int resets() const;

private:
    [[noreturn]] static void missing(const char *name);
};

// Readable names for the application's own message and task ids in the trace.
void name_application_ids();

} // namespace sim
