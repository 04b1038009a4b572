/*
 * Builds the command-line option that records the pads and the script command that changes a
 * front-end register. The option's parser only registers steps in the run setup, which open the
 * trace and later close it; the command validates its words first and passes them to the board
 * when its turn comes.
 */
#include "afe_features.h"

#include <memory>

#include "cli_files.h"
#include "sim/afe_board.h"
#include "sim/parse.h"
#include "sim/vcd.h"
#include "vchip/trace.h"

namespace sim {

CliOption vcd_option()
{
    return {"--vcd", "FILE", "write the pads' levels as a VCD trace (GTKWave, PulseView, sigrok-cli)",
            [](const std::string &path, RunSetup &setup, std::string &error) {
                if (!add_output(setup, "--vcd", path, "VCD file", error))
                    return false;
                // Shared by the open and close steps, which outlive this parser; the last of them
                // to go destroys the writer.
                auto writer = std::make_shared<VcdWriter>();
                setup.writers.push_back(
                    [writer, path](Simulator &, std::string &e) { return writer->open(path, e); });
                setup.after_run.push_back([writer](Simulator &, std::string &e) { return writer->close(e); });
                return true;
            }};
}

BoardCommand afe_command()
{
    return {"afe", "afe CHIP REG VALUE",
            [](const std::vector<std::string> &args, std::string &error) {
                uint64_t v;
                if (args.size() != 3) {
                    error = "afe takes CHIP REG VALUE (e.g. afe 1 46 0x123456)";
                    return false;
                }
                // parse_number checks the upper limit only, so chip 0 needs its own test.
                if (!parse_number(args[0], afe::CHIPS, v) || v < 1) {
                    error = "chip '" + args[0] + "' is not 1 or 2";
                    return false;
                }
                if (!parse_number(args[1], afe::REGISTERS - 1, v)) {
                    error = "register '" + args[1] + "' is not a number from 0 to 255";
                    return false;
                }
                if (!parse_number(args[2], afe::DATA_MASK, v)) {
                    error = "value '" + args[2] + "' is not a 24-bit number (0 to 0xFFFFFF)";
                    return false;
                }
                return true;
            },
            [](const std::vector<std::string> &args) {
                // Results go unchecked because the check above accepted the same words with the
                // same limits: "afe 1 46 0x123456" sets register 46 of chip 1.
                uint64_t chip = 0, reg = 0, value = 0;
                parse_number(args[0], afe::CHIPS, chip);
                parse_number(args[1], afe::REGISTERS - 1, reg);
                parse_number(args[2], afe::DATA_MASK, value);
                // Tested at run time, since the check sees the words alone and not which board is
                // attached.
                if (!afe::attached())
                    return std::string("afe: this image's board has no front ends; nothing set");
                afe::set_reg(static_cast<int>(chip), static_cast<int>(reg), static_cast<uint32_t>(value));
                return vchip::trace::fmt("AFE%u register %u = 0x%06x", static_cast<unsigned>(chip),
                                         static_cast<unsigned>(reg), static_cast<unsigned>(value));
            }};
}

} // namespace sim
