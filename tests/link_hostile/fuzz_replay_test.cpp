// Every input the fuzzing harnesses start from (fuzz/corpus) and every one that once made a
// harness fail (fuzz/regressions), run through the harness's own input function in the ordinary
// build: what the harness would report (a sanitizer's finding, a chip fault, simulated time that
// stops) ends this test too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "targets.h"
#include "vchip/ll/l2cap.h"

namespace hostile {
namespace {

namespace fs = std::filesystem;

struct Harness {
    const char *name;
    int (*input)(const uint8_t *, size_t);
};

const Harness HARNESSES[] = {
    {"link", fuzz::link_input},     {"adv", fuzz::adv_input},     {"l2cap", fuzz::l2cap_input},
    {"script", fuzz::script_input}, {"flash", fuzz::flash_input}, {"cli", fuzz::cli_input},
};

std::vector<fs::path> inputs_of(const std::string &harness)
{
    std::vector<fs::path> out;
    for (const char *kind : {"corpus", "regressions"}) {
        fs::path dir = fs::path(FUZZ_DIR) / kind / harness;
        if (fs::is_directory(dir))
            for (auto &e : fs::directory_iterator(dir))
                if (e.is_regular_file())
                    out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class FuzzReplay : public testing::TestWithParam<Harness> {};

TEST_P(FuzzReplay, EverySavedInputRunsThroughTheHarness)
{
    std::vector<fs::path> files = inputs_of(GetParam().name);
    ASSERT_FALSE(files.empty()) << "each harness has a seed corpus";
    for (const fs::path &f : files) {
        SCOPED_TRACE(f.string());
        std::ifstream in(f, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(GetParam().input(bytes.data(), bytes.size()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Harnesses, FuzzReplay, testing::ValuesIn(HARNESSES),
                         [](const testing::TestParamInfo<Harness> &i) { return std::string(i.param.name); });

// What the link harness found first: a start fragment of one byte, then another start, read the
// previous frame's length from beyond the bytes it had.
TEST(Reassembly, ANewStartAfterAStartShorterThanTheLengthFieldDropsItWithoutReadingPastIt)
{
    vchip::ll::Reassembler r;
    uint16_t cid = 0;
    std::vector<uint8_t> payload;
    std::string error;
    const uint8_t one[] = {0x0A};
    EXPECT_EQ(r.feed(2, one, 1, cid, payload, error), vchip::ll::Reassembler::PARTIAL);
    EXPECT_EQ(r.feed(2, one, 1, cid, payload, error), vchip::ll::Reassembler::ERROR);
    EXPECT_NE(error.find("length"), std::string::npos) << error;
    const uint8_t frame[] = {0x01, 0x00, 0x04, 0x00, 0x0A};
    EXPECT_EQ(r.feed(2, frame, sizeof frame, cid, payload, error), vchip::ll::Reassembler::COMPLETE);
    EXPECT_EQ(cid, vchip::ll::CID_ATT);
    EXPECT_EQ(payload, std::vector<uint8_t>{0x0A});
}

} // namespace
} // namespace hostile
