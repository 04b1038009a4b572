// The Security Manager Protocol as both sides speak it: command codes, Pairing Failed reasons,
// the PDU layouts with their builders and one parser that checks every received PDU against the
// length table, trace descriptions, the choice of the pairing method and the negotiation of the
// keys each side distributes. Keys and values are in air order, as in vchip/crypto.h.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vchip/ble_link.h"
#include "vchip/crypto.h"
#include "vchip/ll/l2cap.h"

namespace vchip::smp {

using Bytes = std::vector<uint8_t>;
using crypto::In128;
using crypto::Value128;
using ll::CID_SMP; // SMP's fixed L2CAP channel

enum Code : uint8_t {
    PAIRING_REQUEST = 0x01,
    PAIRING_RESPONSE = 0x02,
    PAIRING_CONFIRM = 0x03,
    PAIRING_RANDOM = 0x04,
    PAIRING_FAILED = 0x05,
    ENCRYPTION_INFORMATION = 0x06,
    CENTRAL_IDENTIFICATION = 0x07,
    IDENTITY_INFORMATION = 0x08,
    IDENTITY_ADDRESS_INFORMATION = 0x09,
    SIGNING_INFORMATION = 0x0A,
    SECURITY_REQUEST = 0x0B,
    PAIRING_PUBLIC_KEY = 0x0C,
    PAIRING_DHKEY_CHECK = 0x0D,
    KEYPRESS_NOTIFICATION = 0x0E,
};
const char *code_name(uint8_t code); // "Pairing Request"; "?" for an unknown code

// Reasons of Pairing Failed.
enum Reason : uint8_t {
    PASSKEY_ENTRY_FAILED = 0x01,
    OOB_NOT_AVAILABLE = 0x02,
    AUTHENTICATION_REQUIREMENTS = 0x03,
    CONFIRM_VALUE_FAILED = 0x04,
    PAIRING_NOT_SUPPORTED = 0x05,
    ENCRYPTION_KEY_SIZE = 0x06,
    COMMAND_NOT_SUPPORTED = 0x07,
    UNSPECIFIED_REASON = 0x08,
    REPEATED_ATTEMPTS = 0x09,
    INVALID_PARAMETERS = 0x0A,
    DHKEY_CHECK_FAILED = 0x0B,
    NUMERIC_COMPARISON_FAILED = 0x0C,
    BR_EDR_PAIRING_IN_PROGRESS = 0x0D,
    CROSS_TRANSPORT_KEY_NOT_ALLOWED = 0x0E,
};
const char *reason_name(uint8_t reason); // "confirm value failed"; "?" for an unknown reason

enum IoCapability : uint8_t {
    DISPLAY_ONLY = 0x00,
    DISPLAY_YES_NO = 0x01,
    KEYBOARD_ONLY = 0x02,
    NO_INPUT_NO_OUTPUT = 0x03,
    KEYBOARD_DISPLAY = 0x04,
};
const char *io_capability_name(uint8_t io); // "KeyboardDisplay"

// AuthReq: the bonding flags (two bits, 01 = bonding) and single bits.
constexpr uint8_t AUTH_BONDING_FLAGS = 0x03;
constexpr uint8_t AUTH_BONDING = 0x01;
constexpr uint8_t AUTH_MITM = 0x04;
constexpr uint8_t AUTH_SC = 0x08;
constexpr uint8_t AUTH_KEYPRESS = 0x10;
constexpr uint8_t AUTH_CT2 = 0x20;

// Key distribution bits of the Initiator and Responder Key Distribution fields.
constexpr uint8_t KEY_ENC = 0x01;  // LTK (legacy only), EDIV and Rand
constexpr uint8_t KEY_ID = 0x02;   // IRK and identity address
constexpr uint8_t KEY_SIGN = 0x04; // CSRK
constexpr uint8_t KEY_LINK = 0x08; // a BR/EDR link key derived from the LTK; no PDU carries it

constexpr uint8_t MIN_KEY_SIZE = 7;
constexpr uint8_t MAX_KEY_SIZE = 16;

enum KeypressType : uint8_t {
    PASSKEY_ENTRY_STARTED = 0,
    PASSKEY_DIGIT_ENTERED = 1,
    PASSKEY_DIGIT_ERASED = 2,
    PASSKEY_CLEARED = 3,
    PASSKEY_ENTRY_COMPLETED = 4,
};

// ---- Records ----
// The fields of Pairing Request and Pairing Response.
struct PairingFeatures {
    uint8_t io_capability = NO_INPUT_NO_OUTPUT;
    bool oob = false; // OOB authentication data from the remote device present
    uint8_t auth_req = 0;
    uint8_t max_key_size = MAX_KEY_SIZE;
    uint8_t initiator_keys = 0; // KEY_* bits
    uint8_t responder_keys = 0;

