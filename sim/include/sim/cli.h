// Extension points of the simulator's command line: each feature (capture writers, the central,
// flash files, board inputs) adds its options and subcommands here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace sim {

// A file a run reads or writes, with the option that named it ("--pcap", or "the image").
struct RunFile {
    std::string role;
    std::string path;
};

// What one run does; options add steps around the run. Options only check and record: no file
// is opened for writing before the whole command line has been checked.
struct RunSetup {
    std::string image;
    Time duration = 2 * vchip::SEC;
    bool duration_given = false; // --seconds was on the command line
    uint32_t trace = 0;
    bool quiet = false;
    std::vector<RunFile> inputs;  // read before the run (a script): no output may be one of them
    std::vector<RunFile> outputs; // written by the run (the flash file too): no two may be one file
    using Step = std::function<bool(Simulator &, std::string &error)>;
    std::vector<Step> before_boot; // the chip is not powered yet (e.g. load a flash file)
    std::vector<Step> writers;     // powered, nothing has run: open the files that follow the whole run
    std::vector<Step> after_boot;  // then the rest (the central, whose script may already run here)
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
