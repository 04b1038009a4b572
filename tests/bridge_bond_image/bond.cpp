/*
 * Builds bond records and flash sectors, boots the image with them, and plays the stack's side of
 * the conversation by sending messages to the application task. BondTest's helpers inject a
 * request, run simulated time until it is handled, and read the answer back from the kernel's
 * message log, which is the state they share. Since that log accumulates, they note its length or
 * a message count before sending and accept only what came later. BondAir leaves the messages to
 * the simulated stack and waits for what the central, the controller and the UART show.
 */
#include "bond.h"

#include <cstddef>
#include <algorithm>
#include <cstring>

#include "sim/inject.h"
#include "vchip/ble_link.h"
#include "vchip/dma.h"
#include "vchip/flash.h"
#include "vchip/stack.h"
#include "vchip/uart.h"

namespace bondimg {

// Different factors of n keep the keys of different bonds apart. For n = 1 the LTK starts at 0x13,
// the CSRK at 0x85 and the IRK at 0x47, EDIV is 0x1001, and the public address is 01 22 43 64 85
// A6, least significant byte first.
BondInfo_Type bond(uint8_t n, uint8_t addr_type, bool with_irk)
{
    BondInfo_Type b;
    // Clears any padding as well, since same_record() compares whole records byte by byte.
    std::memset(&b, 0, sizeof b);
    b.STATE = BOND_INFO_STATE_ERASED;
    for (int i = 0; i < GAP_KEY_LEN; i++) {
        b.LTK[i] = static_cast<uint8_t>(0x10 + n * 3 + i);
        b.CSRK[i] = static_cast<uint8_t>(0x80 + n * 5 + i);
        b.IRK[i] = with_irk ? static_cast<uint8_t>(0x40 + n * 7 + i) : 0;
    }
    b.EDIV = static_cast<uint16_t>(0x1000 + n);
    for (int i = 0; i < BD_ADDR_LEN; i++)
        b.ADDR[i] = static_cast<uint8_t>(n + 0x21 * i);
    // The two top bits of the most significant byte mark a static random address; for n = 1 that
    // byte turns from 0xA6 into 0xE6.
    b.ADDR[BD_ADDR_LEN - 1] |= addr_type == ADDR_RAND ? 0xC0 : 0; // a static random address
    b.ADDR_TYPE = addr_type;
    for (int i = 0; i < GAP_RAND_NB_LEN; i++)
        b.RAND[i] = static_cast<uint8_t>(0xC0 + n + i);
    return b;
}

BondInfo_Type bond_of(const uint8_t addr[BD_ADDR_LEN], uint8_t addr_type, uint8_t n)
{
    BondInfo_Type b = bond(n, addr_type);
    // Copied as given: for a random address the caller supplies the type bits in the top byte
    // itself.
    std::memcpy(b.ADDR, addr, BD_ADDR_LEN);
    return b;
}

Bytes sector(const Slots &slots)
{
    // Erased flash reads as 0xFF, so every slot not filled below looks empty to the firmware.
    Bytes s(FLASH_NVR2_SIZE, 0xFF);
    for (auto &[slot, record] : slots) {
        BondInfo_Type r = record;
        // STATE is set on a copy, whatever the record held before: a bond put in slot 5 gets STATE
        // 6. The caller's record keeps its own STATE.
        r.STATE = static_cast<uint8_t>(slot + 1);
        std::memcpy(s.data() + BONDLIST_RECORD_SIZE * slot, &r, sizeof r);
    }
    return s;
}

// A snapshot: later flash writes by the firmware do not show in the returned record.
BondInfo_Type slot_record(uint8_t slot)
{
    BondInfo_Type r;
    std::memcpy(&r, vchip::flash::nvr2_data() + BONDLIST_RECORD_SIZE * slot, sizeof r);
    return r;
}

bool same_record(const BondInfo_Type &a, const BondInfo_Type &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

Slots bonds(uint8_t n)
{
    Slots out;
    // Slot numbers start at 0 but bond numbers at 1, so bonds(2) puts bond(1) in slot 0 and
    // bond(2) in slot 1.
    for (uint8_t i = 0; i < n; i++)
        out.push_back({i, bond(static_cast<uint8_t>(i + 1))});
    return out;
}

ChipKeys chip_keys()
{
    ChipKeys k;
    vchip::stack::chip_keys(k.irk, k.csrk);
    return k;
}

Bytes tail(const vchip::kernel::LogEntry &e, size_t offset)
{
    // A message too short to reach the offset gives an empty result, the same as one that ends
    // exactly there.
    if (e.param.size() < offset)
        return {};
    return Bytes(e.param.begin() + static_cast<std::ptrdiff_t>(offset), e.param.end());
}

// ---- BondTest ----

void BondTest::SetUp()
{
    // Set before the base class's SetUp, so that it already holds for anything sent while that
    // runs.
    vchip::stack::leave_unanswered({GAPM_RESOLV_ADDR_CMD, GAPM_CANCEL_CMD});
    ImageTest::SetUp();
}

void BondTest::TearDown()
{
    ImageTest::TearDown();
    // The setting belongs to the simulated stack and not to this object, so it is emptied here or
    // it would carry over into later tests.
    vchip::stack::leave_unanswered({});
}

void BondTest::boot_with(const Slots &slots)
{
    // The content has to be in place before the reboot, because it is taken up at power-on.
    vchip::flash::set_power_on_content(sector(slots));
    reboot();
}

void BondTest::start()
{
    sim.run_until([&] { return !messages(GAPM_START_ADVERTISE_CMD).empty(); }, 100 * MS);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(slot().state, APPM_ADVERTISING);
    // The TX, RX and TB handles are computed from S, so a service placed elsewhere would make
    // every read and write address the wrong attribute.
    ASSERT_EQ(cs().start_hdl, S);
}

void BondTest::deliver(ke_msg_id_t id, ke_task_id_t src, const void *param, uint16_t len, uint8_t app_instance)
{
    // Marks the end of the log before sending; an earlier message with the same id must not count
    // as this one.
    size_t from = vchip::kernel::log().size();
    vchip::kernel::send_bytes(id, KE_BUILD_ID(TASK_APP, app_instance), src, param, len);
    auto handled = [&] {
        auto &log = vchip::kernel::log();
        for (size_t i = from; i < log.size(); i++)
            if (log[i].id == id)
                return true;
        return false;
    };
    sim.run_until(handled, 100 * MS);
    ASSERT_TRUE(handled()) << "not delivered";
    // The handler and what it sent: flash writes take up to an erase's 20 ms.
    sim.run_for(25 * MS);
}

void BondTest::connect(const uint8_t addr[BD_ADDR_LEN], uint8_t addr_type, uint8_t conidx)
{
    gapc_connection_req_ind ind{};
    ind.conhdl = conidx;
    // In Bluetooth units: 24 × 1.25 ms gives a 30 ms interval, and 500 × 10 ms a supervision
    // timeout of 5 s.
    ind.con_interval = 24;
    ind.con_latency = 0;
    ind.sup_to = 500;
    ind.peer_addr_type = addr_type;
    std::memcpy(ind.peer_addr.addr, addr, BD_ADDR_LEN);
    deliver(GAPC_CONNECTION_REQ_IND, KE_BUILD_ID(TASK_GAPC, conidx), ind);
}

void BondTest::disconnect(uint8_t conidx)
{
    gapc_disconnect_ind ind{conidx, 0x13};
    deliver(GAPC_DISCONNECT_IND, KE_BUILD_ID(TASK_GAPC, conidx), ind);
}

void BondTest::gapm_cmp(uint8_t operation, uint8_t status, uint8_t app_instance)
{
    gapm_cmp_evt evt{operation, status};
    deliver(GAPM_CMP_EVT, TASK_GAPM, evt, app_instance);
}

bool BondTest::bond_req(const gapc_bond_req_ind &req, gapc_bond_cfm &cfm, uint8_t conidx)
{
    // Comparing with the count from before tells a refusal to answer from an old confirmation.
    // With no new one the function returns false and leaves cfm untouched.
    size_t before = messages(GAPC_BOND_CFM).size();
    deliver(GAPC_BOND_REQ_IND, KE_BUILD_ID(TASK_GAPC, conidx), req);
    auto cfms = messages(GAPC_BOND_CFM);
    if (cfms.size() == before)
        return false;
    EXPECT_EQ(cfms.size(), before + 1);
    EXPECT_EQ(cfms.back().dest, KE_BUILD_ID(TASK_GAPC, conidx)) << "to the task that asked";
    // TASK_APP without an instance number equals instance 0, the one deliver() addresses by
    // default.
    EXPECT_EQ(cfms.back().src, TASK_APP) << "from the slot's instance";
    cfm = record_of<gapc_bond_cfm>(cfms.back());
    return true;
}

void BondTest::bond_ind(const gapc_bond_ind &ind, uint8_t conidx)
{
    deliver(GAPC_BOND_IND, KE_BUILD_ID(TASK_GAPC, conidx), ind);
}

bool BondTest::encrypt_req(uint16_t ediv, const uint8_t rand[GAP_RAND_NB_LEN], gapc_encrypt_cfm &cfm, uint8_t conidx)
{
    gapc_encrypt_req_ind req{};
    req.ediv = ediv;
    std::memcpy(req.rand_nb.nb, rand, GAP_RAND_NB_LEN);
    size_t before = messages(GAPC_ENCRYPT_CFM).size();
    deliver(GAPC_ENCRYPT_REQ_IND, KE_BUILD_ID(TASK_GAPC, conidx), req);
    auto cfms = messages(GAPC_ENCRYPT_CFM);
    // No answer is a valid outcome here, reported as false for the test to judge; cfm is then not
    // written.
    if (cfms.size() == before)
        return false;
    EXPECT_EQ(cfms.back().dest, KE_BUILD_ID(TASK_GAPC, conidx));
    cfm = record_of<gapc_encrypt_cfm>(cfms.back());
    return true;
}

uint8_t BondTest::write(uint16_t handle, const Bytes &bytes, uint16_t offset)
{
    size_t before = messages(GATTC_WRITE_CFM).size();
    sim::inject_write_req(handle, bytes, offset, slot().conidx);
    sim::run_until_delivered(sim, GATTC_WRITE_CFM, 100 * MS);
    auto cfms = messages(GATTC_WRITE_CFM);
    // Exactly one new confirmation must arrive. None or several is a failure, and 0xFF is returned
    // as the status in its place.
    if (cfms.size() != before + 1) {
        ADD_FAILURE() << "no write confirmation";
        return 0xFF;
    }
    EXPECT_EQ(cfms.back().dest, KE_BUILD_ID(TASK_GATTC, slot().conidx));
    return record_of<gattc_write_cfm>(cfms.back()).status;
}

Bytes BondTest::read(uint16_t handle, uint8_t &status)
{
    size_t before = messages(GATTC_READ_CFM).size();
    sim::inject_read_req(handle, slot().conidx);
    sim::run_until_delivered(sim, GATTC_READ_CFM, 100 * MS);
    auto cfms = messages(GATTC_READ_CFM);
    if (cfms.size() != before + 1) {
        ADD_FAILURE() << "no read confirmation";
        status = 0xFF;
        return {};
    }
    auto cfm = record_of<gattc_read_cfm>(cfms.back());
    status = cfm.status;
    Bytes value = tail(cfms.back(), offsetof(gattc_read_cfm, value));
    // Checked before the resize, which would otherwise fill a short value up with zeros and hide
    // the missing bytes.
    if (value.size() < cfm.length) {
        ADD_FAILURE() << "the confirmation is shorter than its value";
        return {};
    }
    // Cuts off whatever the message carries beyond the stated length.
    value.resize(cfm.length);
    return value;
}

std::vector<Bytes> BondTest::queue()
{
    std::vector<Bytes> out;
    // Follows the firmware's own linked list from its head and copies each payload, so looking at
    // the queue does not change it.
    for (overflow_packet_t *n = sim.global<overflow_packet_t *>("unhandled_packets"); n; n = n->next)
        out.emplace_back(n->data, n->data + n->length);
    return out;
}

Bytes uart_bytes()
{
    Bytes out;
    for (auto &b : vchip::uart::tx_log())
        out.push_back(b.byte);
    return out;
}

void BondTest::drain(Time max)
{
    // All three must be idle: a packet that has left the queue may still be moving through DMA
    // channel 0 or out of the UART. Running out of time is not reported here.
    sim.run_until([&] { return queue().empty() && !vchip::uart::tx_busy() && !vchip::dma::channel_running(0); },
                  max);
}

void BondTest::after_timer(ke_msg_id_t timer)
{
    Time due;
    if (!timer_pending(timer, &due)) {
        ADD_FAILURE() << "timer " << timer << " is not running";
        return;
    }
    // One microsecond past the expiry, so that the timer has fired when this returns. A periodic
    // timer is then pending again with its next due time.
    sim.run_until(due + 1 * US);
}

bool BondTest::timer_pending(ke_msg_id_t timer, Time *due)
{
    for (auto &t : vchip::kernel::pending_timers())
        if (t.id == timer && t.task == TASK_APP) {
            if (due)
                *due = t.due;
            return true;
        }
    return false;
}

// ---- BondAir ----

void BondAir::boot_with(const Slots &slots)
{
    // Sets the flash before the restart, then waits for the first advertising command. Reaching
    // the time limit is not checked here.
    vchip::flash::set_power_on_content(sector(slots));
    restart();
    sim.run_until([&] { return !messages(GAPM_START_ADVERTISE_CMD).empty(); }, 100 * MS);
}

bool BondAir::await_open_advertising(Time max)
{
    auto reopened = [&] {
        // The search for a start command begins at the first cancel in the log, because the
        // filtered start before it does not count. To wait for a second window, a test has to
        // clear the log first.
        int cancel = tbtest::first_message(GAPM_CANCEL_CMD);
        if (cancel < 0)
            return false;
        auto &log = vchip::kernel::log();
        for (size_t i = static_cast<size_t>(cancel); i < log.size(); i++)
            if (log[i].id == GAPM_START_ADVERTISE_CMD)
                return vchip::ble::controller()->advertising();
        return false;
    };
    sim.run_until(reopened, max);
    // Evaluated again because the run may have ended at the time limit; the default of 11 s leaves
    // one second beyond the ten-second window.
    return reopened();
}

void BondAir::connect_and_settle()
{
    ASSERT_TRUE(connect()) << central->last().text;
    sim.run_for(100 * MS);
}

std::vector<sim::Notification> BondAir::notifications_on(uint16_t handle, Time from) const
{
    std::vector<sim::Notification> out;
    // The time limit is inclusive, and the default of 0 takes in every notification the central
    // has kept.
    for (auto &n : central->notifications())
        if (n.handle == handle && n.t >= from)
            out.push_back(n);
    return out;
}

bool BondAir::drain(Time max)
{
    auto quiet = [&] {
        return sim.global<overflow_packet_t *>("unhandled_packets") == nullptr && !vchip::dma::channel_running(0) &&
               !vchip::uart::tx_busy();
    };
    sim.run_until(quiet, max);
    // Unlike BondTest's drain, this one tells the caller whether the line really went quiet or the
    // time ran out.
    return quiet();
}

} // namespace bondimg
