// The Attribute Protocol as both ends of a link speak it: opcodes, error codes and their names,
// the layout of each PDU with its builder and parser, the UUIDs that ATT and GATT carry, the
// GATT declarations a server lists, and the one-line description of a PDU for traces. The stack
// model's ATT server, the simulated central and the tests' fakes all build and read ATT here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vchip::att {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t MTU_MIN = 23;    // every link starts with it
constexpr size_t VALUE_MAX = 512;   // the longest attribute value
constexpr uint16_t CCCD_LEN = 2;

// ---- Opcodes ----
enum Opcode : uint8_t {
    ERROR_RSP = 0x01,
    MTU_REQ = 0x02,
    MTU_RSP = 0x03,
    FIND_INFO_REQ = 0x04,
    FIND_INFO_RSP = 0x05,
    FIND_BY_TYPE_REQ = 0x06,
    FIND_BY_TYPE_RSP = 0x07,
    READ_BY_TYPE_REQ = 0x08,
    READ_BY_TYPE_RSP = 0x09,
    READ_REQ = 0x0A,
    READ_RSP = 0x0B,
    READ_BLOB_REQ = 0x0C,
    READ_BLOB_RSP = 0x0D,
    READ_MULTIPLE_REQ = 0x0E,
    READ_MULTIPLE_RSP = 0x0F,
    READ_BY_GROUP_REQ = 0x10,
    READ_BY_GROUP_RSP = 0x11,
    WRITE_REQ = 0x12,
    WRITE_RSP = 0x13,
    PREPARE_WRITE_REQ = 0x16,
    PREPARE_WRITE_RSP = 0x17,
    EXECUTE_WRITE_REQ = 0x18,
    EXECUTE_WRITE_RSP = 0x19,
    NOTIFICATION = 0x1B,
    INDICATION = 0x1D,
    CONFIRMATION = 0x1E,
    READ_MULTIPLE_VAR_REQ = 0x20,
    READ_MULTIPLE_VAR_RSP = 0x21,
    MULTIPLE_NOTIFICATION = 0x23,
    WRITE_CMD = 0x52,
    SIGNED_WRITE_CMD = 0xD2,
};
constexpr uint8_t COMMAND_FLAG = 0x40;

// "Read By Type Request"; nullptr for an opcode this codec does not know.
const char *opcode_name(uint8_t op);
// Commands get no answer.
bool is_command(uint8_t op);
// The answers to requests (Error Response included); notifications and indications are not.
bool is_response(uint8_t op);

// ---- Error codes ----
enum Error : uint8_t {
    ERR_INVALID_HANDLE = 0x01,
    ERR_READ_NOT_PERMITTED = 0x02,
    ERR_WRITE_NOT_PERMITTED = 0x03,
    ERR_INVALID_PDU = 0x04,
    ERR_INSUFF_AUTHEN = 0x05,
    ERR_REQUEST_NOT_SUPPORTED = 0x06,
    ERR_INVALID_OFFSET = 0x07,
    ERR_INSUFF_AUTHOR = 0x08,
    ERR_PREPARE_QUEUE_FULL = 0x09,
    ERR_ATTRIBUTE_NOT_FOUND = 0x0A,
    ERR_ATTRIBUTE_NOT_LONG = 0x0B,
    ERR_INSUFF_ENC_KEY_SIZE = 0x0C,
    ERR_INVALID_ATTRIBUTE_VAL_LEN = 0x0D,
    ERR_UNLIKELY_ERR = 0x0E,
    ERR_INSUFF_ENC = 0x0F,
    ERR_UNSUPP_GRP_TYPE = 0x10,
    ERR_INSUFF_RESOURCE = 0x11,
    ERR_CCCD_IMPROPER = 0xFD, // a common profile error: the configuration asks for what the value cannot do
};
// "invalid handle"; application and profile errors by the range they fall in.
const char *error_name(uint8_t code);

// ---- UUIDs ----
// A UUID as ATT and GATT carry it: the full 128 bits, and the length it goes on the air with
// (2 bytes for a 16-bit UUID on the Bluetooth base, else 16). Two UUIDs are equal when their 128
// bits are, whichever length each goes with.
struct Uuid {
    uint8_t bytes[16] = {}; // least significant byte first
    uint8_t wire_len = 16;

