/*
 * Computes the Bluetooth LE pairing functions, private-address hashes and link-layer encryption on
 * top of mbedTLS. Keys and values come in least significant octet first; the pairing functions
 * turn them round, build a message most significant first, run AES or AES-CMAC and turn the result
 * back. The P-256 functions need no turning, because their numbers are read and written little
 * endian. For a link, a session key and two IV halves make an LlSession, which ll_encrypt and
 * ll_decrypt use with a counter and direction that the caller keeps. Random numbers come from a
 * seeded generator, so equal seeds and labels repeat the same stream.
 */
#include "vchip/crypto.h"

#include <mbedtls/aes.h>
#include <mbedtls/ccm.h>
#include <mbedtls/cipher.h>
#include <mbedtls/cmac.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>

#include <algorithm>
#include <cstring>

namespace vchip::crypto {
namespace {

// The pairing functions are defined on most-significant-first numbers. The msb_ helpers work in
// that order; the public functions turn their air-order arguments and results around them.
Value128 reversed(In128 v)
{
    Value128 r;
    std::reverse_copy(v.begin(), v.end(), r.begin());
    return r;
}

// Appends a value given in air order to a most-significant-first message.
void append_msb(Bytes &m, std::span<const uint8_t> air_order)
{
    // Reverse iterators do the turning: the air-order octets 01 02 03 are appended as 03 02 01.
    m.insert(m.end(), air_order.rbegin(), air_order.rend());
}

// A 56-bit address of f5 and f6: the type octet, then the address.
void append_address_msb(Bytes &m, const ble::Address &a)
{
    m.push_back(a.type);
    append_msb(m, a.addr);
}

Value128 msb_e(const Value128 &key, const Value128 &plaintext)
{
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_enc(&ctx, key.data(), 128);
    Value128 out;
    mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, plaintext.data(), out.data());
    mbedtls_aes_free(&ctx);
    return out;
}

// CMAC in mbedTLS is built on the single-block cipher, hence the ECB cipher type. Key and message
// must already be most significant first, and so is the result.
Value128 msb_cmac(const Value128 &key, const Bytes &message)
{
    const mbedtls_cipher_info_t *aes = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_ECB);
    Value128 out;
    mbedtls_cipher_cmac(aes, key.data(), 128, message.data(), message.size(), out.data());
    return out;
}

// msb and air are the same reversal; the two names record which order the result is in.
Value128 msb(In128 air_order) { return reversed(air_order); }
Value128 air(const Value128 &msb_order) { return reversed(msb_order); }

// ---- P-256 through mbedTLS's numbers, which read and write little endian directly ----
struct Curve {
    // Owns the group's allocations, so the early returns in the callers release them. Copying is
    // deleted because two copies would free the same memory; Mpi and Point follow the same
    // pattern.
    mbedtls_ecp_group grp;
    Curve()
    {
        mbedtls_ecp_group_init(&grp);
        mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1);
    }
    ~Curve() { mbedtls_ecp_group_free(&grp); }
    Curve(const Curve &) = delete;
    Curve &operator=(const Curve &) = delete;
};

struct Mpi {
    mbedtls_mpi v;
    Mpi() { mbedtls_mpi_init(&v); }
    ~Mpi() { mbedtls_mpi_free(&v); }
    Mpi(const Mpi &) = delete;
    Mpi &operator=(const Mpi &) = delete;
};

struct Point {
    mbedtls_ecp_point p;
    Point() { mbedtls_ecp_point_init(&p); }
    ~Point() { mbedtls_ecp_point_free(&p); }
    Point(const Point &) = delete;
    Point &operator=(const Point &) = delete;
};

// Z = 1 marks the coordinates as affine, which mbedTLS expects of an input point. Success only
// means the numbers were read; whether the point lies on the curve is for mbedtls_ecp_check_pubkey
// to decide.
bool read_point(const PublicKey &key, Point &out)
{
    return mbedtls_mpi_read_binary_le(&out.p.X, key.x.data(), key.x.size()) == 0 &&
           mbedtls_mpi_read_binary_le(&out.p.Y, key.y.data(), key.y.size()) == 0 &&
           mbedtls_mpi_lset(&out.p.Z, 1) == 0;
}

// Expects a normalized point (Z = 1), as mbedTLS's multiplication and key generation deliver.
// Values shorter than the field are padded with zeros at the end, the most significant side.
bool write_point(const Point &p, PublicKey &out)
{
    return mbedtls_mpi_write_binary_le(&p.p.X, out.x.data(), out.x.size()) == 0 &&
           mbedtls_mpi_write_binary_le(&p.p.Y, out.y.data(), out.y.size()) == 0;
}

