// Channel selection algorithm #1: the data channel of each connection event.
#pragma once

#include <cstdint>

namespace vchip::ll {

class ChannelSelector {
public:
    ChannelSelector(uint64_t channel_map = 0x1FFFFFFFFFull, uint8_t hop = 5);
    // The channel of the next connection event (the first call gives event 0's).
    uint8_t next();
    void set_map(uint64_t channel_map);
    uint64_t map() const { return map_; }
    int used_count() const { return used_; }

private:
    uint64_t map_;
    uint8_t hop_;
    uint8_t last_unmapped_ = 0;
    uint8_t table_[37];
    int used_ = 0;
};

} // namespace vchip::ll
