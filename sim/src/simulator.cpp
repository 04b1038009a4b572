/*
 * Runs a firmware image on the virtual chip, together with the board model that belongs to it. A
 * name is resolved to a shared library, boot() powers the chip on with it and attaches the board,
 * and the run methods then advance simulated time. The state lies in the vchip and afe modules, to
 * which the methods forward, and not in the Simulator object. Two objects would therefore share
 * one chip, and destroying either powers it off.
 */
#include "sim/simulator.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ble_stack.h"
#include "sim/afe_board.h"
#include "vchip/kernel.h"

#ifndef TB_IMAGE_DIR
#error "TB_IMAGE_DIR names the folder of the built images"
#endif

namespace sim {
namespace {

bool file_exists(const std::string &p)
{
    struct stat sb;
    return stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

// The environment variable wins over the built-in folder, but set to an empty string it counts as
// unset.
std::string image_dir()
{
    const char *env = std::getenv("TARNBEACON_IMAGE_DIR");
    return env && *env ? env : TB_IMAGE_DIR;
}

} // namespace

// Gives the file names without ".so", sorted because readdir promises no order. A folder that
// cannot be opened gives an empty list, not an error.
std::vector<std::string> image_names()
{
    std::vector<std::string> names;
    DIR *d = opendir(image_dir().c_str());
    if (!d)
        return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0)
            names.push_back(n.substr(0, n.size() - 3));
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string find_image(const std::string &name)
{
    if (name.empty())
        return {};
    // A name with a slash is a path and is used as it stands, without the image folder or an added
    // ".so". An empty result means that there is no such file.
    if (name.find('/') != std::string::npos)
        return file_exists(name) ? name : std::string();
    std::string p = image_dir() + "/" + name + ".so";
    return file_exists(p) ? p : std::string();
}

void name_application_ids()
{
    using vchip::kernel::set_msg_name;
    set_msg_name(0x0F00, "APPM_DUMMY_MSG");
    set_msg_name(0x0F01, "APP_TEST_TIMER");
    set_msg_name(0x0F02, "APP_ADV_REDUCED_POWER");
    set_msg_name(0x0F03, "APP_ADV_WL_FILTERING");
    set_msg_name(0x0F04, "LED_TIMER");
    set_msg_name(0x0000, "UART_TEST_TIMER");
    vchip::kernel::set_task_name(TASK_APP, "APP");
}

Simulator::Simulator() = default;

Simulator::~Simulator() { power_off(); }

bool Simulator::boot(const std::string &image, std::string &error)
{
    std::string path = find_image(image);
    if (path.empty()) {
        error = "no image named '" + image + "'";
        auto names = image_names();
        if (!names.empty()) {
            error += " (images:";
            for (auto &n : names)
                error += " " + n;
            error += ")";
        }
        return false;
    }
    // The board of an earlier boot goes first, so it never sees the new chip start, and a failed
    // boot leaves none attached.
    afe::detach();
    if (!vchip::chip_power_on(path, error))
        return false;
    name_application_ids();
    // The board around the chip comes with the image, fresh at every power-on.
    if (const afe::Wiring *w = afe::wiring_for_image(path))
        afe::attach(*w);
    return true;
}

void Simulator::boot_or_die(const std::string &image)
{
    std::string error;
    if (!boot(image, error)) {
        std::fprintf(stderr, "cannot boot %s: %s\n", image.c_str(), error.c_str());
        std::abort();
    }
}

// Takes a span from now, while run_until(Time) takes a point in simulated time.
vchip::StopReason Simulator::run_for(Time dt) { return vchip::chip_run_until(vchip::now() + dt); }

vchip::StopReason Simulator::run_until(Time t) { return vchip::chip_run_until(t); }

// max_dt is again a span from now, and the stop reason tells whether the condition or the limit
// ended the run.
vchip::StopReason Simulator::run_until(const std::function<bool()> &cond, Time max_dt)
{
    return vchip::chip_run_until(vchip::now() + max_dt, cond);
}

Time Simulator::now() const { return vchip::now(); }

void Simulator::reset(const std::string &reason) { vchip::chip_request_reset(reason); }

// Can run twice for one simulator, as main calls it and the destructor calls it again.
void Simulator::power_off()
{
    vchip::chip_power_off();
    afe::detach();
}

const std::vector<std::string> &Simulator::faults() const { return vchip::chip_faults(); }

int Simulator::resets() const { return vchip::chip_reset_count(); }

void Simulator::missing(const char *name)
{
    std::fprintf(stderr, "the image has no symbol %s\n", name);
    std::abort();
}

} // namespace sim
