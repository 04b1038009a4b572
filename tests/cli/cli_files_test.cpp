// The files of a run on the command line: the whole command line is checked before any file is
// opened for writing, outputs are compared as files (however they are spelt), and every error
// in it exits with 2 before the chip powers on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "harness.h"

namespace {

using tbtest::run_command;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A folder in which no file can be created once locked: its mode says so, and for root, who
// passes any mode, its immutable flag.
class ReadOnlyDir {
public:
    explicit ReadOnlyDir(const std::string &path) : path_(path) { mkdir(path.c_str(), 0755); }
    ~ReadOnlyDir()
    {
        std::string out;
        if (immutable_)
            run_command("chattr -i '" + path_ + "'", out);
        chmod(path_.c_str(), 0755);
    }
    // False when this machine allows neither.
    bool lock()
    {
        std::string out;
        immutable_ = geteuid() == 0 && run_command("chattr +i '" + path_ + "'", out) == 0;
        chmod(path_.c_str(), 0555);
        return access(path_.c_str(), W_OK) != 0;
    }

private:
    std::string path_;
    bool immutable_ = false;
};

class CliFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = tbtest::temp_dir();
        flash_ = dir_ + "/f.bin";
        write_file(flash_, std::string(2048, '\x5a'));
    }
    int run(const std::string &args, std::string &out)
    {
        return run_command("cd '" + dir_ + "' && " + TB_SIM_BINARY + " " + args, out);
    }
    // Runs a command line that must be refused: exit code 2, the message, the chip never powered
    // and the flash file as it was.
    void expect_refused(const std::string &args, const std::string &message)
    {
        SCOPED_TRACE(args);
        std::string out;
        EXPECT_EQ(run(args, out), 2) << out;
        EXPECT_NE(out.find(message), std::string::npos) << out;
        EXPECT_EQ(out.find("power-on"), std::string::npos) << out;
        EXPECT_EQ(read_file(flash_), std::string(2048, '\x5a'));
    }

    std::string dir_, flash_;
};

// The reproducers: each emptied the flash file before telling what was wrong.
TEST_F(CliFiles, ARefusedCommandLineLeavesTheFlashFileAlone)
{
    expect_refused("sensor_image --pcap f.bin --flash f.bin", "--pcap 'f.bin' and --flash 'f.bin' are the same file");
    expect_refused("nosuchimage --flash f.bin --uart-out f.bin", "no image named 'nosuchimage'");
    expect_refused("sensor_image --pcap f.bin --seconds bogus", "bad number of seconds 'bogus'");
    expect_refused("sensor_image --flash f.bin --uart-out u.bin --seconds bogus", "bad number of seconds");
    EXPECT_NE(access((dir_ + "/u.bin").c_str(), F_OK), 0) << "no output is created either";
}

TEST_F(CliFiles, OneFileSpeltTwoWaysIsTheSameFile)
{
    ASSERT_EQ(symlink("f.bin", (dir_ + "/link.bin").c_str()), 0);
    ASSERT_EQ(link(flash_.c_str(), (dir_ + "/hard.bin").c_str()), 0);
    ASSERT_EQ(symlink("new.vcd", (dir_ + "/to_new").c_str()), 0);
    mkdir((dir_ + "/sub").c_str(), 0755);
    struct Case {
        std::string args, message;
    } cases[] = {
        {"--flash f.bin --vcd ./f.bin", "--flash 'f.bin' and --vcd './f.bin' are the same file"},
        {"--flash f.bin --uart-out " + flash_, "are the same file"},
        {"--flash f.bin --pcap link.bin", "--flash 'f.bin' and --pcap 'link.bin' are the same file"},
        {"--flash hard.bin --vcd f.bin", "are the same file"},
        // Outputs that do not exist yet.
        {"--vcd new.vcd --pcap sub/../new.vcd", "--vcd 'new.vcd' and --pcap 'sub/../new.vcd' are the same file"},
        {"--uart-out to_new --vcd " + dir_ + "/new.vcd", "--uart-out 'to_new' and --vcd"},
        {"--flash new.bin --pcap ./new.bin", "--flash 'new.bin' and --pcap './new.bin' are the same file"},
    };
    for (const Case &c : cases)
        expect_refused("sensor_image --seconds 0.1 " + c.args, c.message);
    EXPECT_NE(access((dir_ + "/new.vcd").c_str(), F_OK), 0);
}

TEST_F(CliFiles, AnOutputMayNotOverwriteTheScriptOrTheImage)
{
    write_file(dir_ + "/s.txt", "wait 10\n");
    expect_refused("sensor_image --central s.txt --pcap ./s.txt", "--pcap './s.txt' would overwrite --central 's.txt'");
    EXPECT_EQ(read_file(dir_ + "/s.txt"), "wait 10\n");
    // A copy: should the check fail, the build's image stays whole for the other tests.
    std::string out;
    ASSERT_EQ(run_command("cp " + std::string(TB_IMAGE_DIR) + "/sensor_image.so '" + dir_ + "/image.so'", out), 0) << out;
    expect_refused("./image.so --vcd " + dir_ + "/image.so", "would overwrite the image './image.so'");
}

TEST_F(CliFiles, EachOutputOptionIsGivenOnce)
{
    for (const char *option : {"--pcap", "--vcd", "--uart-out", "--flash"})
        expect_refused(std::string("sensor_image ") + option + " a.out " + option + " b.out",
                       std::string(option) + " given more than once");
    EXPECT_NE(access((dir_ + "/a.out").c_str(), F_OK), 0);
}

// Found before the run, each with exit code 2; the flash file's directory used to be found out
// only by the save at the end.
TEST_F(CliFiles, AnOutputThatCannotBeWrittenIsRefusedBeforeTheRun)
{
    ReadOnlyDir ro(dir_ + "/ro");
    write_file(dir_ + "/ro/kept.bin", std::string(2048, '\xff'));
    if (!ro.lock())
        GTEST_SKIP() << "no folder here can be made read-only to this user";
    write_file(dir_ + "/u.bin", "kept");
    mkdir((dir_ + "/adir").c_str(), 0755);
    struct Case {
        std::string args, message;
    } cases[] = {
        {"--vcd ro/t.vcd", "cannot write VCD file 'ro/t.vcd': directory 'ro' is not writable"},
        {"--uart-out ro/u.bin", "cannot write 'ro/u.bin': directory 'ro' is not writable"},
        {"--pcap ro/c.pcap", "cannot write capture file 'ro/c.pcap': directory 'ro' is not writable"},
        {"--flash ro/f.bin", "flash file 'ro/f.bin' cannot be created: directory 'ro' is not writable"},
        {"--flash ro/kept.bin", "flash file 'ro/kept.bin' cannot be saved: directory 'ro' is not writable"},
        {"--pcap nodir/c.pcap", "cannot write capture file 'nodir/c.pcap': no directory 'nodir'"},
        {"--vcd adir", "cannot write VCD file 'adir': it is a directory"},
        // The other outputs are checked too before the first is opened.
        {"--uart-out u.bin --vcd ro/t.vcd", "directory 'ro' is not writable"},
    };
    for (const Case &c : cases)
        expect_refused("sensor_image --seconds 0.1 " + c.args, c.message);
    EXPECT_EQ(read_file(dir_ + "/u.bin"), "kept");
}

} // namespace
