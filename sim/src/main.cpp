// tarnbeacon-sim: runs a firmware image on the virtual chip and prints its timeline.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli_util.h"
#include "sim/simulator.h"
#include "sim/timeline.h"

namespace {

const char USAGE[] =
    "usage: tarnbeacon-sim IMAGE [options]\n"
    "       tarnbeacon-sim --list\n"
    "\n"
    "Runs a firmware image on the virtual chip in simulated time and prints its timeline.\n"
    "\n"
    "options:\n"
    "  --seconds S     simulated time to run (default 2; decimals allowed)\n"
    "  --trace LIST    timeline categories, comma separated (default: all but reg,irq);\n"
    "                  chip reg pad kernel timer stack irq spi uart dma flash air att\n"
    "                  central board, or all\n"
    "  --quiet         print no timeline, only the end of the run\n"
    "  --list          list the images\n"
    "  --help          this text\n";

struct Options {
    std::string image;
    vchip::Time duration = 2 * vchip::SEC;
    uint32_t trace = sim::DEFAULT_TIMELINE;
    bool quiet = false;
};

int usage_error(const std::string &msg)
{
    std::fprintf(stderr, "tarnbeacon-sim: %s\n(see tarnbeacon-sim --help)\n", msg.c_str());
    return 2;
}

bool take_value(int argc, char **argv, int &i, std::string &value)
{
    if (i + 1 >= argc)
        return false;
    value = argv[++i];
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        std::string v;
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "--list") {
            for (auto &n : sim::image_names())
                std::printf("%s\n", n.c_str());
            return 0;
        } else if (a == "--seconds") {
            if (!take_value(argc, argv, i, v))
                return usage_error("--seconds needs a value");
            if (!sim::parse_seconds(v, opt.duration))
                return usage_error("bad number of seconds '" + v + "' (a positive decimal, e.g. 2 or 0.5)");
        } else if (a == "--trace") {
            if (!take_value(argc, argv, i, v))
                return usage_error("--trace needs a list");
            std::string bad;
            if (!vchip::trace::parse_categories(v, opt.trace, bad))
                return usage_error("unknown trace category '" + bad + "'");
        } else if (a == "--quiet") {
            opt.quiet = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("unknown option '" + a + "'");
        } else if (opt.image.empty()) {
            opt.image = a;
        } else {
            return usage_error("more than one image given ('" + opt.image + "', '" + a + "')");
        }
    }
    if (opt.image.empty())
        return usage_error("no image given");

    sim::Simulator simulator;
    std::string error;
    std::unique_ptr<sim::Timeline> timeline;
    if (!opt.quiet)
        timeline = std::make_unique<sim::Timeline>(std::cout, opt.trace);
    if (!simulator.boot(opt.image, error)) {
        timeline.reset();
        std::fprintf(stderr, "tarnbeacon-sim: %s\n", error.c_str());
        return 2;
    }
    vchip::StopReason why = simulator.run_for(opt.duration);
    timeline.reset();
    std::printf("%s  end of run: %s, %d chip reset%s\n", sim::format_time(simulator.now()).c_str(),
                vchip::stop_reason_name(why), simulator.resets(), simulator.resets() == 1 ? "" : "s");
    for (auto &f : simulator.faults())
        std::fprintf(stderr, "fault: %s\n", f.c_str());
    simulator.power_off();
    return simulator.faults().empty() ? 0 : 1;
}
