// The chip's random sources and Sys_RNG_Fill, the firmware's call into the first of them.
#include <memory>

#include "kestrel.h"
#include "vchip/chip.h"
#include "vchip/random.h"
#include "vchip/trace.h"

namespace vchip {
namespace {

// The enumerators' values also index the generator array, so they must stay below the number of
// sources.
constexpr RandomSource SOURCES[] = {RandomSource::FIRMWARE, RandomSource::HOST, RandomSource::CONTROLLER};
constexpr size_t SOURCE_COUNT = sizeof SOURCES / sizeof SOURCES[0];

struct State {
    uint64_t seed = 1;
    std::unique_ptr<crypto::Drbg> drbg[SOURCE_COUNT];
};

// Built on first use, so other static objects can set the seed during start-up.
State &st()
{
    static State s;
    return s;
}

// Restarts all sources from the one seed, told apart by label. Each has its own generator, so
// drawing from one does not shift another.
void seed_all()
{
    State &s = st();
    for (RandomSource r : SOURCES)
        s.drbg[static_cast<size_t>(r)] = std::make_unique<crypto::Drbg>(s.seed, random_source_label(r));
}

// Other resets let the sequences run on.
void reset()
{
    if (resetting_from_power_on())
        seed_all();
}

Component component(15, "random source", reset);

} // namespace

// Takes effect at the next seeding; existing generators continue unchanged.
void set_random_seed(uint64_t seed) { st().seed = seed; }
uint64_t random_seed() { return st().seed; }

const char *random_source_label(RandomSource s)
{
    switch (s) {
    case RandomSource::FIRMWARE:
        return "firmware";
    case RandomSource::HOST:
        return "host";
    case RandomSource::CONTROLLER:
        return "controller";
    }
    return "?";
}

crypto::Drbg &random_source(RandomSource s)
{
    State &state = st();
    auto &d = state.drbg[static_cast<size_t>(s)];
    if (!d) // drawn before the first power-on
        seed_all();
    return *d;
}

} // namespace vchip

// Returns 0 for success and 1 for failure. A zero length succeeds even with a null buffer and
// draws nothing.
extern "C" uint32_t Sys_RNG_Fill(uint8_t *buffer, uint32_t length)
{
    vchip::cpu_sync();
    bool ok = length == 0 || (buffer && vchip::random_source(vchip::RandomSource::FIRMWARE).fill(buffer, length));
    vchip::trace::emit(vchip::trace::chip, "rng", vchip::trace::fmt("Sys_RNG_Fill %u bytes%s", length, ok ? "" : ": failed"));
    vchip::cpu_sync();
    return ok ? 0u : 1u;
}