// The check admits only scalars from 1 to the group order minus 1, so a zero key gives false.
bool read_private(const Curve &c, In256 key, Mpi &out)
{
    return mbedtls_mpi_read_binary_le(&out.v, key.data(), key.size()) == 0 &&
           mbedtls_ecp_check_privkey(&c.grp, &out.v) == 0;
}

// Blinding randomness for the point multiplications: their results do not depend on it, and a
// fixed stream keeps the runs free of any outside source.
Drbg &blinding()
{
    static Drbg d(0, "p256 blinding");
    return d;
}

// ---- Link layer ----
constexpr size_t LL_MAX_PAYLOAD = 251;
// The cleared bits can differ when a PDU is sent again, so they must stay out of the authenticated
// data. For example, a first octet of 0x0E is authenticated as 0x02.
constexpr uint8_t LL_AAD_MASK = 0xE3; // NESN, SN and MD do not count

// The second octet must match the octets that follow the header: a PDU of 7 octets needs a 5
// there. The length is written only on success.
bool ll_pdu_ok(std::span<const uint8_t> pdu, size_t &length)
{
    if (pdu.size() < 2 || pdu[1] != pdu.size() - 2)
        return false;
    length = pdu[1];
    return true;
}

} // namespace

// ---- Drbg ----
struct Drbg::State {
    mbedtls_ctr_drbg_context ctx;
    // The DRBG context keeps a pointer to this field and reads it again at each reseed, so it must
    // live at a fixed address as long as ctx does.
    uint64_t seed;
    bool seeded;
};

namespace {
// The entropy the DRBG asks for (at seeding and at each reseed): the seed's octets, repeated. The
// label goes in as the personalization string, which keeps every seed and label pair apart.
int seed_entropy(void *p, unsigned char *out, size_t n)
{
    uint64_t seed = *static_cast<const uint64_t *>(p);
    // Least significant octet first, starting over after eight: seed 0x0102 gives 02 01 00 00 00
    // 00 00 00 02 01 and so on.
    for (size_t i = 0; i < n; i++)
        out[i] = static_cast<uint8_t>(seed >> (8 * (i % 8)));
    return 0;
}
} // namespace

Drbg::Drbg(uint64_t seed, std::string_view label) : state_(std::make_unique<State>())
{
    state_->seed = seed;
    mbedtls_ctr_drbg_init(&state_->ctx);
    // A constructor has no result to return, so a failed seeding is remembered here and makes each
    // later fill return false.
    state_->seeded = mbedtls_ctr_drbg_seed(&state_->ctx, seed_entropy, &state_->seed,
                                           reinterpret_cast<const unsigned char *>(label.data()), label.size()) == 0;
}

Drbg::~Drbg() { mbedtls_ctr_drbg_free(&state_->ctx); }

bool Drbg::fill(uint8_t *buffer, size_t n)
{
    if (!state_->seeded)
        return false;
    // mbedTLS refuses requests above its limit, so larger ones are split: with a limit of 1024,
    // 2500 octets are drawn as 1024, 1024 and 452. If a later chunk fails, the earlier ones are
    // already in the buffer.
    while (n > 0) {
        size_t chunk = std::min<size_t>(n, MBEDTLS_CTR_DRBG_MAX_REQUEST);
        if (mbedtls_ctr_drbg_random(&state_->ctx, buffer, chunk) != 0)
            return false;
        buffer += chunk;
        n -= chunk;
    }
    return true;
}

// Adapts fill to the random callback of mbedTLS, where 0 means success. The context pointer must
// be a Drbg.
int Drbg::mbedtls_random(void *drbg, unsigned char *out, size_t n)
{
    return static_cast<Drbg *>(drbg)->fill(out, n) ? 0 : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
}

// ---- Block cipher and MACs ----
Value128 e(In128 key, In128 plaintext) { return air(msb_e(msb(key), msb(plaintext))); }

Value128 aes_cmac(In128 key, std::span<const uint8_t> message)
{
    Bytes m;
    // The message is reversed as a whole, as one long number, not block by block.
    append_msb(m, message);
    return air(msb_cmac(msb(key), m));
}

// Only the key is turned round; nonce, additional data and payload go in as they stand. The output
// takes in.size() octets, and the MIC is written separately.
void ccm_encrypt(In128 key, std::span<const uint8_t, CCM_NONCE_SIZE> nonce, std::span<const uint8_t> aad,
                 std::span<const uint8_t> in, uint8_t *out, uint8_t mic[MIC_SIZE])
{
    Value128 k = msb(key);
    mbedtls_ccm_context ctx;
    mbedtls_ccm_init(&ctx);
    mbedtls_ccm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, k.data(), 128);
    mbedtls_ccm_encrypt_and_tag(&ctx, in.size(), nonce.data(), nonce.size(), aad.data(), aad.size(), in.data(), out,
                                mic, MIC_SIZE);
    mbedtls_ccm_free(&ctx);
}

