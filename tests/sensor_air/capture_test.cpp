// A capture of a sensor_image session as tools we did not write read it: tshark decodes the
// advertising and the session's ATT PDUs; every CRC in the file is checked with a register of its
// own. And the same scripted session, run twice by the command line, gives the same bytes.
#include <fstream>
#include <iterator>
#include <map>

#include "capture_file.h"
#include "sensor_air.h"
#include "sim/pcap.h"

namespace sensorair {
namespace {

// The writer is built on the base fixture's air, which fixes the order at both ends: it is created
// after the base SetUp and released before the base TearDown. A test calls session() once and then
// reads the closed file at path.
class SensorAirCapture : public SensorAir {
protected:
    void SetUp() override
    {
        SensorAir::SetUp();
        path = temp_path("pcap");
        pcap = std::make_unique<sim::PcapWriter>(*air, path);
        ASSERT_TRUE(pcap->ok()) << pcap->error();
    }
    void TearDown() override
    {
        // The writer has to be gone before its file is removed and before the base class takes
        // down the air it was built on.
        pcap.reset();
        std::remove(path.c_str());
        SensorAir::TearDown();
    }
    // Scan, connect, discover, three reads, a write, a second of notifications; the file is closed
    // just after a notification arrived, so nothing is half way on the air.
    void session()
    {
        central->scan();
        ASSERT_TRUE(run().ok) << central->last().text;
        connect_and_discover();
        // These four requests are queued and carried out by the single run() below. Their order is
        // part of the contract with the tshark test, which finds the first read as the fourth
        // result from the end and compares the ATT rows in this sequence.
        central->read(value(1));
        central->read(description(1));
        central->read(cccd(1));
        central->write(cccd(2), {0x01, 0x00});
        ASSERT_TRUE(run().ok) << central->last().text;
        sim.run_for(1 * SEC);
        // Waiting for the count to pass n lines the end of the capture up with an arrival instead
        // of a fixed time. The 300 ms limit is longer than the 200 ms tick. The tshark test
        // compares the firmware's sends with the received notifications one for one, so a send
        // still under way at the close would break it.
        size_t n = central->notifications().size();
        sim.run_until([&] { return central->notifications().size() > n; }, 300 * MS);
        sim.run_for(1 * MS);
        ASSERT_TRUE(pcap->close()) << pcap->error();
    }

