/*
 * Drives the simulated image from the outside: requests are injected as kernel messages, simulated
 * time runs until the confirmation arrives, and the reply is decoded from the message log. The
 * other helpers look straight into the image's globals, the DMA registers and the UART's log.
 * start() has to run before the helpers that use service handles, since it waits for advertising
 * and checks that the service begins at S. Time moves only inside calls that run the simulator.
 */
#include "bridge.h"

#include <cstddef>
#include <cstring>

#include "kestrel_reg.h"
#include "sim/inject.h"
#include "vchip/dma.h"
#include "vchip/uart.h"

namespace bridge {

void BridgeTest::start()
{
    sim.run_until([&] { return ble().state == APPM_ADVERTISING; }, 100 * MS);
    ASSERT_EQ(ble().state, APPM_ADVERTISING);
    ASSERT_EQ(cs().start_hdl, S);
}

uint8_t BridgeTest::write(uint16_t handle, const std::vector<uint8_t> &bytes, uint16_t offset)
{
    size_t before = tbtest::messages(GATTC_WRITE_CFM).size();
    sim::inject_write_req(handle, bytes, offset, ble().conidx);
    sim::run_until_delivered(sim, GATTC_WRITE_CFM, 100 * MS);
    auto cfms = tbtest::messages(GATTC_WRITE_CFM);
    // The log keeps all messages since power-on, so exactly one more than before must be there;
    // 0xFF then stands for a missing reply.
    if (cfms.size() != before + 1) {
        ADD_FAILURE() << "no write confirmation";
        return 0xFF;
    }
    return tbtest::record_of<gattc_write_cfm>(cfms.back()).status;
}

std::vector<uint8_t> BridgeTest::read(uint16_t handle, uint8_t &status)
{
    size_t before = tbtest::messages(GATTC_READ_CFM).size();
    sim::inject_read_req(handle, ble().conidx);
    sim::run_until_delivered(sim, GATTC_READ_CFM, 100 * MS);
    auto cfms = tbtest::messages(GATTC_READ_CFM);
    if (cfms.size() != before + 1) {
        ADD_FAILURE() << "no read confirmation";
        status = 0xFF;
        return {};
    }
    auto cfm = tbtest::record_of<gattc_read_cfm>(cfms.back());
    status = cfm.status;
    auto &p = cfms.back().param;
    // The length field is checked against the bytes really received before it is used to slice
    // them.
    if (p.size() < offsetof(gattc_read_cfm, value) + cfm.length) {
        ADD_FAILURE() << "the confirmation is shorter than its value";
        return {};
    }
    auto first = p.begin() + static_cast<std::ptrdiff_t>(offsetof(gattc_read_cfm, value));
    return std::vector<uint8_t>(first, first + cfm.length);
}

std::vector<std::vector<uint8_t>> BridgeTest::queue()
{
    std::vector<std::vector<uint8_t>> out;
    // Follows the image's own linked list and copies each payload, so the result stays valid after
    // the image frees the nodes.
    for (overflow_packet_t *n = sim.global<overflow_packet_t *>("unhandled_packets"); n; n = n->next)
        out.emplace_back(n->data, n->data + n->length);
    return out;
}

std::vector<uint8_t> BridgeTest::uart_out()
{
    std::vector<uint8_t> out;
    for (auto &b : vchip::uart::tx_log())
        out.push_back(b.byte);
    return out;
}

uint32_t BridgeTest::tx_length() { return vchip::regs::peek(DMA_BASE + 0x60) & 0xFFFFu; }
bool BridgeTest::tx_running() { return vchip::dma::channel_running(0); }

void BridgeTest::after_timer(ke_msg_id_t timer)
{
    for (auto &t : vchip::kernel::pending_timers())
        if (t.id == timer && t.task == TASK_APP) {
            // One microsecond past the expiry, so the timer's handler has run by the return.
            sim.run_until(t.due + 1 * US);
            return;
        }
    ADD_FAILURE() << "timer " << timer << " is not running";
}

void BridgeTest::drain(Time max)
{
    // An empty queue is not enough: the last packet may still be in the DMA transfer or on the
    // line. Reaching max is not reported here.
    sim.run_until([&] { return queue().empty() && !vchip::uart::tx_busy() && !tx_running(); }, max);
}

} // namespace bridge
