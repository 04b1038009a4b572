/*
 * Connects the simulated chip's UART and ADC to the outside world through one command line option
 * and two script commands. The option registers two steps: a writer that opens the output file and
 * switches on the transmit log, and an after-run step that copies the log into that file; the open
 * handle passes between them in a shared pointer. Each script command is a pair of callbacks, one
 * checking the arguments and one acting on them. Both parse the same text with the same helper,
 * and the acting one ignores the parse result, so it counts on arguments that the check has
 * accepted.
 */
#include "board_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli_files.h"
#include "sim/parse.h"
#include "vchip/adc.h"
#include "vchip/trace.h"
#include "vchip/uart.h"

namespace sim {
namespace {

using File = std::shared_ptr<FILE>;

// The file is created once the chip is powered, before any simulated time is spent; the bytes
// are written once the run is over.
bool add_uart_out(const std::string &path, RunSetup &setup, std::string &error)
{
    if (!add_output(setup, "--uart-out", path, "", error))
        return false;
    // Both steps run after this function has returned, so they copy this pointer and share one
    // heap slot, which stays empty until the writer has opened the file.
    auto file = std::make_shared<File>();
    setup.writers.push_back([path, file](Simulator &, std::string &e) {
        FILE *f = std::fopen(path.c_str(), "wb");
        if (!f) {
            e = "cannot write '" + path + "': " + std::strerror(errno);
            return false;
        }
        *file = File(f, std::fclose);
        vchip::uart::keep_logs(true); // the bytes are saved from the transmit log
        return true;
    });
    setup.after_run.push_back([path, file](Simulator &, std::string &e) {
        std::vector<uint8_t> bytes;
        for (auto &b : vchip::uart::tx_log())
            bytes.push_back(b.byte);
        FILE *f = file->get();
        // An empty log skips fwrite but still flushes, so a run without output leaves an empty
        // file and counts as a success.
        bool ok = f && (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size()) &&
                  std::fflush(f) == 0;
        // Closes the file on the failure path too, before the outcome is reported.
        file->reset();
        if (!ok) {
            e = "cannot write the UART output to '" + path + "'";
            return false;
        }
        vchip::trace::emit(vchip::trace::uart, "uart", vchip::trace::fmt("%zu bytes saved to %s", bytes.size(), path.c_str()));
        return true;
    });
    return true;
}

bool one_argument(const std::vector<std::string> &args, const char *usage, std::string &error)
{
    if (args.size() == 1)
        return true;
    error = std::string("usage: ") + usage;
    return false;
}

bool parse_reading(const std::vector<std::string> &args, uint64_t &value, std::string &error)
{
    if (!one_argument(args, "adc VALUE", error))
        return false;
    // The limit is the largest 32-bit value, which keeps the later cast to uint32_t lossless.
    if (parse_number(args[0], 0xFFFFFFFFu, value))
        return true;
    error = "bad ADC reading '" + args[0] + "' (0 to 4294967295, decimal or 0x hex, e.g. adc 5000)";
    return false;
}

bool parse_rx_bytes(const std::vector<std::string> &args, std::vector<uint8_t> &bytes, std::string &error)
{
    if (!one_argument(args, "uart-rx HEX", error))
        return false;
    // A parse that yields no bytes is refused as well, so an accepted command has at least one
    // byte to send.
    if (!parse_hex_bytes(args[0], bytes) || bytes.empty()) {
        error = "bad bytes '" + args[0] + "' (pairs of hex digits, e.g. uart-rx 48690a)";
        return false;
    }
    if (bytes.size() > UART_RX_MAX_BYTES) {
        error = vchip::trace::fmt("uart-rx sends at most %zu bytes at a time", UART_RX_MAX_BYTES);
        return false;
    }
    return true;
}

} // namespace

std::vector<CliOption> board_io_options()
{
    return {
        {"--uart-out", "FILE", "save every byte that leaves the UART to FILE", add_uart_out},
    };
}

std::vector<BoardCommand> board_io_commands()
{
    return {
        {"adc", "adc VALUE",
         [](const std::vector<std::string> &args, std::string &error) {
             uint64_t v;
             return parse_reading(args, v, error);
         },
         [](const std::vector<std::string> &args) {
             uint64_t v = 0;
             std::string error;
             parse_reading(args, v, error);
             vchip::adc::set_result(0, static_cast<uint32_t>(v));
             return vchip::trace::fmt("adc channel 0 reads %llu", static_cast<unsigned long long>(v));
         }},
        {"uart-rx", "uart-rx HEX",
         [](const std::vector<std::string> &args, std::string &error) {
             std::vector<uint8_t> bytes;
             return parse_rx_bytes(args, bytes, error);
         },
         [](const std::vector<std::string> &args) {
             std::vector<uint8_t> bytes;
             std::string error;
             parse_rx_bytes(args, bytes, error);
             size_t waiting = vchip::uart::board_waiting(BRIDGE_UART_RX_PAD);
             // The limit is 16 * 4096 = 65536 bytes. With 61440 waiting, a full 4096 still go out;
             // with 61441 waiting, the whole command is dropped and nothing is queued. The refusal
             // is returned as the command's text, not as an error.
             if (waiting + bytes.size() > UART_RX_MAX_WAITING)
                 return vchip::trace::fmt("uart-rx %zu byte%s not sent: %zu bytes still wait on the line into DIO%d "
                                          "(at most %zu)",
                                          bytes.size(), bytes.size() == 1 ? "" : "s", waiting, BRIDGE_UART_RX_PAD,
                                          UART_RX_MAX_WAITING);
             vchip::uart::board_send(BRIDGE_UART_RX_PAD, bytes);
             return vchip::trace::fmt("uart-rx %zu bytes into DIO%d: ", bytes.size(), BRIDGE_UART_RX_PAD) +
                    vchip::trace::hex(bytes.data(), bytes.size());
         }},
    };
}

} // namespace sim
