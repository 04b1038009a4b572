/* Bluetooth Low Energy stack: start calls, task and message identifiers and the parameter
 * records of every message the application exchanges with the stack and its profiles. */
#ifndef BLE_STACK_H
#define BLE_STACK_H

#include <stdint.h>
#include <stdbool.h>
#include "ke.h"

/* ---- Task types (low byte of a task id) ---- */
enum
{
    TASK_APP = 4,
    TASK_GATTM = 6,
    TASK_GATTC = 7,
    TASK_GAPM = 8,
    TASK_GAPC = 9,
    /* The first profile added gets type 13, the second 14. The type therefore depends on the order
       of adding, unlike the fixed API ids below. */
    TASK_PRF_FIRST = 13, /* profile tasks take the types from here on, in the order they are added */
    TASK_NONE = 0xFF
};

/* ---- API ids (high byte of a message id) ---- */
enum
{
    /* Each message id is the API id shifted left by 8 plus an index: 0x0D << 8 | 0x02 is
       GAPM_RESET_CMD. These are not task types: GAPM is 0x0D here but 8 as a task. */
    TASK_ID_GATTM = 0x0B,
    TASK_ID_GATTC = 0x0C,
    TASK_ID_GAPM = 0x0D,
    TASK_ID_GAPC = 0x0E,
    TASK_ID_APP = 0x0F,
    TASK_ID_DISS = 0x14,
    TASK_ID_BASS = 0x24
};

#define BLE_CONNECTION_MAX 5u
/* Lies outside the link range, so test for it before using the index on an array of
   BLE_CONNECTION_MAX entries. */
#define GAP_INVALID_CONIDX 0xFFu /* link index of a connection indication without a valid link */

/* ---- Message ids ---- */
enum gapm_msg_id
{
    GAPM_CMP_EVT = 0x0D00,
    GAPM_DEVICE_READY_IND = 0x0D01,
    GAPM_RESET_CMD = 0x0D02,
    GAPM_CANCEL_CMD = 0x0D03,
    GAPM_SET_DEV_CONFIG_CMD = 0x0D04,
    GAPM_WHITE_LIST_MGT_CMD = 0x0D0B,
    GAPM_WHITE_LIST_SIZE_IND = 0x0D0C,
    GAPM_START_ADVERTISE_CMD = 0x0D0D,
    GAPM_RESOLV_ADDR_CMD = 0x0D14,
    GAPM_ADDR_SOLVED_IND = 0x0D15,
    GAPM_PROFILE_TASK_ADD_CMD = 0x0D1B,
    GAPM_PROFILE_ADDED_IND = 0x0D1C,
    GAPM_RAL_MGT_CMD = 0x0D20
};

enum gapc_msg_id
{
    GAPC_CMP_EVT = 0x0E00,
    GAPC_CONNECTION_REQ_IND = 0x0E01,
    GAPC_CONNECTION_CFM = 0x0E02,
    GAPC_DISCONNECT_IND = 0x0E03,
    GAPC_DISCONNECT_CMD = 0x0E04,
    GAPC_GET_DEV_INFO_REQ_IND = 0x0E0A,
    GAPC_GET_DEV_INFO_CFM = 0x0E0B,
    GAPC_PARAM_UPDATE_REQ_IND = 0x0E0F,
    GAPC_PARAM_UPDATE_CFM = 0x0E10,
    GAPC_PARAM_UPDATED_IND = 0x0E11,
    GAPC_BOND_REQ_IND = 0x0E13,
    GAPC_BOND_CFM = 0x0E14,
    GAPC_BOND_IND = 0x0E15,
    GAPC_ENCRYPT_REQ_IND = 0x0E17,
    GAPC_ENCRYPT_CFM = 0x0E18,
    GAPC_ENCRYPT_IND = 0x0E19,
    GAPC_SET_LE_PKT_SIZE_CMD = 0x0E2B,
    GAPC_LE_PKT_SIZE_IND = 0x0E2C,
    GAPC_SET_PHY_CMD = 0x0E2F,
    GAPC_LE_PHY_IND = 0x0E30
};

enum gattm_msg_id
{
    GATTM_ADD_SVC_REQ = 0x0B00,
    GATTM_ADD_SVC_RSP = 0x0B01
};

enum gattc_msg_id
{
    GATTC_CMP_EVT = 0x0C00,
    GATTC_EXC_MTU_CMD = 0x0C01,
    GATTC_MTU_CHANGED_IND = 0x0C02,
    GATTC_SEND_EVT_CMD = 0x0C10,
    GATTC_READ_REQ_IND = 0x0C13,
    GATTC_READ_CFM = 0x0C14,
    GATTC_WRITE_REQ_IND = 0x0C15,
    GATTC_WRITE_CFM = 0x0C16
};

