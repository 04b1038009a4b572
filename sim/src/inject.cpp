/*
 * Sends the application the GATT requests it would get from the GATT controller task of a
 * connection, and runs the simulation until a message with a given id shows up in the kernel's
 * log.
 */
#include "sim/inject.h"

#include <cstddef>
#include <cstring>

#include "ble_stack.h"
#include "vchip/kernel.h"

namespace sim {

void inject_write_req(uint16_t handle, const std::vector<uint8_t> &value, uint16_t offset, uint8_t conidx)
{
    // The data follows the fixed fields in the trailing member, so the size is its offset plus the
    // data length, raised to the whole struct for an empty or very short write.
    std::vector<uint8_t> buf(offsetof(gattc_write_req_ind, value) + value.size());
    if (buf.size() < sizeof(gattc_write_req_ind))
        buf.resize(sizeof(gattc_write_req_ind));
    gattc_write_req_ind req{handle, offset, static_cast<uint16_t>(value.size())};
    std::memcpy(buf.data(), &req, offsetof(gattc_write_req_ind, value));
    if (!value.empty())
        std::memcpy(buf.data() + offsetof(gattc_write_req_ind, value), value.data(), value.size());
    vchip::kernel::send_bytes(GATTC_WRITE_REQ_IND, TASK_APP, KE_BUILD_ID(TASK_GATTC, conidx), buf.data(),
                              static_cast<uint16_t>(buf.size()));
}

void inject_read_req(uint16_t handle, uint8_t conidx)
{
    gattc_read_req_ind req{handle};
    vchip::kernel::send_bytes(GATTC_READ_REQ_IND, TASK_APP, KE_BUILD_ID(TASK_GATTC, conidx), &req, sizeof req);
}

bool run_until_delivered(Simulator &s, ke_msg_id_t id, Time max)
{
    size_t from = vchip::kernel::log().size();
    // Each call scans only the entries added since the last one. On a hit, from stays put, so the
    // final seen() after the run finds the same entry again.
    auto seen = [&] {
        auto &log = vchip::kernel::log();
        for (size_t i = from; i < log.size(); i++)
            if (log[i].id == id)
                return true;
        from = log.size();
        return false;
    };
    s.run_until(seen, max);
    return seen();
}

} // namespace sim
