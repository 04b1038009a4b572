// The front-end register programs as frames (chip, register, data), for comparing with the
// frames the board saw.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "sim/afe_board.h"

namespace tbtest {

// Bus and timing are left out, so two writes are equal when chip, register and data agree.
struct AfeWrite {
    int chip;
    uint8_t reg;
    uint32_t data;
    bool operator==(const AfeWrite &o) const { return chip == o.chip && reg == o.reg && data == o.data; }
};

inline std::ostream &operator<<(std::ostream &os, const AfeWrite &w)
{
    // The cast makes the stream print a number; a uint8_t would come out as a character. std::dec
    // is needed because std::hex stays set on the stream.
    return os << "AFE" << w.chip << " reg " << int(w.reg) << " = 0x" << std::hex << w.data << std::dec;
}

inline std::vector<AfeWrite> timing_program(int chip)
{
    // values[r - 1] belongs to register r, since register 0 is not in the table: register 1 gets
    // 0x17C0 and register 29 gets 0x1F3F.
    static const uint32_t values[29] = {0x17C0, 0x1F3E, 0x1770, 0x1F3F, 0x50,   0x7CE,  0x820,  0xF9E,  0x7D0, 0xF9F,
                                        0xFF0,  0x176E, 0x6,    0x7CF,  0x7D6,  0xF9F,  0xFA6,  0x176F, 0x1776, 0x1F3F,
                                        0x0,    0x5,    0x7D0,  0x7D5,  0xFA0,  0xFA5,  0x1770, 0x1775, 0x1F3F};
    std::vector<AfeWrite> out{{chip, 0, 0}};
    for (uint8_t r = 1; r <= 29; r++)
        out.push_back({chip, r, values[r - 1]});
    return out;
}

inline std::vector<AfeWrite> config_program(int chip, uint32_t reg34)
{
    // Register 31 is skipped. Only register 34 varies between callers, so it is a parameter.
    return {{chip, 30, 0x101}, {chip, 32, 0}, {chip, 33, 0}, {chip, 34, reg34}, {chip, 35, 0x20100}};
}

// Goes to the same register 0 that timing_program clears first, so it has to be the last write of
// a chip's sequence.
inline AfeWrite read_mode(int chip) { return {chip, 0, 1}; }

inline void append(std::vector<AfeWrite> &to, const std::vector<AfeWrite> &more) { to.insert(to.end(), more.begin(), more.end()); }

inline std::vector<AfeWrite> frames_as_writes(const std::vector<sim::afe::Frame> &frames)
{
    std::vector<AfeWrite> out;
    for (auto &f : frames)
        out.push_back({f.chip, f.reg(), f.data()});
    return out;
}

} // namespace tbtest
