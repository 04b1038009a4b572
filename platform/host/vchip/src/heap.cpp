// The firmware's malloc and free: images are linked with --wrap=malloc,free, so their calls land
// here. Blocks come from the host heap (the sanitizers still watch them) but are charged to a
// bounded budget, as on the chip.
#include "vchip/heap.h"

#include <cstdlib>
#include <map>

#include "vchip/chip.h"
#include "vchip/trace.h"

namespace vchip::heap {
namespace {

struct State {
    size_t limit = DEFAULT_LIMIT;
    size_t used = 0;
    int fail_next = 0;
    std::map<void *, size_t> blocks;

    ~State()
    {
        for (auto &[p, charge] : blocks)
            std::free(p);
    }
};

State &st()
{
    static State s;
    return s;
}

void reset()
{
    State &s = st();
    for (auto &[p, charge] : s.blocks)
        std::free(p);
    s.blocks.clear();
    s.used = 0;
    if (resetting_from_power_on()) {
        s.limit = DEFAULT_LIMIT;
        s.fail_next = 0;
    }
}

Component component(50, "heap", reset);

} // namespace

void set_limit(size_t bytes) { st().limit = bytes; }
size_t limit() { return st().limit; }
size_t in_use() { return st().used; }
size_t blocks() { return st().blocks.size(); }
void fail_next(int n) { st().fail_next = n; }

} // namespace vchip::heap

using namespace vchip::heap;

extern "C" void *__wrap_malloc(size_t size)
{
    State &s = st();
    size_t charge = ((size + 7u) & ~size_t{7}) + BLOCK_OVERHEAD;
    if (s.fail_next > 0) {
        s.fail_next--;
        return nullptr;
    }
    if (s.used + charge > s.limit)
        return nullptr;
    void *p = std::malloc(size ? size : 1);
    if (!p)
        return nullptr;
    s.blocks[p] = charge;
    s.used += charge;
    return p;
}

extern "C" void __wrap_free(void *p)
{
    if (!p)
        return;
    State &s = st();
    auto it = s.blocks.find(p);
    if (it == s.blocks.end()) {
        vchip::fault("free of a block that malloc did not give out");
        return;
    }
    s.used -= it->second;
    s.blocks.erase(it);
    std::free(p);
}
