// --central, --central-keys, --pcap, --air-loss and --seed: the world around the chip for one run of the
// command line. With a script and no --seconds, the run lasts until the script ends and one
// second more (at most ten simulated minutes of script); with --seconds it lasts exactly that
// long and lines that do not fit are not run.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

#include "central_keys_file.h"
#include "cli_files.h"
#include "flash_file.h"
#include "sim/air.h"
#include "sim/central.h"
#include "sim/central_cli.h"
#include "sim/central_script.h"
#include "sim/parse.h"
#include "sim/pcap.h"
#include "vchip/random.h"
#include "vchip/trace.h"

namespace sim {
namespace {

constexpr Time AFTER_SCRIPT = 1 * vchip::SEC;
constexpr Time SCRIPT_CAP = 600 * vchip::SEC;

// What the options gathered, and the objects built from it once the chip has booted. The central
// is declared after the air, so it is destroyed first even without close_world; its destructor
// still detaches its radios from the air.
struct World {
    bool step_added = false;
    bool have_script = false;
    Script script;
    std::string pcap_path;
    std::string keys_path; // --central-keys
    CentralKeys keys;      // what the file held at the start
    double loss = 0;
    uint64_t seed = 1;
    std::unique_ptr<Air> air;
    std::unique_ptr<PcapWriter> pcap;
    std::unique_ptr<Central> central;
};

World &world()
{
    static World w;
    return w;
}

// Builds the air, the capture and the central in that order, then runs the whole script inside
// this after-boot step. What it leaves in setup.duration is the time still to be simulated
// afterwards.
bool setup_world(Simulator &sim, RunSetup &setup, std::string &error)
{
    World &w = world();
    w.air = std::make_unique<Air>();
    if (w.loss > 0)
        w.air->set_loss_rate(w.loss, w.seed);
    // The capture is opened before the script runs, so it is in place for the script's first
    // packet.
    if (!w.pcap_path.empty()) {
        w.pcap = std::make_unique<PcapWriter>(*w.air, w.pcap_path);
        if (!w.pcap->ok()) {
            error = w.pcap->error();
            return false;
        }
    }
    // With only a capture, a loss rate or a key file there is an air but no central, and the
    // duration stays as given.
    if (!w.have_script)
        return true;
    Central::Config cfg;
    cfg.seed = w.seed;
    w.central = std::make_unique<Central>(*w.air, cfg);
    if (!w.keys_path.empty()) {
        // Stored before the script starts, so its first connection can already use them.
        w.central->set_stored_keys(w.keys);
        vchip::trace::emit(vchip::trace::central, "central",
                           std::to_string(w.keys.size()) + " stored identities from " + w.keys_path);
    }
    Time start = sim.now();
    Time end = setup.duration_given ? start + setup.duration : start + SCRIPT_CAP;
    ScriptOutcome out = run_script(w.script, sim, *w.central, end);
    // With --seconds 10 and a script that ends after 4 s, 6 s remain. A script that used up the
    // time leaves 0, and the comparison keeps the difference from going below zero. Without
    // --seconds, a script stopped by the cap gets no extra second.
    if (setup.duration_given)
        setup.duration = sim.now() < end ? end - sim.now() : 0;
    else
        setup.duration = out.completed ? AFTER_SCRIPT : 0;
    return true;
}

// Goes through all steps even after a failure and reports the first error: a capture that cannot
// be closed does not keep the keys from being saved.
bool close_world(std::string &error)
{
    World &w = world();
    bool ok = true;
    if (w.pcap && !w.pcap->close()) {
        error = w.pcap->error();
        ok = false;
    }
    // Without a script there was no central, so the key file is left as it was.
    if (w.central && !w.keys_path.empty()) {
        std::string e;
        if (replace_key_file(w.keys_path, encode_central_keys(w.central->stored_keys()), "central keys file", e))
            vchip::trace::emit(vchip::trace::central, "central", "stored keys saved to " + w.keys_path);
        else if (ok) {
            error = e;
            ok = false;
        }
    }
    // The central goes before the air because its destructor detaches its radios from it.
    w.central.reset();
    w.pcap.reset();
    w.air.reset();
    return ok;
}

void add_steps(RunSetup &setup)
{
    World &w = world();
    // Several options call this in any order; the flag keeps the world from being set up and
    // closed twice.
    if (w.step_added)
        return;
    w.step_added = true;
    // The boot step reads the setup through this pointer when it runs, not now, so a duration
    // given after --central still counts. The setup must outlive the run's steps.
    RunSetup *s = &setup;
    setup.after_boot.push_back([s](Simulator &sim, std::string &error) { return setup_world(sim, *s, error); });
    setup.after_run.push_back([](Simulator &, std::string &error) { return close_world(error); });
}

bool read_script(const std::string &source, Script &out, std::string &error)
{
    if (source == "-")
        return parse_script(std::cin, "<stdin>", out, error);
    std::ifstream f(source);
    if (!f) {
        error = "cannot read central script '" + source + "'";
        return false;
    }
    return parse_script(f, source, out, error);
}

} // namespace

std::vector<CliOption> central_options()
{
    return {
        {"--central", "SCRIPT",
         "run a central script (a file, or - for standard input) against the image; see the README",
         [](const std::string &v, RunSetup &s, std::string &e) {
             World &w = world();
             if (w.have_script) {
                 e = "--central given twice";
                 return false;
             }
             if (!read_script(v, w.script, e))
                 return false;
             // Standard input is no file, so it is not listed among the inputs.
             if (v != "-")
                 s.inputs.push_back({"--central", v});
             // Set only after the script has parsed, since setup_world takes it as the sign that
             // w.script can be run.
             w.have_script = true;
             add_steps(s);
             return true;
         }},
        {"--central-keys", "FILE",
         "keep the keys the central's pairings stored (per its identity) in FILE: the central starts with them (a "
         "missing file is none) and the run ends by saving them; the file holds keys, readable by its owner only",
         [](const std::string &v, RunSetup &s, std::string &e) {
             World &w = world();
             if (given_before(s, "--central-keys", e))
                 return false;
             if (v.empty()) {
                 e = "--central-keys needs a file name";
                 return false;
             }
             // Read while the options are parsed, so a bad file stops the program before any
             // simulated time is spent. A missing file is accepted.
             KeysFile loaded = read_central_keys(v, w.keys, e);
             if (loaded == KeysFile::BAD)
                 return false;
             // Tested up front, because finding out at the end would lose the keys of a finished
             // run.
             std::string why = why_flash_file_cannot_be_saved(v);
             if (!why.empty()) {
                 e = "central keys file '" + v + "' cannot be " +
                     (loaded == KeysFile::MISSING ? "created" : "saved") + ": " + why;
                 return false;
             }
             s.outputs.push_back({"--central-keys", v});
             // Set after the checks above; a path that is not empty is what makes the run load and
             // save keys.
             w.keys_path = v;
             add_steps(s);
             return true;
         }},
        {"--pcap", "FILE", "write the air traffic to a pcap capture (link type 256) that Wireshark opens",
         [](const std::string &v, RunSetup &s, std::string &e) {
             if (!add_output(s, "--pcap", v, "capture file", e))
                 return false;
             world().pcap_path = v;
             add_steps(s);
             return true;
         }},
        {"--air-loss", "P", "lose each packet on air with probability P (0 to 1; seeded by --seed)",
         [](const std::string &v, RunSetup &s, std::string &e) {
             char *end = nullptr;
             double p = std::strtod(v.c_str(), &end);
             // An empty text needs its own test, as strtod would stop at its end without
             // complaint. The range is written as a negated "inside" test because strtod accepts
             // "nan", which is neither below 0 nor above 1 but fails this form.
             if (v.empty() || *end || !(p >= 0 && p <= 1)) {
                 e = "bad loss probability '" + v + "' (a number from 0 to 1)";
                 return false;
             }
             world().loss = p;
             add_steps(s);
             return true;
         }},
        {"--seed", "N", "seed of the central's, the air's and the chip's random numbers (default 1)",
         [](const std::string &v, RunSetup &, std::string &e) {
             uint64_t n;
             if (!parse_number(v, UINT64_MAX, n)) {
                 e = "bad seed '" + v + "' (a decimal or 0x number)";
                 return false;
             }
             // Kept for the central and the air, which read it at setup, so --seed may stand
             // before or after the other options. The chip's generator is seeded right here, and
             // --seed alone adds no air.
             world().seed = n;
             vchip::set_random_seed(n);
             return true;
         }},
    };
}

} // namespace sim
