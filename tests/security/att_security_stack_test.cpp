// Attribute security through the stack's message interface: a small application of the test's
// own (a native task in the application's place on the bare probe image) adds a service whose
// values ask for different levels, confirms the connection with the key properties the test
// chooses and answers the stack's key request with a fixed LTK. The levels of reads and
// notifications before and after encryption, a MITM level on a key without MITM protection, and
// a 16-octet requirement on a short key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "probe_app.h"

namespace {

using namespace tbtest;
using sim::Bytes;

constexpr uint8_t DEVICE_ADDR[6] = {0x21, 0x32, 0x43, 0x54, 0x65, 0xC6}; // static random
constexpr uint16_t EDIV = 0x1357;
const sim::LinkKey KEY{{0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F, 0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69},
                       EDIV,
                       {9, 8, 7, 6, 5, 4, 3, 2}};

// The service: value A (read MITM level 2, notify level 1), value B (read level 1 with a
// 16-octet key).
constexpr uint16_t A = 2, B = 4; // offsets from the service's start handle

gattm_att_desc att(uint16_t uuid, uint16_t perm, uint16_t ext_perm = 0)
{
    gattm_att_desc d{};
    d.uuid[0] = static_cast<uint8_t>(uuid);
    d.uuid[1] = static_cast<uint8_t>(uuid >> 8);
    d.perm = perm;
    d.max_len = uuid == ATT_DECL_CHARACTERISTIC ? 0 : 8;
    d.ext_perm = ext_perm;
    return d;
}

class StackAttSecurity : public ProbeApp {
protected:
    StackAttSecurity() : ProbeApp(DEVICE_ADDR) {}

    // What the application's connection confirmation says of the peer's key, and the size of
    // the key its GAPC_ENCRYPT_CFM gives.
    uint8_t key_auth = GAP_AUTH_REQ_NO_MITM_BOND;
    uint8_t key_size = 16;
    uint16_t start_hdl = 0;
    std::vector<gattc_cmp_evt> completions;

    void start()
    {
        start_app(GAPM_PAIRING_LEGACY, [this] { add_service(); });
        ASSERT_NE(start_hdl, 0) << "service added";
    }

    void add_service()
    {
        const gattm_att_desc atts[] = {
            att(ATT_DECL_CHARACTERISTIC, PERM_MASK_RD),
            att(0xFFF1, PERM_MASK_RD | PERM_MASK_NTF | 0x0002 | 0x0040),
            att(ATT_DECL_CHARACTERISTIC, PERM_MASK_RD),
            att(0xFFF2, PERM_MASK_RD | 0x0001, PERM_MASK_EKS),
        };
        Bytes req(sizeof(gattm_svc_desc) + sizeof atts);
        gattm_svc_desc svc{};
        svc.task_id = TASK_APP;
        svc.nb_att = 4;
        svc.uuid[0] = 0xF0;
        svc.uuid[1] = 0xFF;
        std::memcpy(req.data(), &svc, sizeof svc);
        std::memcpy(req.data() + sizeof svc, atts, sizeof atts);
        vchip::kernel::send_bytes(GATTM_ADD_SVC_REQ, TASK_GATTM, TASK_APP, req.data(),
                                  static_cast<uint16_t>(req.size()));
    }

    void on_message(const vchip::kernel::Message &m) override
    {
        if (m.id == GATTM_ADD_SVC_RSP) {
            gattm_add_svc_rsp rsp{};
            std::memcpy(&rsp, m.param, std::min<size_t>(m.len, sizeof rsp));
            if (rsp.status == 0)
                start_hdl = rsp.start_hdl;
        } else if (m.id == GAPC_CONNECTION_REQ_IND) {
            gapc_connection_cfm cfm{};
            cfm.auth = key_auth;
            cfm.ltk_present = true;
            send_from_app(GAPC_CONNECTION_CFM, m.src, cfm);
        } else if (m.id == GAPC_ENCRYPT_REQ_IND) {
            gapc_encrypt_req_ind req{};
            std::memcpy(&req, m.param, std::min<size_t>(m.len, sizeof req));
            gapc_encrypt_cfm cfm{};
            cfm.found = req.ediv == EDIV;
            std::copy(KEY.ltk.begin(), KEY.ltk.end(), cfm.ltk.key);
            cfm.key_size = key_size;
            send_from_app(GAPC_ENCRYPT_CFM, m.src, cfm);
        } else if (m.id == GATTC_CMP_EVT) {
            gattc_cmp_evt e{};
            std::memcpy(&e, m.param, std::min<size_t>(m.len, sizeof e));
            completions.push_back(e);
        }
    }

    uint8_t read(uint16_t offset)
    {
        central->read(static_cast<uint16_t>(start_hdl + offset));
        return run().att_error;
    }
    // The notification's completion status, and whether the central got it.
    std::pair<uint8_t, bool> notify_a()
    {
        size_t before = central->notifications().size();
        gattc_send_evt_cmd cmd{};
        cmd.operation = GATTC_NOTIFY;
        cmd.seq_num = static_cast<uint16_t>(completions.size() + 1);
        cmd.handle = static_cast<uint16_t>(start_hdl + A);
        cmd.length = 1;
        Bytes n(sizeof cmd + 1, 0x42);
        std::memcpy(n.data(), &cmd, sizeof cmd);
        vchip::kernel::send_bytes(GATTC_SEND_EVT_CMD, KE_BUILD_ID(TASK_GATTC, 0), TASK_APP, n.data(),
                                  static_cast<uint16_t>(n.size()));
        sim.run_for(200 * MS);
        uint8_t status = completions.empty() ? 0xFF : completions.back().status;
        return {status, central->notifications().size() > before};
    }
    void encrypt()
    {
        central->encrypt(KEY);
        ASSERT_TRUE(run().ok) << central->last().text;
    }
};

TEST_F(StackAttSecurity, LevelsOfReadsAndNotificationsBeforeAndAfterAnEncryptionWithoutMitm)
{
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(read(A), ATT_ERR_INSUFF_ENC);
    EXPECT_EQ(read(B), ATT_ERR_INSUFF_ENC);
    auto refused = notify_a();
    EXPECT_EQ(refused.first, ATT_ERR_INSUFF_ENC);
    EXPECT_FALSE(refused.second) << "nothing went on air";

    encrypt();
    EXPECT_EQ(read(A), ATT_ERR_INSUFF_AUTHEN) << "the key has no MITM protection";
    EXPECT_EQ(read(B), 0);
    auto sent = notify_a();
    EXPECT_EQ(sent.first, 0);
    EXPECT_TRUE(sent.second);
}

TEST_F(StackAttSecurity, AMitmKeyOpensTheMitmLevelAndAShortKeyFailsTheSixteenOctetOne)
{
    key_auth = GAP_AUTH_REQ_MITM_BOND;
    key_size = 7;
    ASSERT_NO_FATAL_FAILURE(start());
    encrypt();
    EXPECT_EQ(read(A), 0);
    EXPECT_EQ(read(B), ATT_ERR_INSUFF_ENC_KEY_SIZE);
}

} // namespace
