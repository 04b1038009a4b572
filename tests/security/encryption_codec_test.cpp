// The encryption start PDUs both sides build and parse, against the bytes of the verified
// vectors (LL_ENC_REQ and LL_ENC_RSP on air), and the session key the procedure's halves give.
#include <gtest/gtest.h>

#include <cstring>

#include "vchip/crypto.h"
#include "vchip/ll/pdu.h"

namespace {

using namespace vchip::ll;

Bytes hex(const char *s)
{
    Bytes b;
    for (; s[0] && s[1]; s += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
    return b;
}

const Bytes ENC_REQ = hex("039078563412efcdab74241302f1e0dfcebdac24abdcba");
const Bytes ENC_RSP = hex("047968574635241302bebaafde");

TEST(EncryptionCodec, TheStartPdusAreTheVectorsBytesBothWays)
{
    ASSERT_EQ(ctrl_data_length(LL_ENC_REQ), static_cast<int>(ENC_REQ.size() - 1));
    ASSERT_EQ(ctrl_data_length(LL_ENC_RSP), static_cast<int>(ENC_RSP.size() - 1));
    EncReq req = parse_enc_req(ENC_REQ.data() + 1);
    EXPECT_EQ(req.ediv, 0x2474);
    EXPECT_EQ(Bytes(req.rand, req.rand + 8), hex("9078563412efcdab"));
    EXPECT_EQ(ctrl_enc_req(req), ENC_REQ);
    EncRsp rsp = parse_enc_rsp(ENC_RSP.data() + 1);
    EXPECT_EQ(ctrl_enc_rsp(rsp), ENC_RSP);

    // The halves as the two PDUs carry them give the vectors' session key (air order).
    Bytes ltk = hex("bf01fb9d4ef3bc36d874f5394138684c");
    vchip::crypto::Value128 sk = vchip::crypto::session_key(std::span<const uint8_t, 16>(ltk.data(), 16),
                                                            std::span<const uint8_t, 8>(req.skd_m, 8),
                                                            std::span<const uint8_t, 8>(rsp.skd_s, 8));
    EXPECT_EQ(Bytes(sk.begin(), sk.end()), hex("66c6c2278e3b8e053e7ea326521bad99"));
    for (uint8_t op : {LL_START_ENC_REQ, LL_START_ENC_RSP, LL_PAUSE_ENC_REQ, LL_PAUSE_ENC_RSP})
        EXPECT_EQ(ctrl_data_length(op), 0) << ctrl_name(op);
}

TEST(EncryptionCodec, TheTraceNamesTheKeyButShowsNoHalfOfTheSession)
{
    std::string text = describe_ctrl(ENC_REQ.data(), ENC_REQ.size());
    EXPECT_EQ(text, "LL_ENC_REQ EDIV 0x2474 Rand 90 78 56 34 12 ef cd ab");
    EXPECT_EQ(describe_ctrl(Bytes{LL_REJECT_EXT_IND, LL_ENC_REQ, 0x06}.data(), 3),
              "LL_REJECT_EXT_IND LL_ENC_REQ: 0x06 (PIN or key missing)");
}

} // namespace
