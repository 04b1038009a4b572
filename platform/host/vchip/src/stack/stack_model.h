// Internals shared by the stack model's tasks.
#pragma once

#include <string>

#include "ble_stack.h"
#include "vchip/kernel.h"
#include "vchip/stack.h"

namespace vchip::stack {

int gapm_handle(const kernel::Message &msg);

void send_gapm_cmp(ke_task_id_t dest, uint8_t operation, uint8_t status);
std::string bdaddr_text(const uint8_t addr[6]);

// Stack state that lives until the next stack reset command.
struct Host {
    bool reset_done = false;
    Config config{};
};
Host &host();

} // namespace vchip::stack
