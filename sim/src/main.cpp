// tarnbeacon-sim: runs a firmware image on the virtual chip and prints its timeline.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli_files.h"
#include "sim/cli.h"
#include "sim/parse.h"
#include "sim/simulator.h"
#include "sim/timeline.h"

namespace {

const char INTRO[] = "Runs a firmware image on the virtual chip in simulated time and prints its timeline.\n";

// Each option brings the function that main calls with its value. A null second field marks a
// flag, whose function gets an empty string. Returning false with e set ends the program as a
// usage error, so e needs a message on each failing path.
std::vector<sim::CliOption> core_options()
{
    return {
        {"--seconds", "S", "simulated time to run (default 2; decimals allowed)",
         [](const std::string &v, sim::RunSetup &s, std::string &e) {
             if (sim::parse_seconds(v, s.duration)) {
                 s.duration_given = true;
                 return true;
             }
             e = "bad number of seconds '" + v + "' (a positive decimal, e.g. 2 or 0.5)";
             return false;
         }},
        {"--trace", "LIST",
         "timeline categories, comma separated (default: all but reg,irq): chip reg pad kernel timer "
         "stack irq spi uart dma flash air att central board, or all",
         [](const std::string &v, sim::RunSetup &s, std::string &e) {
             std::string bad;
             if (vchip::trace::parse_categories(v, s.trace, bad))
                 return true;
             e = "unknown trace category '" + bad + "'";
             return false;
         }},
        {"--quiet", nullptr, "print no timeline, only the end of the run",
         [](const std::string &, sim::RunSetup &s, std::string &) {
             s.quiet = true;
             return true;
         }},
    };
}

void print_help(const std::vector<sim::CliOption> &options)
{
    std::printf("usage: tarnbeacon-sim IMAGE [options]\n");
    for (auto &c : sim::subcommands())
        std::printf("       tarnbeacon-sim %s\n", c.usage);
    std::printf("       tarnbeacon-sim --list\n\n%s\noptions:\n", INTRO);
    for (auto &o : options) {
        // A left column wider than 18 characters is not cut; it only pushes its help text to the
        // right.
        std::string left = std::string(o.name) + (o.value ? std::string(" ") + o.value : "");
        std::printf("  %-18s %s\n", left.c_str(), o.help);
    }
    std::printf("  %-18s %s\n  %-18s %s\n", "--list", "list the images", "--help", "this text");
    for (auto &c : sim::subcommands())
        std::printf("\n%s:\n  %s\n", c.usage, c.help);
}

int usage_error(const std::string &msg)
{
    // Status 2 means the command line was refused. main also returns it when the image does not
    // boot, and 1 when a step or the run itself fails.
    std::fprintf(stderr, "tarnbeacon-sim: %s\n(see tarnbeacon-sim --help)\n", msg.c_str());
    return 2;
}

// The image is one of the run's inputs: no output may overwrite it.
bool check_image(sim::RunSetup &setup, std::string &error)
{
    std::string path = sim::find_image(setup.image);
    if (!path.empty()) {
        setup.inputs.push_back({"the image", path});
        return true;
    }
    error = "no image named '" + setup.image + "'";
    std::vector<std::string> names = sim::image_names();
    if (!names.empty()) {
        error += " (images:";
        for (auto &n : names)
            error += " " + n;
        error += ")";
    }
    return false;
}

// Steps run in list order and the first failure skips the rest. The message is printed here, so
// callers only turn false into an exit status.
bool run_steps(std::vector<sim::RunSetup::Step> &steps, sim::Simulator &s)
{
    for (auto &step : steps) {
        std::string error;
        if (!step(s, error)) {
            std::fprintf(stderr, "tarnbeacon-sim: %s\n", error.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // A subcommand counts only as the first argument, and its result is the exit status. An image
    // of the same name can still be run by putting an option before it.
    if (!args.empty())
        for (auto &c : sim::subcommands())
            if (args[0] == c.name)
                return c.run(std::vector<std::string>(args.begin() + 1, args.end()));

    std::vector<sim::CliOption> options = core_options();
    for (auto &o : sim::feature_options())
        options.push_back(o);

    sim::RunSetup setup;
    setup.trace = sim::DEFAULT_TIMELINE;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (a == "--help" || a == "-h") {
            print_help(options);
            return 0;
        }
        if (a == "--list") {
            for (auto &n : sim::image_names())
                std::printf("%s\n", n.c_str());
            return 0;
        }
        if (!a.empty() && a[0] == '-') {
            const sim::CliOption *opt = nullptr;
            // The search goes on after a match, so of two options with one name the later wins,
            // and feature options come after the core ones.
            for (auto &o : options)
                if (a == o.name)
                    opt = &o;
            if (!opt)
                return usage_error("unknown option '" + a + "'");
            std::string value, error;
            if (opt->value) {
                if (i + 1 >= args.size())
                    return usage_error(std::string(opt->name) + " needs a value");
                // The next argument is taken as the value whatever it looks like: "--seconds
                // --list" hands "--list" to parse_seconds and lists nothing.
                value = args[++i];
            }
            if (!opt->apply(value, setup, error))
                return usage_error(error);
            continue;
        }
        if (!setup.image.empty())
            return usage_error("more than one image given ('" + setup.image + "', '" + a + "')");
        setup.image = a;
    }
    if (setup.image.empty())
        return usage_error("no image given");
    std::string error;
    // check_image goes first because it adds the image to setup.inputs, and a failure there keeps
    // its own message.
    if (!check_image(setup, error) || !sim::check_run_files(setup, error))
        return usage_error(error);

    // Declared before the timeline, so on an early return the timeline is destroyed first, which
    // removes its sink and flushes the output while the simulator still exists.
    sim::Simulator simulator;
    std::unique_ptr<sim::Timeline> timeline;
    if (!setup.quiet)
        timeline = std::make_unique<sim::Timeline>(std::cout, setup.trace);
    if (!run_steps(setup.before_boot, simulator))
        return 1;
    if (!simulator.boot(setup.image, error)) {
        // Flushes the lines printed so far before the error goes to stderr.
        timeline.reset();
        std::fprintf(stderr, "tarnbeacon-sim: %s\n", error.c_str());
        return 2;
    }
    if (!run_steps(setup.writers, simulator) || !run_steps(setup.after_boot, simulator))
        return 1;
    vchip::StopReason why = simulator.run_for(setup.duration);
    // The result is kept rather than acted on at once, so that the closing line and the faults are
    // printed even when a step failed.
    bool saved = run_steps(setup.after_run, simulator);
    // With the sink gone, nothing that power_off traces can follow the closing line.
    timeline.reset();
    std::printf("%s  end of run: %s, %d chip reset%s\n", sim::format_time(simulator.now()).c_str(),
                vchip::stop_reason_name(why), simulator.resets(), simulator.resets() == 1 ? "" : "s");
    for (auto &f : simulator.faults())
        std::fprintf(stderr, "fault: %s\n", f.c_str());
    bool clean = simulator.faults().empty();
    // Being set is enough; an empty value counts too.
    if (std::getenv("TARNBEACON_STATS"))
        std::fprintf(stderr, "events %llu\n", static_cast<unsigned long long>(vchip::events_run()));
    simulator.power_off();
    return clean && saved ? 0 : 1;
}
