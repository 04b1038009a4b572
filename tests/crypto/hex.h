// Test vectors as BLE-VECTORS.md prints them: values most significant octet first (turned here
// into the air order the crypto interface takes), PDUs and octet strings as on air.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cryptotest {

using Bytes = std::vector<uint8_t>;

inline Bytes air_hex(const std::string &h)
{
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// A value printed most significant octet first, in air order.
template <size_t N>
std::array<uint8_t, N> value(const std::string &msb_hex)
{
    Bytes b = air_hex(msb_hex);
    std::array<uint8_t, N> out{};
    if (b.size() == N)
        std::reverse_copy(b.begin(), b.end(), out.begin());
    else
        ADD_FAILURE() << msb_hex << " is not " << N << " octets";
    return out;
}

template <size_t N>
Bytes bytes(const std::array<uint8_t, N> &a)
{
    return Bytes(a.begin(), a.end());
}

} // namespace cryptotest