enum bass_msg_id
{
    /* The high byte is TASK_ID_BASS, whatever task type the profile received when it was added. */
    BASS_ENABLE_REQ = 0x2400,
    BASS_ENABLE_RSP = 0x2401,
    BASS_BATT_LEVEL_UPD_REQ = 0x2402,
    BASS_BATT_LEVEL_UPD_RSP = 0x2403,
    BASS_BATT_LEVEL_NTF_CFG_IND = 0x2404
};

enum diss_msg_id
{
    DISS_VALUE_REQ_IND = 0x1402,
    DISS_VALUE_CFM = 0x1403
};

/* ---- Status codes ---- */
enum hl_err
{
    /* Both success names are 0, so one test covers either family, but a switch cannot have both as
       case labels. The nonzero codes do not overlap: ATT runs from 0x01 to 0x11, GAP starts at
       0x40 and the profile codes at 0x80. */
    GAP_ERR_NO_ERROR = 0x00,
    ATT_ERR_NO_ERROR = 0x00,
    ATT_ERR_INVALID_HANDLE = 0x01,
    ATT_ERR_READ_NOT_PERMITTED = 0x02,
    ATT_ERR_WRITE_NOT_PERMITTED = 0x03,
    ATT_ERR_INVALID_PDU = 0x04,
    ATT_ERR_INSUFF_AUTHEN = 0x05,
    ATT_ERR_REQUEST_NOT_SUPPORTED = 0x06,
    ATT_ERR_INVALID_OFFSET = 0x07,
    ATT_ERR_INSUFF_AUTHOR = 0x08,
    ATT_ERR_PREPARE_QUEUE_FULL = 0x09,
    ATT_ERR_ATTRIBUTE_NOT_FOUND = 0x0A,
    ATT_ERR_ATTRIBUTE_NOT_LONG = 0x0B,
    ATT_ERR_INSUFF_ENC_KEY_SIZE = 0x0C,
    ATT_ERR_INVALID_ATTRIBUTE_VAL_LEN = 0x0D,
    ATT_ERR_UNLIKELY_ERR = 0x0E,
    ATT_ERR_INSUFF_ENC = 0x0F,
    ATT_ERR_UNSUPP_GRP_TYPE = 0x10,
    ATT_ERR_INSUFF_RESOURCE = 0x11,
    GAP_ERR_INVALID_PARAM = 0x40,
    GAP_ERR_PROTOCOL_PROBLEM = 0x41,
    GAP_ERR_NOT_SUPPORTED = 0x42,
    GAP_ERR_COMMAND_DISALLOWED = 0x43,
    GAP_ERR_CANCELED = 0x44,
    GAP_ERR_TIMEOUT = 0x45,
    GAP_ERR_DISCONNECTED = 0x46,
    GAP_ERR_NOT_FOUND = 0x47,
    GAP_ERR_REJECTED = 0x48,
    GAP_ERR_INSUFF_RESOURCES = 0x4C,
    PRF_ERR_INVALID_PARAM = 0x81,
    PRF_ERR_INEXISTENT_HDL = 0x82,
    PRF_ERR_STOP_DISC_CHAR_MISSING = 0x83,
    PRF_ERR_REQ_DISALLOWED = 0x89,
    PRF_APP_ERROR = 0x80
};

/* ---- Common GAP types ---- */
#define BD_ADDR_LEN 6
#define GAP_KEY_LEN 16
#define GAP_RAND_NB_LEN 8
#define GAP_ADV_DATA_LEN 28 /* 31 bytes on air less the stack's own Flags element */
#define GAP_SCAN_RSP_DATA_LEN 31
#define GAP_MAX_NAME_SIZE 248

struct bd_addr
{
    /* The printed form of an address starts with addr[5], so a byte-by-byte dump from index 0
       appears reversed. */
    uint8_t addr[BD_ADDR_LEN]; /* least significant byte first */
};

struct gap_bdaddr
{
    struct bd_addr addr;
    uint8_t addr_type; /* 0 public, 1 random */
};

struct gap_sec_key
{
    uint8_t key[GAP_KEY_LEN];
};

struct rand_nb
{
    uint8_t nb[GAP_RAND_NB_LEN];
};

enum
{
    ADDR_PUBLIC = 0,
    ADDR_RAND = 1
};

enum gap_role
{
    GAP_ROLE_NONE = 0x00,
    GAP_ROLE_OBSERVER = 0x01,
    GAP_ROLE_BROADCASTER = 0x02,
    /* Roles are bit sets: central (0x05) contains the observer bit, peripheral (0x0A) the
       broadcaster bit, and GAP_ROLE_ALL is the union of the two. */
    GAP_ROLE_CENTRAL = 0x05,
    GAP_ROLE_PERIPHERAL = 0x0A,
    GAP_ROLE_ALL = 0x0F
};

enum gap_adv_mode
{
    GAP_NON_DISCOVERABLE = 0,
    GAP_GEN_DISCOVERABLE = 1,
    GAP_LIM_DISCOVERABLE = 2,
    GAP_BROADCASTER_MODE = 3
};

