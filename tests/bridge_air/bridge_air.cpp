/*
 * Drives the simulated link and gathers what tests compare: notifications, UART bytes, queued
 * packets and write times. The queries filter logs or walk the firmware's own list without
 * advancing time, while connect_and_settle(), drain() and after_tick() run the simulation.
 */
#include "bridge_air.h"

#include <cstdlib>

#include "harness.h"
#include "vchip/dma.h"

namespace bridgeair {

void BridgeAir::SetUp()
{
    CentralTest::SetUp();
    std::srand(1);
}

void BridgeAir::connect_and_settle()
{
    ASSERT_TRUE(connect()) << central->last().text;
    // The device asks for a data length, an MTU and the 2M PHY right after connecting.
    sim.run_for(300 * MS);
}

std::vector<sim::Notification> BridgeAir::notifications_on(uint16_t handle, Time from) const
{
    std::vector<sim::Notification> out;
    for (auto &n : central->notifications())
        if (n.handle == handle && n.t >= from)
            out.push_back(n);
    return out;
}

Bytes BridgeAir::uart_bytes()
{
    Bytes out;
    for (auto &b : vchip::uart::tx_log())
        out.push_back(b.byte);
    return out;
}

size_t BridgeAir::queued_packets()
{
    size_t n = 0;
    for (overflow_packet_t *p = sim.global<overflow_packet_t *>("unhandled_packets"); p; p = p->next)
        n++;
    return n;
}

bool BridgeAir::drain(Time max)
{
    // All three are needed: with the queue already empty, the last packet can still be in the DMA
    // transfer or on the line.
    auto quiet = [&] { return queued_packets() == 0 && !vchip::dma::channel_running(0) && !vchip::uart::tx_busy(); };
    sim.run_until(quiet, max);
    // Asked again because the run also ends when max has passed.
    return quiet();
}

std::vector<Time> BridgeAir::rx_write_times()
{
    std::vector<Time> out;
    for (auto &e : tbtest::messages(GATTC_WRITE_REQ_IND))
        if (tbtest::record_of<gattc_write_req_ind>(e).handle == RX)
            out.push_back(e.t);
    return out;
}

void BridgeAir::after_tick()
{
    for (auto &t : vchip::kernel::pending_timers())
        if (t.id == APP_TEST_TIMER && t.task == TASK_APP) {
            // One microsecond past the due time, so the tick has fired on return.
            sim.run_until(t.due + 1 * US);
            return;
        }
    ADD_FAILURE() << "the 200 ms tick is not running";
}

} // namespace bridgeair
