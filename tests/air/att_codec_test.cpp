// The ATT codec both sides share: UUID forms, the length each opcode's layout allows, the bytes
// of the PDUs, lists of entries within an MTU, and the trace descriptions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ble_stack.h"
#include "vchip/att/att.h"

namespace {

using namespace vchip::att;

// Adjacent literals in the tables below are joined before they get here; the splits only mark
// fields. An odd last digit is ignored.
Bytes from_hex(const std::string &h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// Text order, most significant byte first. On the air the 16 bytes go in reverse, from 24 to e0.
const char *const SENSOR_SERVICE = "e093f3b5-00a3-a9e5-9eca-40016e0edc24";

// Uses EXPECT because ASSERT needs a function returning void. If the parse fails, the text is
// reported and the test goes on with u as it is.
Uuid parsed(const std::string &text)
{
    Uuid u;
    EXPECT_TRUE(Uuid::parse(text, u)) << text;
    return u;
}

TEST(AttUuid, EachFormHasItsTextsAndGoesOnTheAirWithItsLength)
{
    const uint8_t sensor_lsb_first[16] = {0x24, 0xdc, 0x0e, 0x6e, 0x01, 0x40, 0xca, 0x9e,
                                          0xe5, 0xa9, 0xa3, 0x00, 0xb5, 0xf3, 0x93, 0xe0};
    Uuid base128; // 0x2902 described with all 128 bits
    // The bytes member of a 16-bit UUID holds its full 128-bit value, so it can be described again
    // as a 128-bit one.
    ASSERT_TRUE(Uuid::from_desc(Uuid::from16(0x2902).bytes, PERM_UUID_128, base128));
    Uuid sensor_wire;
    ASSERT_TRUE(Uuid::from_wire(sensor_lsb_first, 16, sensor_wire));
    // The texts depend on the value alone, the wire form also on how the UUID was made. 0x2902
    // described with 128 bits prints as 2902 but takes 16 bytes, while the parsed 0000BEC1-...
    // shrinks to 2. A 32-bit value above 16 bits goes out as 16 bytes, since ATT has no 4-byte
    // form.
    struct Case {
        const char *name;
        Uuid uuid;
        std::string text, plain, wire;
    } cases[] = {
        {"from16", Uuid::from16(0xBEC1), "uuid:BEC1", "0xBEC1", "c1be"},
        {"from32 within 16 bits", Uuid::from32(0x2800), "uuid:2800", "0x2800", "0028"},
        {"from32 above 16 bits", Uuid::from32(0x12345678), "uuid:12345678-0000-1000-8000-00805f9b34fb",
         "12345678-0000-1000-8000-00805f9b34fb", "fb349b5f8000008000100000" "78563412"},
        {"128-bit description on the base", base128, "uuid:2902", "0x2902", "fb349b5f80000080001000000229" "0000"},
        {"parsed 36 characters on the base", parsed("0000BEC1-0000-1000-8000-00805F9B34FB"), "uuid:BEC1", "0xBEC1",
         "c1be"},
        {"parsed 128-bit", parsed(std::string("uuid:") + SENSOR_SERVICE), std::string("uuid:") + SENSOR_SERVICE,
         SENSOR_SERVICE, "24dc0e6e0140ca9ee5a9a300b5f393e0"},
        {"from the wire", sensor_wire, std::string("uuid:") + SENSOR_SERVICE, SENSOR_SERVICE,
         "24dc0e6e0140ca9ee5a9a300b5f393e0"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.uuid.text(), c.text) << c.name;
        EXPECT_EQ(c.uuid.plain_text(), c.plain) << c.name;
        EXPECT_EQ(c.uuid.wire(), from_hex(c.wire)) << c.name;
    }
}

TEST(AttUuid, EqualityIsOfTheValueNotOfTheLengthOnTheAir)
{
    Uuid base128;
    ASSERT_TRUE(Uuid::from_desc(Uuid::from16(0x2902).bytes, PERM_UUID_128, base128));
    EXPECT_EQ(base128, Uuid::from16(0x2902));
    EXPECT_TRUE(base128.is(0x2902));
    // The low 16 bits of 0x12902 are 0x2902, so a comparison that dropped the upper bits would
    // match here.
    EXPECT_FALSE(Uuid::from32(0x12902).is(0x2902));
    EXPECT_FALSE(Uuid::from16(0x2902) == Uuid::from16(0x2903));
}

TEST(AttUuid, OnlyTheLengthsAndCodesThatExistAreTaken)
{
    const uint8_t bytes[16] = {1, 2, 3, 4};
    // Starts with a known value, so that the refusals below can be seen to leave it alone.
    Uuid u = Uuid::from16(0x1234);
    EXPECT_FALSE(Uuid::from_wire(bytes, 4, u));
    EXPECT_FALSE(Uuid::from_desc(bytes, PERM_UUID_128 + 1, u));
    EXPECT_EQ(u, Uuid::from16(0x1234)) << "a refused form leaves the UUID as it was";
    // Only the first four bytes count, least significant first: 01 02 03 04 reads as 0x04030201.
    ASSERT_TRUE(Uuid::from_desc(bytes, PERM_UUID_32, u));
    EXPECT_EQ(u, Uuid::from32(0x04030201));
}

TEST(AttPdus, EachOpcodeHasTheLengthOfItsLayout)
{
    // Most layouts are tried at a length that fits and at one just beside it. Read By Type has two
    // valid lengths, 5 + 2 = 7 and 5 + 16 = 21 bytes, and nothing between them.
    struct Case {
        const char *hex;
        bool ok;
    } cases[] = {
        {"", false},
        {"02f700", true},                                  // Exchange MTU: exactly 3
        {"02f70000", false},
        {"0a0300", true},                                  // Read: exactly 3
        {"0a03", false},
        {"12030001", true},                                // Write: a handle and any value
        {"120300", true},
        {"1203", false},
        {"0801000500" "0328", true},                       // Read By Type: 2- or 16-byte type
        {"0801000500" "032800", false},
        {"0801000500" "24dc0e6e0140ca9ee5a9a300b5f393e0", true},
        {"0801000500" "24dc0e6e0140ca9ee5a9a300b5f393", false},
        {"1801", true},                                    // Execute Write: exactly 2
        {"18", false},
        {"13", true},                                      // Write Response: the opcode alone
        {"1300", false},
        {"0110200000", true},                              // Error Response: exactly 5
        {"01102000", false},
        {"3f00", false},                                   // no such opcode
    };
    for (const Case &c : cases)
        EXPECT_EQ(well_formed(from_hex(c.hex)), c.ok) << c.hex;
    // is() tells a request from its response by the opcode, here 02 against 03.
    EXPECT_TRUE(is(from_hex("02f700"), MTU_REQ));
    EXPECT_FALSE(is(from_hex("02f700"), MTU_RSP));
}

TEST(AttPdus, BuildersLayTheFieldsLeastSignificantByteFirst)
{
    const Uuid chr = Uuid::from16(UUID_CHARACTERISTIC);
    // Reading one row: error_rsp gives 01, the refused opcode 10, the handle 0x0020 as 20 00, then
    // the code 0a. Offsets go the same way, 22 as 16 00. characteristic_value has no opcode, as it
    // builds an attribute's value: properties 12, handle 11 00, UUID c1 be. A null pointer with
    // length 0 gives an indication that ends after its handle.
    struct Case {
        Bytes pdu;
        const char *hex;
    } cases[] = {
        {error_rsp(READ_BY_GROUP_REQ, 0x0020, ERR_ATTRIBUTE_NOT_FOUND), "011020000a"},
        {mtu_req(247), "02f700"},
        {mtu_rsp(512), "030002"},
        {find_info_req(0x0009, 0x000e), "0409000e00"},
        {find_by_type_req(0x0001, 0xffff, UUID_PRIMARY_SERVICE, {0x0f, 0x18}), "060100ffff00280f18"},
        {read_by_type_req(0x0001, 0x0005, chr), "08010005000328"},
        {read_by_group_req(0x0001, 0xffff, Uuid::from16(UUID_PRIMARY_SERVICE)), "100100ffff0028"},
        {read_req(0x0003), "0a0300"},
        {read_blob_req(0x0003, 22), "0c03001600"},
        {write_req(0x0012, {0x01, 0x00}), "1212000100"},
        {write_cmd(0x0015, {0x64}), "52150064"},
        {prepare_write_req(0x0015, 18, {0xab}), "16150012" "00ab"},
        {prepare_write_rsp(0x0015, 18, {0xab}), "17150012" "00ab"},
        {execute_write_req(EXECUTE_CANCEL), "1800"},
        {notification(0x0011, Bytes{0x99, 0xbd}.data(), 2), "1b110099bd"},
        {indication(0x0008, nullptr, 0), "1d0800"},
        {characteristic_value(PROP_READ | PROP_NOTIFY, 0x0011, Uuid::from16(0xBEC1)), "121100c1be"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.pdu, from_hex(c.hex)) << c.hex;
}

TEST(AttPdus, ParsersReadBackWhatTheBuildersWrote)
{
    ErrorRsp e = parse_error_rsp(error_rsp(WRITE_REQ, 0x0099, ERR_INVALID_HANDLE));
    EXPECT_EQ(e.request, WRITE_REQ);
    EXPECT_EQ(e.handle, 0x0099);
    EXPECT_EQ(e.code, ERR_INVALID_HANDLE);

    // The 128-bit type makes the parser take the type's length from the size of the PDU.
    TypedRange r = parse_typed_range(read_by_type_req(0x0010, 0x001f, parsed(SENSOR_SERVICE)));
    EXPECT_EQ(r.start, 0x0010);
    EXPECT_EQ(r.end, 0x001f);
    EXPECT_EQ(r.type, parsed(SENSOR_SERVICE));

    // The type is always 16 bits here, so everything after it is the value.
    FindByType f = parse_find_by_type(find_by_type_req(1, 0xffff, UUID_PRIMARY_SERVICE, {0x0f, 0x18}));
    EXPECT_EQ(f.type, UUID_PRIMARY_SERVICE);
    EXPECT_EQ(f.value, (Bytes{0x0f, 0x18}));

    // 300 is 0x012C and needs both offset bytes; a parser that lost the upper one would give 44.
    Prepared p = parse_prepare_write(prepare_write_req(0x0015, 300, {1, 2, 3}));
    EXPECT_EQ(p.handle, 0x0015);
    EXPECT_EQ(p.offset, 300);
    EXPECT_EQ(p.value, (Bytes{1, 2, 3}));

    // A write without a value is a valid PDU of 3 bytes, the handle being its last field.
    HandleValue w = parse_handle_value(write_req(0x0012, {}));
    EXPECT_EQ(w.handle, 0x0012);
    EXPECT_TRUE(w.value.empty());
}

TEST(AttPdus, ListedResponsesParseOnlyWhenTheEntriesFillThePdu)
{
    std::vector<GroupEntry> groups;
    // The second byte is the size of each entry: 6 covers start, end and a 2-byte value, so 12
    // bytes make two entries.
    EXPECT_TRUE(parse_read_by_group_rsp(from_hex("1106" "01000500" "0018" "06000900" "0118"), groups));
    // ASSERT, because the lines below index the list and must not run when it is shorter.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1].start, 0x0006);
    EXPECT_EQ(groups[1].end, 0x0009);
    EXPECT_EQ(groups[1].value, from_hex("0118"));
    EXPECT_FALSE(parse_read_by_group_rsp(from_hex("1106" "01000500" "0018" "0600"), groups)) << "a cut entry";
    EXPECT_FALSE(parse_read_by_group_rsp(from_hex("1104" "01000500"), groups)) << "entries shorter than 6";

    std::vector<InfoEntry> info;
    // Format 1 means entries of 2 + 2 bytes, format 2 of 2 + 16.
    EXPECT_TRUE(parse_find_info_rsp(from_hex("0501" "0d000229" "0e000429"), info));
    ASSERT_EQ(info.size(), 2u);
    EXPECT_TRUE(info[1].type.is(0x2904));
    EXPECT_TRUE(parse_find_info_rsp(from_hex("0502" "1000" "24dc0e6e0140ca9ee5a9a300b5f393e0"), info));
    // One entry, not three: parsing replaces what the list held from the call before.
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].type, parsed(SENSOR_SERVICE));
    EXPECT_FALSE(parse_find_info_rsp(from_hex("0503" "0d000229"), info)) << "no such format";
    EXPECT_FALSE(parse_find_info_rsp(from_hex("0502" "0d000229"), info)) << "16-bit entries in the 128-bit format";

    std::vector<CharacteristicDecl> chars;
    // Size 7 is the declaration's handle and 5 bytes of value: the properties, the value handle
    // and a 16-bit UUID.
    EXPECT_TRUE(parse_characteristics(from_hex("0907" "1000" "121100c1be" "1400" "121500c2be"), chars));
    ASSERT_EQ(chars.size(), 2u);
    EXPECT_EQ(chars[1].handle, 0x0014);
    EXPECT_EQ(chars[1].properties, PROP_READ | PROP_NOTIFY);
    EXPECT_EQ(chars[1].value_handle, 0x0015);
    EXPECT_TRUE(chars[1].uuid.is(0xBEC2));
    std::vector<HandleValue> values;
    // Size 8 leaves a 6-byte value, which is fine for Read By Type in general. As a declaration it
    // must be 1 + 2 + 2 or 1 + 2 + 16 bytes, so the same PDU is refused below.
    EXPECT_TRUE(parse_read_by_type_rsp(from_hex("0908" "1000" "121100c1be00"), values));
    EXPECT_FALSE(parse_characteristics(from_hex("0908" "1000" "121100c1be00"), chars))
        << "a declaration is 5 or 19 bytes";

    // Each entry here has its own length after the handle. The last one, handle 0x001a, claims 5
    // bytes and has one; unlike in the lists above, the entries before it are still returned.
    std::vector<HandleValue> n = parse_multiple_notification(from_hex("23" "11000200aabb" "19000100cc" "1a000500dd"));
    ASSERT_EQ(n.size(), 2u) << "the cut last entry is left out";
    EXPECT_EQ(n[0].value, from_hex("aabb"));
    EXPECT_EQ(n[1].handle, 0x0019);
}

TEST(AttEntryList, TheFirstEntrySetsTheSizeAndTheMtuEndsTheList)
{
    EntryList info(FIND_INFO_RSP);
    EXPECT_TRUE(info.empty());
    EXPECT_TRUE(info.add(info_entry(0x0001, Uuid::from16(0x2800)), 23));
    EXPECT_FALSE(info.add(info_entry(0x0002, parsed(SENSOR_SERVICE)), 23)) << "a 128-bit type after 16-bit ones";
    // A refused add leaves the PDU as it was, so it can be sent with the entries that did fit.
    EXPECT_EQ(info.pdu(), from_hex("05" "01" "01000028"));

    EntryList wide(FIND_INFO_RSP);
    // 2 header bytes and an entry of 2 + 16 make 20, within the MTU of 23.
    EXPECT_TRUE(wide.add(info_entry(0x0010, parsed(SENSOR_SERVICE)), 23));
    EXPECT_EQ(wide.pdu()[1], 2) << "the format of 128-bit UUIDs";

    // 2 header bytes and entries of 7: three fit an MTU of 23, the fourth would need 30.
    EntryList chars(READ_BY_TYPE_RSP);
    for (uint16_t h = 1; h <= 3; h++)
        EXPECT_TRUE(chars.add(value_entry(h, from_hex("021100c1be").data(), 5), 23));
    // The MTU is passed with each add and the limit is inclusive: 2 + 4 * 7 = 30 fails at 29 and
    // passes at 30.
    EXPECT_FALSE(chars.add(value_entry(4, from_hex("021100c1be").data(), 5), 29));
    EXPECT_TRUE(chars.add(value_entry(4, from_hex("021100c1be").data(), 5), 30));
    EXPECT_EQ(chars.pdu().size(), 30u);
    // The octet gives the size of one entry and does not grow with the list.
    EXPECT_EQ(chars.pdu()[1], 7);

    EntryList found(FIND_BY_TYPE_RSP);
    EXPECT_TRUE(found.add(handles_entry(0x000f, 0x001f), 23));
    EXPECT_EQ(found.pdu(), from_hex("07" "0f001f00")) << "no length octet";

    EntryList groups(READ_BY_GROUP_RSP);
    // 2 header bytes, two handles and a 16-byte UUID make 22; the size octet counts 4 + 16 = 20.
    EXPECT_TRUE(groups.add(group_entry(0x000f, 0x001f, parsed(SENSOR_SERVICE).wire()), 23));
    EXPECT_EQ(groups.pdu().size(), 22u);
    EXPECT_EQ(groups.pdu()[1], 20);

    // Room is the MTU less the fixed fields: opcode and handle for a notification (23 - 3), the
    // offset as well for a prepared write (23 - 5), the opcode alone for a read response (247 -
    // 1).
    EXPECT_EQ(value_room(NOTIFICATION, 23), 20u);
    EXPECT_EQ(value_room(PREPARE_WRITE_REQ, 23), 18u);
    EXPECT_EQ(value_room(READ_RSP, 247), 246u);
    // Opcode, size octet and handle take 4 bytes, 23 - 4 = 19. At 517 that would leave 513, but
    // the size octet ends at 255, and 255 - 2 for the handle is 253.
    EXPECT_EQ(read_by_type_value_max(23), 19u);
    EXPECT_EQ(read_by_type_value_max(517), 253u) << "one length octet covers handle and value";
}

TEST(AttTrace, DescribesFieldsOfWellFormedPdusAndTheBytesOfTheOthers)
{
    // Handles print in hex and offsets in decimal. The rows 1301 and 0a03 have a known opcode but
    // the wrong length, so the name is followed by the raw bytes; 3f has no name and shows its
    // number, also when an Error Response refers to it.
    struct Case {
        const char *hex, *text;
    } cases[] = {
        {"", "(empty PDU)"},
        {"011020000a", "Error Response to Read By Group Type Request, handle 0x0020, error 0x0A"},
        {"013f00000a", "Error Response to 0x3F, handle 0x0000, error 0x0A"},
        {"08010005000328", "Read By Type Request 0x0001..0x0005 type 0x2803"},
        {"0801000500" "24dc0e6e0140ca9ee5a9a300b5f393e0",
         "Read By Type Request 0x0001..0x0005 type e093f3b5-00a3-a9e5-9eca-40016e0edc24"},
        {"060100ffff00280f18", "Find By Type Value Request 0x0001..0xFFFF type 0x2800 value 0f 18"},
        {"0c03001600", "Read Blob Request handle 0x0003 offset 22"},
        {"120300", "Write Request handle 0x0003 value (empty)"},
        {"1802", "Execute Write Request (write)"},
        {"1800", "Execute Write Request (cancel)"},
        {"0501" "09000229", "Find Information Response (1-byte entries) 09 00 02 29"},
        {"0b", "Read Response (empty)"},
        {"13", "Write Response"},
        {"1301", "Write Response 01"},
        {"0a03", "Read Request 03"},
        {"3f0102", "opcode 0x3F 01 02"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(describe(from_hex(c.hex)), c.text) << c.hex;
}

TEST(AttNames, OpcodesErrorsAndProperties)
{
    EXPECT_STREQ(opcode_name(READ_BY_GROUP_RSP), "Read By Group Type Response");
    EXPECT_STREQ(opcode_name(MULTIPLE_NOTIFICATION), "Multiple Handle Value Notification");
    // An unknown opcode gives a null pointer, so callers must test the result before printing it.
    EXPECT_EQ(opcode_name(0x3F), nullptr);
    // Commands are the writes that get no response, the signed one included.
    EXPECT_TRUE(is_command(WRITE_CMD));
    EXPECT_TRUE(is_command(SIGNED_WRITE_CMD));
    EXPECT_FALSE(is_command(WRITE_REQ));
    EXPECT_TRUE(is_response(ERROR_RSP));
    EXPECT_TRUE(is_response(READ_MULTIPLE_VAR_RSP));
    EXPECT_FALSE(is_response(NOTIFICATION)) << "not an answer to a request";
    EXPECT_FALSE(is_response(CONFIRMATION));

    EXPECT_STREQ(error_name(ERR_INVALID_ATTRIBUTE_VAL_LEN), "invalid attribute value length");
    // 0x80 and 0x9F are the two ends of the application range, which shares one text.
    EXPECT_STREQ(error_name(0x80), "application error");
    EXPECT_STREQ(error_name(0x9F), "application error");
    EXPECT_STREQ(error_name(ERR_CCCD_IMPROPER), "profile error");
    // A code without a text of its own still gives a printable word, unlike opcode_name.
    EXPECT_STREQ(error_name(0x12), "error");

    // Names are joined with commas and no blanks, and an empty set reads "none" rather than an
    // empty string.
    EXPECT_EQ(properties_text(PROP_READ | PROP_NOTIFY), "read,notify");
    EXPECT_EQ(properties_text(PROP_WRITE_NO_RSP | PROP_EXTENDED), "write-without-response,extended");
    EXPECT_EQ(properties_text(0), "none");
}

} // namespace
