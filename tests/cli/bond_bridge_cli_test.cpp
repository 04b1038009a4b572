// bridge_bond_image from the command line, as a user drives it: a central script pairs and writes,
// the bond survives the run in the flash file (and the central's keys in its own file), the next
// run lets the central in by its identity address or a private address and serves it once it has
// encrypted, a device reset within a run changes nothing of that, a stranger waits out the
// white-list window, and no key ever reaches the outputs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "app_device_keys.h"
#include "bondguard.h"
#include "central_keys_file.h"
#include "harness.h"
#include "sim/central.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char CENTRAL[] = "00:1B:DC:F2:1C:77 (public)";
const char STRANGER[] = "00:11:22:33:44:55";

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes read_bytes(const std::string &path)
{
    std::string s = read_file(path);
    return Bytes(s.begin(), s.end());
}

std::string hex(const Bytes &b)
{
    std::string s;
    char buf[3];
    for (uint8_t v : b) {
        std::snprintf(buf, sizeof buf, "%02x", v);
        s += buf;
    }
    return s;
}

std::string script_file(const std::string &text)
{
    static int n = 0;
    std::string path = tbtest::temp_path("script" + std::to_string(n++) + ".txt");
    std::ofstream(path) << text;
    return path;
}

struct SimRun {
    int rc = -1;
    std::string out;
    bool has(const std::string &needle) const { return out.find(needle) != std::string::npos; }
    size_t count(const std::string &needle) const
    {
        size_t n = 0;
        for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1))
            n++;
        return n;
    }
    // The simulated time of the first line holding `needle`, -1 when there is none.
    double time_of(const std::string &needle) const
    {
        size_t at = out.find(needle);
        if (at == std::string::npos)
            return -1;
        size_t start = out.rfind('\n', at);
        return std::stod(out.substr(start == std::string::npos ? 0 : start + 1));
    }
};

SimRun sim_run(const std::string &args)
{
    SimRun r;
    r.rc = tbtest::run_command(std::string(TB_SIM_BINARY) + " " + args, r.out);
    return r;
}

SimRun device_run(const std::string &script, const std::string &args)
{
    return sim_run("bridge_bond_image --central " + script_file(script) + " " + args);
}

// The valid bond records of a flash file.
std::vector<BondInfo_Type> bonds_in(const std::string &flash)
{
    Bytes sector = read_bytes(flash);
    std::vector<BondInfo_Type> out;
    for (size_t slot = 0; slot < BONDLIST_SLOT_COUNT && (slot + 1) * sizeof(BondInfo_Type) <= sector.size(); slot++) {
        BondInfo_Type b;
        std::memcpy(&b, sector.data() + slot * sizeof b, sizeof b);
        if (b.STATE >= 1 && b.STATE <= BONDLIST_SLOT_COUNT)
            out.push_back(b);
    }
    return out;
}

const char PAIR_AND_WRITE[] = "scan\nconnect\nmtu 247\npair\nwrite 0x0015 48656c6c6f\ndisconnect\n";

// A first run in which the central paired and wrote "Hello": its flash and the central's keys.
class BondedFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        flash = tbtest::temp_path("flash.bin");
        keys = tbtest::temp_path("keys.bin");
        uart = tbtest::temp_path("uart.bin");
        SimRun first = device_run(PAIR_AND_WRITE, "--flash " + flash + " --central-keys " + keys + " --uart-out " + uart +
                                                   " --trace central");
        ASSERT_EQ(first.rc, 0) << first.out;
        ASSERT_TRUE(first.has("pair: paired (Secure Connections, Just Works)")) << first.out;
        ASSERT_EQ(read_file(uart), "Hello");
    }
    std::string flash, keys, uart;
};

