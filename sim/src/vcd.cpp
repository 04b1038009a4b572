/*
 * Records the levels of the chip's pads as a VCD file for waveform viewers. open() writes the
 * signal declarations and the starting levels, then listens to the pads; each change adds a line,
 * below a time stamp where the time has moved on. close() stops listening and reports whether
 * everything reached the file.
 */
#include "sim/vcd.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "sim/afe_board.h"
#include "vchip/pads.h"

namespace sim {
namespace {

// Pad 0 becomes '!', pad 1 '"' and so on. VCD identifiers are printable characters up to '~',
// which leaves room for 94 pads.
char code_of(int pad) { return static_cast<char>('!' + pad); }

} // namespace

VcdWriter::~VcdWriter()
{
    std::string ignored;
    close(ignored);
}

// Takes the names from the board attached at the time of the call. As open() writes them once into
// the header, the board must be attached before it; without one every pad is called dio and its
// number.
std::string VcdWriter::signal_name(int pad)
{
    if (const afe::Wiring *w = afe::attached()) {
        if (pad == w->sclk)
            return "sclk";
        if (pad == w->mosi)
            return "mosi";
        if (pad == w->miso)
            return "miso";
        if (pad == w->cs[0])
            return "cs_afe1";
        if (pad == w->cs[1])
            return "cs_afe2";
        if (pad == w->reset)
            return "afe_reset";
        if (pad == w->led)
            return "led";
    }
    return "dio" + std::to_string(pad);
}

bool VcdWriter::open(const std::string &path, std::string &error)
{
    std::string ignored;
    close(ignored);
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) {
        error = "cannot write VCD file '" + path + "': " + std::strerror(errno);
        return false;
    }
    path_ = path;
    std::fprintf(file_, "$version tarnbeacon-sim $end\n$timescale 1ns $end\n$scope module kestrel $end\n");
    for (int p = 0; p < vchip::pads::COUNT; p++)
        std::fprintf(file_, "$var wire 1 %c %s $end\n", code_of(p), signal_name(p).c_str());
    std::fprintf(file_, "$upscope $end\n$enddefinitions $end\n");
    last_ = vchip::now();
    std::fprintf(file_, "#%" PRIu64 "\n$dumpvars\n", last_);
    for (int p = 0; p < vchip::pads::COUNT; p++)
        std::fprintf(file_, "%d%c\n", vchip::pads::level(p), code_of(p));
    std::fprintf(file_, "$end\n");
    stamped_ = true;
    // Registered last, so no change can land in the middle of the header or the starting levels.
    listener_ = vchip::pads::add_listener([this](int pad, int level) { change(pad, level); });
    return true;
}

void VcdWriter::stamp()
{
    vchip::Time t = vchip::now();
    // One stamp covers all changes at the same instant, so time in the file only moves forward.
    if (!stamped_ || t != last_) {
        std::fprintf(file_, "#%" PRIu64 "\n", t);
        last_ = t;
        stamped_ = true;
    }
}

void VcdWriter::change(int pad, int level)
{
    if (!file_)
        return;
    stamp();
    std::fprintf(file_, "%d%c\n", level, code_of(pad));
}

bool VcdWriter::close(std::string &error)
{
    if (!file_)
        return true;
    vchip::pads::remove_listener(listener_);
    // A final stamp carries the last levels on to the closing time; otherwise the waveform would
    // end at the last change.
    stamp();
    // Earlier writes are not checked one by one, as the stream remembers an error. fclose can
    // still fail on buffered data, so both results count.
    bool ok = !std::ferror(file_);
    if (std::fclose(file_) != 0)
        ok = false;
    file_ = nullptr;
    if (!ok)
        error = "writing VCD file '" + path_ + "' failed";
    return ok;
}

} // namespace sim
