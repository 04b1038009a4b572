// Checks of the files a run reads and writes, made on the command line before any file is opened
// for writing. Paths are compared as files: `./f.bin`, an absolute path, a link and a hard link
// to it are all the same file, whether it exists yet or not.
#pragma once

#include <string>

#include "sim/cli.h"

namespace sim {

std::string directory_of(const std::string &path);
std::string base_name_of(const std::string &path);
// The file a path names once the links in its last part are followed, a link to a file that
// does not exist yet included (writing through it creates that file).
std::string link_target(const std::string &path);

// Why a file cannot be written (created, or truncated where it is); empty when it can.
std::string why_not_writable(const std::string &path);
// Why no file can be created in a directory; empty when one can.
std::string why_no_new_file_in(const std::string &dir);
// True, with the error, when an option that names one file was given before.
bool given_before(const RunSetup &setup, const std::string &option, std::string &error);
// Records a file an option writes (created or truncated) once it is given only once and can
// be written; `what` names it in messages ("capture file"), or is empty.
bool add_output(RunSetup &setup, const std::string &option, const std::string &path, const std::string &what,
                std::string &error);
bool same_file(const std::string &a, const std::string &b);
// Refuses a run whose outputs overlap each other or one of its inputs.
bool check_run_files(const RunSetup &setup, std::string &error);

} // namespace sim