    bool bonding() const { return (auth_req & AUTH_BONDING_FLAGS) == AUTH_BONDING; }
    bool mitm() const { return auth_req & AUTH_MITM; }
    bool sc() const { return auth_req & AUTH_SC; }
};

struct CentralIdentification {
    uint16_t ediv = 0;
    std::array<uint8_t, 8> rand{};
};

// A received PDU. `code` tells which fields hold it:
//   PAIRING_REQUEST, PAIRING_RESPONSE        features
//   PAIRING_CONFIRM, PAIRING_RANDOM,
//   ENCRYPTION_INFORMATION (LTK),
//   IDENTITY_INFORMATION (IRK),
//   SIGNING_INFORMATION (CSRK),
//   PAIRING_DHKEY_CHECK                      value
//   PAIRING_FAILED                           reason
//   CENTRAL_IDENTIFICATION                   central_id
//   IDENTITY_ADDRESS_INFORMATION             identity_address
//   SECURITY_REQUEST                         auth_req
//   PAIRING_PUBLIC_KEY                       public_key
//   KEYPRESS_NOTIFICATION                    keypress
struct Pdu {
    uint8_t code = 0;
    PairingFeatures features;
    Value128 value{};
    uint8_t reason = 0;
    CentralIdentification central_id;
    ble::Address identity_address{};
    uint8_t auth_req = 0;
    crypto::PublicKey public_key;
    uint8_t keypress = 0;
};

// ---- Receiving: the one place that refuses a malformed PDU ----
// The exact length of a PDU with this code, the code octet included; 0 for an unknown code.
size_t pdu_length(uint8_t code);
inline bool known_code(uint8_t code) { return pdu_length(code) != 0; }

enum class Check { OK, EMPTY, UNKNOWN_CODE, WRONG_LENGTH };
// Checks a received PDU against the length table and, when it is well formed, fills out.
Check parse(std::span<const uint8_t> pdu, Pdu &out);
// The Pairing Failed reason that answers a refused PDU: command not supported for an unknown
// code, invalid parameters for a wrong length.
uint8_t refusal_reason(Check c);

// ---- Building ----
Bytes pairing_request(const PairingFeatures &f);
Bytes pairing_response(const PairingFeatures &f);
Bytes pairing_confirm(In128 confirm);
Bytes pairing_random(In128 random);
Bytes pairing_failed(uint8_t reason);
Bytes encryption_information(In128 ltk);
Bytes central_identification(const CentralIdentification &id);
Bytes identity_information(In128 irk);
Bytes identity_address_information(const ble::Address &identity);
Bytes signing_information(In128 csrk);
Bytes security_request(uint8_t auth_req);
Bytes pairing_public_key(const crypto::PublicKey &key);
Bytes pairing_dhkey_check(In128 check);
Bytes keypress_notification(uint8_t type);

// One line for traces: the code's name and its fields, keys and randoms only by name and length.
std::string describe(std::span<const uint8_t> pdu);

// ---- Pairing method ----
enum class Method : uint8_t {
    JUST_WORKS,
    PASSKEY_INITIATOR_DISPLAYS, // the responder's user types the passkey
    PASSKEY_RESPONDER_DISPLAYS, // the initiator's user types the passkey
    PASSKEY_BOTH_INPUT,         // both users type the same passkey
    NUMERIC_COMPARISON,         // Secure Connections only
    OOB,
};
const char *method_name(Method m);
// Every method but Just Works protects against a man in the middle.
constexpr bool authenticated(Method m) { return m != Method::JUST_WORKS; }

struct MethodChoice {
    Method method = Method::JUST_WORKS;
    bool secure_connections = false; // both sides set the SC bit
};
// The method the Pairing Request and Response give: from the OOB flags, then the MITM bits, then
// both IO capabilities. An IO capability out of range counts as NoInputNoOutput.
MethodChoice choose_method(const PairingFeatures &request, const PairingFeatures &response);

// ---- Key distribution ----
// The KEY_* bits of the keys each side sends after encryption: what both PDUs name (a response
// may only take away), without KEY_LINK, and with Secure Connections without the LTK: KEY_ENC
// then sends nothing, the LTK coming from f5.
struct KeyDistribution {
    uint8_t initiator = 0, responder = 0;
};
KeyDistribution negotiate_keys(const PairingFeatures &request, const PairingFeatures &response);
// The codes one side sends for its KEY_* bits, in the order it sends them.
std::vector<uint8_t> key_codes(uint8_t keys);

} // namespace vchip::smp
