// The device's link layer on the advertising channels: after each of its advertising PDUs, a
// station answers on the same channel with any PDU (scan requests, connect requests with any
// parameters, reserved types, lengths that disagree with the bytes).
//
// Input: records, one per advertising PDU of the device that follows: a delay byte (the answer
// starts T_IFS + delay % 64 us after the PDU's end), the header byte, then the payload as a length
// byte and its bytes. Bit 7 of the delay byte takes the length field from one more byte instead
// of the payload's length.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "input.h"
#include "targets.h"
#include "session.h"

namespace {

using namespace vchip::ll;

constexpr size_t MAX_RECORDS = 48;

struct Answer {
    vchip::Time delay;
    Bytes pdu;
};

std::deque<Answer> read_answers(fuzz::Input &in)
{
    std::deque<Answer> out;
    while (!in.empty() && out.size() < MAX_RECORDS) {
        uint8_t d = in.byte();
        Bytes pdu{in.byte()};
        Bytes payload = in.chunk();
        pdu.push_back(d & 0x80 ? in.byte() : static_cast<uint8_t>(payload.size()));
        pdu.insert(pdu.end(), payload.begin(), payload.end());
        out.push_back({(d % 64) * vchip::US, std::move(pdu)});
    }
    return out;
}

} // namespace

int fuzz::adv_input(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    std::deque<Answer> answers = read_answers(in);
    fuzz::Session s("sensor_image");
    Radio station("fuzzer", true);
    s.air->attach(station);
    int observer = s.air->add_observer([&](const Packet &p, bool) {
        if (p.sender == &station || p.access_address != ADV_ACCESS_ADDRESS || answers.empty())
            return;
        if (p.dir != Dir::ADVERTISING || p.pdu.empty() || (p.pdu[0] & 0x0F) == SCAN_REQ ||
            (p.pdu[0] & 0x0F) == CONNECT_IND)
            return;
        Answer a = std::move(answers.front());
        answers.pop_front();
        uint8_t channel = p.channel;
        station.at(p.end + T_IFS + a.delay, [&station, channel, pdu = std::move(a.pdu)] {
            station.transmit(channel, Phy::LE_1M, ADV_ACCESS_ADDRESS, 0x555555, pdu, Dir::ADVERTISING);
        });
    });
    while (!answers.empty() && s.sim.now() < 30 * fuzz::SEC)
        s.run(100 * fuzz::MS);
    s.run(1 * fuzz::SEC);
    s.air->remove_observer(observer);
    s.air->detach(station);
    return 0;
}
