// The cryptography of Bluetooth LE security, over mbedTLS: AES-128, AES-CMAC, AES-CCM, P-256, a
// deterministic DRBG, the pairing functions (legacy c1 and s1, Secure Connections f4 to h7),
// private address hashing and link-layer packet encryption. The stack model, the link layer and
// the simulated central all use it; nothing else here calls mbedTLS.
//
// Byte order: every key, random, value and address at this interface is in air order, least
// significant octet first, as SMP PDUs, LL PDUs and the stack's records (gap_sec_key, rand_nb,
// bd_addr) carry them, so a field can go from a PDU to a function and back unchanged. The turn to
// the most-significant-first order in which these functions are defined happens inside
// crypto.cpp and nowhere else. Octet strings that are not numbers (a CCM nonce, additional data,
// payloads, whole PDUs) go in and out as they are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vchip/ble_link.h"

namespace vchip::crypto {

using Bytes = std::vector<uint8_t>;
using Value128 = std::array<uint8_t, 16>; // keys, randoms, confirm and check values
using Value256 = std::array<uint8_t, 32>; // P-256 coordinates, private keys, DHKey
using In128 = std::span<const uint8_t, 16>;
using In256 = std::span<const uint8_t, 32>;
using In64 = std::span<const uint8_t, 8>;
using InAddr = std::span<const uint8_t, 6>;
using Address = std::array<uint8_t, 6>;

// ---- Deterministic random bits ----
// A CTR_DRBG (AES-256) whose entropy input derives from the seed alone and whose personalization
// string is the label: the same seed and label give the same bytes on every run and machine, and
// two labels give unrelated streams from one seed. Not a source of real entropy, by design.
class Drbg {
public:
    Drbg(uint64_t seed, std::string_view label);
    ~Drbg();
    Drbg(const Drbg &) = delete;
    Drbg &operator=(const Drbg &) = delete;

