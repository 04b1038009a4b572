/*
 * Builds, parses and describes the PDUs of Bluetooth LE pairing, and makes the two decisions that
 * follow from the exchanged features: which pairing method to use and which keys each side sends.
 * A PDU is a code octet followed by fixed fields, and one table of lengths by code serves both the
 * builders and parse. describe runs parse and turns the result into trace text. Everything works
 * on its arguments alone, with no state kept between calls.
 */
#include "vchip/smp/smp.h"

#include <algorithm>

#include "vchip/ll/pdu.h"
#include "vchip/trace.h"

namespace vchip::smp {
namespace {

struct CodeInfo {
    const char *name;
    uint8_t length; // code octet included
};

// The receive table, indexed by code.
constexpr CodeInfo CODES[] = {
    {nullptr, 0},
    {"Pairing Request", 7},
    {"Pairing Response", 7},
    {"Pairing Confirm", 17},
    {"Pairing Random", 17},
    {"Pairing Failed", 2},
    {"Encryption Information", 17},
    {"Central Identification", 11},
    {"Identity Information", 17},
    {"Identity Address Information", 8},
    {"Signing Information", 17},
    {"Security Request", 2},
    {"Pairing Public Key", 65},
    {"Pairing DHKey Check", 17},
    {"Keypress Notification", 2},
};
constexpr size_t CODE_COUNT = sizeof CODES / sizeof CODES[0];

// Code 0 is a hole in the table and, like codes past its end, gives null.
const CodeInfo *code_info(uint8_t code) { return code > 0 && code < CODE_COUNT ? &CODES[code] : nullptr; }

// A PDU of the code's length, its fields zero.
Bytes blank(uint8_t code)
{
    // The code must be one from the table: nothing checks it, and entry 0 has no room even for the
    // code octet.
    Bytes b(CODES[code].length, 0);
    b[0] = code;
    return b;
}

// The value has to fit behind the code octet, 16 octets for a 17-octet PDU, since the copy is
// bounded by the value and not by the PDU.
Bytes with_value(uint8_t code, std::span<const uint8_t> value)
{
    Bytes b = blank(code);
    std::copy(value.begin(), value.end(), b.begin() + 1);
    return b;
}

// The field order here has to match the one parse reads back, offset by the code octet.
Bytes pairing(uint8_t code, const PairingFeatures &f)
{
    return {code,          f.io_capability,    static_cast<uint8_t>(f.oob ? 0x01 : 0x00), f.auth_req,
            f.max_key_size, f.initiator_keys, f.responder_keys};
}

// Bits without a name are kept visible as one hex number: with names for 0x01 and 0x02 only, 0x13
// gives both names followed by 0x10.
std::string bits_text(uint8_t bits, const std::initializer_list<std::pair<uint8_t, const char *>> &names)
{
    std::string s;
    uint8_t known = 0;
    for (auto &[bit, name] : names) {
        known |= bit;
        if (bits & bit)
            s.append(s.empty() ? "" : "|").append(name);
    }
    if (bits & ~known)
        s.append(s.empty() ? "" : "|").append(trace::fmt("0x%02x", bits & ~known));
    return s.empty() ? "none" : s;
}

std::string auth_text(uint8_t auth_req)
{
    std::string s = bits_text(auth_req & ~AUTH_BONDING_FLAGS,
                              {{AUTH_MITM, "mitm"}, {AUTH_SC, "sc"}, {AUTH_KEYPRESS, "keypress"}, {AUTH_CT2, "ct2"}});
    // The bonding flags are a small number rather than separate bits, so they are taken out before
    // bits_text and put in front. Bonding with MITM reads "bonding|mitm", bonding alone "bonding",
    // and nothing set "none".
    uint8_t flags = auth_req & AUTH_BONDING_FLAGS;
    if (flags == 0)
        return s;
    std::string b = flags == AUTH_BONDING ? "bonding" : trace::fmt("bonding flags %u", flags);
    return s == "none" ? b : b + "|" + s;
}

std::string keys_text(uint8_t keys)
{
    return bits_text(keys, {{KEY_ENC, "enc"}, {KEY_ID, "id"}, {KEY_SIGN, "sign"}, {KEY_LINK, "link"}});
}

const char *keypress_name(uint8_t type)
{
    switch (type) {
    case PASSKEY_ENTRY_STARTED:
        return "entry started";
    case PASSKEY_DIGIT_ENTERED:
        return "digit entered";
    case PASSKEY_DIGIT_ERASED:
        return "digit erased";
    case PASSKEY_CLEARED:
        return "cleared";
    case PASSKEY_ENTRY_COMPLETED:
        return "entry completed";
    }
    return "?";
}

// What a field holding a key or a random is called in a trace.
const char *secret_name(uint8_t code)
{
    switch (code) {
    case PAIRING_CONFIRM:
        return "confirm value";
    case PAIRING_RANDOM:
        return "random";
    case ENCRYPTION_INFORMATION:
        return "LTK";
    case IDENTITY_INFORMATION:
        return "IRK";
    case SIGNING_INFORMATION:
        return "CSRK";
    case PAIRING_DHKEY_CHECK:
        return "check value";
    }
    return "value";
}

// Expects a PDU that parse accepted, with n its full size. Keys and randoms appear by name and
// size only, not by content: a 17-octet Encryption Information gives "LTK (16 octets)".
std::string fields_text(const Pdu &p, size_t n)
{
    switch (p.code) {
    case PAIRING_REQUEST:
    case PAIRING_RESPONSE: {
        const PairingFeatures &f = p.features;
        return trace::fmt("io %s, oob %s, auth %s, max key %u, initiator keys %s, responder keys %s",
                          io_capability_name(f.io_capability), f.oob ? "yes" : "no", auth_text(f.auth_req).c_str(),
                          f.max_key_size, keys_text(f.initiator_keys).c_str(), keys_text(f.responder_keys).c_str());
    }
    case PAIRING_FAILED:
        return trace::fmt("0x%02x (%s)", p.reason, reason_name(p.reason));
    case CENTRAL_IDENTIFICATION:
        return "EDIV and Rand (10 octets)";
    case IDENTITY_ADDRESS_INFORMATION:
        return ll::address_text(p.identity_address) + (p.identity_address.type ? " (random)" : " (public)");
    case SECURITY_REQUEST:
        return "auth " + auth_text(p.auth_req);
    case PAIRING_PUBLIC_KEY:
        return "X and Y (64 octets)";
    case KEYPRESS_NOTIFICATION:
        return keypress_name(p.keypress);
    default:
        return trace::fmt("%s (%zu octets)", secret_name(p.code), n - 1);
    }
}

// Rows: the responder's IO capability; columns: the initiator's.
struct Cell {
    // The method for legacy pairing and for Secure Connections, which differ where numeric
    // comparison is possible.
    Method legacy, sc;
};
constexpr Method JW = Method::JUST_WORKS;
constexpr Method ID = Method::PASSKEY_INITIATOR_DISPLAYS;
constexpr Method RD = Method::PASSKEY_RESPONDER_DISPLAYS;
constexpr Method BI = Method::PASSKEY_BOTH_INPUT;
constexpr Method NC = Method::NUMERIC_COMPARISON;
// Rows and columns follow the numeric order of the IO capabilities. With DisplayYesNo on both
// sides the cell is {JW, NC}: Just Works in legacy pairing, Numeric Comparison in Secure
// Connections. A KeyboardOnly responder facing a DisplayOnly initiator gets ID, as the initiator
// shows the passkey.
constexpr Cell IO_METHODS[5][5] = {
    /* DisplayOnly */ {{JW, JW}, {JW, JW}, {RD, RD}, {JW, JW}, {RD, RD}},
    /* DisplayYesNo */ {{JW, JW}, {JW, NC}, {RD, RD}, {JW, JW}, {RD, NC}},
    /* KeyboardOnly */ {{ID, ID}, {ID, ID}, {BI, BI}, {JW, JW}, {ID, ID}},
    /* NoInputNoOutput */ {{JW, JW}, {JW, JW}, {JW, JW}, {JW, JW}, {JW, JW}},
    /* KeyboardDisplay */ {{ID, ID}, {ID, NC}, {RD, RD}, {JW, JW}, {ID, NC}},
};

// Reserved values count as NoInputNoOutput. That keeps the index within the 5 by 5 table and leads
// to Just Works, the content of that whole row and column.
uint8_t io_index(uint8_t io) { return io <= KEYBOARD_DISPLAY ? io : uint8_t{NO_INPUT_NO_OUTPUT}; }

} // namespace

const char *code_name(uint8_t code)
{
    const CodeInfo *c = code_info(code);
    return c ? c->name : "?";
}

// An unlisted reason gives "?" and not null, so the result can go straight into a format string.
const char *reason_name(uint8_t reason)
{
    switch (reason) {
    case PASSKEY_ENTRY_FAILED:
        return "passkey entry failed";
    case OOB_NOT_AVAILABLE:
        return "OOB not available";
    case AUTHENTICATION_REQUIREMENTS:
        return "authentication requirements";
    case CONFIRM_VALUE_FAILED:
        return "confirm value failed";
    case PAIRING_NOT_SUPPORTED:
        return "pairing not supported";
    case ENCRYPTION_KEY_SIZE:
        return "encryption key size";
    case COMMAND_NOT_SUPPORTED:
        return "command not supported";
    case UNSPECIFIED_REASON:
        return "unspecified reason";
    case REPEATED_ATTEMPTS:
        return "repeated attempts";
    case INVALID_PARAMETERS:
        return "invalid parameters";
    case DHKEY_CHECK_FAILED:
        return "DHKey check failed";
    case NUMERIC_COMPARISON_FAILED:
        return "numeric comparison failed";
    case BR_EDR_PAIRING_IN_PROGRESS:
        return "BR/EDR pairing in progress";
    case CROSS_TRANSPORT_KEY_NOT_ALLOWED:
        return "cross-transport key derivation not allowed";
    }
    return "?";
}

// Reserved values are named as such in the trace, although io_index treats them as NoInputNoOutput
// when a method is chosen.
const char *io_capability_name(uint8_t io)
{
    switch (io) {
    case DISPLAY_ONLY:
        return "DisplayOnly";
    case DISPLAY_YES_NO:
        return "DisplayYesNo";
    case KEYBOARD_ONLY:
        return "KeyboardOnly";
    case NO_INPUT_NO_OUTPUT:
        return "NoInputNoOutput";
    case KEYBOARD_DISPLAY:
        return "KeyboardDisplay";
    }
    return "reserved";
}

// Zero means an unknown code; no known code has that length, and parse relies on it.
size_t pdu_length(uint8_t code)
{
    const CodeInfo *c = code_info(code);
    return c ? c->length : 0;
}

// On failure out is left as it was. The length must match exactly, and it is checked before any
// field is read, so the fixed offsets below stay inside the PDU. Field values themselves are not
// judged.
Check parse(std::span<const uint8_t> pdu, Pdu &out)
{
    if (pdu.empty())
        return Check::EMPTY;
    size_t length = pdu_length(pdu[0]);
    if (length == 0)
        return Check::UNKNOWN_CODE;
    if (pdu.size() != length)
        return Check::WRONG_LENGTH;

    // Clears what an earlier parse left, so fields that do not belong to this code read as zero.
    out = Pdu{};
    out.code = pdu[0];
    const uint8_t *d = pdu.data() + 1;
    switch (out.code) {
    case PAIRING_REQUEST:
    case PAIRING_RESPONSE:
        // Only 0x01 counts as OOB data present; other values of that octet read as false.
        out.features = {d[0], d[1] == 0x01, d[2], d[3], d[4], d[5]};
        break;
    case PAIRING_FAILED:
        out.reason = d[0];
        break;
    case CENTRAL_IDENTIFICATION:
        out.central_id.ediv = ll::get16(d);
        std::copy_n(d + 2, out.central_id.rand.size(), out.central_id.rand.begin());
        break;
    case IDENTITY_ADDRESS_INFORMATION:
        out.identity_address.type = d[0];
        std::copy_n(d + 1, sizeof out.identity_address.addr, out.identity_address.addr);
        break;
    case SECURITY_REQUEST:
        out.auth_req = d[0];
        break;
    case PAIRING_PUBLIC_KEY:
        std::copy_n(d, 32, out.public_key.x.begin());
        std::copy_n(d + 32, 32, out.public_key.y.begin());
        break;
    case KEYPRESS_NOTIFICATION:
        out.keypress = d[0];
        break;
    // Everything landing here has length 17 in the table. A new code with a shorter length needs
    // its own case, or this copy would run past the end of the PDU.
    default: // the codes that carry one 128-bit value
        std::copy_n(d, out.value.size(), out.value.begin());
        break;
    }
    return Check::OK;
}

// Meant for a failed check. Empty and wrong-length PDUs both give invalid parameters, and so would
// OK.
uint8_t refusal_reason(Check c)
{
    return c == Check::UNKNOWN_CODE ? COMMAND_NOT_SUPPORTED : INVALID_PARAMETERS;
}

Bytes pairing_request(const PairingFeatures &f) { return pairing(PAIRING_REQUEST, f); }
Bytes pairing_response(const PairingFeatures &f) { return pairing(PAIRING_RESPONSE, f); }
Bytes pairing_confirm(In128 confirm) { return with_value(PAIRING_CONFIRM, confirm); }
Bytes pairing_random(In128 random) { return with_value(PAIRING_RANDOM, random); }
Bytes pairing_failed(uint8_t reason) { return {PAIRING_FAILED, reason}; }
Bytes encryption_information(In128 ltk) { return with_value(ENCRYPTION_INFORMATION, ltk); }

Bytes central_identification(const CentralIdentification &id)
{
    Bytes b = blank(CENTRAL_IDENTIFICATION);
    // Low octet first: an ediv of 0x1234 is sent as 34 12, and the random number follows from
    // octet 3.
    b[1] = static_cast<uint8_t>(id.ediv);
    b[2] = static_cast<uint8_t>(id.ediv >> 8);
    std::copy(id.rand.begin(), id.rand.end(), b.begin() + 3);
    return b;
}

Bytes identity_information(In128 irk) { return with_value(IDENTITY_INFORMATION, irk); }

Bytes identity_address_information(const ble::Address &identity)
{
    Bytes b = blank(IDENTITY_ADDRESS_INFORMATION);
    b[1] = identity.type;
    std::copy_n(identity.addr, sizeof identity.addr, b.begin() + 2);
    return b;
}

Bytes signing_information(In128 csrk) { return with_value(SIGNING_INFORMATION, csrk); }
Bytes security_request(uint8_t auth_req) { return {SECURITY_REQUEST, auth_req}; }

// X fills octets 1 to 32 and Y octets 33 to 64, in the order the key holds them; parse splits them
// at the same place.
Bytes pairing_public_key(const crypto::PublicKey &key)
{
    Bytes b = blank(PAIRING_PUBLIC_KEY);
    std::copy(key.x.begin(), key.x.end(), b.begin() + 1);
    std::copy(key.y.begin(), key.y.end(), b.begin() + 1 + key.x.size());
    return b;
}

Bytes pairing_dhkey_check(In128 check) { return with_value(PAIRING_DHKEY_CHECK, check); }
Bytes keypress_notification(uint8_t type) { return {KEYPRESS_NOTIFICATION, type}; }

std::string describe(std::span<const uint8_t> pdu)
{
    // Has to come first, because the failure texts below read pdu[0].
    if (pdu.empty())
        return "SMP: empty PDU";
    Pdu p;
    switch (parse(pdu, p)) {
    case Check::OK:
        return std::string(code_name(p.code)) + ": " + fields_text(p, pdu.size());
    case Check::UNKNOWN_CODE:
        return trace::fmt("SMP code 0x%02x (unknown), %zu octets", pdu[0], pdu.size());
    // With empty input already handled, only a wrong length gets here. A Pairing Failed of 3
    // octets gives "Pairing Failed: wrong length, 3 octets (2 expected)".
    default:
        return trace::fmt("%s: wrong length, %zu octets (%zu expected)", code_name(pdu[0]), pdu.size(),
                          pdu_length(pdu[0]));
    }
}

const char *method_name(Method m)
{
    switch (m) {
    case Method::JUST_WORKS:
        return "Just Works";
    case Method::PASSKEY_INITIATOR_DISPLAYS:
        return "Passkey Entry (initiator displays, responder types)";
    case Method::PASSKEY_RESPONDER_DISPLAYS:
        return "Passkey Entry (responder displays, initiator types)";
    case Method::PASSKEY_BOTH_INPUT:
        return "Passkey Entry (both type)";
    case Method::NUMERIC_COMPARISON:
        return "Numeric Comparison";
    case Method::OOB:
        return "OOB";
    }
    return "?";
}

// OOB data comes first, whatever the IO capabilities. Without it, the table matters only if at
// least one side asks for MITM protection; if neither does, the result is Just Works.
MethodChoice choose_method(const PairingFeatures &request, const PairingFeatures &response)
{
    MethodChoice c;
    // Both sides must support Secure Connections. This is settled first because the OOB rule and
    // the table column depend on it.
    c.secure_connections = request.sc() && response.sc();
    // Legacy pairing uses OOB data only when both sides have it; Secure Connections when either
    // has the other's.
    bool oob = c.secure_connections ? request.oob || response.oob : request.oob && response.oob;
    if (oob)
        c.method = Method::OOB;
    else if (!request.mitm() && !response.mitm())
        c.method = Method::JUST_WORKS;
    else {
        // The responder picks the row and the initiator the column. Swapping them would exchange
        // the displaying and the typing side.
        const Cell &cell = IO_METHODS[io_index(response.io_capability)][io_index(request.io_capability)];
        c.method = c.secure_connections ? cell.sc : cell.legacy;
    }
    return c;
}

// A key is sent only if both sides list it for that direction. If both offer encryption and
// identity keys under Secure Connections, the identity key alone remains, since there each side
// derives the LTK itself. The link key flag is not in sendable, so it drops out in both cases.
KeyDistribution negotiate_keys(const PairingFeatures &request, const PairingFeatures &response)
{
    uint8_t sendable = KEY_ENC | KEY_ID | KEY_SIGN;
    if (request.sc() && response.sc())
        sendable &= ~KEY_ENC;
    return {static_cast<uint8_t>(request.initiator_keys & response.initiator_keys & sendable),
            static_cast<uint8_t>(request.responder_keys & response.responder_keys & sendable)};
}

// Lists the PDUs in the order they are sent: encryption, identity, signing. The first two take two
// PDUs each, so encryption plus signing gives three codes. An empty set gives an empty list, and
// the link key flag adds nothing.
std::vector<uint8_t> key_codes(uint8_t keys)
{
    std::vector<uint8_t> codes;
    if (keys & KEY_ENC) {
        codes.push_back(ENCRYPTION_INFORMATION);
        codes.push_back(CENTRAL_IDENTIFICATION);
    }
    if (keys & KEY_ID) {
        codes.push_back(IDENTITY_INFORMATION);
        codes.push_back(IDENTITY_ADDRESS_INFORMATION);
    }
    if (keys & KEY_SIGN)
        codes.push_back(SIGNING_INFORMATION);
    return codes;
}

} // namespace vchip::smp
