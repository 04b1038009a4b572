/*
 * Decides, before a run starts, whether its output files can be written and whether two paths lead
 * to the same file. Links are followed by hand in link_target(), since a file that does not exist
 * yet has no inode to compare and its directory must be found first. add_output() vets and records
 * one option's file in the setup. check_run_files() then compares what was recorded, so it belongs
 * after all options are parsed.
 */
#include "cli_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

constexpr int MAX_LINKS = 40; // as the kernel follows them

// Device and inode count when `exists` is set, `where` when it is not.
struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string where; // of a file not there yet: its directory's real path and its name
};

FileId file_id(const std::string &path)
{
    FileId id;
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0) {
        id.exists = true;
        id.dev = sb.st_dev;
        id.ino = sb.st_ino;
        return id;
    }
    std::string target = link_target(path);
    std::string dir = directory_of(target);
    // realpath() makes "./f.bin" and "/tmp/f.bin" agree when the current directory is /tmp. If the
    // directory cannot be resolved, its text is used as given.
    char real[PATH_MAX];
    id.where = (realpath(dir.c_str(), real) ? std::string(real) : dir) + "/" + base_name_of(target);
    return id;
}

std::string named(const RunFile &f) { return f.role + " '" + f.path + "'"; }

} // namespace

std::string directory_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Without a slash find_last_of() gives npos, and npos + 1 wraps to 0: the whole path is the name.
std::string base_name_of(const std::string &path) { return path.substr(path.find_last_of('/') + 1); }

std::string link_target(const std::string &path)
{
    std::string p = path;
    for (int hops = 0; hops < MAX_LINKS; hops++) {
        struct stat sb;
        if (lstat(p.c_str(), &sb) != 0 || !S_ISLNK(sb.st_mode))
            return p;
        char to[PATH_MAX];
        ssize_t n = readlink(p.c_str(), to, sizeof to);
        // A result that fills the buffer may be cut short, so it is not followed.
        if (n <= 0 || static_cast<size_t>(n) >= sizeof to)
            return p;
        std::string next(to, static_cast<size_t>(n));
        // A relative target counts from the link's own directory: link "a/l" to "f" becomes "a/f".
        p = next[0] == '/' ? next : directory_of(p) + "/" + next;
    }
    return p;
}

std::string why_no_new_file_in(const std::string &dir)
{
    struct stat sb;
    if (stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
        return "no directory '" + dir + "'";
    // Creating an entry takes both write and search permission. AT_EACCESS asks for the effective
    // user, as open() does.
    if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return "directory '" + dir + "' is not writable (" + std::strerror(errno) + ")";
    return {};
}

std::string why_not_writable(const std::string &path)
{
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0) {
        if (S_ISDIR(sb.st_mode))
            return "it is a directory";
        if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
            return std::strerror(errno);
        return {};
    }
    // Still the errno of stat() above. ENOENT also covers a link whose target is missing, which
    // link_target() resolves below.
    if (errno != ENOENT)
        return std::strerror(errno);
    if (!path.empty() && path.back() == '/')
        return "no directory '" + path + "'";
    return why_no_new_file_in(directory_of(link_target(path)));
}

// Finds earlier uses by role, so an option must be recorded in `outputs` under its own name.
bool given_before(const RunSetup &setup, const std::string &option, std::string &error)
{
    for (const RunFile &f : setup.outputs)
        if (f.role == option) {
            error = option + " given more than once";
            return true;
        }
    return false;
}

bool add_output(RunSetup &setup, const std::string &option, const std::string &path, const std::string &what,
                std::string &error)
{
    if (given_before(setup, option, error))
        return false;
    if (path.empty()) {
        error = option + " needs a file name";
        return false;
    }
    std::string why = why_not_writable(path);
    if (!why.empty()) {
        error = "cannot write " + (what.empty() ? "" : what + " ") + "'" + path + "': " + why;
        return false;
    }
    setup.outputs.push_back({option, path});
    return true;
}

bool same_file(const std::string &a, const std::string &b)
{
    FileId x = file_id(a), y = file_id(b);
    // A file that exists cannot be one that does not.
    if (x.exists != y.exists)
        return false;
    return x.exists ? x.dev == y.dev && x.ino == y.ino : x.where == y.where;
}

bool check_run_files(const RunSetup &setup, std::string &error)
{
    const std::vector<RunFile> &out = setup.outputs;
    for (size_t i = 0; i < out.size(); i++) {
        // Starting at i + 1 compares each pair once and no file with itself. Inputs are not
        // compared with each other, as reading one file twice does no harm.
        for (size_t j = i + 1; j < out.size(); j++)
            if (same_file(out[i].path, out[j].path)) {
                error = named(out[i]) + " and " + named(out[j]) + " are the same file";
                return false;
            }
        for (const RunFile &in : setup.inputs)
            if (same_file(out[i].path, in.path)) {
                error = named(out[i]) + " would overwrite " + named(in);
                return false;
            }
    }
    return true;
}

} // namespace sim
