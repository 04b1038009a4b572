// The stack's ATT server, Security Manager and signalling channel receiving any L2CAP payload
// through a connected link, on sensor_image or the bonding bridge.
//
// Input: an image byte (bit 0: bridge_bond_image), then records: a channel byte, the payload as a
// length byte and its bytes. Channel % 8: 0-2 ATT, 3-4 SMP, 5 signalling, 6 any channel (two
// more bytes), 7 let (channel >> 3) x 20 ms of simulated time pass.
#include <cstddef>
#include <cstdint>

#include "input.h"
#include "targets.h"
#include "session.h"
#include "vchip/ll/l2cap.h"

namespace {

constexpr size_t MAX_RECORDS = 48;

uint16_t channel_of(uint8_t sel, fuzz::Input &in)
{
    switch (sel % 8) {
    case 0:
    case 1:
    case 2:
        return vchip::ll::CID_ATT;
    case 3:
    case 4:
        return vchip::ll::CID_SMP;
    case 5:
        return vchip::ll::CID_SIGNALING;
    default:
        return in.u16();
    }
}

} // namespace

int fuzz::l2cap_input(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    fuzz::Session s(in.byte() & 1 ? "bridge_bond_image" : "sensor_image");
    if (!s.connect())
        return 0;
    for (size_t n = 0; n < MAX_RECORDS && !in.empty(); n++) {
        uint8_t sel = in.byte();
        if (sel % 8 == 7) {
            s.run((sel >> 3) * 20 * fuzz::MS);
            continue;
        }
        uint16_t cid = channel_of(sel, in);
        s.central->send_l2cap_raw(cid, in.chunk());
    }
    s.run(2 * fuzz::SEC);
    return 0;
}
