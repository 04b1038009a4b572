/*
 * Hands trace lines to registered sinks, each with a mask of the categories it wants. Adding or
 * removing a sink swaps in a new map and recomputes the union of the masks, which emit uses
 * through enabled() to drop unwanted lines early. The remaining functions build text for lines and
 * translate between category bits and their names. Nothing here takes a lock.
 */
#include "vchip/trace.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace vchip::trace {
namespace {

struct SinkEntry {
    uint32_t mask;
    Sink sink;
};

using Sinks = std::map<int, SinkEntry>;

// Replaced, never changed in place, so that a line is handed to the sinks without copying them
// while a sink may still add or remove sinks.
struct State {
    // Ids start at 1 and are not reused after a removal; since the map is ordered by id, sinks get
    // a line in the order they were added.
    int next_id = 1;
    std::shared_ptr<const Sinks> sinks = std::make_shared<const Sinks>();
    uint32_t mask = 0;
};

// Built on first use, so a static initializer in another source file can already add a sink.
State &st()
{
    static State s;
    return s;
}

void recompute_mask()
{
    uint32_t m = 0;
    for (auto &[id, e] : *st().sinks)
        m |= e.mask;
    st().mask = m;
    active_mask = m;
}

// Read in both directions, by category_name and parse_categories; a category without a row prints
// as "?" and is rejected when parsed.
const struct {
    Cat cat;
    const char *name;
} names[] = {
    {chip, "chip"},   {reg, "reg"},   {pad, "pad"},   {kernel, "kernel"}, {timer, "timer"},
    {stack, "stack"}, {irq, "irq"},   {spi, "spi"},   {uart, "uart"},     {dma, "dma"},
    {flash, "flash"}, {air, "air"},   {att, "att"},   {central, "central"}, {board, "board"},
};

} // namespace

uint32_t active_mask = 0;

int add_sink(uint32_t mask, Sink sink)
{
    int id = st().next_id++;
    auto next = std::make_shared<Sinks>(*st().sinks);
    next->emplace(id, SinkEntry{mask, std::move(sink)});
    st().sinks = std::move(next);
    recompute_mask();
    return id;
}

void remove_sink(int id)
{
    // An unknown id leaves an equal copy, so removing twice does no harm.
    auto next = std::make_shared<Sinks>(*st().sinks);
    next->erase(id);
    st().sinks = std::move(next);
    recompute_mask();
}



void emit(Cat cat, const char *source, std::string text)
{
    if (!enabled(cat))
        return;
    Line line{now(), cat, source, std::move(text)};
    // Holding this reference keeps the map alive if a sink swaps it; a sink removed midway still
    // gets this line, a new one does not.
    std::shared_ptr<const Sinks> sinks = st().sinks;
    for (auto &[id, e] : *sinks)
        if (e.mask & cat)
            e.sink(line);
}

std::string fmt(const char *format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0)
        return {};
    // n excludes the terminator: 511 characters fit, 512 take the second pass.
    if (static_cast<size_t>(n) < sizeof buf)
        return std::string(buf, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up ap, so it must be restarted.
    va_start(ap, format);
    vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    return big;
}

std::string hex(const uint8_t *data, size_t len, const char *sep)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; i++) {
        if (i)
            out += sep;
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

const char *category_name(Cat cat)
{
    for (auto &n : names)
        if (n.cat == cat)
            return n.name;
    return "?";
}

// Empty words are skipped, so "spi,,uart" gives two bits and "" gives mask 0 with success. On
// failure mask keeps the words before the bad one.
bool parse_categories(const std::string &list, uint32_t &mask, std::string &bad)
{
    mask = 0;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos)
            end = list.size();
        std::string word = list.substr(pos, end - pos);
        if (!word.empty()) {
            bool found = false;
            if (word == "all") {
                mask = all;
                found = true;
            }
            for (auto &n : names)
                if (word == n.name) {
                    mask |= n.cat;
                    found = true;
                }
            if (!found) {
                bad = word;
                return false;
            }
        }
        pos = end + 1;
    }
    return true;
}

} // namespace vchip::trace