TEST_F(BondedFiles, TheBondSurvivesTheRunAndTheBondsCommandListsItWithoutItsKeys)
{
    SimRun listed = sim_run("bonds " + flash);
    EXPECT_EQ(listed.rc, 0) << listed.out;
    EXPECT_TRUE(std::regex_search(listed.out, std::regex("slot +0 +STATE 0x01 +valid +00:1B:DC:F2:1C:77 public +keys "
                                                         "LTK IRK CSRK\n")))
        << listed.out;
    EXPECT_TRUE(listed.has("1 valid bond")) << listed.out;

    auto bonds = bonds_in(flash);
    ASSERT_EQ(bonds.size(), 1u);
    for (const Bytes &key : {Bytes(bonds[0].LTK, bonds[0].LTK + 16), Bytes(bonds[0].IRK, bonds[0].IRK + 16),
                             Bytes(bonds[0].CSRK, bonds[0].CSRK + 16)}) {
        EXPECT_NE(key, Bytes(16, 0));
        EXPECT_FALSE(listed.has(hex(key))) << listed.out;
    }
}

// The next run: during the white-list window the central gets in by its identity address, is
// refused the RX value until it encrypts with the keys it kept, then served; then again with a
// resolvable private address, which the device resolves to the same bond.
TEST_F(BondedFiles, TheNextRunLetsTheCentralInByItsAddressAndByAPrivateOneAndServesItOnceEncrypted)
{
    std::string uart2 = tbtest::temp_path("uart2.bin");
    SimRun next = device_run("scan 200\nconnect\nmtu 247\nwrite 0x0015 48656c6c6f\nencrypt\nwrite 0x0015 576f726c64\n"
                          "disconnect\nscan 200\nconnect rpa\nencrypt\nwrite 0x0015 21\n",
                          "--flash " + flash + " --central-keys " + keys + " --uart-out " + uart2 +
                              " --trace central,stack");
    ASSERT_EQ(next.rc, 0) << next.out;
    EXPECT_TRUE(next.has("white list holds 1: " + std::string(CENTRAL))) << next.out;
    EXPECT_TRUE(next.has("filter policy 3")) << "white-list only while bonds exist";
    EXPECT_TRUE(next.has("flags 0x04, name \"Peripheral_HeartRate\"")) << "not discoverable in the window";

    double connected = next.time_of("connect: connected to C7:FF:FF:00:00:94 (random) as " + std::string(CENTRAL));
    ASSERT_GE(connected, 0) << next.out;
    EXPECT_LT(connected, 10.0) << "inside the window";
    EXPECT_TRUE(next.has("write: 0x0015: error 0x0f (insufficient encryption)")) << "a known central, not encrypted";
    EXPECT_TRUE(next.has("write: 0x0015 57 6f 72 6c 64: ok")) << next.out;

    std::smatch rpa;
    ASSERT_TRUE(std::regex_search(next.out, rpa, std::regex("connected to C7:FF:FF:00:00:94 \\(random\\) as "
                                                            "([0-9A-F:]{17}) \\(random\\)")))
        << next.out;
    EXPECT_TRUE(next.has("address " + rpa[1].str() + " resolved to " + CENTRAL)) << next.out;
    EXPECT_TRUE(next.has("write: 0x0015 21: ok")) << next.out;
    EXPECT_EQ(read_file(uart2), "World!") << "the refused write left nothing, the others in order";
    EXPECT_EQ(bonds_in(flash).size(), 1u) << "no second bond for the same central";
}

