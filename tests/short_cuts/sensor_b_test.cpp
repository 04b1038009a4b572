/*
 * Runs one sensor session with a pad listener and again after a restart without one, then compares
 * the two. The session returns the front ends' frames as text, with chip, start, end and the bytes
 * of both directions, so a shift in time or data shows as a difference.
 */
#include <gtest/gtest.h>

#include "short_cuts.h"
#include "sim/afe_board.h"
#include "vchip/trace.h"

namespace {

class ShortCutsSensorB : public tbtest::CentralTest {
protected:
    ShortCutsSensorB() : CentralTest("sensor_b_image") {}

    // Bring-up programs both front ends, every tick reads their samples; a sample changes
    // between ticks and a register is set from outside in the middle of the session.
    std::string session()
    {
        sim::afe::set_reg(1, sim::afe::REG_SAMPLE1, 0x123456);
        if (!connect())
            return "no connection";
        sim::Uuid uuid;
        sim::Uuid::parse("uuid:BEC1", uuid);
        central->subscribe(uuid);
        run();
        sim.run_for(700 * tbtest::MS);
        // Set between the two runs of 700 ms, so that the frames on either side of it can carry
        // different answers for this register.
        sim::afe::set_reg(2, sim::afe::REG_SAMPLE2, 0xABCDEF);
        sim.run_for(700 * tbtest::MS);
        std::string frames;
        for (const sim::afe::Frame &f : sim::afe::frames())
            frames += vchip::trace::fmt("AFE%d %llu-%llu %s / %s\n", f.chip, static_cast<unsigned long long>(f.start),
                                        static_cast<unsigned long long>(f.end), vchip::trace::hex(f.sent, 4).c_str(),
                                        vchip::trace::hex(f.answered, 4).c_str());
        return frames;
    }
};

TEST_F(ShortCutsSensorB, FramesTimelineAndNotificationsMatchTheEdgeByEdgeBus)
{
    tbtest::Seen by_edge = tbtest::run_session(true, [this] { return session(); });
    restart();
    tbtest::Seen at_once = tbtest::run_session(false, [this] { return session(); });
    // Two failed connections would return equal texts and pass the comparison below, so this is
    // ruled out first.
    ASSERT_NE(by_edge.extra, "no connection");
    EXPECT_NE(by_edge.extra.find("AFE2"), std::string::npos) << "both front ends were read";
    EXPECT_EQ(at_once.extra, by_edge.extra);
    EXPECT_EQ(at_once.trace, by_edge.trace);
    EXPECT_LT(at_once.events * 2, by_edge.events) << "the words were shifted in one go";
}

} // namespace
