// The virtual chip's trace: every model reports what happens, with its simulated time, to the
// sinks the simulator and the tests attach (timeline printer, capture writers, assertions).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vchip/time.h"

namespace vchip::trace {

enum Cat : uint32_t {
    chip = 1u << 0,    // power-on, resets, faults, clocks and supplies
    reg = 1u << 1,     // register writes
    pad = 1u << 2,     // pad level changes
    kernel = 1u << 3,  // kernel messages between the application and the stack
    timer = 1u << 4,   // kernel timers
    stack = 1u << 5,   // the stack model's own notes
    irq = 1u << 6,     // interrupt entries
    spi = 1u << 7,
    uart = 1u << 8,
    dma = 1u << 9,
    flash = 1u << 10,
    air = 1u << 11,    // link-layer PDUs
    att = 1u << 12,    // ATT requests and responses
    central = 1u << 13,// the simulated central's results
    board = 1u << 14,  // board models (front ends and the like)
    all = 0xFFFFFFFFu,
};

struct Line {
    Time t;
    Cat cat;
    const char *source;
    std::string text;
};

using Sink = std::function<void(const Line &)>;

// A sink receives the lines of the categories in its mask.
int add_sink(uint32_t mask, Sink sink);
void remove_sink(int id);
// The categories some sink takes; a plain global, as every model asks before formatting.
extern uint32_t active_mask;
inline bool enabled(Cat cat) { return (active_mask & cat) != 0; }
void emit(Cat cat, const char *source, std::string text);

std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string hex(const uint8_t *data, size_t len, const char *sep = " ");
const char *category_name(Cat cat);
// Parses a comma-separated list of category names ("all", "reg", "pad", ...); false on an
// unknown name.
bool parse_categories(const std::string &list, uint32_t &mask, std::string &bad);

} // namespace vchip::trace
