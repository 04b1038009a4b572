// The application-provided device parameters of bridge_bond_image, which are build settings: the
// P-256 public key is the private key's, and as built the hook hands the stack the chip's own
// keys instead.
#include <gtest/gtest.h>
#include <mbedtls/ecp.h>

#include <cstring>

#include "app_device_keys.h"
#include "bond.h"

namespace bondimg {
namespace {

const uint8_t private_key[32] = {APP_PROVIDED_P256_PRIVATE_KEY};
const uint8_t public_x[32] = {APP_PROVIDED_P256_PUBLIC_KEY_X};
const uint8_t public_y[32] = {APP_PROVIDED_P256_PUBLIC_KEY_Y};

// Only the multiplication's blinding draws from it; the product does not depend on it.
int blinding(void *, unsigned char *out, size_t len)
{
    for (size_t i = 0; i < len; i++)
        out[i] = static_cast<unsigned char>(0x5A + i);
    return 0;
}

TEST(BondKeys, TheBuildSettingsPublicKeyIsThePrivateKeysOnP256)
{
    mbedtls_ecp_group grp;
    mbedtls_ecp_point q, given;
    mbedtls_mpi d;
    mbedtls_ecp_group_init(&grp);
    mbedtls_ecp_point_init(&q);
    mbedtls_ecp_point_init(&given);
    mbedtls_mpi_init(&d);

    ASSERT_EQ(mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1), 0);
    // The header holds the stack's byte order, least significant byte first.
    ASSERT_EQ(mbedtls_mpi_read_binary_le(&d, private_key, sizeof private_key), 0);
    EXPECT_EQ(mbedtls_ecp_check_privkey(&grp, &d), 0);
    ASSERT_EQ(mbedtls_ecp_mul(&grp, &q, &d, &grp.G, blinding, nullptr), 0);

    ASSERT_EQ(mbedtls_mpi_read_binary_le(&given.X, public_x, sizeof public_x), 0);
    ASSERT_EQ(mbedtls_mpi_read_binary_le(&given.Y, public_y, sizeof public_y), 0);
    ASSERT_EQ(mbedtls_mpi_lset(&given.Z, 1), 0);
    EXPECT_EQ(mbedtls_ecp_check_pubkey(&grp, &given), 0) << "on the curve";
    EXPECT_EQ(mbedtls_ecp_point_cmp(&q, &given), 0) << "d x G";

    mbedtls_mpi_free(&d);
    mbedtls_ecp_point_free(&given);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_group_free(&grp);
}

TEST(BondKeys, TheIrkAndCsrkSettingsAreNeitherZeroNorEachOther)
{
    const uint8_t irk[GAP_KEY_LEN] = {APP_PROVIDED_IRK};
    const uint8_t csrk[GAP_KEY_LEN] = {APP_PROVIDED_CSRK};
    EXPECT_FALSE(BondList_IsZeroKey(irk));
    EXPECT_FALSE(BondList_IsZeroKey(csrk));
    EXPECT_NE(std::memcmp(irk, csrk, GAP_KEY_LEN), 0);
}

using BondDeviceParams = BondTest;

TEST_F(BondDeviceParams, TheHookSelectsTheChipsOwnKeysAndHandsOverNothingElse)
{
    auto prepare = reinterpret_cast<void (*)(app_device_param_t *)>(sim.symbol<void>("Device_Param_Prepare"));
    ASSERT_NE(prepare, nullptr);
    app_device_param_t param;
    std::memset(&param, 0xEE, sizeof param);
    prepare(&param);
    EXPECT_EQ(param.device_param_src_type, FLASH_PROVIDED_or_DFLT);
    app_device_param_t untouched;
    std::memset(&untouched, 0xEE, sizeof untouched);
    untouched.device_param_src_type = FLASH_PROVIDED_or_DFLT;
    EXPECT_EQ(std::memcmp(&param, &untouched, sizeof param), 0);
}

} // namespace
} // namespace bondimg
