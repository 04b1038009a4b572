// The simulator's command line: an argument vector from the input, run as tarnbeacon-sim would
// run it, in a folder of its own with a few files to name.
//
// Input: arguments separated by newlines. Only plain names are passed on: an argument with a '/'
// is dropped, so that nothing outside the folder is ever read or written. The folder holds, fresh
// for each input: script.txt (a central script), flash.bin (an erased sector), empty.bin, link.bin
// (a link to flash.bin), dangling.bin (a link to nothing), fifo (a FIFO) and ro/ (read-only).
// --seconds is held to at most 0.5 s so that one input stays quick. The FIFO is named only where
// the simulator must refuse it (--flash, bonds): a capture or a script on a FIFO waits for the
// other end, as a FIFO should, and would only stop the harness. Standard input is empty, for
// "--central -".
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "targets.h"

int tarnbeacon_sim_main(int argc, char **argv);

namespace {

constexpr size_t MAX_ARGS = 24;
constexpr double MAX_SECONDS = 0.5;

// The folder's parent, made once per process and removed when the process ends.
struct Folder {
    std::string parent, path;
    ~Folder()
    {
        std::error_code ec;
        if (!parent.empty())
            std::filesystem::remove_all(parent, ec);
    }
} folder_;

void put(const char *name, const std::string &text)
{
    FILE *f = std::fopen(name, "wb");
    if (!f)
        std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Lays the folder out afresh: the previous input may have changed or removed anything in it.
void lay_out_folder()
{
    if (folder_.path.empty()) {
        std::string tmpl = std::filesystem::temp_directory_path() / "tb-fuzz-cli.XXXXXX";
        if (!mkdtemp(tmpl.data()))
            std::abort();
        folder_.parent = tmpl;
        folder_.path = tmpl + "/run";
        if (!std::freopen("/dev/null", "r", stdin))
            std::abort();
    }
    std::error_code ec;
    std::filesystem::remove_all(folder_.path, ec);
    if (ec || mkdir(folder_.path.c_str(), 0700) != 0 || chdir(folder_.path.c_str()) != 0)
        std::abort();
    put("script.txt", "connect\nread 0x0003\nwait 50\ndisconnect\n");
    put("flash.bin", std::string(2048, '\xff'));
    put("empty.bin", "");
    if (symlink("flash.bin", "link.bin") != 0 || symlink("nowhere", "dangling.bin") != 0 ||
        mkfifo("fifo", 0600) != 0 || mkdir("ro", 0500) != 0)
        std::abort();
}

std::vector<std::string> arguments(const uint8_t *data, size_t size)
{
    std::vector<std::string> args{"tarnbeacon-sim"};
    std::string cur;
    auto flush = [&] {
        if (cur.find('/') == std::string::npos && args.size() < MAX_ARGS)
            args.push_back(cur);
        cur.clear();
    };
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '\n')
            flush();
        else if (data[i] != 0)
            cur.push_back(static_cast<char>(data[i]));
    }
    flush();
    for (size_t i = 1; i + 1 < args.size(); i++) {
        if (args[i] == "--seconds" && std::atof(args[i + 1].c_str()) > MAX_SECONDS)
            args[i + 1] = "0.5";
        if (args[i + 1] == "fifo" && args[i] != "--flash" && args[i] != "bonds")
            args[i + 1] = "no-such-file";
    }
    return args;
}

} // namespace

int fuzz::cli_input(const uint8_t *data, size_t size)
{
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    lay_out_folder();
    std::vector<std::string> args = arguments(data, size);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    tarnbeacon_sim_main(static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);
    if (!cwd.empty())
        std::filesystem::current_path(cwd, ec);
    return 0;
}