    static Uuid from16(uint16_t v);
    static Uuid from32(uint32_t v); // above 0xFFFF it goes on the air as 128 bits
    // The 16 bytes of a service or attribute description and its length code (PERM_UUID_16,
    // _32 or _128); a 128-bit UUID stays 128 bits on the air even on the Bluetooth base.
    static bool from_desc(const uint8_t desc[16], uint8_t len_code, Uuid &out);
    // 2 or 16 bytes, as a PDU carries them.
    static bool from_wire(const uint8_t *p, size_t len, Uuid &out);
    // "uuid:BEC1", "uuid:" with the 36-character form, or the 36 characters alone; a UUID on the
    // Bluetooth base goes on the air as 16 bits.
    static bool parse(const std::string &text, Uuid &out);

    bool is16() const; // a 16-bit UUID on the Bluetooth base
    uint16_t value16() const;
    bool is(uint16_t v) const { return *this == from16(v); }
    Bytes wire() const;
    void append_wire(Bytes &out) const;
    // "uuid:BEC1" or "uuid:e093f3b5-00a3-a9e5-9eca-40016e0edc24": the form scripts write.
    std::string text() const;
    // "0x2800" or "e093f3b5-00a3-a9e5-9eca-40016e0edc24": the form of the stack's traces.
    std::string plain_text() const;
    bool operator==(const Uuid &o) const;
};

// ---- GATT ----
constexpr uint16_t UUID_PRIMARY_SERVICE = 0x2800;
constexpr uint16_t UUID_SECONDARY_SERVICE = 0x2801;
constexpr uint16_t UUID_CHARACTERISTIC = 0x2803;
constexpr uint16_t UUID_USER_DESCRIPTION = 0x2901;
constexpr uint16_t UUID_CCCD = 0x2902;

// Characteristic properties, the first byte of a characteristic declaration.
enum Property : uint8_t {
    PROP_BROADCAST = 0x01,
    PROP_READ = 0x02,
    PROP_WRITE_NO_RSP = 0x04,
    PROP_WRITE = 0x08,
    PROP_NOTIFY = 0x10,
    PROP_INDICATE = 0x20,
    PROP_SIGNED_WRITE = 0x40,
    PROP_EXTENDED = 0x80,
};
// "read,notify"; "none" without any.
std::string properties_text(uint8_t props);

// Client characteristic configuration bits.
constexpr uint16_t CCCD_NOTIFY = 0x0001, CCCD_INDICATE = 0x0002;

struct CharacteristicDecl {
    uint16_t handle = 0; // of the declaration
    uint8_t properties = 0;
    uint16_t value_handle = 0;
    Uuid uuid;
};
// The value of a characteristic declaration: properties, value handle, UUID.
Bytes characteristic_value(uint8_t properties, uint16_t value_handle, const Uuid &uuid);

// ---- PDUs ----
// Whether a PDU has the length its opcode's layout gives (an exact length, a fixed part and a
// value, or a range and a 2- or 16-byte UUID). False for an empty PDU and unknown opcodes. The
// parsers of single PDUs below take a PDU that passed.
bool well_formed(const Bytes &pdu);
// A well-formed PDU of opcode `op`.
bool is(const Bytes &pdu, Opcode op);
// The most value bytes a PDU of opcode `op` carries within an MTU: what its fixed part leaves.
size_t value_room(Opcode op, uint16_t mtu);

struct ErrorRsp {
    uint8_t request = 0;
    uint16_t handle = 0;
    uint8_t code = 0;
};
struct Range {
    uint16_t start = 0, end = 0;
};
struct TypedRange { // Read By Type and Read By Group Type Requests
    uint16_t start = 0, end = 0;
    Uuid type;
};
struct FindByType {
    uint16_t start = 0, end = 0;
    uint16_t type = 0; // always a 16-bit UUID
    Bytes value;
};
struct HandleValue { // Write Request and Command, notifications, indications, Read By Type entries
    uint16_t handle = 0;
    Bytes value;
};
struct Blob {
    uint16_t handle = 0, offset = 0;
};
struct Prepared { // Prepare Write Request and Response
    uint16_t handle = 0, offset = 0;
    Bytes value;
};
struct InfoEntry { // Find Information Response
    uint16_t handle = 0;
    Uuid type;
};
struct GroupEntry { // Read By Group Type Response
    uint16_t start = 0, end = 0;
    Bytes value;
};

