// Reading a fuzzer's input as a sequence of small records, so that every input means something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ == end_; }
    uint8_t byte() { return empty() ? 0 : *p_++; }
    uint16_t u16()
    {
        uint16_t lo = byte();
        return static_cast<uint16_t>(lo | byte() << 8);
    }
    // Up to n bytes (fewer at the end of the input).
    std::vector<uint8_t> bytes(size_t n)
    {
        size_t k = n < static_cast<size_t>(end_ - p_) ? n : static_cast<size_t>(end_ - p_);
        std::vector<uint8_t> b(p_, p_ + k);
        p_ += k;
        return b;
    }
    // A length byte, then that many bytes.
    std::vector<uint8_t> chunk() { return bytes(byte()); }

private:
    const uint8_t *p_, *end_;
};

} // namespace fuzz
