// Commands of a central script that act on the board around the chip (front-end samples, the
// battery voltage, bytes arriving on the UART) at the script's current simulated time. The
// script interpreter checks every line before the run and runs each command in its turn.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sim {

struct BoardCommand {
    const char *name;  // "adc"
    const char *usage; // "adc VALUE"
    // Checks the arguments (the words after the name) before the run.
    std::function<bool(const std::vector<std::string> &args, std::string &error)> check;
    // Acts; returns the line the timeline prints for it.
    std::function<std::string(const std::vector<std::string> &args)> run;
};

std::vector<BoardCommand> board_commands();
const BoardCommand *find_board_command(const std::string &name);

} // namespace sim
