#include <gtest/gtest.h>

#include "short_cuts.h"
#include "vchip/trace.h"

namespace {

using tbtest::MS;
using vchip::ll::Packet;

// A link's quiet stretches are exchanged in bulk unless the air may lose a packet: a loss rule
// that never loses anything makes the same session run event by event.
class ShortCutsLink : public tbtest::CentralTest {
protected:
    explicit ShortCutsLink(const char *image) : CentralTest(image) {}

    tbtest::Seen run_twice_and_compare(const std::function<bool()> &session)
    {
        tbtest::Seen by_event = tbtest::run_session(false, [&] { return observe(true, session); });
        restart();
        tbtest::Seen in_bulk = tbtest::run_session(false, [&] { return observe(false, session); });
        EXPECT_NE(by_event.extra.find("ok\n"), std::string::npos) << "the session ran";
        EXPECT_EQ(in_bulk.extra, by_event.extra) << "every packet on air, with its number and time";
        EXPECT_EQ(in_bulk.trace, by_event.trace);
        EXPECT_LT(in_bulk.events * 2, by_event.events) << "the quiet events ran in bulk";
        return in_bulk;
    }

private:
    std::string observe(bool event_by_event, const std::function<bool()> &session)
    {
        if (event_by_event)
            air->lose_if([](const Packet &) { return false; });
        std::string packets;
        int id = air->add_observer([&packets](const Packet &p, bool lost) {
            packets += vchip::trace::fmt("%llu %llu-%llu ch %u %s %02x%02x%02x%s\n",
                                         static_cast<unsigned long long>(p.index),
                                         static_cast<unsigned long long>(p.start),
                                         static_cast<unsigned long long>(p.end), p.channel,
                                         vchip::trace::hex(p.pdu.data(), p.pdu.size()).c_str(), p.crc[0], p.crc[1],
                                         p.crc[2], lost ? " lost" : "");
        });
        bool ok = session();
        air->remove_observer(id);
        // What each side's link layer holds at the end: counters, sequence bits as the next
        // PDUs show them, parameters.
        const vchip::ll::Connection *link = central->link();
        if (link)
            packets += vchip::trace::fmt("event %u interval %u phy %d/%d\n", link->event_counter(),
                                         link->params().interval, static_cast<int>(link->tx_phy()),
                                         static_cast<int>(link->rx_phy()));
        return packets + (ok ? "ok\n" : "failed\n");
    }
};

class ShortCutsSensorLink : public ShortCutsLink {
protected:
    ShortCutsSensorLink() : ShortCutsLink("sensor_image") {}
};

class ShortCutsBondLink : public ShortCutsLink {
protected:
    ShortCutsBondLink() : ShortCutsLink("bridge_bond_image") {}
};

// Quiet stretches before and after new parameters (a 7.5 ms interval), the 2M PHY and a read,
// and at the end a stretch that the run's own end cuts.
TEST_F(ShortCutsSensorLink, QuietStretchesGiveThePacketsAndTimelineOfEveryEvent)
{
    run_twice_and_compare([this] {
        if (!connect())
            return false;
        sim.run_for(900 * MS);
        central->update_params(6, 6, 0, 200);
        bool ok = run().ok;
        sim.run_for(700 * MS);
        central->set_phy(vchip::ll::PHY_BIT_2M, vchip::ll::PHY_BIT_2M);
        ok &= run().ok;
        sim.run_for(650 * MS);
        central->read(0x0012);
        ok &= run().ok;
        sim.run_for(333 * MS);
        return ok;
    });
}

// An encrypted link: empty PDUs take no packet counter, so the writes after the stretches open.
TEST_F(ShortCutsBondLink, QuietEncryptedStretchesKeepThePacketCounters)
{
    run_twice_and_compare([this] {
        if (!connect())
            return false;
        central->pair();
        bool ok = run().ok;
        sim.run_for(1500 * MS);
        central->write(0x0015, {1, 2, 3, 4});
        ok &= run().ok;
        sim.run_for(1200 * MS);
        central->write(0x0015, {5, 6, 7});
        ok &= run().ok && central->link() && central->link()->encrypted();
        return ok;
    });
}

} // namespace