    // False only when the DRBG failed; the buffer then holds nothing usable.
    bool fill(uint8_t *buffer, size_t n);
    // The mbedTLS random callback over a Drbg (p_rng is the Drbg).
    static int mbedtls_random(void *drbg, unsigned char *out, size_t n);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- Block cipher and MACs ----
// AES-128 of one block.
Value128 e(In128 key, In128 plaintext);
// AES-CMAC (RFC 4493). The message is one number in air order, as each pairing function's
// concatenation is: its least significant octet first.
Value128 aes_cmac(In128 key, std::span<const uint8_t> message);

// AES-CCM with a 4-octet MIC and a 13-octet nonce, as the link layer uses it. Encrypt writes as
// many octets to out as `in` has, and the MIC; decrypt writes the plaintext, or returns false with
// out zeroed when the MIC does not match.
constexpr size_t CCM_NONCE_SIZE = 13;
constexpr size_t MIC_SIZE = 4;
void ccm_encrypt(In128 key, std::span<const uint8_t, CCM_NONCE_SIZE> nonce, std::span<const uint8_t> aad,
                 std::span<const uint8_t> in, uint8_t *out, uint8_t mic[MIC_SIZE]);
bool ccm_decrypt(In128 key, std::span<const uint8_t, CCM_NONCE_SIZE> nonce, std::span<const uint8_t> aad,
                 std::span<const uint8_t> in, const uint8_t mic[MIC_SIZE], uint8_t *out);

// ---- P-256 ----
// Coordinates as the Pairing Public Key PDU carries them: X then Y, each least significant
// octet first.
struct PublicKey {
    Value256 x{}, y{};
};
struct KeyPair {
    Value256 private_key{};
    PublicKey public_key;
};
// A fresh key pair drawn from the DRBG; false when the DRBG failed.
bool generate_key_pair(Drbg &drbg, KeyPair &out);
// The public key of a private key; false when the private key is not in [1, n-1].
bool public_key_of(In256 private_key, PublicKey &out);
// Whether a received public key is a point on the curve (not the point at infinity).
bool valid_public_key(const PublicKey &key);
// DHKey: the X coordinate of private_key times the peer's point. False when the peer's key is
// not on the curve (a pairing must then fail) or the private key is invalid.
bool dh_key(In256 private_key, const PublicKey &peer, Value256 &dhkey);

// ---- LE legacy pairing ----
// The confirm value: k is TK, r the random (Mrand or Srand), preq and pres the Pairing Request and
// Response PDUs as sent (code octet first), ia/ra the initiator's and responder's addresses (the
// type gives iat and rat).
constexpr size_t PAIRING_PDU_SIZE = 7;
Value128 c1(In128 k, In128 r, std::span<const uint8_t, PAIRING_PDU_SIZE> preq,
            std::span<const uint8_t, PAIRING_PDU_SIZE> pres, const ble::Address &ia, const ble::Address &ra);
// The key from two randoms: STK = s1(TK, Srand, Mrand).
Value128 s1(In128 k, In128 r1, In128 r2);

// ---- LE Secure Connections ----
// Confirm value: Ca/Cb = f4(PKax/PKbx, PKbx/PKax, Na/Nb, z), z = 0 for Just Works and numeric
// comparison, 0x80 | bit for each passkey bit.
Value128 f4(In256 u, In256 v, In128 x, uint8_t z);
struct F5Keys {
    Value128 mac_key, ltk;
};
// MacKey and LTK from the DHKey, both nonces and both addresses (A1 the initiator's).
F5Keys f5(In256 w, In128 n1, In128 n2, const ble::Address &a1, const ble::Address &a2);
// DHKey check value. io_cap is the IO capability, OOB flag and AuthReq octets in the order a
// Pairing Request or Response carries them (its octets 1 to 3).
Value128 f6(In128 w, In128 n1, In128 n2, In128 r, std::span<const uint8_t, 3> io_cap, const ble::Address &a1,
            const ble::Address &a2);
// The numeric comparison value g2(PKax, PKbx, Na, Nb); the user sees its last six decimal digits.
uint32_t g2(In256 u, In256 v, In128 x, In128 y);
constexpr uint32_t comparison_digits(uint32_t g2_value) { return g2_value % 1000000u; }
// Key conversion. The key id is a number whose octets read as its ASCII name
// (0x6c656272 is "lebr"), as the pairing functions define them.
Value128 h6(In128 w, uint32_t key_id);
Value128 h7(In128 salt, In128 w);

// ---- Private addresses ----
// The random address hash: the low 24 bits of e(k, r) with r padded with zeros, in air order.
std::array<uint8_t, 3> ah(In128 k, std::span<const uint8_t, 3> r);
// A resolvable private address from an IRK and three random octets (air order): its top two bits
// are set to 0b01 whatever prand holds. Returns false when the remaining 22 bits of prand are all
// zero or all one, which an address may not use.
bool make_rpa(In128 irk, std::span<const uint8_t, 3> prand, Address &out);
// Whether a random address is resolvable private and was made with this IRK.
bool rpa_resolves(InAddr address, In128 irk);

// ---- Link-layer encryption ----
// The session key SK = e(LTK, SKDs || SKDm), from the SKD halves as LL_ENC_REQ and LL_ENC_RSP
// carry them.
Value128 session_key(In128 ltk, In64 skd_m, In64 skd_s);

enum class Direction : uint8_t { PERIPHERAL_TO_CENTRAL = 0, CENTRAL_TO_PERIPHERAL = 1 };
constexpr uint64_t PACKET_COUNTER_MAX = (uint64_t{1} << 39) - 1;

// One link's encryption: the session key and the IV, IVm then IVs as LL_ENC_REQ and LL_ENC_RSP
// carry them (4 octets each).
struct LlSession {
    Value128 sk{};
    std::array<uint8_t, 8> iv{};
};
LlSession ll_session(In128 sk, std::span<const uint8_t, 4> iv_m, std::span<const uint8_t, 4> iv_s);

// Encrypts a data channel PDU given as header and payload as on air (a two-octet header): the
// header's first octet stays, the length grows by 4, the payload becomes ciphertext and the MIC
// follows. `counter` is the sender's packet counter for this direction. Returns an empty vector
// for a PDU that cannot be encrypted: an empty payload (sent in the clear and not counted), a
// length octet that disagrees with the size, a payload over 247 octets or a counter over 39 bits.
Bytes ll_encrypt(const LlSession &s, uint64_t counter, Direction dir, std::span<const uint8_t> pdu);
// The reverse, on a received PDU: false when the MIC does not match (or the PDU is too short to
// carry one, or malformed as above); `plain` then stays empty.
bool ll_decrypt(const LlSession &s, uint64_t counter, Direction dir, std::span<const uint8_t> pdu, Bytes &plain);
// The 13-octet nonce: the counter's 39 bits and the direction bit, then the IV.
std::array<uint8_t, CCM_NONCE_SIZE> ll_nonce(const LlSession &s, uint64_t counter, Direction dir);

} // namespace vchip::crypto
