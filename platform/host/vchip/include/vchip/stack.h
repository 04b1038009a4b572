// The BLE stack model: its tasks, its configuration and the test hooks on its completions.
#pragma once

#include <cstdint>
#include <vector>

#include "ble_stack.h"

namespace vchip::stack {

// Makes the next `count` completions (completion message id, operation) carry `status`.
void force_status(ke_msg_id_t completion, uint8_t operation, uint8_t status, int count = 1);
// The status a completion carries: a forced one if armed, else `natural`.
uint8_t completion_status(ke_msg_id_t completion, uint8_t operation, uint8_t natural);

// For tests that play the stack's part: the stack takes these commands and answers nothing, until
// the next call (an empty list answers everything again). A chip reset keeps the choice.
void leave_unanswered(const std::vector<ke_msg_id_t> &commands);
bool left_unanswered(ke_msg_id_t command);

struct Config {
    bool configured;
    gapm_set_dev_config_cmd cmd;
};
const Config &config();
uint16_t clock_accuracy_ppm();

// The chip's stored keys in its information area, handed out by Device_Param_Read.
void chip_keys(uint8_t irk[16], uint8_t csrk[16]);

} // namespace vchip::stack
