// Writes the pads' levels as a VCD trace (value change dump) that GTKWave and PulseView open and
// sigrok-cli decodes. The signals carry the board's names where a board is attached (sclk, mosi,
// miso, cs_afe1, cs_afe2, afe_reset, led), "dioN" otherwise; time is in nanoseconds.
#pragma once

#include <cstdio>
#include <string>

#include "vchip/time.h"

namespace sim {

class VcdWriter {
public:
    VcdWriter() = default;
    ~VcdWriter();
    VcdWriter(const VcdWriter &) = delete;
    VcdWriter &operator=(const VcdWriter &) = delete;

    // Writes the header and the pads' present levels; every level change follows.
    bool open(const std::string &path, std::string &error);
    // Writes the time the trace ends at and closes the file; false when a write failed.
    bool close(std::string &error);
    bool is_open() const { return file_ != nullptr; }

    // The signal name of a pad.
    static std::string signal_name(int pad);

private:
    void change(int pad, int level);
    void stamp();

    std::FILE *file_ = nullptr;
    std::string path_;
    int listener_ = 0;
    vchip::Time last_ = 0;
    bool stamped_ = false;
};

} // namespace sim
