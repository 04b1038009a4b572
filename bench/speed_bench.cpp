// Simulator speed: every image for a stretch of simulated time, quiet and with the timeline on
// (sent to /dev/null), each run a whole tarnbeacon-sim process. Prints simulated/wall, events
// per wall second and the process's peak RSS, the median of the runs.
//
//   bench_speed [--sim PATH] [--seconds S] [--runs N] [--only NAME]
//   bench_speed --soak MINUTES [--only IMAGE] [--seed N]
//
// --soak runs each image (in a process of its own, so that each has its own max RSS) through
// connect, subscribe, write and disconnect cycles over a lossy air for MINUTES of simulated time
// (1440: a day) and exits with 1 when a check failed.
//
// --sim times another build's simulator (an older commit's, to compare); the events column needs
// a simulator that reports its event count (TARNBEACON_STATS), otherwise it shows "-".
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "soak.h"

#ifndef TB_SIM_BINARY
#error "TB_SIM_BINARY names the simulator built beside the bench"
#endif

namespace {

struct Scenario {
    const char *name;
    const char *image;
    const char *script; // nullptr: no central
};

// A connected, subscribed central that only listens.
const char *const LISTEN = "scan\nconnect\nsubscribe uuid:BEC1\n";
// A connected central writing the RX value with one write command per connection event.
// With `pair`, the central pairs first: bridge_bond_image takes writes only on an encrypted link.
std::string write_script(int seconds, bool pair)
{
    std::string s = pair ? "scan\nconnect\npair\n" : "scan\nconnect\n";
    for (int i = 0; i < seconds * 34; i++)
        s += "write-cmd 0x0015 30313233343536373839\n";
    return s;
}

const Scenario SCENARIOS[] = {
    {"sensor_image idle", "sensor_image", nullptr},
    {"sensor_image connected, notifying", "sensor_image", "listen"},
    {"sensor_b_image connected, notifying", "sensor_b_image", "listen"},
    {"bridge_image write commands", "bridge_image", "write"},
    {"bridge_bond_image paired, write commands", "bridge_bond_image", "paired-write"},
};

struct Run {
    double wall = 0;
    long rss_kb = 0;
    long long events = -1;
    int status = 0;
};

Run run_once(const std::vector<std::string> &args)
{
    char stats_path[] = "/tmp/bench_speed_stats.XXXXXX";
    int stats_fd = mkstemp(stats_path);
    Run r;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(stats_fd, 2);
        setenv("TARNBEACON_STATS", "1", 1);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.rss_kb = ru.ru_maxrss;
    r.status = status;
    char buf[4096];
    ssize_t n = pread(stats_fd, buf, sizeof buf - 1, 0);
    if (n > 0) {
        buf[n] = 0;
        if (const char *e = std::strstr(buf, "events "))
            r.events = std::atoll(e + 7);
    }
    close(stats_fd);
    unlink(stats_path);
    return r;
}

template <typename T> T median(std::vector<T> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int usage()
{
    std::fprintf(stderr, "usage: bench_speed [--sim PATH] [--seconds S] [--runs N] [--only NAME]\n"
                         "       bench_speed --soak MINUTES [--only IMAGE] [--seed N]\n");
    return 2;
}

// One image in a child process: its report comes back through a pipe.
bool soak_in_child(const char *image, vchip::Time duration, uint64_t seed, soak::Report &r)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        soak::Report mine;
        bool known = soak::run(image, duration, seed, mine);
        ssize_t n = known ? write(fds[1], &mine, sizeof mine) : 0;
        _exit(n == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
    }
    close(fds[1]);
    ssize_t n = read(fds[0], &r, sizeof r);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return n == static_cast<ssize_t>(sizeof r) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int soak_all(double minutes, const std::string &only, uint64_t seed)
{
    const vchip::Time duration = static_cast<vchip::Time>(minutes * 60 * vchip::SEC);
    std::printf("soak: %.0f simulated minutes, air loss 0.1, seed %llu\n", minutes,
                static_cast<unsigned long long>(seed));
    std::printf("%-18s %8s %7s %7s %5s %6s %9s %9s %9s %9s %11s %9s %6s  %s\n", "image", "sim s", "wall s",
                "cycles", "conn", "stuck", "pair/enc", "accepted", "delivered", "uart out", "RSS 10 min", "RSS end",
                "ratio", "result");
    bool all_ok = true;
    size_t count;
    const char *const *names = soak::images(count);
    for (size_t i = 0; i < count; i++) {
        if (!only.empty() && only != names[i])
            continue;
        soak::Report r;
        auto t0 = std::chrono::steady_clock::now();
        bool ran = soak_in_child(names[i], duration, seed, r);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double ratio = r.rss_early_kb ? static_cast<double>(r.rss_end_kb) / static_cast<double>(r.rss_early_kb) : 0;
        // Memory is judged only on runs long enough to show a trend.
        bool flat = minutes < 60 || ratio <= 1.5;
        bool ok = ran && soak::passed(r) && flat;
        all_ok &= ok;
        char secure[24] = "-";
        if (r.paired || r.encrypted)
            std::snprintf(secure, sizeof secure, "%zu/%zu", r.paired, r.encrypted);
        std::printf("%-18s %8.0f %7.1f %7zu %5zu %6zu %9s %9zu %9zu %9zu %8.1f MB %6.1f MB %6.2f  %s%s\n", names[i],
                    static_cast<double>(r.simulated) / vchip::SEC, wall, r.cycles, r.connected, r.stuck, secure,
                    r.accepted,
                    r.delivered, r.uart_out, r.rss_early_kb / 1024.0, r.rss_end_kb / 1024.0, ratio,
                    ok ? "ok" : "FAILED", ran ? "" : " (the run broke)");
        std::fflush(stdout);
    }
    std::printf("%s\n", all_ok ? "soak passed" : "soak failed");
    return all_ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::string sim = TB_SIM_BINARY, only;
    int seconds = 600, runs = 5;
    double soak_minutes = 0;
    uint64_t seed = 1;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        if (a == "--sim")
            sim = argv[++i];
        else if (a == "--seconds")
            seconds = std::atoi(argv[++i]);
        else if (a == "--runs")
            runs = std::atoi(argv[++i]);
        else if (a == "--only")
            only = argv[++i];
        else if (a == "--soak")
            soak_minutes = std::atof(argv[++i]);
        else if (a == "--seed")
            seed = std::strtoull(argv[++i], nullptr, 0);
        else
            return usage();
    }
    if (soak_minutes > 0)
        return soak_all(soak_minutes, only, seed);
    if (seconds <= 0 || runs <= 0)
        return usage();

    char dir[] = "/tmp/bench_speed.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string listen = std::string(dir) + "/listen.txt", write = std::string(dir) + "/write.txt",
                      paired_write = std::string(dir) + "/paired-write.txt";
    std::ofstream(listen) << LISTEN;
    std::ofstream(write) << write_script(seconds, false);
    std::ofstream(paired_write) << write_script(seconds, true);

    std::printf("%s, %d simulated s, median of %d\n", sim.c_str(), seconds, runs);
    std::printf("%-42s %-8s %9s %12s %12s %9s\n", "run", "timeline", "wall s", "sim/wall", "events/s",
                "max RSS");
    bool failed = false;
    for (auto &sc : SCENARIOS) {
        if (!only.empty() && std::string(sc.name).find(only) == std::string::npos)
            continue;
        for (bool quiet : {true, false}) {
            std::vector<std::string> args = {sim, sc.image, "--seconds", std::to_string(seconds)};
            if (sc.script) {
                const std::string which = sc.script;
                args.insert(args.end(),
                            {"--central", which == "listen" ? listen : which == "write" ? write : paired_write});
            }
            if (quiet)
                args.push_back("--quiet");
            std::vector<double> walls;
            std::vector<long> rss;
            std::vector<long long> events;
            for (int i = 0; i < runs; i++) {
                Run r = run_once(args);
                failed |= !WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0;
                walls.push_back(r.wall);
                rss.push_back(r.rss_kb);
                events.push_back(r.events);
            }
            double wall = median(walls);
            long long ev = median(events);
            char ev_text[32] = "-";
            if (ev >= 0)
                std::snprintf(ev_text, sizeof ev_text, "%.0f", static_cast<double>(ev) / wall);
            std::printf("%-42s %-8s %9.3f %12.0f %12s %6.1f MB\n", sc.name, quiet ? "off" : "on", wall,
                        seconds / wall, ev_text, median(rss) / 1024.0);
            std::fflush(stdout);
        }
    }
    std::remove(listen.c_str());
    std::remove(write.c_str());
    std::remove(paired_write.c_str());
    rmdir(dir);
    if (failed)
        std::printf("a run did not exit cleanly\n");
    return failed ? 1 : 0;
}
