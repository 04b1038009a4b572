// Test harness: a freshly booted image per test, and views of what the chip saw.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sim/simulator.h"
#include "vchip/kernel.h"
#include "vchip/regs.h"
#include "vchip/time.h"
#include "vchip/trace.h"

namespace tbtest {

using vchip::MS;
using vchip::SEC;
using vchip::US;

// Collects the trace lines of the given categories.
class TraceCapture {
public:
    explicit TraceCapture(uint32_t mask = vchip::trace::all);
    ~TraceCapture();
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    const std::vector<vchip::trace::Line> &lines() const { return lines_; }
    std::string text() const; // one line per entry, with timestamps
    bool contains(const std::string &needle) const;
    void clear() { lines_.clear(); }

private:
    int sink_;
    std::vector<vchip::trace::Line> lines_;
};

// A test that starts with the named image freshly powered on (nothing has run yet).
class ImageTest : public ::testing::Test {
protected:
    explicit ImageTest(std::string image) : image_(std::move(image)) {}
    void SetUp() override;
    void TearDown() override;

    // Boots again after the test changed something that must hold from power-on.
    void reboot();

    sim::Simulator sim;
    std::string image_;
};

// Kernel messages with this id, in order.
std::vector<vchip::kernel::LogEntry> messages(ke_msg_id_t id);
// Index of the first message with this id in the kernel log, -1 when none.
int first_message(ke_msg_id_t id);
// The parameter record of a logged message.
template <typename T>
T record_of(const vchip::kernel::LogEntry &e)
{
    T t{};
    std::memcpy(&t, e.param.data(), std::min(sizeof(T), e.param.size()));
    return t;
}

// Register writes to addresses in [lo, hi).
std::vector<vchip::regs::WriteRecord> writes_between(uint32_t lo, uint32_t hi);

// Runs a command and returns its exit status and combined output.
int run_command(const std::string &cmd, std::string &output);

// The running test's own folder under TMPDIR, made on first use. It is removed when the test
// passes and kept, with its name printed, when it fails.
std::string temp_dir();
// A file named `tag` in the running test's folder.
std::string temp_path(const std::string &tag);
// Installs the listener that removes or keeps each test's folder (test_main does).
void install_temp_dir_listener();

} // namespace tbtest
