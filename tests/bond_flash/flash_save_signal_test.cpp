// A save of the flash file cut short by a signal: the file stays as it was, the copy of the
// sector beside it (bond keys and all) is its owner's alone, and no copy outlives the process,
// or for SIGKILL, the next save.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "flash_file.h"
#include "harness.h"
#include "module_chip.h"

extern char **environ;

namespace {

using bondtest::bond;

std::vector<uint8_t> read(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The simulator with --flash FILE, stopped by its own test hook in the middle of the save: the
// copy written in full, not yet renamed. 0 when it did not stop there.
pid_t stopped_in_save(const std::string &file)
{
    std::string flash = file;
    std::vector<std::string> args = {TB_SIM_BINARY, "sensor_image", "--seconds", "0.1", "--quiet", "--flash", flash};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"TARNBEACON_TEST_STOP_IN_SAVE=1"};
    for (char **e = environ; *e; e++)
        env.push_back(*e);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The child takes the signals' default actions, whatever this process does with them.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &files, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    if (rc != 0)
        return 0;
    for (int waited = 0; waited < 6000; waited++) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG | WUNTRACED);
        if (r == pid && WIFSTOPPED(status))
            return pid;
        if (r == pid) {
            ADD_FAILURE() << "the simulator ended without stopping in the save, status " << status;
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ADD_FAILURE() << "the simulator did not reach the save within 60 s";
    return 0;
}

// Sends the signal to the stopped simulator, lets it go on and returns its wait status.
int interrupt(pid_t pid, int sig)
{
    kill(pid, sig);
    kill(pid, SIGCONT);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

class FlashSaveSignal : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = tbtest::temp_dir();
        file_ = dir_ + "/bonds.bin";
        bondtest::power_on();
        BondInfo_Type a = bond(1);
        EXPECT_EQ(bondtest::run([&](const bondtest::BondApi &api) { api.add(&a); }), bondtest::Outcome::DONE);
        sector_ = vchip::flash::nvr2();
        bondtest::power_off();
        std::string error;
        ASSERT_TRUE(sim::write_flash_file(file_, sector_, error)) << error;
        // Shared with the group: the copy must not be, until it is the file.
        ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
    }
    std::vector<std::string> copies() const
    {
        std::vector<std::string> found;
        for (auto &n : entries(dir_))
            if (n.rfind(".bonds.bin.saving-", 0) == 0)
                found.push_back(n);
        return found;
    }
    void expect_file_as_it_was() const
    {
        EXPECT_EQ(read(file_), sector_);
        struct stat sb;
        ASSERT_EQ(stat(file_.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0640u);
    }

    std::string dir_, file_;
    std::vector<uint8_t> sector_;
};

TEST_F(FlashSaveSignal, TheCopyOfASaveInProgressIsItsOwnersAlone)
{
    pid_t pid = stopped_in_save(file_);
    ASSERT_NE(pid, 0);
    std::vector<std::string> found = copies();
    ASSERT_EQ(found.size(), 1u);
    struct stat sb;
    ASSERT_EQ(stat((dir_ + "/" + found[0]).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(sb.st_size, static_cast<off_t>(FLASH_NVR2_SIZE));
    int status = interrupt(pid, SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(FlashSaveSignal, InterruptedBySigintOrSigtermTheSaveLeavesNoCopy)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        pid_t pid = stopped_in_save(file_);
        ASSERT_NE(pid, 0);
        int status = interrupt(pid, sig);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "ended by the signal, status " << status;
        EXPECT_EQ(copies(), std::vector<std::string>{});
        expect_file_as_it_was();
    }
}

// SIGKILL cannot be caught: the next save of the same file removes what it left, and nothing
// else.
TEST_F(FlashSaveSignal, TheNextSaveRemovesTheCopyAKilledSaveLeft)
{
    pid_t pid = stopped_in_save(file_);
    ASSERT_NE(pid, 0);
    interrupt(pid, SIGKILL);
    std::vector<std::string> left = copies();
    ASSERT_EQ(left.size(), 1u);
    expect_file_as_it_was();
    const std::vector<std::string> others = {".bonds.bin.backup", ".bonds.bin.saving-toolong", ".other.bin.saving-Ab12Cd",
                                             "bonds.bin.saving-Ab12Cd"};
    for (auto &n : others)
        std::ofstream(dir_ + "/" + n) << "mine";
    ASSERT_EQ(symlink("bonds.bin", (dir_ + "/.bonds.bin.saving-Lnk123").c_str()), 0);

    std::string out;
    ASSERT_EQ(tbtest::run_command(std::string(TB_SIM_BINARY) + " sensor_image --seconds 0.1 --quiet --flash " + file_, out),
              0)
        << out;
    std::vector<std::string> now = entries(dir_);
    EXPECT_EQ(std::count(now.begin(), now.end(), left[0]), 0) << left[0];
    EXPECT_EQ(std::count(now.begin(), now.end(), ".bonds.bin.saving-Lnk123"), 1) << "a link is nobody's copy";
    for (auto &n : others)
        EXPECT_EQ(read(dir_ + "/" + n), (std::vector<uint8_t>{'m', 'i', 'n', 'e'})) << n;
    expect_file_as_it_was();
}

TEST_F(FlashSaveSignal, ASaveInProgressIsNotTakenForAStaleOne)
{
    pid_t pid = stopped_in_save(file_);
    ASSERT_NE(pid, 0);
    std::string out;
    EXPECT_EQ(tbtest::run_command(std::string(TB_SIM_BINARY) + " sensor_image --seconds 0.1 --quiet --flash " + file_, out),
              0)
        << out;
    EXPECT_EQ(copies().size(), 1u);
    kill(pid, SIGCONT);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "its rename went through, status " << status;
    EXPECT_EQ(copies(), std::vector<std::string>{});
    expect_file_as_it_was();
}

} // namespace