enum gap_auth
{
    /* Bit 0 asks for bonding, bit 2 for protection against a man in the middle and bit 3 for
       Secure Connections. GAP_AUTH_REQ_SEC_CON_BOND is thus 0x08 | 0x01 = 0x09, and testing one
       property needs a mask, not a comparison. */
    GAP_AUTH_REQ_NO_MITM_NO_BOND = 0x00,
    GAP_AUTH_REQ_NO_MITM_BOND = 0x01,
    GAP_AUTH_REQ_MITM_NO_BOND = 0x04,
    GAP_AUTH_REQ_MITM_BOND = 0x05,
    GAP_AUTH_SEC_CON = 0x08,
    GAP_AUTH_REQ_SEC_CON_NO_BOND = 0x08,
    GAP_AUTH_REQ_SEC_CON_BOND = 0x09
};

/* Advertising filter policy: which scanners and initiators the white list admits. */
enum adv_filter_policy
{
    ADV_ALLOW_SCAN_ANY_CON_ANY = 0x00,
    ADV_ALLOW_SCAN_WLST_CON_ANY = 0x01,
    ADV_ALLOW_SCAN_ANY_CON_WLST = 0x02,
    ADV_ALLOW_SCAN_WLST_CON_WLST = 0x03
};

enum gap_rate
{
    /* One bit per rate, so a preference field can combine them: 1 Mbps and 2 Mbps together give 3.
       Coded is 4, not 3. */
    GAP_RATE_LE_1MBPS = 1,
    GAP_RATE_LE_2MBPS = 2,
    GAP_RATE_LE_CODED = 4
};

/* ---- GAP manager ---- */
enum gapm_operation
{
    GAPM_NO_OP = 0x00,
    GAPM_RESET = 0x01,
    GAPM_CANCEL = 0x02,
    GAPM_SET_DEV_CONFIG = 0x03,
    GAPM_ADD_DEV_IN_WLIST = 0x09,
    GAPM_RMV_DEV_FRM_WLIST = 0x0A,
    GAPM_CLEAR_WLIST = 0x0B,
    GAPM_ADV_NON_CONN = 0x0C,
    GAPM_ADV_UNDIRECT = 0x0D,
    GAPM_ADV_DIRECT = 0x0E,
    GAPM_RESOLV_ADDR = 0x17,
    GAPM_PROFILE_TASK_ADD = 0x1B,
    GAPM_ADD_DEV_IN_RAL = 0x24,
    GAPM_RMV_DEV_FRM_RAL = 0x25,
    GAPM_CLEAR_RAL = 0x26,
    GAPM_GET_WLIST_SIZE = 0x27
};

enum gapm_addr_type
{
    GAPM_CFG_ADDR_PUBLIC = 0,
    GAPM_CFG_ADDR_PRIVATE = 1,
    GAPM_CFG_ADDR_HOST_PRIVACY = 2,
    GAPM_CFG_ADDR_CTNL_PRIVACY = 4
};

enum gapm_pairing_mode
{
    GAPM_PAIRING_DISABLE = 0,
    GAPM_PAIRING_LEGACY = 1,
    GAPM_PAIRING_SEC_CON = 2
};

enum gapm_own_addr_src
{
    GAPM_STATIC_ADDR = 0,
    GAPM_GEN_RSLV_ADDR = 1,
    GAPM_GEN_NON_RSLV_ADDR = 2
};

/* att_cfg bits of the device configuration */
#define GAPM_MASK_ATT_NAME_PERM 0x0007
/* A two-bit field at bit 3: a value of 2 is stored as 2 << 3 = 0x10. The name permission takes the
   three bits below it. */
#define GAPM_MASK_ATT_APPEARENCE_PERM 0x0018
#define GAPM_MASK_ATT_SLV_PREF_CON_PAR_EN 0x0040
#define GAPM_MASK_ATT_SVC_CHG_EN 0x0080

struct gapm_cmp_evt
{
    uint8_t operation;
    uint8_t status;
};

struct gapm_reset_cmd
{
    uint8_t operation;
};

/* Ends the running air operation (advertising): its own GAPM_CMP_EVT then reports
 * GAP_ERR_CANCELED, and the cancel completes with GAPM_CANCEL. */
struct gapm_cancel_cmd
{
    uint8_t operation; /* GAPM_CANCEL */
};

struct gapm_set_dev_config_cmd
{
    uint8_t operation;
    uint8_t role;
    /* A 16-bit count of seconds, so the longest period is 65535 s, a little over 18 hours. */
    uint16_t renew_dur; /* seconds */
    struct bd_addr addr;
    struct gap_sec_key irk;
    uint8_t addr_type;
    uint8_t pairing_mode;
    uint16_t gap_start_hdl;
    uint16_t gatt_start_hdl;
    uint16_t att_cfg;
    /* The octet and time limits apply together. On the 1 Mbps PHY a 251-byte payload takes 2120
       us, so a smaller time value shortens packets even when the octet limit allows more. */
    uint16_t sugg_max_tx_octets;
    uint16_t sugg_max_tx_time; /* microseconds */
    uint16_t max_mtu;
    uint16_t max_mps;
    uint8_t max_nb_lecb;
    uint8_t audio_cfg;
    uint8_t tx_pref_rates;
    uint8_t rx_pref_rates;
};