    std::string path;
    std::unique_ptr<sim::PcapWriter> pcap;
};

std::string hex(const Bytes &b) { return vchip::trace::hex(b.data(), b.size(), ""); }
// Gives the form tshark prints, so that rows can be compared as text: 17 becomes "0x0011". A
// uint16_t needs at most four digits, so the result with its terminating zero takes 7 of the 8
// bytes.
std::string handle(uint16_t h)
{
    char s[8];
    std::snprintf(s, sizeof s, "0x%04x", h);
    return s;
}

TEST_F(SensorAirCapture, TsharkDecodesTheAdvertisingAndTheSessionsAttPdus)
{
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not on PATH (Debian package tshark)";
    session();

    // Advertising (pdu type 0) and scan responses (4) from the device.
    std::vector<std::string> adv, rsp;
    // tshark separates the fields with tabs. A row starts with the four characters of the pdu type
    // and a tab, so the type picks the list and substr(5) keeps the rest for comparison.
    for (auto &l : lines(tshark(path, "-Y 'btle.advertising_header.pdu_type == 0 || "
                                      "btle.advertising_header.pdu_type == 4' -T fields "
                                      "-e btle.advertising_header.pdu_type -e btle.advertising_address "
                                      "-e btcommon.eir_ad.entry.type -e btcommon.eir_ad.entry.device_name "
                                      "-e btcommon.eir_ad.entry.company_id -e btcommon.eir_ad.entry.data")))
        (l.compare(0, 4, "0x00") == 0 ? adv : rsp).push_back(l.substr(5));
    ASSERT_FALSE(adv.empty());
    for (auto &l : adv)
        EXPECT_EQ(l, "e5:ff:ff:22:11:94\t0x01,0x09,0xff\tTarnbeacon_UART\t0xffff\t03") << "flags, name, manufacturer";
    // The whole vector is compared, so exactly one scan response may be in the capture. The two
    // tabs in a row are the empty device name column, as the scan response carries only
    // manufacturer data.
    EXPECT_EQ(rsp, std::vector<std::string>{"e5:ff:ff:22:11:94\t0xff\t\t0xffff\t03"});
    EXPECT_EQ(tshark(path, "-Y btle.crc.incorrect"), "");

    // The session's ATT PDUs by opcode: handle, value, and the descriptor values tshark decodes as
    // such because it saw the discovery.
    std::map<std::string, std::vector<std::string>> att;
    // Rows are keyed by the opcode in the first four characters and keep the order of the capture
    // within each opcode. The remaining columns are handle, value, user description and client
    // configuration; a field absent from a PDU leaves its column empty, hence the runs of tabs in
    // the expected rows.
    for (auto &l : lines(tshark(path, "-Y btatt -T fields -e btatt.opcode -e btatt.handle -e btatt.value "
                                      "-e btatt.characteristic_user_description "
                                      "-e btatt.characteristic_configuration_client")))
        att[l.substr(0, 4)].push_back(l.substr(5));
    const auto &results = central->results();
    ASSERT_GE(results.size(), 4u);
    // The last four results are the three reads and the write queued by session(), so this is the
    // read of value 1. The value changes with the firmware's tick, so the expected row is built
    // from what the central received and not from a constant.
    const sim::Result &value_read = results[results.size() - 4];
    EXPECT_EQ(att["0x0a"], (std::vector<std::string>{handle(value(1)) + "\t\t\t", handle(description(1)) + "\t\t\t",
                                                     handle(cccd(1)) + "\t\t\t"}));
    // A Read Response holds only the value on the air. The handle in these rows is tshark's own,
    // taken from the request it paired with the response.
    EXPECT_EQ(att["0x0b"], (std::vector<std::string>{handle(value(1)) + "\t" + hex(value_read.value) + "\t\t",
                                                     handle(description(1)) + "\t\tLED1_VALUE\t",
                                                     handle(cccd(1)) + "\t\t\t0x0001"}));
    EXPECT_EQ(att["0x12"], std::vector<std::string>{handle(cccd(2)) + "\t\t\t0x0001"});
    EXPECT_EQ(att["0x13"], std::vector<std::string>{handle(cccd(2)) + "\t\t\t"});

    // Every notification: the firmware's value, on value 1's handle, as the central received it.
    std::vector<std::string> want;
    for (auto &n : central->notifications())
        want.push_back(handle(n.handle) + "\t" + hex(n.value) + "\t\t");
    ASSERT_GE(want.size(), 5u);
    EXPECT_EQ(att["0x1b"], want);
    std::vector<std::string> sent;
    // The third view of the same notifications is the firmware's commands to the stack. The value
    // bytes sit at the end of the command record, so they are taken from the raw parameters at the
    // member's offset, four bytes for each notification.
    for (auto &e : messages(GATTC_SEND_EVT_CMD)) {
        const uint8_t *v = e.param.data() + offsetof(gattc_send_evt_cmd, value);
        sent.push_back(handle(value(1)) + "\t" + hex(Bytes(v, v + 4)) + "\t\t");
    }
    EXPECT_EQ(sent, want);
}

TEST_F(SensorAirCapture, EveryCrcInTheFileIsRightForItsChannel)
{
    session();
    uint32_t linktype = 0;
    std::vector<CaptureRecord> records = read_capture(path, linktype);
    EXPECT_EQ(linktype, sim::LINKTYPE_BLUETOOTH_LE_LL_WITH_PHDR);
    CrcCheck crc = check_crcs(records);
    // The two counts must add up to the number of records, so a record that the checker could not
    // place in either group fails the test instead of being passed over.
    EXPECT_EQ(crc.advertising + crc.data, records.size());
    EXPECT_GT(crc.advertising, 5u);
    EXPECT_GT(crc.data, 60u);
    EXPECT_EQ(crc.before_connect, 0u);
    EXPECT_EQ(crc.wrong, 0u);
    EXPECT_EQ(crc.directions, (std::set<uint16_t>{2, 3})) << "both directions";
}

// Binary mode and the stream buffer iterators keep the bytes as they are, whitespace included. A
// file that cannot be opened gives an empty string, which the size check on the first capture
// would catch.
std::string slurp(const std::string &file)
{
    std::ifstream f(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(SensorAirScript, TheSameSessionTwiceGivesTheSameTimelineAndCapture)
{
    std::string script = temp_path("session.txt");
    // The unnamed stream is destroyed at the end of this statement, so the script is flushed and
    // closed before the command reads it. Handle 0x0016 is value 2's CCCD: value 1 is at 0x0011, a
    // characteristic takes four handles and the CCCD follows its value, so 0x0011 + 4 + 1.
    std::ofstream(script) << "scan\nconnect\nmtu 247\ndiscover\nread uuid:BEC1\nwrite 0x0016 0100\n"
                             "subscribe uuid:BEC1\nupdate-params 40 40 0 400\nwait 1000\nunsubscribe uuid:BEC1\n"
                             "wait 500\ndisconnect\n";
    std::string timeline[2], capture[2];
    for (int i = 0; i < 2; i++) {
        std::string pcap = temp_path("pcap" + std::to_string(i));
        int rc = run_command(std::string(TB_SIM_BINARY) + " sensor_image --trace all --central " + script +
                                 " --pcap " + pcap,
                             timeline[i]);
        ASSERT_EQ(rc, 0) << timeline[i];
        capture[i] = slurp(pcap);
        std::remove(pcap.c_str());
    }
    std::remove(script.c_str());
    // Two runs that failed in the same way would also be equal. These three searches and the size
    // check show that the session really notified, updated its parameters and closed the link.
    EXPECT_NE(timeline[0].find("central notification 0x0011: "), std::string::npos) << timeline[0];
    EXPECT_NE(timeline[0].find("central update-params: interval 40"), std::string::npos) << timeline[0];
    EXPECT_NE(timeline[0].find("central disconnect: link closed"), std::string::npos) << timeline[0];
    EXPECT_GT(capture[0].size(), 5000u);
    // The comparison is done inside EXPECT_TRUE because EXPECT_EQ would print both operands in
    // full on a failure, here whole timelines and binary captures.
    EXPECT_TRUE(timeline[0] == timeline[1]) << "the timelines differ";
    EXPECT_TRUE(capture[0] == capture[1]) << "the captures differ";
}

} // namespace
} // namespace sensorair
