// The list of the simulator's features: their command-line options, subcommands and board
// commands for scripts.
#include "sim/central_cli.h"
#include "sim/cli.h"
#include "sim/script.h"

namespace sim {

std::vector<CliOption> feature_options()
{
    std::vector<CliOption> all;
    for (auto &o : central_options())
        all.push_back(o);
    return all;
}

std::vector<CliSubcommand> subcommands()
{
    std::vector<CliSubcommand> all;
    return all;
}

std::vector<BoardCommand> board_commands()
{
    std::vector<BoardCommand> all;
    return all;
}

const BoardCommand *find_board_command(const std::string &name)
{
    static const std::vector<BoardCommand> commands = board_commands();
    for (auto &c : commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

} // namespace sim