// A stranger (another identity, with keys of its own) during the window after an advertising
// start sees the advertising but gets no scan response, and no connection by its identity
// address nor by a private address; after the window the device is open: the stranger connects
// either way, pairs, is served, and becomes the second bond under its identity.
TEST_F(BondedFiles, AStrangerWaitsOutTheWindowThenPairsAndIsServed)
{
    const std::string who = std::string(STRANGER) + " (public)";
    for (const char *connect : {"connect", "connect rpa"}) {
        SCOPED_TRACE(connect);
        std::string own_flash = tbtest::temp_path(std::string("flash-") + (connect[7] ? "rpa" : "identity") + ".bin");
        std::ofstream(own_flash, std::ios::binary) << read_file(flash);
        std::string uart2 = tbtest::temp_path("uart2.bin");
        SimRun r = device_run(std::string("identity public ") + STRANGER +
                                  "\nscan 2000\nconnect\nconnect rpa\nwait 8000\nscan\n" + connect +
                                  "\npair\nwrite 0x0015 6f70656e\n",
                              "--flash " + own_flash + " --uart-out " + uart2 + " --trace central,stack");
        ASSERT_EQ(r.rc, 0) << r.out;
        EXPECT_TRUE(r.has("SCAN_REQ from " + who + " dropped: filter policy 3")) << r.out;
        EXPECT_TRUE(r.has("CONNECT_IND from " + who + " dropped")) << r.out;
        EXPECT_TRUE(std::regex_search(r.out, std::regex("not resolved\n.*CONNECT_IND from [0-9A-F:]{17} \\(random\\) "
                                                        "dropped: filter policy 3")))
            << "its private address resolves to no bond: " << r.out;
        EXPECT_TRUE(std::regex_search(r.out, std::regex("found C7:FF:FF:00:00:94 \\(random\\) ADV_IND: flags 0x04, "
                                                        "name \"Peripheral_HeartRate\" \\[[0-9a-f ]+\\]; no scan "
                                                        "response\n")))
            << "advertising seen, no scan response";
        EXPECT_EQ(r.count("connect: no connection"), 2u) << "both connections refused";

        double connected = r.time_of("connect: connected to C7:FF:FF:00:00:94 (random) as ");
        ASSERT_GE(connected, 0) << r.out;
        EXPECT_GT(connected, 10.0) << "only after the window";
        EXPECT_TRUE(r.has("pair: paired")) << r.out;
        EXPECT_TRUE(r.has("write: 0x0015 6f 70 65 6e: ok")) << r.out;
        EXPECT_EQ(read_file(uart2), "open");
        auto bonds = bonds_in(own_flash);
        ASSERT_EQ(bonds.size(), 2u);
        EXPECT_EQ(Bytes(bonds[1].ADDR, bonds[1].ADDR + 6), (Bytes{0x55, 0x44, 0x33, 0x22, 0x11, 0x00}))
            << "the stranger by its identity address";
    }
}

// A reset within the run: the device comes back with the bond from its flash, the central
// reconnects with a private address, encrypts with what it stored, and is served; with either
// pairing method.
TEST(BondBridgeCli, AfterADeviceResetTheCentralComesBackWithAPrivateAddressAndIsServed)
{
    for (const char *method : {"legacy", "sc"}) {
        SCOPED_TRACE(method);
        std::string uart = tbtest::temp_path(std::string("uart-") + method + ".bin");
        SimRun r = device_run(std::string("scan\nconnect\npair ") + method +
                               "\nwrite 0x0015 6f6e65\ndisconnect\nreset\nwait 100\nscan 200\nconnect rpa\n"
                               "write 0x0015 6e6f\nencrypt\nwrite 0x0015 74776f\n",
                           "--uart-out " + uart + " --trace central,stack");
        ASSERT_EQ(r.rc, 0) << r.out;
        EXPECT_TRUE(r.has(std::string("pair: paired (") + (method[0] == 'l' ? "legacy" : "Secure Connections"))) << r.out;
        std::smatch rpa;
        ASSERT_TRUE(std::regex_search(r.out, rpa, std::regex("as ([0-9A-F:]{17}) \\(random\\)"))) << r.out;
        EXPECT_GT(r.time_of(rpa[1].str() + " (random)"), r.time_of("script  line 6: reset"));
        EXPECT_TRUE(r.has("address " + rpa[1].str() + " resolved to " + CENTRAL)) << r.out;
        EXPECT_TRUE(r.has("write: 0x0015: error 0x0f (insufficient encryption)")) << r.out;
        EXPECT_TRUE(r.has("encrypt: encryption on")) << r.out;
        EXPECT_EQ(read_file(uart), "onetwo");
    }
}

