// The simulator's command line: clear messages and exit codes for bad input.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using tbtest::run_command;

// Starts the simulator with wrong arguments and expects exit code 2 and a message that names the
// mistake, then runs one image properly and looks for the landmarks of its timeline. Each row of
// the table is one refused command line, run by the parameterised test as a child process.
struct BadInput {
    const char *name;
    const char *args;
    const char *message;
    friend void PrintTo(const BadInput &b, std::ostream *os) { *os << '"' << b.args << '"'; }
};

class CliRejects : public ::testing::TestWithParam<BadInput> {};

TEST_P(CliRejects, WithAMessageAndExitCodeTwo)
{
    std::string out;
    int rc = run_command(std::string(TB_SIM_BINARY) + " " + GetParam().args, out);
    EXPECT_EQ(rc, 2) << out;
    EXPECT_NE(out.find(GetParam().message), std::string::npos) << out;
}

// "-1" must be taken as the value of --seconds and refused as a number, not mistaken for another
// option. NoImage passes an empty string, so the program gets no arguments at all.
INSTANTIATE_TEST_SUITE_P(
    BadArguments, CliRejects,
    ::testing::Values(BadInput{"UnknownImage", "no_such_image", "no image named 'no_such_image'"},
                      BadInput{"WordForSeconds", "sensor_image --seconds abc", "bad number of seconds 'abc'"},
                      BadInput{"NegativeSeconds", "sensor_image --seconds -1", "bad number of seconds"},
                      BadInput{"ZeroSeconds", "sensor_image --seconds 0", "bad number of seconds"},
                      BadInput{"MissingSeconds", "sensor_image --seconds", "--seconds needs a value"},
                      BadInput{"UnknownTraceCategory", "sensor_image --trace pads", "unknown trace category 'pads'"},
                      BadInput{"UnknownOption", "sensor_image --frobnicate", "unknown option '--frobnicate'"},
                      BadInput{"NoImage", "", "no image given"}),
    [](const ::testing::TestParamInfo<BadInput> &info) { return std::string(info.param.name); });

TEST(Cli, RunsAnImageAndPrintsItsTimeline)
{
    std::string out;
    int rc = run_command(std::string(TB_SIM_BINARY) + " sensor_image --seconds 0.5", out);
    EXPECT_EQ(rc, 0) << out;
    // Each text is searched from the start of the output, so the loop proves that all of them
    // appear, not in which order.
    for (const char *expect : {"power-on", "GAPM_RESET_CMD", "GAPM_SET_DEV_CONFIG_CMD", "set APP_TEST_TIMER",
                               "set LED_TIMER", "system clock 8000000 Hz", "end of run: time reached"})
        EXPECT_NE(out.find(expect), std::string::npos) << expect;
}

} // namespace
