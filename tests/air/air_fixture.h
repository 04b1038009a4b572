// The probe image on the virtual chip, the fake host in the stack's place, the air and a central.
#pragma once

#include <functional>
#include <vector>

#include "central_fixture.h"
#include "fake_host.h"
#include "vchip/ll/pdu.h"

namespace linktest {

using namespace tbtest;
using vchip::ll::Packet;

struct Seen {
    Packet p;
    bool lost;
};

class LinkTest : public CentralTest {
protected:
    explicit LinkTest(sim::Central::Config cfg = {}) : CentralTest(PROBE_IMAGE, cfg) {}
    void SetUp() override
    {
        CentralTest::SetUp();
        sim.run_for(2 * MS); // the image starts the stack
        host.install();
        ASSERT_TRUE(host.start_advertising());
        air->add_observer([this](const Packet &p, bool lost) { seen.push_back({p, lost}); });
    }

    // Data channel PDUs in one direction (with LLID and length), in order.
    std::vector<Seen> data(vchip::ll::Dir dir, bool with_payload = true) const
    {
        std::vector<Seen> out;
        for (auto &s : seen)
            if (s.p.dir == dir && s.p.access_address != vchip::ll::ADV_ACCESS_ADDRESS &&
                (!with_payload || s.p.pdu[1] != 0))
                out.push_back(s);
        return out;
    }
    static bool carries(const Packet &p, const Bytes &needle)
    {
        return std::search(p.pdu.begin() + 2, p.pdu.end(), needle.begin(), needle.end()) != p.pdu.end();
    }
    bool until(const std::function<bool()> &cond, vchip::Time limit = 10 * SEC)
    {
        sim.run_until(cond, limit);
        return cond();
    }

    FakeHost host;
    std::vector<Seen> seen;
};

} // namespace linktest
