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
#include <string>
#include <vector>

#include "flash_file.h"
#include "session.h"
#include "vchip/flash.h"

namespace {

const std::string &file_path()
{
    static const std::string path = [] {
        char dir[] = "/tmp/tb-fuzz-flash.XXXXXX";
        if (!mkdtemp(dir))
            std::abort();
        return std::string(dir) + "/flash.bin";
    }();
    return path;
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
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
