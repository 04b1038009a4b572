#include "vchip/ll/l2cap.h"

#include <algorithm>

#include "vchip/trace.h"

namespace vchip::ll {

std::vector<uint8_t> l2cap_frame(uint16_t cid, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> f;
    f.reserve(payload.size() + 4);
    f.push_back(static_cast<uint8_t>(payload.size()));
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(cid));
    f.push_back(static_cast<uint8_t>(cid >> 8));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

std::vector<uint8_t> signaling_command(uint8_t code, uint8_t id, const std::vector<uint8_t> &data)
{
    // Sized at once: growing a four-byte vector by insert draws a false bounds warning from g++ -O3.
    std::vector<uint8_t> b(SIG_HEADER + data.size());
    b[0] = code;
    b[1] = id;
    b[2] = static_cast<uint8_t>(data.size());
    b[3] = static_cast<uint8_t>(data.size() >> 8);
    std::copy(data.begin(), data.end(), b.begin() + SIG_HEADER);
    return b;
}

std::vector<uint8_t> signaling_command16(uint8_t code, uint8_t id, uint16_t field)
{
    return signaling_command(code, id, {static_cast<uint8_t>(field), static_cast<uint8_t>(field >> 8)});
}

Reassembler::Result Reassembler::feed(uint8_t llid, const uint8_t *data, size_t n, uint16_t &cid,
                                      std::vector<uint8_t> &payload, std::string &error)
{
    error.clear();
    if (llid == 2) {
        if (buf_.size() >= 2)
            error = trace::fmt("a new L2CAP frame started with %zu bytes of the previous one missing",
                               static_cast<size_t>(4 + (buf_[0] | buf_[1] << 8)) - buf_.size());
        else if (!buf_.empty())
            error = "a new L2CAP frame started before the previous one's length was complete";
        buf_.assign(data, data + n);
    } else {
        if (n == 0)
            return PARTIAL; // an empty PDU carries nothing
        if (buf_.empty()) {
            error = trace::fmt("a continuation fragment of %zu bytes without a start", n);
            return ERROR;
        }
        buf_.insert(buf_.end(), data, data + n);
    }
    Result incomplete = error.empty() ? PARTIAL : ERROR;
    if (buf_.size() < 4)
        return incomplete;
    size_t want = 4 + static_cast<size_t>(buf_[0] | buf_[1] << 8);
    if (buf_.size() < want)
        return incomplete;
    if (buf_.size() > want) {
        error = trace::fmt("fragments carry %zu bytes for an L2CAP frame of %zu", buf_.size(), want);
        buf_.clear();
        return ERROR;
    }
    cid = static_cast<uint16_t>(buf_[2] | buf_[3] << 8);
    payload.assign(buf_.begin() + 4, buf_.end());
    buf_.clear();
    return COMPLETE;
}

} // namespace vchip::ll