struct gapm_air_operation
{
    uint8_t code;
    uint8_t addr_src;
    uint16_t state;
};

struct gapm_adv_host
{
    uint8_t mode;
    uint8_t adv_filt_policy;
    /* At most 28, since the stack's three-byte Flags element takes the rest of the 31 bytes; the
       scan response has all 31 for the application. */
    uint8_t adv_data_len;
    uint8_t adv_data[GAP_ADV_DATA_LEN];
    uint8_t scan_rsp_data_len;
    uint8_t scan_rsp_data[GAP_SCAN_RSP_DATA_LEN];
    struct gap_bdaddr peer_addr;
};

struct gapm_start_advertise_cmd
{
    struct gapm_air_operation op;
    /* 160 means 100 ms. */
    uint16_t intv_min; /* units of 0.625 ms */
    uint16_t intv_max;
    uint8_t channel_map;
    /* The two members share storage, so filling one overwrites the other. Choose the one that fits
       the operation in op.code. */
    union
    {
        struct gapm_adv_host host;
        struct gap_bdaddr direct;
    } info;
};

struct gapm_profile_task_add_cmd
{
    uint8_t operation;
    uint8_t sec_lvl;
    uint16_t prf_task_id;
    uint16_t app_task;
    uint16_t start_hdl;
    /* Adds nothing to sizeof, so the message must be allocated with room for the profile's record,
       such as bass_db_cfg. It starts at offset 8, which suits the 16-bit fields of that record. */
    uint8_t param[]; /* the profile's database configuration */
};

struct gapm_profile_added_ind
{
    uint16_t prf_task_id;
    uint16_t prf_task_nb;
    uint16_t start_hdl;
};

/* White list (the controller's filter accept list) and resolving list. Entries are packed one
 * after the other; a command is allocated for exactly `nb` entries. How many entries a list holds
 * is the controller's (GAPM_GET_WLIST_SIZE asks); the virtual chip holds 32 in each. */
struct gap_ral_dev_info
{
    uint8_t addr_type; /* of the peer's identity address */
    struct bd_addr addr; /* the peer's identity address */
    struct gap_sec_key peer_irk;
    struct gap_sec_key local_irk;
};

struct gapm_white_list_mgt_cmd
{
    uint8_t operation; /* GAPM_ADD_DEV_IN_WLIST, GAPM_RMV_DEV_FRM_WLIST, GAPM_CLEAR_WLIST, GAPM_GET_WLIST_SIZE */
    uint8_t nb;
    struct gap_bdaddr devices[];
};

struct gapm_white_list_size_ind
{
    uint8_t size; /* entries the white list can hold */
};

struct gapm_ral_mgt_cmd
{
    uint8_t operation; /* GAPM_ADD_DEV_IN_RAL, GAPM_RMV_DEV_FRM_RAL, GAPM_CLEAR_RAL */
    uint8_t nb;
    struct gap_ral_dev_info devices[];
};

/* Resolves a resolvable private address against nb_key IRKs: GAPM_ADDR_SOLVED_IND then
 * GAPM_CMP_EVT status 0 when one of them does, GAPM_CMP_EVT GAP_ERR_NOT_FOUND when none does. */
struct gapm_resolv_addr_cmd
{
    uint8_t operation; /* GAPM_RESOLV_ADDR */
    uint8_t nb_key;
    struct bd_addr addr;
    struct gap_sec_key irk[];
};

struct gapm_addr_solved_ind
{
    struct bd_addr addr;
    struct gap_sec_key irk; /* the key that resolved it */
};

/* ---- GAP controller ---- */
enum gapc_operation
{
    /* Again distinct from message ids: setting the packet size is operation 0x14 but message
       0x0E2B. Commands and gapc_cmp_evt both carry this value, which lets a completion be matched
       to its command. */
    GAPC_NO_OP = 0x00,
    GAPC_DISCONNECT = 0x01,
    GAPC_GET_PEER_NAME = 0x02,
    GAPC_UPDATE_PARAMS = 0x09,
    GAPC_SET_LE_PKT_SIZE = 0x14,
    GAPC_SET_PHY = 0x17
};

enum gapc_dev_info
{
    GAPC_DEV_NAME = 0,
    GAPC_DEV_APPEARANCE = 1,
    GAPC_DEV_SLV_PREF_PARAMS = 2
};

struct gapc_cmp_evt
{
    uint8_t operation;
    uint8_t status;
};

