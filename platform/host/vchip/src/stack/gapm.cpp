// GAP manager task of the stack model.
#include <cstring>

#include "stack_model.h"
#include "vchip/trace.h"

namespace vchip::stack {
namespace {

constexpr uint16_t MTU_MIN = 23, MTU_MAX = 512;
constexpr uint16_t TX_OCTETS_MIN = 27, TX_OCTETS_MAX = 251;
constexpr uint16_t TX_TIME_MIN = 328, TX_TIME_MAX = 2120;

// Why the stack refuses a device configuration, or nullptr when it accepts it.
const char *config_problem(const gapm_set_dev_config_cmd &c)
{
    if (c.operation != GAPM_SET_DEV_CONFIG)
        return "operation is not GAPM_SET_DEV_CONFIG";
    if (c.role == GAP_ROLE_NONE || (c.role & ~GAP_ROLE_ALL))
        return "role";
    if (c.addr_type & ~(GAPM_CFG_ADDR_PRIVATE | GAPM_CFG_ADDR_HOST_PRIVACY | GAPM_CFG_ADDR_CTNL_PRIVACY))
        return "address type";
    if ((c.addr_type & GAPM_CFG_ADDR_HOST_PRIVACY) && (c.addr_type & GAPM_CFG_ADDR_CTNL_PRIVACY))
        return "host and controller privacy both asked";
    if ((c.addr_type & GAPM_CFG_ADDR_PRIVATE) && (c.addr.addr[5] & 0xC0) != 0xC0)
        return "a static random address needs its two most significant bits set";
    if (c.pairing_mode & ~(GAPM_PAIRING_LEGACY | GAPM_PAIRING_SEC_CON))
        return "pairing mode";
    if (c.renew_dur == 0)
        return "address renewal duration";
    if (c.sugg_max_tx_octets < TX_OCTETS_MIN || c.sugg_max_tx_octets > TX_OCTETS_MAX)
        return "suggested data length outside 27 to 251 octets";
    if (c.sugg_max_tx_time < TX_TIME_MIN || c.sugg_max_tx_time > TX_TIME_MAX)
        return "suggested transmit time outside 328 to 2120 us";
    if (c.max_mtu < MTU_MIN || c.max_mtu > MTU_MAX)
        return "maximum MTU outside 23 to 512";
    if (c.max_mps < MTU_MIN || c.max_mps > c.max_mtu)
        return "maximum MPS outside 23 to the maximum MTU";
    return nullptr;
}

void handle_reset(const kernel::Message &m)
{
    auto *cmd = reinterpret_cast<const gapm_reset_cmd *>(m.param);
    uint8_t status = GAP_ERR_NO_ERROR;
    if (m.len < sizeof(gapm_reset_cmd) || cmd->operation != GAPM_RESET) {
        status = GAP_ERR_INVALID_PARAM;
    } else {
        host() = Host{};
        host().reset_done = true;
        uint8_t addr[6];
        Device_Param_Read(PARAM_ID_PUBLIC_BLE_ADDRESS, addr);
        trace::emit(trace::stack, "stack", "reset");
    }
    send_gapm_cmp(m.src, GAPM_RESET, status);
}

void handle_set_dev_config(const kernel::Message &m)
{
    uint8_t status = GAP_ERR_NO_ERROR;
    if (m.len < sizeof(gapm_set_dev_config_cmd)) {
        status = GAP_ERR_INVALID_PARAM;
    } else if (!host().reset_done) {
        status = GAP_ERR_COMMAND_DISALLOWED;
        trace::emit(trace::stack, "stack", "device configuration refused: no reset before");
    } else {
        gapm_set_dev_config_cmd c;
        std::memcpy(&c, m.param, sizeof c);
        if (const char *problem = config_problem(c)) {
            status = GAP_ERR_INVALID_PARAM;
            trace::emit(trace::stack, "stack", std::string("device configuration refused: ") + problem);
        } else {
            host().config = Config{true, c};
            trace::emit(trace::stack, "stack",
                        trace::fmt("configured: role 0x%02x, address %s (type %u), pairing mode %u, MTU %u, "
                                   "data length %u octets / %u us, att_cfg 0x%04x",
                                   c.role, bdaddr_text(c.addr.addr).c_str(), c.addr_type, c.pairing_mode, c.max_mtu,
                                   c.sugg_max_tx_octets, c.sugg_max_tx_time, c.att_cfg));
        }
    }
    send_gapm_cmp(m.src, GAPM_SET_DEV_CONFIG, status);
}

} // namespace

int gapm_handle(const kernel::Message &m)
{
    switch (m.id) {
    case GAPM_RESET_CMD:
        handle_reset(m);
        break;
    case GAPM_SET_DEV_CONFIG_CMD:
        handle_set_dev_config(m);
        break;
    default:
        trace::emit(trace::stack, "stack", "GAPM: no model for " + kernel::msg_name(m.id));
        break;
    }
    return KE_MSG_CONSUMED;
}

} // namespace vchip::stack
