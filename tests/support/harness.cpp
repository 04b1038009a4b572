/*
 * Boots a simulated image before each test, powers it off afterwards, and filters the simulator's
 * global logs into results a test can compare. Booting clears the write log and the kernel log
 * first, so the query functions see only what happened since the last boot. Those functions return
 * copies or an index, never references into the logs. Trace lines take another path: a registered
 * sink pushes them into the capture object as they are emitted.
 */
#include "harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sim/timeline.h"
#include "vchip/chip.h"

namespace tbtest {

TraceCapture::TraceCapture(uint32_t mask)
{
    // The sink holds this object's address, which is why the class can't be copied and the
    // destructor must unregister it.
    sink_ = vchip::trace::add_sink(mask, [this](const vchip::trace::Line &l) { lines_.push_back(l); });
}

TraceCapture::~TraceCapture() { vchip::trace::remove_sink(sink_); }

std::string TraceCapture::text() const
{
    std::string out;
    for (auto &l : lines_)
        out += sim::format_time(l.t) + "  " + l.source + "  " + l.text + "\n";
    return out;
}

bool TraceCapture::contains(const std::string &needle) const
{
    for (auto &l : lines_)
        if (l.text.find(needle) != std::string::npos)
            return true;
    return false;
}

void ImageTest::SetUp()
{
    // Logging is switched on before the boot so that register writes made while booting are
    // recorded too.
    vchip::regs::set_write_log(true);
    vchip::regs::clear_write_log();
    vchip::kernel::clear_log();
    sim.boot_or_die(image_);
}

void ImageTest::TearDown()
{
    sim.power_off();
    vchip::regs::set_write_log(false);
    vchip::regs::clear_write_log();
}

void ImageTest::reboot()
{
    // Power goes off before the logs are cleared, so nothing recorded during the shutdown shows up
    // as part of the new boot.
    sim.power_off();
    vchip::regs::clear_write_log();
    vchip::kernel::clear_log();
    sim.boot_or_die(image_);
}

std::vector<vchip::kernel::LogEntry> messages(ke_msg_id_t id)
{
    std::vector<vchip::kernel::LogEntry> out;
    for (auto &e : vchip::kernel::log())
        if (e.id == id)
            out.push_back(e);
    return out;
}

int first_message(ke_msg_id_t id)
{
    auto &log = vchip::kernel::log();
    for (size_t i = 0; i < log.size(); i++)
        if (log[i].id == id)
            return static_cast<int>(i);
    return -1;
}

std::vector<vchip::regs::WriteRecord> writes_between(uint32_t lo, uint32_t hi)
{
    std::vector<vchip::regs::WriteRecord> out;
    for (auto &w : vchip::regs::write_log())
        if (w.addr >= lo && w.addr < hi)
            out.push_back(w);
    return out;
}

int run_command(const std::string &cmd, std::string &output)
{
    output.clear();
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        output.append(buf, n);
    int status = pclose(p);
    // A command killed by a signal has no exit status and gives -1, the same value as a failed
    // popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string temp_path(const std::string &tag)
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterized tests have slashes in their names, which would otherwise be taken as folders
    // that don't exist. This needs a running test, because current_test_info() is null outside
    // one.
    for (char &c : name)
        if (c == '/')
            c = '_';
    return ::testing::TempDir() + name + "." + std::to_string(getpid()) + "." + tag;
}

} // namespace tbtest