// The RX value takes 244 bytes per write at an MTU of 247 and its whole 248 at a larger one;
// requests and commands alike, every byte leaves the UART in the order written.
TEST(BondBridgeCli, EveryByteWrittenToTheRxValueLeavesTheUartInOrder)
{
    struct Case {
        const char *pair;
        int mtu;
        size_t size;
    };
    for (const Case &c : {Case{"legacy", 247, 244}, Case{"sc", 247, 244}, Case{"sc", 251, 248}, Case{"legacy", 517, 248}}) {
        SCOPED_TRACE(std::string(c.pair) + " mtu " + std::to_string(c.mtu));
        std::string script = std::string("scan\nconnect\nmtu ") + std::to_string(c.mtu) + "\npair " + c.pair + "\n";
        std::string expected;
        for (int i = 0; i < 6; i++) {
            Bytes v(c.size);
            for (size_t j = 0; j < v.size(); j++)
                v[j] = static_cast<uint8_t>(i * 41 + j);
            script += std::string(i % 2 ? "write-cmd" : "write") + " 0x0015 " + hex(v) + "\n";
            expected.append(v.begin(), v.end());
        }
        script += "wait 2000\n";
        std::string uart = tbtest::temp_path("uart.bin");
        SimRun r = device_run(script, "--uart-out " + uart + " --trace central");
        ASSERT_EQ(r.rc, 0) << r.out;
        EXPECT_FALSE(r.has("error")) << r.out;
        std::string got = read_file(uart);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "the UART's bytes differ from the writes, or their order";
    }
}

// The bring-up on its own: the privacy configuration with the IRK masked, the list commands for
// the stored bond, both services, advertising with the name and the manufacturer element in the
// scan response only.
TEST_F(BondedFiles, TheBringUpShowsThePrivacyConfigurationTheListsTheServicesAndTheAdvertising)
{
    SimRun r = sim_run("bridge_bond_image --seconds 5 --flash " + flash);
    ASSERT_EQ(r.rc, 0) << r.out;
    auto masked = [](size_t n) {
        std::string s = "xx";
        for (size_t i = 1; i < n; i++)
            s += " xx";
        return s;
    };
    std::vector<std::string> in_order = {
        "stack   reset",
        "GAPM_SET_DEV_CONFIG_CMD (0x0D04)  03 0a 98 3a 94 00 00 ff ff c7 " + masked(16) + " 05 03",
        "configured: role 0x0a, address C7:FF:FF:00:00:94 (type 5), pairing mode 3, MTU 512, data length 27 octets / "
        "328 us",
        "GAPM_WHITE_LIST_MGT_CMD (0x0D0B)  09 01 77 1c f2 dc 1b 00 00",
        "white list holds 1: " + std::string(CENTRAL),
        // The central's IRK and the device's, masked.
        "GAPM_RAL_MGT_CMD (0x0D20)  24 01 00 77 1c f2 dc 1b 00 " + masked(32) + "\n",
        "resolving list holds 1: " + std::string(CENTRAL),
        "profile BASS added",
        "service e093f3b5-00a3-a9e5-9eca-40016e0edc24 added at 0x000F",
        // 22 bytes of the application's data: the name's element.
        "GAPM_START_ADVERTISE_CMD (0x0D0D)  0d 00 00 00 40 00 40 00 07 00 03 16 15 09 50 65 72 69 70 68",
        "filter policy 3, data 02 01 04 15 09 50 65 72 69 70 68 65 72 61 6c 5f 48 65 61 72 74 52 61 74 65, scan "
        "response 04 ff ff ff 03",
    };
    size_t at = 0;
    for (const std::string &line : in_order) {
        size_t found = r.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << r.out;
        at = found;
    }
}

