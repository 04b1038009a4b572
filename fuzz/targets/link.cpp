// The device's link layer receiving whatever a central may send in a connection: PDUs with any
// header (LLID, SN, NESN, MD, a length field that may disagree with the bytes), control PDUs of any
// opcode and length, and data PDUs without L2CAP framing.
//
// Input: records, each a kind byte and its bytes:
//   kind % 4 == 0: a whole PDU, header and payload (at most 257 bytes)
//   kind % 4 == 1: a control PDU, opcode and data
//   kind % 4 == 2: a data PDU; LLID 1 or 2 from bit 2 of the kind
//   kind % 4 == 3: let simulated time pass, (kind >> 2) x 10 ms
#include <cstddef>
#include <cstdint>

#include "input.h"
#include "targets.h"
#include "session.h"

namespace {

constexpr size_t MAX_RECORDS = 64;

} // namespace

int fuzz::link_input(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    fuzz::Session s("sensor_image");
    if (!s.connect())
        return 0;
    for (size_t n = 0; n < MAX_RECORDS && !in.empty(); n++) {
        uint8_t kind = in.byte();
        switch (kind % 4) {
        case 0: {
            std::vector<uint8_t> pdu{in.byte()};
            std::vector<uint8_t> rest = in.chunk();
            // The length field is the chunk's length most of the time, so that the rest is read.
            pdu.push_back(kind & 0x80 ? in.byte() : static_cast<uint8_t>(rest.size()));
            pdu.insert(pdu.end(), rest.begin(), rest.end());
            s.central->send_raw_pdu(pdu);
            break;
        }
        case 1: {
            std::vector<uint8_t> ctrl = in.chunk();
            if (!ctrl.empty())
                s.central->send_ll_control(ctrl);
            break;
        }
        case 2:
            s.central->send_raw_data(kind & 4 ? 2 : 1, in.chunk());
            break;
        default:
            s.run((kind >> 2) * 10 * fuzz::MS);
            break;
        }
    }
    s.run(2 * fuzz::SEC);
    return 0;
}
