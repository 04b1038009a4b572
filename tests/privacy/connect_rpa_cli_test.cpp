// `connect rpa` from a central script: a resolvable private address made from the central's IRK,
// the same for the same seed.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <regex>
#include <string>

#include "harness.h"
#include "sim/central.h"
#include "vchip/crypto.h"

namespace {

// The central's own address on its connect line, empty when there is none.
std::string connected_as(const std::string &seed)
{
    std::string script = tbtest::temp_path("txt");
    std::ofstream(script) << "scan\nconnect rpa\n";
    std::string out;
    int rc = tbtest::run_command(std::string(TB_SIM_BINARY) + " sensor_image --seed " + seed + " --central " + script,
                                 out);
    EXPECT_EQ(rc, 0) << out;
    std::smatch m;
    std::regex line("connect: connected to [0-9A-F:]+ \\(random\\) as ([0-9A-F:]{17}) \\(random\\)");
    return std::regex_search(out, m, line) ? m[1].str() : std::string();
}

TEST(ConnectRpa, TheCentralConnectsWithAPrivateAddressItsIrkResolvesAndTheSeedRepeats)
{
    std::string first = connected_as("7");
    ASSERT_EQ(first.size(), 17u) << "no connect line";
    vchip::ble::Address a{};
    ASSERT_TRUE(sim::parse_address(first, a));
    EXPECT_EQ(a.addr[5] & 0xC0, 0x40) << first << ": resolvable private";
    EXPECT_TRUE(vchip::crypto::rpa_resolves(vchip::crypto::InAddr(a.addr, 6), sim::Central::Config{}.irk))
        << "made from the central's IRK";
    EXPECT_EQ(connected_as("7"), first);
    EXPECT_NE(connected_as("8"), first) << "another seed, another address";
}

} // namespace
