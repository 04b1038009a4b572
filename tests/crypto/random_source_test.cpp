// The DRBG, and the chip's random sources as the firmware meets them through Sys_RNG_Fill
// (rng_probe_image draws as it starts and when asked).
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"
#include "hex.h"
#include "kestrel.h"
#include "sim/central_cli.h"
#include "vchip/random.h"
#include "vchip/time.h"

namespace {

using namespace tbtest;
using cryptotest::Bytes;
namespace crypto = vchip::crypto;

// The generator is passed by reference and moves on with each call. Tests keep one expected
// generator and mirror each of the firmware's fills with a draw of the same length, in the same
// order.
Bytes draw(crypto::Drbg &d, size_t n)
{
    Bytes b(n);
    EXPECT_TRUE(d.fill(b.data(), n));
    return b;
}

// The first n bytes of a fresh stream.
Bytes stream(uint64_t seed, const char *label, size_t n)
{
    crypto::Drbg d(seed, label);
    return draw(d, n);
}

TEST(Drbg, SameSeedAndLabelSameBytes)
{
    EXPECT_EQ(stream(1, "firmware", 64), stream(1, "firmware", 64));
    EXPECT_NE(stream(1, "firmware", 64), stream(2, "firmware", 64));
    EXPECT_NE(stream(1, "firmware", 64), stream(1, "controller", 64));
    EXPECT_NE(stream(1, "", 64), stream(0, "", 64));
    EXPECT_NE(stream(1ull << 63, "x", 32), stream(1, "x", 32)) << "every octet of the seed counts";
}

TEST(Drbg, LongDrawsRepeatAndDoNotRepeatThemselves)
{
    // More than the DRBG gives in one request.
    Bytes whole = stream(9, "test", 3000);
    EXPECT_EQ(whole, stream(9, "test", 3000));
    // Each later 16-byte block is compared with the first, which catches a generator that starts
    // over on a block boundary. The last 8 of the 3000 bytes make no full block and are left out.
    for (size_t i = 16; i + 16 <= whole.size(); i += 16)
        EXPECT_FALSE(std::equal(whole.begin() + i, whole.begin() + i + 16, whole.begin())) << i;
}

class RngProbe : public ImageTest {
protected:
    RngProbe() : ImageTest(RNG_PROBE_IMAGE) {}
    void SetUp() override
    {
        // A seed counts from the next power-on, so it is set before the base class sets up the
        // image.
        vchip::set_random_seed(1);
        ImageTest::SetUp();
    }
    void TearDown() override
    {
        ImageTest::TearDown();
        // The seed is shared by the whole process and a test here changes it to 2, so it is put
        // back for the tests that follow.
        vchip::set_random_seed(1);
    }

