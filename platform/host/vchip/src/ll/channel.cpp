/*
 * Picks the data channel for each connection event by hopping modulo 37. Channels missing from the
 * map are replaced from a table of the used ones, which set_map() rebuilds.
 */
#include "vchip/ll/channel.h"

namespace vchip::ll {

ChannelSelector::ChannelSelector(uint64_t channel_map, uint8_t hop) : map_(0), hop_(hop)
{
    set_map(channel_map);
}

void ChannelSelector::set_map(uint64_t channel_map)
{
    map_ = channel_map & 0x1FFFFFFFFFull;
    used_ = 0;
    for (uint8_t ch = 0; ch < 37; ch++)
        if (map_ & (1ull << ch))
            table_[used_++] = ch;
}

uint8_t ChannelSelector::next()
{
    uint8_t unmapped = static_cast<uint8_t>((last_unmapped_ + hop_) % 37);
    last_unmapped_ = unmapped;
    if (used_ == 0 || (map_ & (1ull << unmapped)))
        return unmapped;
    // With 9 channels in use, unmapped channel 10 takes entry 10 % 9 = 1.
    return table_[unmapped % used_];
}

} // namespace vchip::ll
