// The central's script parser on any text, and a script that passes its checks run for a while
// on sensor_image (every checked line must be one that runs without harm).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "session.h"
#include "targets.h"
#include "sim/central_script.h"

int fuzz::script_input(const uint8_t *data, size_t size)
{
    std::istringstream text(std::string(reinterpret_cast<const char *>(data), size));
    sim::Script script;
    std::string error;
    if (!sim::parse_script(text, "fuzz", script, error))
        return 0;
    fuzz::Session s("sensor_image");
    vchip::Time end = s.sim.now() + 3 * fuzz::SEC;
    sim::run_script(script, s.sim, *s.central, end);
    s.run(end > s.sim.now() ? end - s.sim.now() : 0);
    return 0;
}