// Returns false when the MIC does not match; the output counts only when the result is true.
bool ccm_decrypt(In128 key, std::span<const uint8_t, CCM_NONCE_SIZE> nonce, std::span<const uint8_t> aad,
                 std::span<const uint8_t> in, const uint8_t mic[MIC_SIZE], uint8_t *out)
{
    Value128 k = msb(key);
    mbedtls_ccm_context ctx;
    mbedtls_ccm_init(&ctx);
    mbedtls_ccm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, k.data(), 128);
    int rc = mbedtls_ccm_auth_decrypt(&ctx, in.size(), nonce.data(), nonce.size(), aad.data(), aad.size(), in.data(),
                                      out, mic, MIC_SIZE);
    mbedtls_ccm_free(&ctx);
    return rc == 0;
}

// ---- P-256 ----
bool generate_key_pair(Drbg &drbg, KeyPair &out)
{
    Curve c;
    Mpi d;
    Point q;
    // The private key is drawn from the caller's generator, so the pair depends on its seed, its
    // label and how much has been drawn before.
    if (mbedtls_ecp_gen_keypair(&c.grp, &d.v, &q.p, Drbg::mbedtls_random, &drbg) != 0)
        return false;
    return mbedtls_mpi_write_binary_le(&d.v, out.private_key.data(), out.private_key.size()) == 0 &&
           write_point(q, out.public_key);
}

bool public_key_of(In256 private_key, PublicKey &out)
{
    Curve c;
    Mpi d;
    Point q;
    if (!read_private(c, private_key, d))
        return false;
    if (mbedtls_ecp_mul(&c.grp, &q.p, &d.v, &c.grp.G, Drbg::mbedtls_random, &blinding()) != 0)
        return false;
    return write_point(q, out);
}

bool valid_public_key(const PublicKey &key)
{
    Curve c;
    Point q;
    return read_point(key, q) && mbedtls_ecp_check_pubkey(&c.grp, &q.p) == 0;
}

bool dh_key(In256 private_key, const PublicKey &peer, Value256 &dhkey)
{
    Curve c;
    Mpi d, z;
    Point q;
    // The peer's point is checked before the private key is multiplied with it, so a point off the
    // curve yields false and no shared value.
    if (!read_private(c, private_key, d) || !read_point(peer, q) || mbedtls_ecp_check_pubkey(&c.grp, &q.p) != 0)
        return false;
    if (mbedtls_ecdh_compute_shared(&c.grp, &z.v, &q.p, &d.v, Drbg::mbedtls_random, &blinding()) != 0)
        return false;
    // The shared value is the X coordinate alone, written little endian like the other keys.
    return mbedtls_mpi_write_binary_le(&z.v, dhkey.data(), dhkey.size()) == 0;
}

// ---- LE legacy pairing ----
Value128 c1(In128 k, In128 r, std::span<const uint8_t, PAIRING_PDU_SIZE> preq,
            std::span<const uint8_t, PAIRING_PDU_SIZE> pres, const ble::Address &ia, const ble::Address &ra)
{
    Bytes p1; // pres || preq || rat || iat
    append_msb(p1, pres);
    append_msb(p1, preq);
    p1.push_back(ra.type);
    p1.push_back(ia.type);
    Bytes p2(4, 0); // padding || ia || ra
    append_msb(p2, ia.addr);
    append_msb(p2, ra.addr);

    // Computes e(k, e(k, r ^ p1) ^ p2). Both pads must fill a 16-octet block: p1 is two 7-octet
    // PDUs and two type octets, p2 is 4 zeros and two 6-octet addresses.
    Value128 key = msb(k), block = msb(r);
    for (size_t i = 0; i < block.size(); i++)
        block[i] ^= p1[i];
    block = msb_e(key, block);
    for (size_t i = 0; i < block.size(); i++)
        block[i] ^= p2[i];
    return air(msb_e(key, block));
}

Value128 s1(In128 k, In128 r1, In128 r2)
{
    // r1' || r2': the least significant halves, which lead in air order.
    Value128 r;
    std::copy_n(r2.begin(), 8, r.begin());
    std::copy_n(r1.begin(), 8, r.begin() + 8);
    // r is still in air order here; e turns it round, which puts the half from r1 in front.
    return e(k, r);
}