struct gapc_connection_req_ind
{
    uint16_t conhdl;
    /* With an interval of 24 (30 ms) and a latency of 4, the link may be silent for 150 ms.
       Bluetooth requires the supervision timeout to exceed twice that, 300 ms, so sup_to must be
       above 30. */
    uint16_t con_interval; /* units of 1.25 ms */
    uint16_t con_latency;
    uint16_t sup_to; /* units of 10 ms */
    uint8_t clk_accuracy;
    uint8_t peer_addr_type;
    struct bd_addr peer_addr;
};

struct gapc_connection_cfm
{
    struct gap_sec_key lcsrk;
    uint32_t lsign_counter;
    struct gap_sec_key rcsrk;
    uint32_t rsign_counter;
    uint8_t auth;
    uint8_t svc_changed_ind_enable;
    /* Tells whether a long-term key exists for this peer; the key itself is not part of the
       record. */
    bool ltk_present;
};

struct gapc_disconnect_ind
{
    uint16_t conhdl;
    uint8_t reason;
};

struct gapc_disconnect_cmd
{
    uint8_t operation;
    uint8_t reason;
};

struct gapc_get_dev_info_req_ind
{
    uint8_t req;
};

struct gap_dev_name
{
    uint16_t length;
    /* A zero-length array is a GNU extension that takes no space. Inside gapc_get_dev_info_cfm the
       name starts at offset 4, so a long name needs extra bytes allocated after the record. */
    uint8_t value[0]; /* length bytes, no terminating zero */
};

struct gap_slv_pref
{
    uint16_t con_intv_min;
    uint16_t con_intv_max;
    uint16_t slave_latency;
    uint16_t conn_timeout;
};

struct gapc_get_dev_info_cfm
{
    uint8_t req;
    /* req tells which member is valid; a reader that picks another one sees the bytes of the wrong
       type. */
    union
    {
        struct gap_dev_name name;
        uint16_t appearance;
        struct gap_slv_pref slv_params;
    } info;
};

struct gapc_param_update_req_ind
{
    uint16_t intv_min;
    uint16_t intv_max;
    uint16_t latency;
    uint16_t time_out;
};

struct gapc_param_update_cfm
{
    /* The answer applies to the whole proposed set: there is no field for counter-proposing other
       values. */
    bool accept;
    uint16_t ce_len_min;
    uint16_t ce_len_max;
};

struct gapc_param_updated_ind
{
    uint16_t con_interval;
    uint16_t con_latency;
    uint16_t sup_to;
};

struct gapc_set_le_pkt_size_cmd
{
    uint8_t operation;
    /* The time must suit the size: on the 1 Mbps PHY, 27 octets need 328 us and 251 octets need
       2120 us. */
    uint16_t tx_octets;
    uint16_t tx_time; /* microseconds */
};

struct gapc_le_pkt_size_ind
{
    uint16_t max_tx_octets;
    uint16_t max_tx_time;
    uint16_t max_rx_octets;
    uint16_t max_rx_time;
};

/* ---- Security ---- */
enum gap_io_cap
{
    GAP_IO_CAP_DISPLAY_ONLY = 0x00,
    GAP_IO_CAP_DISPLAY_YES_NO = 0x01,
    GAP_IO_CAP_KB_ONLY = 0x02,
    GAP_IO_CAP_NO_INPUT_NO_OUTPUT = 0x03,
    GAP_IO_CAP_KB_DISPLAY = 0x04
};

enum gap_oob
{
    GAP_OOB_AUTH_DATA_NOT_PRESENT = 0x00,
    GAP_OOB_AUTH_DATA_PRESENT = 0x01
};

/* Key distribution bits (ikey_dist: keys the central distributes, rkey_dist: the device's). */
enum gap_kdist
{
    GAP_KDIST_NONE = 0x00,
    GAP_KDIST_ENCKEY = 0x01, /* LTK with EDIV and Rand (legacy pairing) */
    GAP_KDIST_IDKEY = 0x02,  /* IRK with the identity address */
    GAP_KDIST_SIGNKEY = 0x04 /* CSRK */
};

/* The security a pairing must reach, or the device refuses it. */
enum gap_sec_req
{
    GAP_NO_SEC = 0x00,
    GAP_SEC1_NOAUTH_PAIR_ENC = 0x01,
    GAP_SEC1_AUTH_PAIR_ENC = 0x02,
    GAP_SEC2_NOAUTH_DATA_SGN = 0x03,
    GAP_SEC2_AUTH_DATA_SGN = 0x04,
    GAP_SEC1_SEC_CON_PAIR_ENC = 0x05
};

/* What a GAPC_BOND_REQ_IND asks for, and what a GAPC_BOND_IND reports. */
enum gapc_bond
{
    GAPC_PAIRING_REQ = 0,
    GAPC_PAIRING_RSP = 1,
    GAPC_PAIRING_SUCCEED = 2,
    GAPC_PAIRING_FAILED = 3,
    GAPC_TK_EXCH = 4,
    GAPC_IRK_EXCH = 5,
    GAPC_CSRK_EXCH = 6,
    GAPC_LTK_EXCH = 7
};

