// The simulator's UART output file and the board commands of the bridge boards: the ADC reading
// and bytes into the UART's receive line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "app.h"
#include "ble_custom.h"
#include "harness.h"
#include "sim/cli.h"
#include "sim/inject.h"
#include "sim/script.h"
#include "vchip/mem.h"
#include "vchip/regs.h"
#include "vchip/uart.h"

namespace {

using namespace tbtest;

const sim::CliOption &uart_out_option()
{
    // Static, because the function returns a reference into the vector, which must outlive the
    // call.
    static const std::vector<sim::CliOption> options = sim::feature_options();
    for (auto &o : options)
        if (std::string(o.name) == "--uart-out")
            return o;
    ADD_FAILURE() << "no --uart-out option";
    // There is no option to return a reference to, so the process ends after the failure has been
    // recorded.
    std::abort();
}


// Runs bridge_image and lets a test issue board commands by name, with check before run. The
// command's reply is returned as text for comparison.
class BridgeBoard : public ImageTest {
protected:
    BridgeBoard() : ImageTest("bridge_image") {}

    static std::string run_command(const char *name, const std::vector<std::string> &args)
    {
        const sim::BoardCommand *c = sim::find_board_command(name);
        // A missing command is reported with its name instead of ending in a null pointer access.
        if (!c) {
            ADD_FAILURE() << "no board command " << name;
            return {};
        }
        std::string error;
        EXPECT_TRUE(c->check(args, error)) << error;
        return c->run(args);
    }
};

TEST_F(BridgeBoard, UartOutSavesEveryByteThatLeftTheUart)
{
    std::string path = tbtest::temp_path("uart_out.bin");
    sim::RunSetup setup;
    std::string error;
    ASSERT_TRUE(uart_out_option().apply(path, setup, error)) << error;
    // No command line runs here, so the test itself carries out the steps the option registered:
    // writers before the simulation and after_run once it is over.
    for (auto &step : setup.writers)
        ASSERT_TRUE(step(sim, error)) << error;

    sim.run_for(10 * MS);
    // The start handle is set by hand, so that the writes below, at 0x30 + 1 + index, land on the
    // RX value.
    sim.global<cs_env_tag>("cs_env").start_hdl = 0x30;
    const std::vector<uint8_t> payload = {'h', 'e', 'l', 'l', 'o', ' ', 'b', 'r', 'i', 'd', 'g', 'e'};
    // The 12 bytes go out as two writes of six, "hello " and "bridge". The payload's length must
    // stay a multiple of six, or the last slice would run past its end.
    for (size_t at = 0; at < payload.size(); at += 6) {
        sim::inject_write_req(0x30 + 1 + CS_IDX_RX_VALUE_VAL, std::vector<uint8_t>(payload.begin() + at, payload.begin() + at + 6));
        sim.run_for(30 * MS);
    }
    for (auto &step : setup.after_run)
        ASSERT_TRUE(step(sim, error)) << error;

    std::ifstream in(path, std::ios::binary);
    // The stream buffer iterators keep white space, so the blank in the payload survives. The
    // extra parentheses stop the line from being read as a function declaration.
    std::vector<uint8_t> saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved, payload);
    std::remove(path.c_str());
}

TEST(BridgeCli, UartOutIntoAFolderThatDoesNotExistFailsBeforeTheRun)
{
    std::string out;
    int rc = tbtest::run_command(std::string(TB_SIM_BINARY) + " bridge_image --seconds 0.1 --uart-out /no/such/dir/u.bin", out);
    EXPECT_EQ(rc, 2) << out;
    EXPECT_NE(out.find("cannot write '/no/such/dir/u.bin'"), std::string::npos) << out;
    // The path has to be tried before power-on, so a bad one costs no simulation time.
    EXPECT_EQ(out.find("power-on"), std::string::npos) << "nothing ran";
}

