// The soak: an image under connect, discover, subscribe, write and disconnect cycles of the
// simulated central, over a lossy air, for hours of simulated time. It checks that no cycle gets
// stuck, that the device still takes connections, that every byte a bridge accepted left its
// UART in order, and that memory stays flat (max RSS at the end against after 10 minutes).
#include "soak.h"

#include <sys/resource.h>

#include <cstdio>
#include <deque>

#include "sim/afe_board.h"
#include "sim/air.h"
#include "sim/central.h"
#include "sim/simulator.h"
#include "vchip/kernel.h"
#include "vchip/uart.h"

namespace soak {
namespace {

using vchip::MS;
using vchip::SEC;
using vchip::Time;
using Bytes = std::vector<uint8_t>;

constexpr double AIR_LOSS = 0.1;
constexpr Time PROCEDURE_LIMIT = 60 * SEC; // longer than any procedure's own timeout
constexpr Time LISTEN = 5 * SEC;
constexpr Time PAUSE = 1 * SEC;
constexpr int WRITES_PER_CYCLE = 20;
constexpr uint16_t RX_HANDLE = 0x0015;
constexpr Time RSS_EARLY = 600 * SEC;

struct Plan {
    const char *image;
    const char *subscribe; // the characteristic the central subscribes to
    bool writes;           // writes the RX value and checks the UART
    bool secure;           // pairs once, then encrypts every link with the stored keys
};

// bridge_bond_image serves its RX value only on an encrypted link.
const Plan PLANS[] = {
    {"sensor_image", "uuid:BEC1", false, false},
    {"sensor_b_image", "uuid:BEC1", false, false},
    {"bridge_image", "uuid:2A19", true, false},
    {"bridge_bond_image", "uuid:2A19", true, true},
};

long max_rss_kb()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// What a bridge confirmed must leave its UART in the same order; bytes of writes whose answer
// was lost with the link may come in between.
struct Delivery {
    std::deque<uint8_t> accepted;
    size_t accepted_total = 0, out_total = 0;

    void accept(const Bytes &b)
    {
        accepted.insert(accepted.end(), b.begin(), b.end());
        accepted_total += b.size();
    }
    void take_output()
    {
        for (auto &lb : vchip::uart::tx_log()) {
            out_total++;
            if (!accepted.empty() && accepted.front() == lb.byte)
                accepted.pop_front();
        }
        vchip::uart::clear_tx_log();
    }
};

struct Soak {
    const Plan &plan;
    sim::Simulator s;
    sim::Air air;
    sim::Central central;
    Delivery delivery;
    Report r;
    uint8_t next_byte = 0;

    Soak(const Plan &p, uint64_t seed) : plan(p), central(air, config(seed)) { air.set_loss_rate(AIR_LOSS, seed); }

    static sim::Central::Config config(uint64_t seed)
    {
        sim::Central::Config c;
        c.seed = seed;
        return c;
    }

    // Runs the queued procedure; false when it did not finish (a stuck state).
    bool settle()
    {
        s.run_until([&] { return central.idle(); }, PROCEDURE_LIMIT);
        if (!central.idle()) {
            r.stuck++;
            return false;
        }
        return true;
    }

    bool write_once()
    {
        Bytes b(10);
        for (auto &x : b)
            x = next_byte++;
        central.write(RX_HANDLE, b);
        if (!settle())
            return false;
        if (central.last().ok)
            delivery.accept(b);
        // The bytes may have left before the answer came: taken only once they count as accepted.
        delivery.take_output();
        return true;
    }

    // Encrypts with the stored keys, or pairs when there are none; a failed encryption drops
    // the keys so that the next cycle pairs again (a lost key distribution leaves them unusable).
    bool secure()
    {
        const bool paired = central.keys() && central.keys()->has_ltk;
        if (paired)
            central.encrypt();
        else
            central.pair();
        if (!settle())
            return false;
        if (central.last().ok) {
            r.paired += paired ? 0 : 1;
            r.encrypted += paired ? 1 : 0;
            return true;
        }
        if (paired) {
            central.forget();
            settle();
        }
        return false;
    }

    void cycle()
    {
        r.cycles++;
        r.last_cycle_connected = false;
        central.connect();
        if (!settle() || !central.connected()) {
            s.run_for(PAUSE);
            return;
        }
        r.connected++;
        r.last_cycle_connected = true;
        bool ok = !plan.secure || secure();
        if (ok) {
            central.discover();
            ok = settle() && central.connected();
        }
        sim::Uuid uuid;
        sim::Uuid::parse(plan.subscribe, uuid);
        if (ok) {
            central.subscribe(uuid);
            ok = settle();
        }
        for (int i = 0; ok && plan.writes && i < WRITES_PER_CYCLE && central.connected(); i++)
            ok = write_once();
        if (ok)
            s.run_for(LISTEN);
        if (central.connected()) {
            central.disconnect();
            settle();
        }
        s.run_for(PAUSE);
        delivery.take_output();
    }

    void run(Time duration)
    {
        r.secure = plan.secure;
        s.boot_or_die(plan.image);
        vchip::uart::keep_logs(true); // consumed and cleared as the run goes
        const Time end = s.now() + duration;
        bool early_taken = false;
        while (s.now() < end && r.stuck == 0 && s.faults().empty()) {
            cycle();
            if (!early_taken && s.now() >= RSS_EARLY) {
                r.rss_early_kb = max_rss_kb();
                early_taken = true;
            }
        }
        // The backlog reaches the line.
        s.run_for(2 * SEC);
        delivery.take_output();
        r.simulated = s.now();
        r.rss_end_kb = max_rss_kb();
        if (!early_taken)
            r.rss_early_kb = r.rss_end_kb;
        r.accepted = delivery.accepted_total;
        r.delivered = delivery.accepted_total - delivery.accepted.size();
        r.uart_out = delivery.out_total;
        r.faults = s.faults().size();
        r.resets = s.resets();
    }
};

} // namespace

const char *const *images(size_t &count)
{
    static const char *names[sizeof PLANS / sizeof PLANS[0]];
    count = sizeof PLANS / sizeof PLANS[0];
    for (size_t i = 0; i < count; i++)
        names[i] = PLANS[i].image;
    return names;
}

bool run(const char *image, Time duration, uint64_t seed, Report &out)
{
    for (auto &p : PLANS) {
        if (std::string(p.image) != image)
            continue;
        Soak soak(p, seed);
        soak.run(duration);
        out = soak.r;
        return true;
    }
    return false;
}

bool passed(const Report &r)
{
    // Over the lossy air a cycle may fail to connect now and then, but not most of them.
    // A secure plan must have paired, come back on the stored keys and had its writes taken.
    bool secure_ok = !r.secure || (r.paired > 0 && r.encrypted > 0 && r.accepted > 0);
    return r.stuck == 0 && r.faults == 0 && r.connected > 0 && 2 * r.connected >= r.cycles &&
           r.delivered == r.accepted && secure_ok;
}

} // namespace soak
