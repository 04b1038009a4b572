/*
 * Boots an image for each test, filters the chip's logs into copies a test can check, and gives a
 * test a folder on disk. SetUp and reboot empty the global register and kernel logs before
 * booting, so messages, first_message and writes_between see only the current boot. The folder's
 * path is shared state: temp_dir fills it on first use and the listener empties it when the test
 * ends, so without the listener a later test would be handed the earlier test's folder.
 */
#include "harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "sim/timeline.h"
#include "vchip/chip.h"

namespace tbtest {

TraceCapture::TraceCapture(uint32_t mask)
{
    // The sink holds this object's address, so the object cannot be copied and the destructor must
    // remove the sink.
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
    // Logging is switched on before the boot so that writes made during it are recorded too.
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

// Check for -1 before comparing two results for order, since it is lower than every real index.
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
    // A command that exits with 3 gives 3; -1 covers both a failed popen and an abnormal end.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

std::string current_temp_dir;

class TempDirListener : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &info) override
    {
        if (current_temp_dir.empty())
            return;
        if (info.result()->Failed()) {
            std::printf("[  FILES   ] %s.%s kept its files in %s\n", info.test_suite_name(), info.name(),
                        current_temp_dir.c_str());
        } else {
            std::error_code ec;
            std::filesystem::remove_all(current_temp_dir, ec);
        }
        current_temp_dir.clear();
    }
};

} // namespace

std::string temp_dir()
{
    if (!current_temp_dir.empty())
        return current_temp_dir;
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "tarnbeacon";
    // Parameterized tests have slashes in their names, which mkdtemp would take for folders:
    // "A/B.C/0" becomes "A_B.C_0".
    for (char &c : name)
        if (c == '/')
            c = '_';
    const char *tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    std::string tmpl = base + "/" + name + ".XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        ADD_FAILURE() << "cannot make a temporary folder " << tmpl << ": " << std::strerror(errno);
        // current_temp_dir stays empty here, which keeps the listener from deleting the shared
        // base folder.
        return base;
    }
    current_temp_dir = buf.data();
    return current_temp_dir;
}

std::string temp_path(const std::string &tag) { return temp_dir() + "/" + tag; }

void install_temp_dir_listener()
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new TempDirListener);
}

} // namespace tbtest
