// UART line utilisation of a bridge image under back-to-back RX writes from the simulated central:
// bytes out of the UART per simulated second against the line's 11520 bytes per second, the
// packet queue's peak, the bytes the heap could not hold, and whether the order held. Built once
// per bridge: bridge_image, and bridge_bond_image, whose central pairs first (its RX value is
// served to encrypted links only).
//
// The central writes the RX value as fast as the link carries it: write commands are kept
// queued on its link, so every connection event is filled with as many as it has room for;
// write requests follow one another as a phone's application sends them, each once the one
// before was answered, and one refused for want of room (0x11) is sent again. Each write is a run
// of counting bytes (sizes from a seeded generator, or one fixed size), so the UART's output can
// be checked against what was written.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ble_custom.h"
#include "sim/air.h"
#include "sim/central.h"
#include "sim/parse.h"
#include "sim/simulator.h"
#include "uart.h"
#include "vchip/dma.h"
#include "vchip/heap.h"
#include "vchip/kernel.h"
#include "vchip/uart.h"

namespace {

using vchip::MS;
using vchip::SEC;
using vchip::Time;
using vchip::US;
using Bytes = std::vector<uint8_t>;

constexpr double LINE_BYTES_PER_SECOND = 11520.0; // 115200 baud, 10 bits a byte
// Commands kept waiting on the central's link: more than any connection event takes, so the link
// never runs dry; refilled every TOP_UP.
constexpr size_t COMMANDS_WAITING = 64;
constexpr Time TOP_UP = 250 * US;

#ifdef BENCH_BONDING
constexpr const char *IMAGE = "bridge_bond_image";
constexpr bool PAIRS = true;
constexpr int DEFAULT_SIZE = 244; // the most one write carries with MTU 247
constexpr Time DEFAULT_DURATION = 30 * SEC;
#else
constexpr const char *IMAGE = "bridge_image";
constexpr bool PAIRS = false;
constexpr int DEFAULT_SIZE = 0;
constexpr Time DEFAULT_DURATION = 10 * SEC;
#endif
constexpr uint8_t ATT_INSUFFICIENT_RESOURCES = 0x11;

struct Load {
    bool commands = true;
    uint16_t interval = 6;      // 1.25 ms units
    uint16_t data_length = 27;  // octets the central sends per PDU
    uint8_t phys = vchip::ll::PHY_BIT_1M | vchip::ll::PHY_BIT_2M;
    int size = DEFAULT_SIZE;    // bytes per write; 0: 1 to the value's most, seeded
    Time duration = DEFAULT_DURATION;
    uint32_t seed = 1;
};

struct Result {
    bool ok = false;
    std::string why;
    size_t writes = 0, offered = 0, taken_during_load = 0, out_during_load = 0, out_total = 0, lost = 0;
    size_t retries = 0, confirmed = 0; // requests: sent again after 0x11; bytes answered with success
    size_t confirmed_lost = 0;         // bytes of requests answered with success that never left
    size_t peak_nodes = 0, peak_bytes = 0;
    Time drain_time = 0;
    bool in_order = true;
};

void queue_size(sim::Simulator &s, size_t &nodes, size_t &bytes)
{
    nodes = bytes = 0;
    for (overflow_packet_t *n = s.global<overflow_packet_t *>("unhandled_packets"); n; n = n->next) {
        nodes++;
        bytes += n->length;
    }
}

// True when out is in with whole bytes left out at most, in the same order.
bool is_in_order_subsequence(const Bytes &in, const Bytes &out)
{
    size_t i = 0;
    for (uint8_t b : out) {
        while (i < in.size() && in[i] != b)
            i++;
        if (i == in.size())
            return false;
        i++;
    }
    return true;
}

// The RX writes the application has taken, counted as the kernel log grows.
struct TakenWrites {
    uint16_t rx;
    size_t seen = 0, writes = 0, bytes = 0;
    void update()
    {
        auto &log = vchip::kernel::log();
        for (; seen < log.size(); seen++) {
            if (log[seen].id != GATTC_WRITE_REQ_IND)
                continue;
            gattc_write_req_ind w{};
            std::copy_n(log[seen].param.begin(), std::min(sizeof w, log[seen].param.size()),
                        reinterpret_cast<uint8_t *>(&w));
            if (w.handle == rx) {
                writes++;
                bytes += w.length;
            }
        }
    }
};

Result run(const Load &load)
{
    // The load is measured from the kernel's message log and the UART's transmit log; the
    // requests' answers from the central's results.
    vchip::kernel::keep_log(true);
    vchip::uart::keep_logs(true);
    sim::Central::keep_history(true);
    Result r;
    sim::Simulator s;
    s.boot_or_die(IMAGE);
    sim::Air air;
    sim::Central::Config config;
    config.interval = load.interval;
    config.phys = load.phys;
    sim::Central central(air, config);

    central.connect();
    if (PAIRS) {
        central.pair();
        s.run_until([&] { return central.idle(); }, 20 * SEC);
        if (!central.last().ok) {
            r.why = "the central did not pair: " + central.last().text;
            return r;
        }
    }
    if (PAIRS)
        central.exchange_mtu(config.mtu); // this device does not start the exchange itself
    central.discover();
    // The device asks for a data length the stack refuses, so the link stays at 27 octets unless
    // the central asks for more.
    if (load.data_length != 27)
        central.set_data_length(load.data_length);
    s.run_until([&] { return central.idle(); }, 20 * SEC);
    sim::Uuid rx_uuid;
    sim::Uuid::parse("uuid:e093f3b5-00a3-a9e5-9eca-40036e0edc24", rx_uuid);
    const sim::GattCharacteristic *rx = central.find_characteristic(rx_uuid);
    if (!central.connected() || !rx) {
        r.why = "the central did not connect and find the RX value: " + central.last().text;
        return r;
    }
    const uint16_t handle = rx->value_handle;
    if (central.link()->length().max_tx_octets != load.data_length) {
        r.why = "the link did not take the data length";
        return r;
    }
    s.run_for(500 * MS); // the device's data length, MTU and PHY requests are done
    vchip::uart::clear_tx_log();
    vchip::kernel::clear_log();

    std::mt19937 rng(load.seed);
    std::uniform_int_distribution<int> random_size(1, CS_RX_VALUE_MAX_LEN);
    Bytes offered;
    uint8_t next = 0;
    auto make_write = [&] {
        Bytes b(static_cast<size_t>(load.size ? load.size : random_size(rng)));
        for (auto &x : b)
            x = next++;
        offered.insert(offered.end(), b.begin(), b.end());
        r.writes++;
        return b;
    };

    Bytes in_flight; // the request on its way, or to send again
    bool stalled = false; // the link took no commands (gone, or a value beyond the MTU)
    size_t results_seen = central.results().size();
    auto account_answer = [&] {
        if (central.results().size() == results_seen)
            return;
        results_seen = central.results().size();
        const sim::Result &last = central.results().back();
        if (last.ok) {
            r.confirmed += in_flight.size();
            in_flight.clear();
        } else if (last.att_error == ATT_INSUFFICIENT_RESOURCES) {
            r.retries++;
        }
    };
    const Time t_start = s.now(), t_end = t_start + load.duration;
    std::function<void()> top_up = [&] {
        if (load.commands) {
            std::vector<Bytes> more;
            while (central.frames_waiting() + more.size() < COMMANDS_WAITING)
                more.push_back(make_write());
            if (!central.stream_write_commands(handle, more) && !stalled)
                stalled = true;
        } else if (central.pending() == 0) {
            // One request at a time, as a phone's application writes: the next once the last was
            // answered, the same bytes again when the device had no room for them.
            account_answer();
            if (in_flight.empty())
                in_flight = make_write();
            central.write(handle, in_flight);
        }
        if (vchip::now() + TOP_UP < t_end)
            vchip::schedule_world_in(TOP_UP, top_up);
    };
    top_up();

    // The queue changes only in the application's handlers, each of which leaves a kernel message.
    size_t seen = 0;
    auto sample = [&] {
        if (vchip::kernel::log().size() == seen)
            return;
        seen = vchip::kernel::log().size();
        size_t nodes, bytes;
        queue_size(s, nodes, bytes);
        r.peak_nodes = std::max(r.peak_nodes, nodes);
        r.peak_bytes = std::max(r.peak_bytes, bytes);
    };
    s.run_until(
        [&] {
            sample();
            return false;
        },
        load.duration);
    for (auto &b : vchip::uart::tx_log())
        r.out_during_load += b.t < t_end;
    TakenWrites taken{handle};
    taken.update();
    // A request the device refused was not taken; commands have no answer to tell.
    r.taken_during_load = load.commands ? taken.bytes : r.confirmed;

    // What was handed over before the end still arrives; then the backlog goes to the line.
    if (load.commands) {
        s.run_until(
            [&] {
                taken.update();
                return taken.writes == r.writes;
            },
            10 * SEC);
    } else {
        s.run_until([&] { return central.idle(); }, 10 * SEC);
        account_answer();
    }
    s.run_for(1 * MS); // the last write was seen arriving; its handler finishes
    auto quiet = [&] {
        sample();
        size_t nodes, bytes;
        queue_size(s, nodes, bytes);
        return nodes == 0 && !vchip::dma::channel_running(0) && !vchip::uart::tx_busy();
    };
    s.run_until(quiet, 600 * SEC);
    r.drain_time = s.now() - t_end;

    Bytes out;
    for (auto &b : vchip::uart::tx_log())
        out.push_back(b.byte);
    r.offered = offered.size();
    r.out_total = out.size();
    r.lost = offered.size() > out.size() ? offered.size() - out.size() : 0;
    r.confirmed_lost = !load.commands && r.confirmed > out.size() ? r.confirmed - out.size() : 0;
    r.in_order = is_in_order_subsequence(offered, out) && out.size() <= offered.size();
    if (stalled) {
        r.why = "the central's link did not take the write commands";
        return r;
    }
    if (!s.faults().empty()) {
        r.why = "the chip faulted: " + s.faults()[0];
        return r;
    }
    if (!quiet()) {
        r.why = "the backlog did not drain within 600 s";
        return r;
    }
    r.ok = true;
    return r;
}

bool parse_list(const std::string &v, std::vector<std::string> &out)
{
    out.clear();
    for (size_t p = 0; p <= v.size();) {
        size_t q = v.find(',', p);
        out.push_back(v.substr(p, q == std::string::npos ? std::string::npos : q - p));
        if (out.back().empty())
            return false;
        if (q == std::string::npos)
            break;
        p = q + 1;
    }
    return !out.empty();
}

// A connection interval in ms, a multiple of 1.25 ms from 7.5 to 4000.
bool parse_interval(const std::string &text, uint16_t &units)
{
    Time t;
    if (!sim::parse_seconds(text, t) || t % (1000 * 1250)) // read as seconds, meant as ms
        return false;
    uint64_t us = t / 1000000;
    if (us < 7500 || us > 4000000)
        return false;
    units = static_cast<uint16_t>(us / 1250);
    return true;
}

int usage()
{
    std::fprintf(stderr, "usage: %s [--seconds S] [--intervals MS[,MS...]] [--data-lengths N[,N...]]\n"
                         "       [--modes cmd,req] [--phy 1m|2m] [--size N] [--seed N]\n",
                 PAIRS ? "bench_uart_bridge_bond" : "bench_uart_bridge");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    Load load;
    std::vector<uint16_t> intervals = {6, 24};
    std::vector<uint16_t> lengths = PAIRS ? std::vector<uint16_t>{251} : std::vector<uint16_t>{27, 251};
    std::vector<bool> modes = {true, false};
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        std::string v = argv[++i];
        uint64_t n = 0;
        std::vector<std::string> items;
        if (a == "--seconds" && sim::parse_seconds(v, load.duration) && load.duration > 0)
            continue;
        if (a == "--intervals" && parse_list(v, items)) {
            intervals.clear();
            for (auto &it : items) {
                uint16_t u;
                if (!parse_interval(it, u))
                    return usage();
                intervals.push_back(u);
            }
            continue;
        }
        if (a == "--data-lengths" && parse_list(v, items)) {
            lengths.clear();
            for (auto &it : items) {
                if (!sim::parse_number(it, 251, n) || n < 27)
                    return usage();
                lengths.push_back(static_cast<uint16_t>(n));
            }
            continue;
        }
        if (a == "--modes" && parse_list(v, items)) {
            modes.clear();
            for (auto &it : items) {
                if (it != "cmd" && it != "req")
                    return usage();
                modes.push_back(it == "cmd");
            }
            continue;
        }
        if (a == "--phy" && (v == "1m" || v == "2m")) {
            load.phys = v == "1m" ? vchip::ll::PHY_BIT_1M : vchip::ll::PHY_BIT_1M | vchip::ll::PHY_BIT_2M;
            continue;
        }
        if (a == "--size" && sim::parse_number(v, CS_RX_VALUE_MAX_LEN, n) && n >= 1) {
            load.size = static_cast<int>(n);
            continue;
        }
        if (a == "--seed" && sim::parse_number(v, 0xFFFFFFFFu, n)) {
            load.seed = static_cast<uint32_t>(n);
            continue;
        }
        return usage();
    }