// ---- LE Secure Connections ----
Value128 f4(In256 u, In256 v, In128 x, uint8_t z)
{
    Bytes m;
    append_msb(m, u);
    append_msb(m, v);
    m.push_back(z);
    return air(msb_cmac(msb(x), m));
}

F5Keys f5(In256 w, In128 n1, In128 n2, const ble::Address &a1, const ble::Address &a2)
{
    static constexpr Value128 SALT = {0x6c, 0x88, 0x83, 0x91, 0xaa, 0xf5, 0xa5, 0x38,
                                      0x60, 0x37, 0x0b, 0xdb, 0x5a, 0x60, 0x83, 0xbe};
    Bytes dhkey;
    append_msb(dhkey, w);
    // SALT is written most significant first already, so it goes in without msb(). The result t is
    // the key for both derivations and stays in that order.
    Value128 t = msb_cmac(SALT, dhkey);

    auto derive = [&](uint8_t counter) {
        Bytes m = {counter, 0x62, 0x74, 0x6c, 0x65}; // counter, keyID "btle"
        append_msb(m, n1);
        append_msb(m, n2);
        append_address_msb(m, a1);
        append_address_msb(m, a2);
        m.push_back(0x01); // Length: 256 bits
        m.push_back(0x00);
        return air(msb_cmac(t, m));
    };
    // The two keys differ only in the leading counter octet of an otherwise equal 53-octet
    // message.
    return {derive(0), derive(1)};
}

Value128 f6(In128 w, In128 n1, In128 n2, In128 r, std::span<const uint8_t, 3> io_cap, const ble::Address &a1,
            const ble::Address &a2)
{
    Bytes m;
    append_msb(m, n1);
    append_msb(m, n2);
    append_msb(m, r);
    append_msb(m, io_cap); // AuthReq, OOB flag, IO capability
    append_address_msb(m, a1);
    append_address_msb(m, a2);
    return air(msb_cmac(msb(w), m));
}

uint32_t g2(In256 u, In256 v, In128 x, In128 y)
{
    Bytes m;
    append_msb(m, u);
    append_msb(m, v);
    append_msb(m, y);
    Value128 mac = msb_cmac(msb(x), m);
    // Keeps the last four octets, the MAC modulo 2^32: 00 0F 42 40 gives 1000000. The value is not
    // cut down to six decimal digits here.
    return static_cast<uint32_t>(mac[12]) << 24 | static_cast<uint32_t>(mac[13]) << 16 |
           static_cast<uint32_t>(mac[14]) << 8 | mac[15];
}

Value128 h6(In128 w, uint32_t key_id)
{
    // The shifts lay the identifier out most significant first whatever the host's byte order:
    // 0x01020304 becomes 01 02 03 04.
    Bytes m = {static_cast<uint8_t>(key_id >> 24), static_cast<uint8_t>(key_id >> 16),
               static_cast<uint8_t>(key_id >> 8), static_cast<uint8_t>(key_id)};
    return air(msb_cmac(msb(w), m));
}

// The salt is the CMAC key and w the message, while in h6 w is the key.
Value128 h7(In128 salt, In128 w)
{
    Bytes m;
    append_msb(m, w);
    return air(msb_cmac(msb(salt), m));
}

// ---- Private addresses ----
std::array<uint8_t, 3> ah(In128 k, std::span<const uint8_t, 3> r)
{
    Value128 padded{};
    std::copy(r.begin(), r.end(), padded.begin()); // air order: r is the least significant part
    Value128 h = e(k, padded);
    // The hash is the block modulo 2^24, which in air order is its first three octets.
    return {h[0], h[1], h[2]};
}

bool make_rpa(In128 irk, std::span<const uint8_t, 3> prand, Address &out)
{
    // The top two bits are forced to 01, the mark of a resolvable address: 0xFF becomes 0x7F and
    // 0x00 becomes 0x40.
    std::array<uint8_t, 3> p = {prand[0], prand[1], static_cast<uint8_t>((prand[2] & 0x3F) | 0x40)};
    bool all_zero = p[0] == 0x00 && p[1] == 0x00 && p[2] == 0x40;
    bool all_one = p[0] == 0xFF && p[1] == 0xFF && p[2] == 0x7F;
    // The 22 random bits must not be all zeros or all ones. Such a prand is refused with out
    // untouched, and the caller has to supply another.
    if (all_zero || all_one)
        return false;
    std::array<uint8_t, 3> hash = ah(irk, p);
    out = {hash[0], hash[1], hash[2], p[0], p[1], p[2]};
    return true;
}