/* The temporary key the stack asks for with GAPC_TK_EXCH. */
enum gap_tk_type
{
    GAP_TK_OOB = 0,
    GAP_TK_DISPLAY = 1,  /* the device shows a passkey, which the central's user types */
    GAP_TK_KEY_ENTRY = 2 /* the device's user types the passkey the central shows */
};

struct gapc_pairing
{
    uint8_t iocap;     /* gap_io_cap */
    uint8_t oob;       /* gap_oob */
    uint8_t auth;      /* gap_auth bits */
    uint8_t key_size;  /* 7 to 16 bytes */
    uint8_t ikey_dist; /* gap_kdist */
    uint8_t rkey_dist; /* gap_kdist */
    uint8_t sec_req;   /* gap_sec_req */
};

struct gapc_ltk
{
    struct gap_sec_key ltk;
    uint16_t ediv;
    struct rand_nb randnb;
    uint8_t key_size;
};

struct gapc_irk
{
    struct gap_sec_key irk;
    struct gap_bdaddr addr; /* identity address */
};

struct gapc_bond_req_ind
{
    uint8_t request; /* gapc_bond */
    union
    {
        uint8_t auth_req; /* GAPC_PAIRING_REQ: the central's authentication requirements */
        uint8_t tk_type;  /* GAPC_TK_EXCH: gap_tk_type */
        uint8_t key_size; /* GAPC_LTK_EXCH: the negotiated key size */
    } data;
};

struct gapc_bond_cfm
{
    uint8_t request; /* gapc_bond */
    uint8_t accept;
    union
    {
        struct gapc_pairing pairing_feat; /* GAPC_PAIRING_RSP */
        struct gap_sec_key tk;            /* GAPC_TK_EXCH: a passkey in bytes 0 to 3, little endian */
        struct gapc_irk irk;              /* GAPC_IRK_EXCH */
        struct gap_sec_key csrk;          /* GAPC_CSRK_EXCH */
        struct gapc_ltk ltk;              /* GAPC_LTK_EXCH */
    } data;
};

/* GAPC_PAIRING_FAILED reasons: the Pairing Failed reason code (0x01 to 0x0E) whichever side sent
 * it, GAP_ERR_TIMEOUT for the 30 s pairing timeout, GAP_ERR_DISCONNECTED when the link went. */
struct gapc_bond_ind
{
    uint8_t info; /* gapc_bond */
    union
    {
        uint8_t auth;            /* GAPC_PAIRING_SUCCEED: gap_auth bits of the keys (MITM, SC, bond) */
        uint8_t reason;          /* GAPC_PAIRING_FAILED */
        struct gapc_irk irk;     /* GAPC_IRK_EXCH: the central's */
        struct gap_sec_key csrk; /* GAPC_CSRK_EXCH: the central's */
        struct gapc_ltk ltk;     /* GAPC_LTK_EXCH: the key the link re-encrypts with */
    } data;
};

struct gapc_encrypt_req_ind
{
    uint16_t ediv;
    struct rand_nb rand_nb;
};

struct gapc_encrypt_cfm
{
    uint8_t found;
    struct gap_sec_key ltk;
    uint8_t key_size;
};

struct gapc_encrypt_ind
{
    uint8_t auth; /* gap_auth bits of the key the link is encrypted with */
};

struct gapc_set_phy_cmd
{
    uint8_t operation;
    /* Bit sets of gap_rate values, whereas the indication below reports one rate for each
       direction. */
    uint8_t tx_rates;
    uint8_t rx_rates;
};

struct gapc_le_phy_ind
{
    uint8_t tx_rate;
    uint8_t rx_rate;
};

/* ---- Attribute database ---- */
#define ATT_UUID_16_LEN 2
#define ATT_UUID_128_LEN 16

enum attm_perm_mask
{
    /* The low byte packs four two-bit fields, the high byte single flags. Those flags have the
       same order as the characteristic properties on air: read plus notify is 0x1200 here and 0x12
       after shifting right by 8. */
    PERM_MASK_RP = 0x0003,
    PERM_MASK_WP = 0x000C,
    PERM_MASK_IP = 0x0030,
    PERM_MASK_NP = 0x00C0,
    PERM_MASK_BROADCAST = 0x0100,
    PERM_MASK_RD = 0x0200,
    PERM_MASK_WRITE_COMMAND = 0x0400,
    PERM_MASK_WRITE_REQ = 0x0800,
    PERM_MASK_NTF = 0x1000,
    PERM_MASK_IND = 0x2000,
    PERM_MASK_WRITE_SIGNED = 0x4000,
    PERM_MASK_EXT = 0x8000,
    PERM_MASK_PROP = 0xFF00
};

