/*
 * Puts an air and a simulated central around a freshly started image and runs simulated time until
 * the central has nothing left to do. The central is built on the air, so it is created after it
 * and destroyed before it.
 */
#include "central_fixture.h"

namespace tbtest {

void CentralTest::SetUp()
{
    ImageTest::SetUp();
    air = std::make_unique<sim::Air>();
    central = std::make_unique<sim::Central>(*air, config_);
}

void CentralTest::TearDown()
{
    central.reset();
    air.reset();
    ImageTest::TearDown();
}

void CentralTest::restart()
{
    // Both go before the reboot, so the new boot does not meet the old central.
    central.reset();
    air.reset();
    reboot();
    air = std::make_unique<sim::Air>();
    central = std::make_unique<sim::Central>(*air, config_);
}

bool CentralTest::settle(vchip::Time limit)
{
    sim.run_until([this] { return central->idle(); }, limit);
    // Asked again because the run may have ended on the limit and not on the condition.
    return central->idle();
}

const sim::Result &CentralTest::run(vchip::Time limit)
{
    EXPECT_TRUE(settle(limit)) << "the central did not finish within the limit";
    return central->last();
}

bool CentralTest::connect(vchip::Time limit)
{
    if (central->connected())
        return true;
    central->connect();
    // Becoming idle is not enough, since a failed attempt also ends idle.
    return settle(limit) && central->connected();
}

} // namespace tbtest
