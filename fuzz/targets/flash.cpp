// A flash file of any content: the bonds subcommand reads its NVR2 sector, then the bonding
// bridge powers on from it (its bond list parser runs at start-up) and a central connects.
//
// Input: a mode byte, then the content. Mode bit 7: the file is the content as it is, of any
// size; otherwise the content is cut or padded with erased bytes to the sector's size.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "flash_file.h"
#include "session.h"
#include "targets.h"
#include "vchip/flash.h"

namespace {

const std::string &file_path()
{
    // One folder per process, removed when it ends.
    static struct Folder {
        std::string path;
        Folder()
        {
            std::string tmpl = std::filesystem::temp_directory_path() / "tb-fuzz-flash.XXXXXX";
            if (!mkdtemp(tmpl.data()))
                std::abort();
            path = tmpl;
        }
        ~Folder()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } folder;
    static const std::string file = folder.path + "/flash.bin";
    return file;
}

void write_file(const std::string &path, const std::vector<uint8_t> &b)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    if (!b.empty())
        std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

} // namespace

int fuzz::flash_input(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    bool as_is = data[0] & 0x80;
    std::vector<uint8_t> content(data + 1, data + size);
    if (!as_is)
        content.resize(vchip::flash::NVR2_SIZE, 0xFF);
    write_file(file_path(), content);
    sim::bonds_subcommand().run({file_path()});
    if (as_is)
        return 0;

    vchip::flash::set_power_on_content(content);
    fuzz::Session s("bridge_bond_image");
    s.connect();
    s.run(500 * fuzz::MS);
    return 0;
}