enum attm_value_perm_mask
{
    PERM_MASK_MAX_LEN = 0x0FFF,
    PERM_MASK_EKS = 0x1000,
    /* Two bits holding an attm_uuid_len code, not a byte count. */
    PERM_MASK_UUID_LEN = 0x6000,
    PERM_MASK_RI = 0x8000
};

enum attm_svc_perm_mask
{
    PERM_MASK_SVC_MI = 0x01,
    PERM_MASK_SVC_EKS = 0x02,
    PERM_MASK_SVC_AUTH = 0x0C,
    PERM_MASK_SVC_DIS = 0x10,
    PERM_MASK_SVC_UUID_LEN = 0x60,
    PERM_MASK_SVC_SECONDARY = 0x80
};

enum attm_uuid_len
{
    PERM_UUID_16 = 0,
    PERM_UUID_32 = 1,
    PERM_UUID_128 = 2
};

/* PERM_UUID_128 << 13 gives 0x4000, inside PERM_MASK_UUID_LEN. A service has its code at bit 5
   instead, where the same UUID length gives 0x40; mixing up the two positions sets unrelated bits. */
#define PERM_POS_UUID_LEN 13
#define PERM_POS_SVC_UUID_LEN 5

#define ATT_DECL_PRIMARY_SERVICE 0x2800
#define ATT_DECL_SECONDARY_SERVICE 0x2801
#define ATT_DECL_CHARACTERISTIC 0x2803
#define ATT_DESC_CHAR_USER_DESCRIPTION 0x2901
#define ATT_DESC_CLIENT_CHAR_CFG 0x2902
#define ATT_DESC_CHAR_PRES_FORMAT 0x2904

/* ---- GATT manager ---- */
struct gattm_att_desc
{
    /* A 16-bit UUID fills only the first two bytes: 0x2902 is stored as 0x02, 0x29. */
    uint8_t uuid[ATT_UUID_128_LEN]; /* least significant byte first */
    uint16_t perm;
    uint16_t max_len;
    uint16_t ext_perm;
};

struct gattm_svc_desc
{
    uint16_t start_hdl;
    uint16_t task_id;
    uint8_t perm;
    /* Must equal the number of entries that follow in atts. Header and entry take 22 bytes each,
       so a service with four attributes needs 22 + 4 * 22 = 110 bytes. */
    uint8_t nb_att;
    uint8_t uuid[ATT_UUID_128_LEN];
    struct gattm_att_desc atts[];
};

struct gattm_add_svc_req
{
    struct gattm_svc_desc svc_desc;
};

struct gattm_add_svc_rsp
{
    uint16_t start_hdl;
    uint8_t status;
};

/* ---- GATT controller ---- */
enum gattc_operation
{
    GATTC_NO_OP = 0x00,
    GATTC_MTU_EXCH = 0x01,
    GATTC_NOTIFY = 0x12,
    GATTC_INDICATE = 0x13
};

struct gattc_cmp_evt
{
    uint8_t operation;
    uint8_t status;
    uint16_t seq_num;
};

struct gattc_exc_mtu_cmd
{
    uint8_t operation;
    uint16_t seq_num;
};

struct gattc_mtu_changed_ind
{
    /* Includes the ATT header: a notification spends three bytes on opcode and handle, so an MTU
       of 23 leaves 20 bytes of value. */
    uint16_t mtu;
    uint16_t seq_num;
};

struct gattc_send_evt_cmd
{
    uint8_t operation;
    uint16_t seq_num;
    uint16_t handle;
    uint16_t length;
    uint8_t value[];
};

struct gattc_read_req_ind
{
    uint16_t handle;
};

struct gattc_read_cfm
{
    uint16_t handle;
    uint16_t length;
    uint8_t status;
    uint8_t value[];
};

struct gattc_write_req_ind
{
    uint16_t handle;
    /* Position of this piece within the attribute value: check offset + length against the size of
       the destination before copying. */
    uint16_t offset;
    uint16_t length;
    uint8_t value[];
};

struct gattc_write_cfm
{
    uint16_t handle;
    uint8_t status;
};

/* ---- Profiles ---- */
struct prf_task_env
{
    ke_task_id_t task; /* the profile task's type */
    ke_task_id_t id;   /* the profile's API id */
};

/* The first member of every profile's environment record. */
struct prf_env_tag
{
    /* Being first, it has the same address as the whole environment, so a pointer to the
       environment converts to a pointer to this record. */
    struct prf_task_env prf_env;
};

struct prf_char_pres_fmt
{
    uint16_t unit;
    uint16_t description;
    uint8_t format;
    /* A signed power of ten applied to the value: with exponent 0 and the percentage unit, 75
       reads as 75 %, while with -1 it would read as 7.5 %. */
    int8_t exponent;
    uint8_t name_space;
};