// Every key the run's files and the build hold, in every form a trace could print it: the
// device's IRK, CSRK and LTK as the central received them, the central's IRK and CSRK, the
// bond's keys in the flash, the application-provided keys of the build.
std::vector<Bytes> all_keys(const std::string &flash, const std::string &keys)
{
    std::vector<Bytes> out;
    for (const BondInfo_Type &b : bonds_in(flash))
        for (const uint8_t *k : {b.LTK, b.IRK, b.CSRK})
            out.emplace_back(k, k + GAP_KEY_LEN);
    sim::CentralKeys stored;
    std::string error;
    EXPECT_EQ(sim::read_central_keys(keys, stored, error), sim::KeysFile::LOADED) << error;
    for (const auto &[id, k] : stored)
        for (const auto &key : {k.ltk, k.irk, k.csrk})
            out.emplace_back(key.begin(), key.end());
    sim::Central::Config defaults;
    out.emplace_back(defaults.irk.begin(), defaults.irk.end());
    out.emplace_back(defaults.csrk.begin(), defaults.csrk.end());
    const uint8_t irk[] = {APP_PROVIDED_IRK}, csrk[] = {APP_PROVIDED_CSRK}, priv[] = {APP_PROVIDED_P256_PRIVATE_KEY};
    out.emplace_back(irk, irk + sizeof irk);
    out.emplace_back(csrk, csrk + sizeof csrk);
    out.emplace_back(priv, priv + sizeof priv);
    return out;
}

// Half a key is enough to find one printed whole, in either byte order, spaced or not, in either
// case.
std::vector<std::string> printed_forms(const Bytes &key)
{
    std::vector<std::string> forms;
    Bytes reversed(key.rbegin(), key.rend());
    for (const Bytes &k : {key, reversed}) {
        Bytes half(k.begin(), k.begin() + 8);
        std::string compact = hex(half), spaced;
        for (size_t i = 0; i < compact.size(); i += 2) {
            if (i)
                spaced += ' ';
            spaced.append(compact, i, 2);
        }
        for (std::string f : {compact, spaced}) {
            forms.push_back(f);
            for (char &ch : f)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            forms.push_back(f);
        }
    }
    return forms;
}

TEST(BondBridgeCli, NoKeyReachesTheTimelineWithEveryTraceOnNorTheBondsOutput)
{
    for (const char *method : {"legacy", "sc"}) {
        SCOPED_TRACE(method);
        std::string flash = tbtest::temp_path(std::string("flash-") + method + ".bin");
        std::string keys = tbtest::temp_path(std::string("keys-") + method + ".bin");
        std::string files = " --flash " + flash + " --central-keys " + keys + " --trace all";
        SimRun first = device_run(std::string("scan\nconnect\npair ") + method +
                                   "\nwrite 0x0015 0102\nread 0x0015\ndisconnect\n",
                               files);
        ASSERT_EQ(first.rc, 0) << first.out;
        ASSERT_TRUE(first.has("pair: paired")) << first.out;
        SimRun again = device_run("scan\nconnect rpa\nencrypt\nread 0x0015\nreset\nwait 100\nconnect\nencrypt\n", files);
        ASSERT_EQ(again.rc, 0) << again.out;
        ASSERT_TRUE(again.has("encrypt: encryption on")) << again.out;
        SimRun listed = sim_run("bonds " + flash);

        auto keys_held = all_keys(flash, keys);
        ASSERT_GE(keys_held.size(), 11u);
        for (const Bytes &key : keys_held)
            for (const std::string &form : printed_forms(key))
                for (const SimRun *run : {&first, &again, &listed})
                    EXPECT_FALSE(run->has(form)) << form << " printed in:\n" << run->out;
    }
}

} // namespace

