// Extension points of the simulator's command line: each feature (capture writers, the central,
// flash files, board inputs) adds its options and subcommands here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace sim {

// What one run does; options add steps around the run.
struct RunSetup {
    std::string image;
    Time duration = 2 * vchip::SEC;
    bool duration_given = false; // --seconds was on the command line
    uint32_t trace = 0;
    bool quiet = false;
    using Step = std::function<bool(Simulator &, std::string &error)>;
    std::vector<Step> before_boot; // the chip is not powered yet (e.g. load a flash file)
    std::vector<Step> after_boot;  // powered, nothing has run (attach writers, the central)
    std::vector<Step> after_run;   // the run is over, the chip still powered (save files)
};

struct CliOption {
    const char *name;  // "--vcd"
    const char *value; // "FILE", or nullptr for a flag
    const char *help;
    // Records the option in the setup; false with an error for bad input (exit code 2).
    std::function<bool(const std::string &value, RunSetup &setup, std::string &error)> apply;
};

struct CliSubcommand {
    const char *name;  // "bonds"
    const char *usage; // "bonds FILE"
    const char *help;
    std::function<int(const std::vector<std::string> &args)> run; // args after the subcommand
};

// The feature options and subcommands, in the order --help lists them.
std::vector<CliOption> feature_options();
std::vector<CliSubcommand> subcommands();

} // namespace sim
