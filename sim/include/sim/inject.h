// Requests to the application as the stack delivers them for a central's reads and writes, for
// tests and benchmarks that stand in for the central.
#pragma once

#include <cstdint>
#include <vector>

#include "ke.h"
#include "sim/simulator.h"

namespace sim {

// GATTC_WRITE_REQ_IND from the link's GATT controller to the application task.
void inject_write_req(uint16_t handle, const std::vector<uint8_t> &value, uint16_t offset = 0, uint8_t conidx = 0);
// GATTC_READ_REQ_IND, likewise.
void inject_read_req(uint16_t handle, uint8_t conidx = 0);
// Runs until a message with this id has been delivered after the call began (the handler that
// sent it has returned), for at most max; false when none came.
bool run_until_delivered(Simulator &s, ke_msg_id_t id, Time max);

} // namespace sim