/* Battery Service server */
#define BASS_NB_BAS_INSTANCES_MAX 2
#define BAS_BATT_LVL_NTF_SUP 0x01
#define ATT_UNIT_PERCENTAGE 0x27AD
#define PRF_FORMAT_UINT8 0x04
#define PRF_NAME_SPACE_BT_SIG 0x01

struct bass_db_cfg
{
    /* At most BASS_NB_BAS_INSTANCES_MAX, since both arrays below have one entry per instance. */
    uint8_t bas_nb;
    uint8_t features[BASS_NB_BAS_INSTANCES_MAX];
    struct prf_char_pres_fmt batt_level_pres_format[BASS_NB_BAS_INSTANCES_MAX];
};

struct bass_enable_req
{
    uint8_t conidx;
    uint8_t ntf_cfg;
    uint8_t old_batt_lvl[BASS_NB_BAS_INSTANCES_MAX];
};

struct bass_enable_rsp
{
    uint8_t conidx;
    uint8_t status;
};

struct bass_batt_level_upd_req
{
    uint8_t bas_instance;
    uint8_t batt_level;
};

struct bass_batt_level_upd_rsp
{
    uint8_t status;
};

struct bass_batt_level_ntf_cfg_ind
{
    uint8_t conidx;
    uint8_t ntf_cfg;
};

/* Device Information Service server */
enum diss_info
{
    DIS_MANUFACTURER_NAME_CHAR = 0,
    DIS_MODEL_NB_STR_CHAR = 1,
    DIS_SERIAL_NB_STR_CHAR = 2,
    DIS_HARD_REV_STR_CHAR = 3,
    DIS_FIRM_REV_STR_CHAR = 4,
    DIS_SW_REV_STR_CHAR = 5,
    DIS_SYSTEM_ID_CHAR = 6,
    DIS_IEEE_CHAR = 7,
    DIS_PNP_ID_CHAR = 8,
    DIS_CHAR_MAX = 9
};

enum diss_features
{
    DIS_MANUFACTURER_NAME_CHAR_SUP = 0x0001,
    DIS_MODEL_NB_STR_CHAR_SUP = 0x0002,
    DIS_SERIAL_NB_STR_CHAR_SUP = 0x0004,
    DIS_HARD_REV_STR_CHAR_SUP = 0x0008,
    DIS_FIRM_REV_STR_CHAR_SUP = 0x0010,
    DIS_SW_REV_STR_CHAR_SUP = 0x0020,
    DIS_SYSTEM_ID_CHAR_SUP = 0x0040,
    DIS_IEEE_CHAR_SUP = 0x0080,
    DIS_PNP_ID_CHAR_SUP = 0x0100,
    DIS_ALL_FEAT_SUP = 0x01FF
};

/* Device Information Service server */
struct diss_db_cfg
{
    uint16_t features;
};

struct diss_value_req_ind
{
    uint8_t value;
};

struct diss_value_cfm
{
    uint8_t value;
    /* A single byte, so a value is limited to 255 bytes; data follows at offset 2 and needs its
       own room in the allocation. */
    uint8_t length;
    uint8_t data[];
};

/* ---- Device parameters ---- */
enum device_param_src
{
    FLASH_PROVIDED_or_DFLT = 0,
    APP_PROVIDED = 1
};

enum device_param_id
{
    PARAM_ID_PUBLIC_BLE_ADDRESS = 0,
    PARAM_ID_IRK = 1,
    PARAM_ID_CSRK = 2,
    PARAM_ID_PRIVATE_KEY = 3,
    PARAM_ID_PUBLIC_KEY = 4
};

typedef struct
{
    /* Takes a device_param_src value. */
    uint8_t device_param_src_type;
    uint8_t bleAddress[BD_ADDR_LEN];
    uint8_t irk[GAP_KEY_LEN];
    uint8_t csrk[GAP_KEY_LEN];
    /* P-256 sizes: a 32-byte private key and two 32-byte coordinates that together form the public
       key. The three must belong to one pair, so replace them together. */
    uint8_t privateKey[32];
    uint8_t publicKey_x[32];
    uint8_t publicKey_y[32];
} app_device_param_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Start calls, in this order: clock accuracy, Kernel_Init, BLE_InitNoTL. */
void BLE_DeviceParam_Set_ClockAccuracy(uint16_t ppm);
/* Last of the three start calls, so the kernel is already set up when it runs. */
void BLE_InitNoTL(void *config);

/* Profile manager */
void *prf_env_get(uint16_t prf_id);
ke_task_id_t prf_src_task_get(struct prf_task_env *env, uint8_t conidx);

/* Reads a device parameter into buffer; calls the application's Device_Param_Prepare first. */
uint8_t Device_Param_Read(uint8_t param_id, uint8_t *buffer);

/* Application hook the stack calls before it reads a device parameter. */
void Device_Param_Prepare(app_device_param_t *param);

#ifdef __cplusplus
}
#endif

#endif
