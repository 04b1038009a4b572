// L2CAP basic frames over the link layer: a frame is cut into data PDUs (LLID 2 for the first
// fragment, 1 for the continuations) and put together again on the other side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vchip::ll {

constexpr uint16_t CID_ATT = 0x0004;
constexpr uint16_t CID_SIGNALING = 0x0005;
constexpr uint16_t CID_SMP = 0x0006;

// Length, channel id, payload.
std::vector<uint8_t> l2cap_frame(uint16_t cid, const std::vector<uint8_t> &payload);

// ---- LE signalling channel: one command per frame, code, identifier, length, data ----
enum SignalingCode : uint8_t {
    SIG_COMMAND_REJECT = 0x01,
    SIG_CONN_PARAM_UPDATE_REQ = 0x12,
    SIG_CONN_PARAM_UPDATE_RSP = 0x13,
};
constexpr uint16_t SIG_REJECT_NOT_UNDERSTOOD = 0x0000;
constexpr size_t SIG_HEADER = 4;
constexpr size_t SIG_CONN_PARAM_UPDATE_REQ_LEN = SIG_HEADER + 8;

std::vector<uint8_t> signaling_command(uint8_t code, uint8_t id, const std::vector<uint8_t> &data);
// A command with one 16-bit field (a result or a reason), such as Command Reject.
std::vector<uint8_t> signaling_command16(uint8_t code, uint8_t id, uint16_t field);
// Responses have odd codes, the Command Reject among them; none is ever answered, so that two
// sides that do not understand each other cannot reject each other's rejects for ever.
constexpr bool signaling_is_response(uint8_t code) { return (code & 1) != 0; }

class Reassembler {
public:
    enum Result { PARTIAL, COMPLETE, ERROR };
    // Feeds the payload of one received data PDU (LLID 1 or 2). COMPLETE fills cid and payload.
    // A non-empty `error` tells why fragments were dropped; ERROR means that nothing complete came
    // out of this PDU.
    Result feed(uint8_t llid, const uint8_t *data, size_t n, uint16_t &cid, std::vector<uint8_t> &payload,
                std::string &error);
    bool in_progress() const { return !buf_.empty(); }
    void clear() { buf_.clear(); }

private:
    std::vector<uint8_t> buf_;
};

} // namespace vchip::ll