    // Runs long enough for the probe's first fill. Its status starts as 0xFFFFFFFF, so 0 shows
    // that the fill took place and succeeded.
    Bytes boot_bytes()
    {
        sim.run_for(1 * MS);
        EXPECT_EQ(sim.global<uint32_t>("probe_boot_status"), 0u);
        uint8_t *b = sim.symbol<uint8_t>("probe_boot_bytes");
        return Bytes(b, b + 16);
    }
    // The probe raises probe_fills last, after the bytes and the status, so a changed count means
    // both are ready. n must be 1 to 64: the probe takes 0 as no request and fills at most 64
    // bytes.
    Bytes ask(uint32_t n)
    {
        uint32_t before = sim.global<uint32_t>("probe_fills");
        sim.global<uint32_t>("probe_wanted") = n;
        vchip::schedule_in(1 * US, [] {}); // wakes the probe from its wait for an event
        auto r = sim.run_until([&] { return sim.global<uint32_t>("probe_fills") != before; }, 1 * SEC);
        EXPECT_EQ(r, vchip::StopReason::CONDITION);
        EXPECT_EQ(sim.global<uint32_t>("probe_status"), 0u);
        uint8_t *b = sim.symbol<uint8_t>("probe_bytes");
        return Bytes(b, b + n);
    }
};

TEST_F(RngProbe, FirmwareDrawsTheFirmwareStreamOfTheRunsSeed)
{
    crypto::Drbg expected(1, "firmware");
    EXPECT_EQ(boot_bytes(), draw(expected, 16));
    EXPECT_EQ(ask(40), draw(expected, 40));
    EXPECT_EQ(ask(7), draw(expected, 7));
}

TEST_F(RngProbe, OtherSourcesDoNotShiftTheFirmwaresDraws)
{
    crypto::Drbg expected(1, "firmware");
    EXPECT_EQ(boot_bytes(), draw(expected, 16));
    // These draws fall between two firmware fills; a generator shared between the sources would
    // change what ask(16) gets.
    draw(vchip::random_source(vchip::RandomSource::HOST), 100);
    draw(vchip::random_source(vchip::RandomSource::CONTROLLER), 100);
    EXPECT_EQ(ask(16), draw(expected, 16));
    // And each of them is its own labelled stream of the seed.
    crypto::Drbg host(1, "host");
    draw(host, 100);
    EXPECT_EQ(draw(vchip::random_source(vchip::RandomSource::HOST), 16), draw(host, 16));
}

TEST_F(RngProbe, AChipResetGoesOnWithTheSequence)
{
    crypto::Drbg expected(1, "firmware");
    EXPECT_EQ(boot_bytes(), draw(expected, 16));
    sim.reset("test");
    // expected is not restarted, so the second start must match its second draw, not the first one
    // again.
    EXPECT_EQ(boot_bytes(), draw(expected, 16)) << "a reset draws new numbers";
}

TEST_F(RngProbe, APowerOnStartsTheSeedsStreamAfresh)
{
    crypto::Drbg seed1(1, "firmware");
    Bytes first = draw(seed1, 16);
    EXPECT_EQ(boot_bytes(), first);
    // Moves the firmware's stream on, so that the same first bytes after the reboot prove a
    // restart.
    ask(20);
    reboot();
    EXPECT_EQ(boot_bytes(), first);

    vchip::set_random_seed(2);
    // seed1 has drawn only the 16 boot bytes, which is also where the rebooted chip stands;
    // ask(20) belonged to the earlier power-on and needs no matching draw.
    EXPECT_EQ(ask(16), draw(seed1, 16)) << "a new seed waits for the next power-on";
    reboot();
    Bytes second = boot_bytes();
    EXPECT_EQ(second, stream(2, "firmware", 16));
    EXPECT_NE(second, first);
}

TEST_F(RngProbe, TheTraceNamesTheLengthNeverTheBytes)
{
    // The capture starts before the probe has run, so the boot fill of 16 bytes happens inside
    // ask() and is traced too.
    TraceCapture t(vchip::trace::chip);
    ask(32);
    std::vector<std::string> rng;
    for (auto &l : t.lines())
        if (std::string(l.source) == "rng")
            rng.push_back(l.text);
    EXPECT_EQ(rng, (std::vector<std::string>{"Sys_RNG_Fill 16 bytes", "Sys_RNG_Fill 32 bytes"}));
}

TEST(SysRngFill, NothingToFillAndNoBufferOnTheHostCall)
{
    EXPECT_EQ(Sys_RNG_Fill(nullptr, 0), 0u);
    EXPECT_NE(Sys_RNG_Fill(nullptr, 4), 0u);
}

TEST(SeedOption, SeedsTheChipToo)
{
    sim::RunSetup setup;
    std::string error;
    // Without a --seed option the loop would apply nothing; the check for 0x2a after it also
    // covers that.
    for (auto &o : sim::central_options())
        if (std::string(o.name) == "--seed") {
            ASSERT_TRUE(o.apply("0x2a", setup, error)) << error;
            EXPECT_NE(std::string(o.help).find("chip"), std::string::npos) << o.help;
        }
    EXPECT_EQ(vchip::random_seed(), 0x2au);
    vchip::set_random_seed(1);
}

} // namespace