namespace {

// The central's keys file follows the central's store: every identity that paired is in it after
// the run, a forgotten one is not, and the next run encrypts with what it holds. A new file is
// its owner's alone, as it holds keys.
TEST(CentralKeysFile, HoldsWhatTheCentralStoredAtTheEndOfTheRunForTheNextOne)
{
    std::string flash = tbtest::temp_path("flash.bin"), keys = tbtest::temp_path("keys.bin");
    std::string files = " --flash " + flash + " --central-keys " + keys + " --trace central";
    SimRun first = device_run(std::string("scan\nconnect\npair\ndisconnect\nidentity public ") + STRANGER +
                                  "\nwait 11000\nscan\nconnect\npair legacy\ndisconnect\nidentity static "
                                  "C6:4B:2D:1E:3C:5A\nwait 11000\nscan\nconnect\npair\nforget\n",
                              files);
    ASSERT_EQ(first.rc, 0) << first.out;
    ASSERT_EQ(first.count("pair: paired"), 3u) << first.out;
    struct stat sb;
    ASSERT_EQ(stat(keys.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    sim::CentralKeys stored;
    std::string error;
    ASSERT_EQ(sim::read_central_keys(keys, stored, error), sim::KeysFile::LOADED) << error;
    EXPECT_EQ(stored.size(), 2u) << "the forgotten identity is not kept";

    SimRun next = device_run(std::string("scan 200\nconnect\nencrypt\ndisconnect\nidentity public ") + STRANGER +
                                 "\nconnect\nencrypt\ndisconnect\nidentity static C6:4B:2D:1E:3C:5A\nconnect\nencrypt\n",
                             files);
    ASSERT_EQ(next.rc, 0) << next.out;
    EXPECT_TRUE(next.has("2 stored identities from " + keys)) << next.out;
    EXPECT_EQ(next.count("encrypt: encryption on"), 2u) << next.out;
    EXPECT_TRUE(next.has("encrypt: no key stored for identity C6:4B:2D:1E:3C:5A (random)")) << next.out;
}

struct BadKeysFile {
    const char *name;
    std::string content;
    const char *message;
};

TEST(CentralKeysFile, OneThatIsNoSuchFileStopsTheRunBeforePowerOn)
{
    std::string record(74, '\0');
    record[8] = 16; // key size
    std::string damaged = std::string("TBCK\x01", 5) + record;
    damaged[5 + 6] = 7; // own address type
    for (const BadKeysFile &bad : {BadKeysFile{"empty", "", "not a central keys file"},
                                   BadKeysFile{"other", std::string(2048, '\xff'), "not a central keys file"},
                                   BadKeysFile{"cut", std::string("TBCK\x01", 5) + record.substr(1), "not a central"},
                                   BadKeysFile{"damaged", damaged, "damaged record 0"}}) {
        SCOPED_TRACE(bad.name);
        std::string keys = tbtest::temp_path(std::string(bad.name) + ".bin");
        std::ofstream(keys, std::ios::binary) << bad.content;
        SimRun r = device_run("scan\n", "--central-keys " + keys);
        EXPECT_EQ(r.rc, 2) << r.out;
        EXPECT_TRUE(r.has("central keys file '" + keys + "': " + bad.message)) << r.out;
        EXPECT_FALSE(r.has("power-on")) << r.out;
        EXPECT_EQ(read_file(keys), bad.content) << "left as it was";
    }
    SimRun dir = device_run("scan\n", "--central-keys " + tbtest::temp_dir());
    EXPECT_EQ(dir.rc, 2);
    EXPECT_TRUE(dir.has("is not a regular file")) << dir.out;
    std::string flash = tbtest::temp_path("flash.bin");
    SimRun same = device_run("scan\n", "--flash " + flash + " --central-keys " + tbtest::temp_dir() + "/./flash.bin");
    EXPECT_EQ(same.rc, 2);
    EXPECT_TRUE(same.has("are the same file")) << same.out;
}

} // namespace
