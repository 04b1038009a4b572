// The list of the simulator's features: their command-line options, subcommands and board
// commands for scripts.
#include "board_io.h"
#include "sim/central_cli.h"
#include "sim/cli.h"
#include "sim/script.h"

#include "afe_features.h"
#include "flash_file.h"

namespace sim {

// Gathers the options in a fixed order. A new feature joins the command line by being added here.
std::vector<CliOption> feature_options()
{
    std::vector<CliOption> all;
    all.push_back(flash_file_option());
    all.push_back(vcd_option());
    for (auto &o : board_io_options())
        all.push_back(o);
    for (auto &o : central_options())
        all.push_back(o);
    return all;
}

std::vector<CliSubcommand> subcommands()
{
    std::vector<CliSubcommand> all;
    all.push_back(bonds_subcommand());
    return all;
}

std::vector<BoardCommand> board_commands()
{
    std::vector<BoardCommand> all;
    all.push_back(afe_command());
    for (auto &c : board_io_commands())
        all.push_back(c);
    return all;
}

// Returns nullptr for an unknown name, which script code takes to mean that the word may be a
// central command. With duplicate names the first entry wins.
const BoardCommand *find_board_command(const std::string &name)
{
    // Built on the first call and kept, so the returned pointers stay valid while the program
    // runs.
    static const std::vector<BoardCommand> commands = board_commands();
    for (auto &c : commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

} // namespace sim
