#include "flash_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "cli_files.h"
#include "vchip/flash.h"
#include "vchip/trace.h"

namespace sim {
namespace {

// A save writes the sector to ".NAME.saving-XXXXXX" beside the file and renames that over it.
// Only names of this pattern are ever taken for what an interrupted save of NAME left behind.
const char TEMP_MARK[] = ".saving-";
constexpr size_t TEMP_UNIQUE = 6; // mkstemp's XXXXXX: letters and digits

std::string temp_prefix(const std::string &base) { return "." + base + TEMP_MARK; }

bool is_temp_of(const std::string &name, const std::string &prefix)
{
    if (name.size() != prefix.size() + TEMP_UNIQUE || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size(); i++)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// Removes the copies that saves of this file left when they were killed: regular files of the
// pattern, this user's, that no save in progress holds locked.
void remove_stale_temps(const std::string &dir, const std::string &base)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    std::string prefix = temp_prefix(base);
    while (dirent *e = readdir(d)) {
        if (!is_temp_of(e->d_name, prefix))
            continue;
        int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat sb;
        if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0)
            unlinkat(dirfd(d), e->d_name, 0);
        ::close(fd);
    }
    closedir(d);
}

// The copy of the save in progress, removed should SIGINT, SIGTERM or SIGHUP end the process
// meanwhile. The handler touches nothing but these two.
char save_temp[PATH_MAX];
volatile sig_atomic_t save_temp_exists = 0;
const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

void remove_temp_and_end(int sig)
{
    if (save_temp_exists)
        unlink(save_temp);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Installs the handler for the signals that would end the process as they stand (one the
// process ignores or handles itself is left so) and puts them back afterwards.
class CleanupOnSignal {
public:
    CleanupOnSignal()
    {
        struct sigaction sa {};
        sa.sa_handler = remove_temp_and_end;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < std::size(CLEANUP_SIGNALS); i++) {
            struct sigaction old {};
            installed_[i] = sigaction(CLEANUP_SIGNALS[i], nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
                            old.sa_handler == SIG_DFL && sigaction(CLEANUP_SIGNALS[i], &sa, nullptr) == 0;
        }
    }
    ~CleanupOnSignal()
    {
        save_temp_exists = 0;
        for (size_t i = 0; i < std::size(CLEANUP_SIGNALS); i++)
            if (installed_[i])
                signal(CLEANUP_SIGNALS[i], SIG_DFL);
    }
    CleanupOnSignal(const CleanupOnSignal &) = delete;
    CleanupOnSignal &operator=(const CleanupOnSignal &) = delete;

private:
    bool installed_[std::size(CLEANUP_SIGNALS)] = {};
};

// Has to be called before another system call can change errno.
std::string reason() { return std::strerror(errno); }

// write may take fewer bytes than asked, so it is repeated for the rest. A result of 0 counts as
// failure, which keeps the loop from running forever.
bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

FlashFile read_flash_file(const std::string &path, std::vector<uint8_t> &content, std::string &error)
{
    // Only a regular file is opened, and without blocking: a FIFO would wait for a writer for ever.
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        if (errno == ENOENT)
            return FlashFile::MISSING;
        error = "cannot read flash file '" + path + "': " + reason();
        return FlashFile::BAD;
    }
    int fd = S_ISREG(sb.st_mode) ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (S_ISREG(sb.st_mode) && fd < 0) {
        error = "cannot read flash file '" + path + "': " + reason();
        return FlashFile::BAD;
    }
    if (fd < 0 || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        error = "flash file '" + path + "' is not a regular file";
        if (fd >= 0)
            ::close(fd);
        return FlashFile::BAD;
    }
    if (sb.st_size != static_cast<off_t>(vchip::flash::NVR2_SIZE)) {
        error = "flash file '" + path + "' holds " + std::to_string(sb.st_size) + " bytes; a flash file is the " +
                std::to_string(vchip::flash::NVR2_SIZE) + "-byte NVR2 sector";
        ::close(fd);
        return FlashFile::BAD;
    }
    content.assign(vchip::flash::NVR2_SIZE, 0xFF);
    size_t got = 0;
    while (got < content.size()) {
        ssize_t r = ::read(fd, content.data() + got, content.size() - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            error = "cannot read flash file '" + path + "': " + (r < 0 ? reason() : std::string("it got shorter"));
            ::close(fd);
            return FlashFile::BAD;
        }
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    return FlashFile::LOADED;
}

std::string why_flash_file_cannot_be_saved(const std::string &path)
{
    std::string target = link_target(path);
    std::string why = why_no_new_file_in(directory_of(target));
    if (why.empty() && temp_prefix(base_name_of(target)).size() + TEMP_UNIQUE > NAME_MAX)
        why = "its name leaves no room for the copy a save writes beside it";
    return why;
}

bool write_flash_file(const std::string &path, const std::vector<uint8_t> &content, std::string &error)
{
    return replace_key_file(path, content, "flash file", error);
}

bool replace_key_file(const std::string &path, const std::vector<uint8_t> &content, const std::string &what,
                      std::string &error)
{
    // Through a link the file it names is replaced, or created when it is not there yet; the link
    // stays a link.
    std::string target = link_target(path);
    std::string dir = directory_of(target), base = base_name_of(target);
    // A new file holds bond keys: readable by its owner only. A file that exists keeps its mode.
    mode_t mode = 0600;
    struct stat sb;
    if (stat(target.c_str(), &sb) == 0)
        mode = sb.st_mode & 07777;
    remove_stale_temps(dir, base);

    CleanupOnSignal cleanup;
    std::string name = dir + "/" + temp_prefix(base) + "XXXXXX";
    if (name.size() >= sizeof save_temp) {
        error = "cannot save " + what + " '" + path + "': " + std::strerror(ENAMETOOLONG);
        return false;
    }
    std::memcpy(save_temp, name.c_str(), name.size() + 1);
    int fd = mkostemp(save_temp, O_CLOEXEC); // mode 0600
    if (fd < 0) {
        error = "cannot save " + what + " '" + path + "': " + reason();
        return false;
    }
    save_temp_exists = 1;
    // A locked copy is a save in progress, not a stale one.
    flock(fd, LOCK_EX);
    bool ok = write_all(fd, content.data(), content.size()) && fsync(fd) == 0;
    if (ok && std::getenv("TARNBEACON_TEST_STOP_IN_SAVE"))
        raise(SIGSTOP); // tests signal the process here, the copy whole and not yet renamed
    // The copy takes the file's mode only now, complete: until then it is its owner's alone.
    ok = ok && fchmod(fd, mode) == 0 && rename(save_temp, target.c_str()) == 0;
    std::string why = ok ? "" : reason();
    if (!ok)
        unlink(save_temp);
    save_temp_exists = 0;
    ::close(fd); // after fsync a close reports nothing new
    if (!ok) {
        error = "cannot save " + what + " '" + path + "': " + why + " (the file is as it was)";
        return false;
    }
    // The rename itself has to reach the disk for the new file to survive a crash.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    return true;
}

CliOption flash_file_option()
{
    return {"--flash", "FILE",
            "keep the chip's flash (its NVR2 sector, 2048 bytes) in FILE: the chip powers on with it (a missing "
            "file is an erased flash) and the run ends by saving it",
            [](const std::string &path, RunSetup &setup, std::string &error) {
                if (given_before(setup, "--flash", error))
                    return false;
                if (path.empty()) {
                    error = "--flash needs a file name";
                    return false;
                }
                std::vector<uint8_t> content;
                FlashFile loaded = read_flash_file(path, content, error);
                if (loaded == FlashFile::BAD)
                    return false;
                std::string why = why_flash_file_cannot_be_saved(path);
                if (!why.empty()) {
                    error = "flash file '" + path + "' cannot be " + (loaded == FlashFile::MISSING ? "created" : "saved") +
                            ": " + why;
                    return false;
                }
                setup.outputs.push_back({"--flash", path});
                setup.before_boot.push_back([=](Simulator &, std::string &) {
                    if (loaded == FlashFile::LOADED) {
                        vchip::flash::set_power_on_content(content);
                        vchip::trace::emit(vchip::trace::flash, "flash", "NVR2 sector from " + path);
                    } else {
                        vchip::trace::emit(vchip::trace::flash, "flash", "no file " + path + " yet: NVR2 sector erased");
                    }
                    return true;
                });
                setup.after_run.push_back([=](Simulator &, std::string &e) {
                    if (!write_flash_file(path, vchip::flash::nvr2(), e))
                        return false;
                    vchip::trace::emit(vchip::trace::flash, "flash", "NVR2 sector saved to " + path);
                    return true;
                });
                return true;
            }};
}

} // namespace sim