bool rpa_resolves(InAddr address, In128 irk)
{
    // Other address kinds are turned away before any AES work is done; a top octet of 0xC5, for
    // example, fails here.
    if ((address[5] & 0xC0) != 0x40)
        return false;
    std::array<uint8_t, 3> hash = ah(irk, address.subspan<3, 3>());
    // Compares the three low octets with the recomputed hash. With 24 bits, an unrelated key can
    // match by chance, about once in 16 million tries.
    return std::equal(hash.begin(), hash.end(), address.begin());
}

// ---- Link-layer encryption ----
Value128 session_key(In128 ltk, In64 skd_m, In64 skd_s)
{
    Value128 skd; // SKDs || SKDm: SKDm is the less significant half
    std::copy(skd_m.begin(), skd_m.end(), skd.begin());
    std::copy(skd_s.begin(), skd_s.end(), skd.begin() + 8);
    return e(ltk, skd);
}

LlSession ll_session(In128 sk, std::span<const uint8_t, 4> iv_m, std::span<const uint8_t, 4> iv_s)
{
    LlSession s;
    // The key is stored in air order, since ccm_encrypt and ccm_decrypt turn it round themselves.
    std::copy(sk.begin(), sk.end(), s.sk.begin());
    std::copy(iv_m.begin(), iv_m.end(), s.iv.begin());
    std::copy(iv_s.begin(), iv_s.end(), s.iv.begin() + 4);
    return s;
}

std::array<uint8_t, CCM_NONCE_SIZE> ll_nonce(const LlSession &s, uint64_t counter, Direction dir)
{
    std::array<uint8_t, CCM_NONCE_SIZE> n{};
    for (int i = 0; i < 5; i++)
        n[i] = static_cast<uint8_t>(counter >> (8 * i));
    // Bit 39 carries the direction, so the two sides never share a nonce at equal counters.
    // Counter 0x0102 from the central starts the nonce with 02 01 00 00 80, and the IV follows.
    n[4] = static_cast<uint8_t>((n[4] & 0x7F) | (dir == Direction::CENTRAL_TO_PERIPHERAL ? 0x80 : 0x00));
    std::copy(s.iv.begin(), s.iv.end(), n.begin() + 5);
    return n;
}

Bytes ll_encrypt(const LlSession &s, uint64_t counter, Direction dir, std::span<const uint8_t> pdu)
{
    size_t length = 0;
    // An empty payload is refused, since such PDUs are sent without a MIC. The limit includes the
    // MIC, so the longest plaintext is LL_MAX_PAYLOAD - MIC_SIZE octets. Refusal is reported as an
    // empty result.
    if (!ll_pdu_ok(pdu, length) || length == 0 || length + MIC_SIZE > LL_MAX_PAYLOAD || counter > PACKET_COUNTER_MAX)
        return {};
    Bytes out(2 + length + MIC_SIZE);
    out[0] = pdu[0];
    // The length field on air counts the MIC too; ll_decrypt subtracts it again.
    out[1] = static_cast<uint8_t>(length + MIC_SIZE);
    uint8_t aad = pdu[0] & LL_AAD_MASK;
    // The ciphertext goes right behind the two header octets and the MIC right behind that. A
    // counter must not be used twice in one direction of a session, because CCM relies on unique
    // nonces.
    ccm_encrypt(s.sk, ll_nonce(s, counter, dir), {&aad, 1}, pdu.subspan(2), out.data() + 2, out.data() + 2 + length);
    return out;
}

bool ll_decrypt(const LlSession &s, uint64_t counter, Direction dir, std::span<const uint8_t> pdu, Bytes &plain)
{
    plain.clear();
    size_t length = 0;
    // At least one octet must remain besides the MIC, which mirrors the refusal of empty payloads
    // in ll_encrypt.
    if (!ll_pdu_ok(pdu, length) || length <= MIC_SIZE || length > LL_MAX_PAYLOAD || counter > PACKET_COUNTER_MAX)
        return false;
    size_t n = length - MIC_SIZE;
    Bytes out(2 + n);
    out[0] = pdu[0];
    out[1] = static_cast<uint8_t>(n);
    uint8_t aad = pdu[0] & LL_AAD_MASK;
    if (!ccm_decrypt(s.sk, ll_nonce(s, counter, dir), {&aad, 1}, pdu.subspan(2, n), pdu.data() + 2 + n,
                     out.data() + 2))
        return false;
    // Handed over only after the MIC has matched; on each failure path plain stays empty.
    plain = std::move(out);
    return true;
}

} // namespace vchip::crypto
