/*
 * Carries the chip's NVR2 sector from one run to the next in a file on the host. The handler of
 * --flash reads and checks the file while the options are processed, then queues two steps: one
 * before boot that installs the content, one after the run that saves the sector. A missing file
 * is told apart from a bad one, since it stands for erased flash. Saving writes a temporary file
 * and renames it over the old one, so a failed save leaves the previous content in place.
 */
#include "flash_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vchip/flash.h"
#include "vchip/trace.h"

namespace sim {
namespace {

// Has to be called before another system call can change errno.
std::string reason() { return std::strerror(errno); }

// "a" gives ".", "/a" gives "/" and "d/a" gives "d".
std::string directory_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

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

// content is complete only for LOADED. error is set for BAD but not for MISSING, which the caller
// may accept.
FlashFile read_flash_file(const std::string &path, std::vector<uint8_t> &content, std::string &error)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return FlashFile::MISSING;
        error = "cannot read flash file '" + path + "': " + reason();
        return FlashFile::BAD;
    }
    struct stat sb;
    // Examines the open descriptor, not the path, so the checks concern the very file that is
    // read.
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        error = "flash file '" + path + "' is not a regular file";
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
        // A result of 0 means the file ended before the size found above, so it shrank in the
        // meantime.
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

bool write_flash_file(const std::string &path, const std::vector<uint8_t> &content, std::string &error)
{
    // Through a link the file it names is replaced, not the link.
    std::string target = path;
    char real[PATH_MAX];
    // realpath fails for a file that does not exist yet; target then stays the given path.
    if (realpath(path.c_str(), real))
        target = real;
    // A new file holds bond keys: readable by its owner only. A file that exists keeps its mode.
    mode_t mode = 0600;
    struct stat sb;
    if (stat(target.c_str(), &sb) == 0)
        mode = sb.st_mode & 07777;

    std::string dir = directory_of(target);
    std::string base = target.substr(target.find_last_of('/') + 1);
    // The temporary file lies in the target's directory because rename cannot cross file systems.
    std::string tmp = dir + "/." + base + ".XXXXXX";
    // mkstemp writes the final name over the X characters, so it needs a modifiable,
    // zero-terminated buffer.
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        error = "cannot save flash file '" + path + "': " + reason();
        return false;
    }
    // The data is flushed before the rename, so that after a crash the name does not refer to
    // content that was never written.
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, content.data(), content.size()) && fsync(fd) == 0;
    std::string why = ok ? "" : reason();
    // close can report a delayed write error, so it decides too. An earlier reason is kept.
    if (::close(fd) != 0 && ok) {
        ok = false;
        why = reason();
    }
    if (ok && rename(name.data(), target.c_str()) != 0) {
        ok = false;
        why = reason();
    }
    if (!ok) {
        unlink(name.data());
        error = "cannot save flash file '" + path + "': " + why + " (the file is as it was)";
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
    // Shared through a pointer because the handler is copied along with its option; a plain
    // captured bool would be separate in each copy.
    auto given = std::make_shared<bool>(false);
    return {"--flash", "FILE",
            "keep the chip's flash (its NVR2 sector, 2048 bytes) in FILE: the chip powers on with it (a missing "
            "file is an erased flash) and the run ends by saving it",
            [given](const std::string &path, RunSetup &setup, std::string &error) {
                if (*given) {
                    error = "--flash given more than once";
                    return false;
                }
                *given = true;
                if (path.empty()) {
                    error = "--flash needs a file name";
                    return false;
                }
                std::vector<uint8_t> content;
                // Reading already here makes a bad file end the program's setup instead of
                // surfacing at boot.
                FlashFile loaded = read_flash_file(path, content, error);
                if (loaded == FlashFile::BAD)
                    return false;
                struct stat sb;
                std::string dir = directory_of(path);
                // Finds a missing directory now, not at the save after a long run.
                if (loaded == FlashFile::MISSING && (stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))) {
                    error = "flash file '" + path + "' cannot be created: no directory '" + dir + "'";
                    return false;
                }
                // Captures by copy, as path and content are gone when the step runs.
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
                    // nvr2() is called inside the step, so it gives the sector as the run left it.
                    if (!write_flash_file(path, vchip::flash::nvr2(), e))
                        return false;
                    vchip::trace::emit(vchip::trace::flash, "flash", "NVR2 sector saved to " + path);
                    return true;
                });
                return true;
            }};
}

} // namespace sim