// Execute Write Request flags.
constexpr uint8_t EXECUTE_CANCEL = 0x00, EXECUTE_WRITE = 0x01;

Bytes error_rsp(uint8_t request, uint16_t handle, uint8_t code);
Bytes mtu_req(uint16_t mtu);
Bytes mtu_rsp(uint16_t mtu);
Bytes find_info_req(uint16_t start, uint16_t end);
Bytes find_by_type_req(uint16_t start, uint16_t end, uint16_t type, const Bytes &value);
Bytes read_by_type_req(uint16_t start, uint16_t end, const Uuid &type);
Bytes read_by_group_req(uint16_t start, uint16_t end, const Uuid &type);
Bytes read_req(uint16_t handle);
Bytes read_rsp(const uint8_t *value, size_t n);
Bytes read_blob_req(uint16_t handle, uint16_t offset);
Bytes read_blob_rsp(const uint8_t *value, size_t n);
Bytes write_req(uint16_t handle, const Bytes &value);
Bytes write_rsp();
Bytes write_cmd(uint16_t handle, const Bytes &value);
Bytes prepare_write_req(uint16_t handle, uint16_t offset, const Bytes &value);
Bytes prepare_write_rsp(uint16_t handle, uint16_t offset, const Bytes &value);
Bytes execute_write_req(uint8_t flags);
Bytes execute_write_rsp();
Bytes notification(uint16_t handle, const uint8_t *value, size_t n);
Bytes indication(uint16_t handle, const uint8_t *value, size_t n);
Bytes confirmation();

ErrorRsp parse_error_rsp(const Bytes &pdu);
uint16_t parse_mtu(const Bytes &pdu);               // Request or Response
Range parse_range(const Bytes &pdu);                // Find Information Request
TypedRange parse_typed_range(const Bytes &pdu);     // Read By Type, Read By Group Type Requests
FindByType parse_find_by_type(const Bytes &pdu);
uint16_t parse_handle(const Bytes &pdu);            // Read Request
Blob parse_read_blob(const Bytes &pdu);
HandleValue parse_handle_value(const Bytes &pdu);   // Write Request or Command, notification, indication
Prepared parse_prepare_write(const Bytes &pdu);     // Request or Response
uint8_t parse_execute_flags(const Bytes &pdu);

// The responses that list entries: false unless the entries fill the PDU whole.
bool parse_find_info_rsp(const Bytes &pdu, std::vector<InfoEntry> &out);
bool parse_read_by_type_rsp(const Bytes &pdu, std::vector<HandleValue> &out);
bool parse_read_by_group_rsp(const Bytes &pdu, std::vector<GroupEntry> &out);
// A Read By Type Response listing characteristic declarations (entries of 7 or 21 bytes).
bool parse_characteristics(const Bytes &pdu, std::vector<CharacteristicDecl> &out);
// The complete handle-length-value entries of a Multiple Handle Value Notification.
std::vector<HandleValue> parse_multiple_notification(const Bytes &pdu);

// Builds a response that lists entries of one size while the MTU has room for them: Find
// Information (info_entry), Find By Type Value (handles_entry), Read By Type (value_entry) and
// Read By Group Type (group_entry). The first entry sets the size.
class EntryList {
public:
    explicit EntryList(Opcode rsp);
    // False, with nothing added, for an entry of another size than the first or one that leaves
    // the PDU longer than the MTU.
    bool add(const Bytes &entry, uint16_t mtu);
    bool empty() const { return entry_size_ == 0; }
    const Bytes &pdu() const { return pdu_; }

private:
    Bytes pdu_;
    size_t entry_size_ = 0;
};
Bytes info_entry(uint16_t handle, const Uuid &type);
Bytes handles_entry(uint16_t found, uint16_t group_end);
Bytes value_entry(uint16_t handle, const uint8_t *value, size_t n);
Bytes group_entry(uint16_t start, uint16_t end, const Bytes &value);
// The longest value a Read By Type entry carries at an MTU: one length octet covers handle and
// value.
size_t read_by_type_value_max(uint16_t mtu);

// "Read By Type Request 0x0001..0xFFFF type 0x2803": opcode and fields, for traces.
std::string describe(const Bytes &pdu);

} // namespace vchip::att
