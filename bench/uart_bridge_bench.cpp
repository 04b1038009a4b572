// UART line utilisation of bridge_image under back-to-back RX writes: bytes out of the UART per
// simulated second against the line's 11520 bytes per second, the packet queue's peak, and what
// the heap could not hold.
//
// Writes come in connection events: several per event, sizes 1 to 10 from a seeded generator,
// each a run of counting bytes, so the output can be checked for order. A WriteSource delivers
// them; StackInjection hands them to the application as the stack would. A source that writes
// the RX value through the simulated central replaces it without touching the measurement.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ble_custom.h"
#include "ble_std.h"
#include "sim/inject.h"
#include "sim/parse.h"
#include "sim/simulator.h"
#include "uart.h"
#include "vchip/heap.h"
#include "vchip/kernel.h"
#include "vchip/uart.h"

namespace {

using vchip::MS;
using vchip::SEC;
using vchip::Time;
using vchip::US;

constexpr double LINE_BYTES_PER_SECOND = 11520.0; // 115200 baud, 10 bits a byte

struct Load {
    Time interval = 7500 * US; // connection interval
    Time spacing = 456 * US;   // a write command and the empty reply on LE 2M, with both frame spaces
    int writes_per_event = 1;
    Time duration = 10 * SEC;
    uint32_t seed = 1;
};

class WriteSource {
public:
    virtual ~WriteSource() = default;
    // Brings the image to where it takes writes.
    virtual void connect(sim::Simulator &s) = 0;
    // Delivers one write of the RX value now; returns once the application has handled it.
    virtual void write(sim::Simulator &s, const std::vector<uint8_t> &bytes) = 0;
};

class StackInjection : public WriteSource {
public:
    void connect(sim::Simulator &s) override
    {
        s.run_for(10 * MS);
        auto &cs = s.global<cs_env_tag>("cs_env");
        if (cs.start_hdl == 0)
            cs.start_hdl = 0x30; // the stack model does not place the service yet
        s.global<ble_env_tag>("ble_env").state = APPM_CONNECTED;
        handle_ = static_cast<uint16_t>(cs.start_hdl + 1 + CS_IDX_RX_VALUE_VAL);
    }
    void write(sim::Simulator &s, const std::vector<uint8_t> &bytes) override
    {
        sim::inject_write_req(handle_, bytes);
        sim::run_until_delivered(s, GATTC_WRITE_CFM, 100 * MS);
    }

private:
    uint16_t handle_ = 0;
};

struct Result {
    size_t offered = 0, out_during_load = 0, out_total = 0, lost = 0;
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

// True when out is in, with whole writes left out at most.
bool is_in_order_subsequence(const std::vector<uint8_t> &in, const std::vector<uint8_t> &out)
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

Result run(const Load &load, WriteSource &source)
{
    sim::Simulator s;
    s.boot_or_die("bridge_image");
    source.connect(s);
    vchip::uart::clear_tx_log();

    std::mt19937 rng(load.seed);
    std::uniform_int_distribution<int> size(1, 10);
    std::vector<uint8_t> offered;
    uint8_t next = 0;
    Result r;
    Time t_start = s.now(), t_end = t_start + load.duration;
    for (Time event = t_start; event < t_end; event += load.interval) {
        for (int w = 0; w < load.writes_per_event; w++) {
            s.run_until(event + static_cast<Time>(w) * load.spacing);
            std::vector<uint8_t> bytes(static_cast<size_t>(size(rng)));
            for (auto &b : bytes)
                b = next++;
            offered.insert(offered.end(), bytes.begin(), bytes.end());
            source.write(s, bytes);
            size_t nodes, queued;
            queue_size(s, nodes, queued);
            r.peak_nodes = std::max(r.peak_nodes, nodes);
            r.peak_bytes = std::max(r.peak_bytes, queued);
        }
    }
    s.run_until(t_end);
    for (auto &b : vchip::uart::tx_log())
        r.out_during_load += b.t < t_end;

    // The backlog left when the writes stop: how long it takes to reach the line.
    s.run_until(
        [&] {
            size_t nodes, queued;
            queue_size(s, nodes, queued);
            return nodes == 0 && !vchip::uart::tx_busy();
        },
        600 * SEC);
    r.drain_time = s.now() - t_end;

    std::vector<uint8_t> out;
    for (auto &b : vchip::uart::tx_log())
        out.push_back(b.byte);
    r.offered = offered.size();
    r.out_total = out.size();
    r.lost = offered.size() - out.size();
    r.in_order = is_in_order_subsequence(offered, out);
    if (!s.faults().empty())
        std::fprintf(stderr, "fault: %s\n", s.faults()[0].c_str());
    return r;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_uart_bridge [--seconds S] [--interval-us N] [--spacing-us N] "
                         "[--writes N[,N...]] [--seed N]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    Load load;
    std::vector<int> writes = {1, 2, 3, 4, 6, 8};
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        std::string v = argv[++i];
        uint64_t n = 0;
        if (a == "--seconds" && sim::parse_seconds(v, load.duration))
            continue;
        if (a == "--interval-us" && sim::parse_number(v, 4000000, n) && n >= 7500) {
            load.interval = n * US;
            continue;
        }
        if (a == "--spacing-us" && sim::parse_number(v, 1000000, n) && n >= 1) {
            load.spacing = n * US;
            continue;
        }
        if (a == "--seed" && sim::parse_number(v, 0xFFFFFFFFu, n)) {
            load.seed = static_cast<uint32_t>(n);
            continue;
        }
        if (a == "--writes") {
            writes.clear();
            for (size_t p = 0; p <= v.size();) {
                size_t q = v.find(',', p);
                std::string w = v.substr(p, q == std::string::npos ? std::string::npos : q - p);
                if (!sim::parse_number(w, 64, n) || n == 0)
                    return usage();
                writes.push_back(static_cast<int>(n));
                if (q == std::string::npos)
                    break;
                p = q + 1;
            }
            continue;
        }
        return usage();
    }

    std::printf("bridge_image, RX writes of 1 to 10 bytes, connection interval %.2f ms, writes %.0f us apart, "
                "%.1f s of load, seed %u\n",
                load.interval / 1e6, load.spacing / 1e3, load.duration / 1e9, load.seed);
    std::printf("UART_TX_MAX_SIZE %u bytes per transfer, heap %zu bytes, line limit %.0f bytes/s\n\n",
                UART_TX_MAX_SIZE, vchip::heap::limit(), LINE_BYTES_PER_SECOND);
    std::printf("%7s %11s %11s %7s %12s %12s %10s %8s %6s\n", "writes/", "offered", "UART out", "line", "queue peak",
                "queue peak", "backlog", "lost", "order");
    std::printf("%7s %11s %11s %7s %12s %12s %10s %8s %6s\n", "event", "bytes/s", "bytes/s", "use", "nodes", "bytes",
                "drain s", "bytes", "");
    bool ok = true;
    for (int w : writes) {
        load.writes_per_event = w;
        StackInjection source;
        Result r = run(load, source);
        double secs = load.duration / 1e9;
        double out_rate = r.out_during_load / secs;
        std::printf("%7d %11.0f %11.0f %6.1f%% %12zu %12zu %10.2f %8zu %6s\n", w, r.offered / secs, out_rate,
                    100.0 * out_rate / LINE_BYTES_PER_SECOND, r.peak_nodes, r.peak_bytes, r.drain_time / 1e9, r.lost,
                    r.in_order ? "ok" : "BROKEN");
        ok = ok && r.in_order;
    }
    return ok ? 0 : 1;
}