    std::printf("%s, RX writes of %s from the simulated central as fast as the link carries them,\n"
                "%s PHY, MTU %u, %.1f s of load, seed %u%s\n",
                IMAGE,
                load.size ? (std::to_string(load.size) + " bytes").c_str()
                          : ("1 to " + std::to_string(CS_RX_VALUE_MAX_LEN) + " bytes").c_str(),
                load.phys & vchip::ll::PHY_BIT_2M ? "2M" : "1M", sim::Central::Config{}.mtu, load.duration / 1e9,
                load.seed, PAIRS ? ", paired and encrypted" : "");
    std::printf("UART_TX_MAX_SIZE %u bytes per transfer, heap %zu bytes, line limit %.0f bytes/s\n\n",
                UART_TX_MAX_SIZE, vchip::heap::limit(), LINE_BYTES_PER_SECOND);
    std::printf("%-4s %8s %6s %8s %10s %10s %7s %7s %7s %9s %7s %7s %9s %6s\n", "mode", "interval", "octets",
                "writes/s", "taken", "UART out", "line", "queue", "queue", "backlog", "retries", "lost", "confirmed",
                "order");
    std::printf("%-4s %8s %6s %8s %10s %10s %7s %7s %7s %9s %7s %7s %9s %6s\n", "", "ms", "", "", "bytes/s",
                "bytes/s", "use", "nodes", "bytes", "drain s", "(0x11)", "bytes", "but lost", "");
    bool ok = true;
    for (bool commands : modes)
        for (uint16_t interval : intervals)
            for (uint16_t length : lengths) {
                load.commands = commands;
                load.interval = interval;
                load.data_length = length;
                Result r = run(load);
                if (!r.ok) {
                    std::printf("%-4s %8.2f %6u  run failed: %s\n", commands ? "cmd" : "req", interval * 1.25, length,
                                r.why.c_str());
                    ok = false;
                    continue;
                }
                double secs = load.duration / 1e9;
                double out_rate = r.out_during_load / secs;
                std::printf("%-4s %8.2f %6u %8.0f %10.0f %10.0f %6.1f%% %7zu %7zu %9.2f %7zu %7zu %9zu %6s\n",
                            commands ? "cmd" : "req", interval * 1.25, length, r.writes / secs,
                            r.taken_during_load / secs, out_rate, 100.0 * out_rate / LINE_BYTES_PER_SECOND,
                            r.peak_nodes, r.peak_bytes, r.drain_time / 1e9, r.retries, r.lost, r.confirmed_lost,
                            r.in_order ? "ok" : "BROKEN");
                ok = ok && r.in_order && r.confirmed_lost == 0;
            }
    return ok ? 0 : 1;
}
