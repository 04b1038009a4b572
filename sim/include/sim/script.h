// Commands of central scripts, all of one shape: a name, its usage ("adc VALUE"), the check of
// its arguments (the words after the name) that runs on every line before the run, and what it
// does in its turn. Board commands act on the board around the chip (front-end samples, the
// battery voltage, bytes arriving on the UART) at the script's current simulated time; the
// central's commands are in central_script.cpp.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sim {

using ScriptArgs = std::vector<std::string>;

template <class Run>
struct ScriptCommand {
    const char *name;  // "adc"
    const char *usage; // "adc VALUE"
    // False, and what is wrong in `error`, when the arguments cannot run.
    std::function<bool(const ScriptArgs &args, std::string &error)> check;
    std::function<Run> run;
};

// Acts on the board; returns the line the timeline prints for it.
using BoardCommand = ScriptCommand<std::string(const ScriptArgs &args)>;

std::vector<BoardCommand> board_commands();
const BoardCommand *find_board_command(const std::string &name);

} // namespace sim
