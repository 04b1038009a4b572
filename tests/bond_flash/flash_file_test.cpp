// Flash files on the command line: --flash keeps the sector across runs, bonds FILE shows it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>

#include "flash_file.h"
#include "harness.h"
#include "module_chip.h"

namespace {

using namespace bondtest;
using tbtest::run_command;

// Runs the simulator as a separate program and judges it by its exit status, its output and the
// files it leaves in a temporary directory. sector_with_bonds makes realistic contents by running
// the bond module on a virtual chip inside the test process, and the tests store, alter or compare
// that sector. The statuses seen here are 0 for success, 1 for a save that failed or a damaged
// sector, and 2 for arguments or files that are refused.
std::string sim_binary() { return TB_SIM_BINARY; }

class FlashFileTest : public ::testing::Test {
protected:
    // The tests count directory entries, so the directory must start empty and hold nothing but
    // their own files.
    void SetUp() override { dir_ = tbtest::temp_dir(); }

    std::string path(const char *name) const { return dir_ + "/" + name; }
    static void write(const std::string &p, const std::vector<uint8_t> &bytes)
    {
        // The stream is a temporary and closes at the end of the statement, so the bytes are in
        // the file before the simulator is started.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    }
    static std::vector<uint8_t> read(const std::string &p)
    {
        // A file that cannot be opened reads as empty, which makes a comparison with a sector
        // fail.
        std::ifstream in(p, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> entries() const
    {
        std::string out;
        // The -A option lists dot files too but not "." and "..", so a hidden copy left by a save
        // is counted.
        run_command("ls -A '" + dir_ + "'", out);
        std::vector<std::string> names;
        size_t pos = 0, nl;
        while ((nl = out.find('\n', pos)) != std::string::npos) {
            names.push_back(out.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return names;
    }

    std::string dir_;
};

// A sector as the bond list leaves it, written by the module on the chip.
std::vector<uint8_t> sector_with_bonds()
{
    power_on();
    // The third bond is made without an IRK; the bonds listing later shows it with "LTK CSRK"
    // only.
    BondInfo_Type a = bond(1), b = bond(2, ADDR_RAND), c = bond(3, ADDR_RAND, false);
    // The records land in slots 0, 1 and 2. Removing the second leaves its record in place with
    // STATE 0, so the sector holds two valid bonds around a removed one.
    EXPECT_EQ(run([&](const BondApi &api) { api.add(&a) && api.add(&b) && api.add(&c) && api.remove(&b); }),
              Outcome::DONE);
    // The sector is taken while the chip is still powered, before power_off ends its state.
    std::vector<uint8_t> sector = vchip::flash::nvr2();
    power_off();
    return sector;
}

TEST_F(FlashFileTest, ARunStartsFromTheFileAndSavesTheSectorBack)
{
    std::string fresh = path("fresh.bin"), kept = path("kept.bin"), out;
    EXPECT_EQ(run_command(sim_binary() + " sensor_image --seconds 0.1 --trace flash --flash " + fresh, out), 0) << out;
    EXPECT_NE(out.find("no file " + fresh + " yet: NVR2 sector erased"), std::string::npos) << out;
    EXPECT_EQ(read(fresh), std::vector<uint8_t>(FLASH_NVR2_SIZE, 0xFF)) << "a missing file is an erased flash";
    struct stat sb;
    ASSERT_EQ(stat(fresh.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << "the file holds bond keys";

    std::vector<uint8_t> sector = sector_with_bonds();
    std::string error;
    ASSERT_TRUE(sim::write_flash_file(kept, sector, error)) << error;
    EXPECT_EQ(run_command(sim_binary() + " sensor_image --seconds 0.1 --trace flash --flash " + kept, out), 0) << out;
    EXPECT_NE(out.find("NVR2 sector from " + kept), std::string::npos) << out;
    EXPECT_NE(out.find("NVR2 sector saved to " + kept), std::string::npos) << out;
    // The run loads the sector and saves it back, and this image leaves the bonds alone, so the
    // bytes must be unchanged.
    EXPECT_EQ(read(kept), sector);
    EXPECT_EQ(entries().size(), 2u) << "no temporary files left behind";
}

TEST_F(FlashFileTest, AFlashFileThatCannotBeUsedIsRefusedBeforeTheRunAndLeftAlone)
{
    const std::vector<uint8_t> short_file(100, 0x00);
    write(path("short.bin"), short_file);
    mkdir(path("adir").c_str(), 0700);
    // The 245-letter name is itself legal where names may have 255 bytes. The copy adds a dot,
    // ".saving-" and six characters, which makes 260.
    struct Case {
        std::string args;
        const char *message;
    } cases[] = {
        {"--flash " + path("short.bin"), "holds 100 bytes; a flash file is the 2048-byte NVR2 sector"},
        {"--flash " + path("adir"), "is not a regular file"},
        {"--flash " + path("nodir/f.bin"), "cannot be created: no directory"},
        {"--flash " + path("a.bin") + " --flash " + path("b.bin"), "--flash given more than once"},
        {"--flash " + path(std::string(245, 'n').c_str()), "its name leaves no room for the copy a save writes beside it"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(run_command(sim_binary() + " sensor_image --seconds 0.1 " + c.args, out), 2) << c.args;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    EXPECT_EQ(read(path("short.bin")), short_file);
    // Only short.bin and adir remain: a refused run creates neither the named file nor a copy.
    EXPECT_EQ(entries().size(), 2u);
}

// Either used to wait for a writer for ever.
TEST_F(FlashFileTest, AFifoIsRefusedWithoutWaitingForAWriter)
{
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (std::string args : {"sensor_image --seconds 0.1 --flash " + fifo, "bonds " + fifo}) {
        std::string out;
        // Opening a FIFO for reading blocks until a writer comes. The timeout turns such a hang
        // into status 124, so the test fails instead of never ending.
        EXPECT_EQ(run_command("timeout 10 " + sim_binary() + " " + args, out), 2) << args << "\n" << out;
        EXPECT_NE(out.find("flash file '" + fifo + "' is not a regular file"), std::string::npos) << out;
    }
}

// One rule for links, whether the file they name is there or not: that file is replaced or
// created, and the link stays.
TEST_F(FlashFileTest, ThroughALinkTheFileItNamesIsSavedAndTheLinkStays)
{
    mkdir(path("sub").c_str(), 0700);
    std::string error;
    // Zeros tell a sector loaded from this file apart from an erased one, which is all 0xFF.
    ASSERT_TRUE(sim::write_flash_file(path("there.bin"), std::vector<uint8_t>(FLASH_NVR2_SIZE, 0x00), error)) << error;
    struct Case {
        // "to" is the text inside the link, read from the link's own directory, while "target" is
        // the same file seen from dir_: "../up.bin" in sub is up.bin.
        const char *link, *to, *target;
        uint8_t saved; // the chip powers on with the file's sector, erased when there is none
    } cases[] = {
        {"to_there", "there.bin", "there.bin", 0x00},
        {"to_missing", "sub/new.bin", "sub/new.bin", 0xFF},
        {"sub/up", "../up.bin", "up.bin", 0xFF},
        {"chain", "to_missing2", "sub/new2.bin", 0xFF},
        {"to_missing2", "sub/new2.bin", "sub/new2.bin", 0xFF},
    };
    // All links are made before the first run because "chain" leads through "to_missing2", which
    // stands after it in the table.
    for (const Case &c : cases)
        ASSERT_EQ(symlink(c.to, path(c.link).c_str()), 0) << c.link;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.link);
        // Zeroed because stat fails for a target that does not exist yet; the inode comparison
        // below then holds for any new file.
        struct stat before {};
        stat(path(c.target).c_str(), &before);
        std::string out;
        ASSERT_EQ(run_command(sim_binary() + " sensor_image --seconds 0.1 --quiet --flash " + path(c.link), out), 0)
            << out;
        struct stat sb;
        // lstat looks at the link itself, where stat would follow it and hide that the link had
        // been replaced by a file.
        ASSERT_EQ(lstat(path(c.link).c_str(), &sb), 0);
        EXPECT_TRUE(S_ISLNK(sb.st_mode));
        ASSERT_EQ(lstat(path(c.target).c_str(), &sb), 0);
        EXPECT_TRUE(S_ISREG(sb.st_mode));
        EXPECT_NE(sb.st_ino, before.st_ino) << "a new file in its place";
        EXPECT_EQ(read(path(c.target)), std::vector<uint8_t>(FLASH_NVR2_SIZE, c.saved));
        EXPECT_EQ(sb.st_mode & 0777, 0600u);
    }
}

TEST_F(FlashFileTest, AReplacedFileKeepsItsMode)
{
    std::string file = path("shared.bin"), error, out;
    ASSERT_TRUE(sim::write_flash_file(file, sector_with_bonds(), error)) << error;
    // 0640 differs from the 0600 a new file gets, so finding it after the run shows that the mode
    // was carried over to the replacement.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(run_command(sim_binary() + " sensor_image --seconds 0.1 --quiet --flash " + file, out), 0) << out;
    struct stat sb;
    ASSERT_EQ(stat(file.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0640u);
}

TEST_F(FlashFileTest, ASaveThatFailsKeepsTheOldFileWhole)
{
    std::vector<uint8_t> sector = sector_with_bonds();
    std::string file = path("bonds.bin"), error, out;
    ASSERT_TRUE(sim::write_flash_file(file, sector, error)) << error;
    // A file size limit below one sector makes the write of the new file fail part way.
    std::string cmd = "sh -c \"trap '' XFSZ; ulimit -f 1; exec " + sim_binary() +
                      " sensor_image --seconds 0.1 --quiet --flash " + file + "\"";
    // Ignoring XFSZ makes the oversized write return an error instead of killing the process, and
    // an ignored signal stays ignored across exec. One block is 512 or 1024 bytes depending on the
    // shell, both below the 2048 of a sector. The exec makes the status that of the simulator.
    EXPECT_EQ(run_command(cmd, out), 1) << out;
    EXPECT_NE(out.find("cannot save flash file '" + file + "'"), std::string::npos) << out;
    EXPECT_EQ(read(file), sector);
    EXPECT_EQ(entries(), std::vector<std::string>{"bonds.bin"}) << "the unfinished copy is removed";
}

// Every text in "shown" must appear in the output and none in "absent" may; an empty list checks
// nothing.
struct BondsCase {
    const char *name;
    int status;
    std::vector<const char *> shown;
    std::vector<const char *> absent;
};

TEST_F(FlashFileTest, BondsPrintsTheSlotsInUseAndTellsErasedPopulatedAndDamagedApart)
{
    std::vector<uint8_t> populated = sector_with_bonds();
    std::vector<uint8_t> damaged = populated;
    // A valid record in slot n has STATE n + 1, so slot 3 would need 4. The three edits here give
    // five problems: slot 3 also lacks keys, and slot 5 also stands behind slot 4, which is still
    // erased.
    damaged[3 * BONDLIST_RECORD_SIZE] = 9;       // a valid STATE in the wrong slot
    damaged[5 * BONDLIST_RECORD_SIZE] = 0x42;    // a STATE that means nothing
    // The 28 slots of 72 bytes end at 2016, so the last byte of the 2048 lies in the 32 left over.
    damaged[FLASH_NVR2_SIZE - 1] = 0x00;         // behind the last slot
    std::vector<uint8_t> unfinished = populated; // keys of an append cut short, STATE still erased
    // Offset 8 leaves the STATE at the start of the record at 0xFF, so this counts as unfinished
    // and not as damage: the status stays 0.
    std::memset(unfinished.data() + 3 * BONDLIST_RECORD_SIZE + 8, 0x00, 8);
    std::vector<uint8_t> keyless = populated; // slot 2 valid, its keys erased
    uint8_t *slot2 = keyless.data() + 2 * BONDLIST_RECORD_SIZE;
    // A key of all 0xFF counts as missing. The STATE stays 3, so the slot is reported as a problem
    // and the valid bonds drop from 2 to 1.
    for (size_t at : {offsetof(BondInfo_Type, LTK), offsetof(BondInfo_Type, CSRK), offsetof(BondInfo_Type, IRK)})
        std::memset(slot2 + at, 0xFF, GAP_KEY_LEN);
    struct File {
        const char *name;
        std::vector<uint8_t> bytes;
        BondsCase expect;
    } files[] = {
        {"erased", std::vector<uint8_t>(FLASH_NVR2_SIZE, 0xFF), {"erased", 0, {"erased sector: no bonds", "0 valid bonds"}, {"slot", "damaged"}}},
        {"populated", populated,
         {"populated", 0,
          {"slot  0  STATE 0x01  valid       A6:85:64:43:22:01 public  keys LTK IRK CSRK",
           "slot  1  STATE 0x00  removed     A7:86:65:44:23:02 random  keys LTK IRK CSRK",
           "slot  2  STATE 0x03  valid       A8:87:66:45:24:03 random  keys LTK CSRK", "2 valid bonds"},
          {"slot  3", "damaged"}}},
        {"damaged", damaged,
         {"damaged", 1,
          {"2 valid bonds", "damaged sector: 5 problems", "slot 3 holds STATE 9; a record there has STATE 4",
           "slot  3  STATE 0x09  no keys", "slot 3 holds a valid STATE but its keys are missing",
           "slot 5 holds STATE 0x42", "slot 5 is in use behind erased slot 4", "the 32 bytes behind slot 27"},
          {}}},
        {"unfinished", unfinished, {"unfinished", 0, {"slot  3  STATE 0xff  unfinished", "2 valid bonds"}, {"damaged"}}},
        {"keyless", keyless,
         {"keyless", 1,
          {"slot  2  STATE 0x03  no keys     A8:87:66:45:24:03 random  keys missing", "1 valid bond\n",
           "damaged sector: 1 problem", "slot 2 holds a valid STATE but its keys are missing: a bond that cannot be used"},
          {"2 valid bonds"}}},
    };
    for (const File &f : files) {
        SCOPED_TRACE(f.name);
        std::string file = path(f.name), out;
        write(file, f.bytes);
        EXPECT_EQ(run_command(sim_binary() + " bonds " + file, out), f.expect.status) << out;
        for (const char *s : f.expect.shown)
            EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
        for (const char *s : f.expect.absent)
            EXPECT_EQ(out.find(s), std::string::npos) << s << "\n" << out;
        // No key byte pattern of any bond reaches the output.
        for (uint8_t n = 1; n <= 3; n++) {
            BondInfo_Type b = bond(n);
            // Three bytes of each key are searched for, written without a separator, with spaces
            // and with colons, so even a shortened dump of a key would be caught.
            for (const uint8_t *key : {b.LTK + 4, b.IRK, b.CSRK}) {
                EXPECT_EQ(out.find(vchip::trace::hex(key, 3, "")), std::string::npos) << out;
                EXPECT_EQ(out.find(vchip::trace::hex(key, 3, " ")), std::string::npos) << out;
                EXPECT_EQ(out.find(vchip::trace::hex(key, 3, ":")), std::string::npos) << out;
            }
        }
    }
}

TEST_F(FlashFileTest, BondsWithoutAUsableFileSaysWhyWithStatusTwo)
{
    write(path("short.bin"), std::vector<uint8_t>(10, 0xFF));
    // A missing file is an error for the bonds command, while --flash takes it as an erased sector
    // and creates it.
    struct Case {
        std::string args;
        const char *message;
    } cases[] = {
        {"bonds", "usage: tarnbeacon-sim bonds FILE"},
        {"bonds " + path("none.bin"), "no flash file"},
        {"bonds " + path("short.bin"), "holds 10 bytes"},
        {"bonds " + path("short.bin") + " extra", "usage"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(run_command(sim_binary() + " " + c.args, out), 2) << c.args;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

} // namespace