// An image that sends nothing leaves an empty file (under the sanitizers the empty write was
// undefined behaviour).
TEST(BridgeCli, UartOutOfARunThatSentNothingIsAnEmptyFile)
{
    std::string path = tbtest::temp_path("u.bin"), out;
    ASSERT_EQ(tbtest::run_command(std::string(TB_SIM_BINARY) + " sensor_image --seconds 0.1 --trace uart --uart-out " + path, out), 0)
        << out;
    EXPECT_NE(out.find("0 bytes saved to " + path), std::string::npos) << out;
    struct stat sb;
    // A missing file fails here and is not taken for an empty one.
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 0);
}

TEST(BridgeCli, UartOutWithoutAFileIsAUsageError)
{
    std::string out;
    // The option is the last argument, so nothing follows that could be taken as its value.
    EXPECT_EQ(tbtest::run_command(std::string(TB_SIM_BINARY) + " bridge_image --uart-out", out), 2) << out;
    EXPECT_NE(out.find("--uart-out needs a value"), std::string::npos) << out;
}

TEST(BoardCommands, BadArgumentsAreRefusedWithAClearMessage)
{
    // Some cases sit right at a limit: 4294967296 is 2^32, one more than 32 bits hold, and 2 *
    // 4097 hex digits make 4097 bytes, one too many. "abc" has an odd number of digits, and
    // "12volts" starts as a valid number.
    struct Case {
        const char *command;
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {"adc", {}, "usage: adc VALUE"},
        {"adc", {"1", "2"}, "usage: adc VALUE"},
        {"adc", {"-5"}, "bad ADC reading '-5'"},
        {"adc", {"4294967296"}, "bad ADC reading"},
        {"adc", {"12volts"}, "bad ADC reading '12volts'"},
        {"uart-rx", {}, "usage: uart-rx HEX"},
        {"uart-rx", {"abc"}, "bad bytes 'abc'"},
        {"uart-rx", {"zz"}, "bad bytes 'zz'"},
        {"uart-rx", {""}, "bad bytes ''"},
        {"uart-rx", {std::string(2 * 4097, 'a')}, "at most 4096 bytes"},
    };
    for (auto &c : cases) {
        const sim::BoardCommand *cmd = sim::find_board_command(c.command);
        ASSERT_NE(cmd, nullptr) << c.command;
        std::string error;
        // The refusal has to come from check, so that run never sees bad arguments.
        EXPECT_FALSE(cmd->check(c.args, error)) << c.command;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST_F(BridgeBoard, AdcSetsTheReadingTheBatteryTickTakes)
{
    // Hexadecimal input is accepted and echoed in decimal: 0x1388 is 5000.
    EXPECT_EQ(run_command("adc", {"0x1388"}), "adc channel 0 reads 5000");
    // The command alone leaves batt_lvl as it is. The level follows as the firmware takes its
    // readings, here over 10 ms of start-up and 3.2 s of ticks.
    sim.run_for(10 * MS + 16 * 200 * MS);
    EXPECT_EQ(sim.global<app_env_tag>("app_env").batt_lvl, 31);
}

TEST_F(BridgeBoard, UartRxSendsTheBytesIntoTheReceiveRing)
{
    // The firmware needs to have set up its receiver before any bytes arrive.
    sim.run_for(10 * MS);
    EXPECT_EQ(run_command("uart-rx", {"A1b2C3"}), "uart-rx 3 bytes into DIO4: a1 b2 c3");
    sim.run_for(1 * MS);
    // The register holds the ring's address in the chip's memory, which has to be translated into
    // a host pointer. Each received byte takes a whole 32-bit word, so three bytes span 12.
    const uint32_t *ring = static_cast<const uint32_t *>(vchip::mem::host_pointer(vchip::regs::peek(0x40000644), 12));
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(std::vector<uint32_t>(ring, ring + 3), (std::vector<uint32_t>{0xA1, 0xB2, 0xC3}));
}

} // namespace
