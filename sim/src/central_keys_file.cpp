#include "central_keys_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {
namespace {

// "TBCK", a version byte, then one fixed record per identity.
const uint8_t MAGIC[] = {'T', 'B', 'C', 'K', 1};
constexpr size_t RECORD = 74;
constexpr size_t MAX_RECORDS = 256;

enum : uint8_t { HAS_LTK = 1, HAS_IRK = 2, HAS_CSRK = 4, AUTHENTICATED = 8, SECURE_CONNECTIONS = 16 };

template <size_t N> void put(std::vector<uint8_t> &out, const std::array<uint8_t, N> &a)
{
    out.insert(out.end(), a.begin(), a.end());
}

template <size_t N> void take(const uint8_t *&p, std::array<uint8_t, N> &a)
{
    std::copy(p, p + N, a.begin());
    p += N;
}

void encode(std::vector<uint8_t> &out, const IdentityKey &id, const PeerKeys &k)
{
    put(out, id.addr);
    out.push_back(id.type);
    out.push_back(static_cast<uint8_t>((k.has_ltk ? HAS_LTK : 0) | (k.has_irk ? HAS_IRK : 0) |
                                       (k.has_csrk ? HAS_CSRK : 0) | (k.authenticated ? AUTHENTICATED : 0) |
                                       (k.secure_connections ? SECURE_CONNECTIONS : 0)));
    out.push_back(k.key_size);
    put(out, k.ltk);
    out.push_back(static_cast<uint8_t>(k.ediv));
    out.push_back(static_cast<uint8_t>(k.ediv >> 8));
    put(out, k.rand);
    put(out, k.irk);
    out.insert(out.end(), k.identity.addr, k.identity.addr + 6);
    out.push_back(k.identity.type);
    put(out, k.csrk);
}

bool decode(const uint8_t *p, IdentityKey &id, PeerKeys &k)
{
    take(p, id.addr);
    id.type = *p++;
    uint8_t flags = *p++;
    k.key_size = *p++;
    k.has_ltk = flags & HAS_LTK;
    k.has_irk = flags & HAS_IRK;
    k.has_csrk = flags & HAS_CSRK;
    k.authenticated = flags & AUTHENTICATED;
    k.secure_connections = flags & SECURE_CONNECTIONS;
    take(p, k.ltk);
    k.ediv = static_cast<uint16_t>(p[0] | p[1] << 8);
    p += 2;
    take(p, k.rand);
    take(p, k.irk);
    std::copy(p, p + 6, k.identity.addr);
    p += 6;
    k.identity.type = *p++;
    take(p, k.csrk);
    return id.type <= 1 && k.identity.type <= 1 && k.key_size >= 7 && k.key_size <= 16 && flags < 32;
}

} // namespace

std::vector<uint8_t> encode_central_keys(const CentralKeys &keys)
{
    std::vector<uint8_t> out(std::begin(MAGIC), std::end(MAGIC));
    for (const auto &[id, k] : keys)
        encode(out, id, k);
    return out;
}

bool decode_central_keys(const std::vector<uint8_t> &content, CentralKeys &keys, std::string &error)
{
    const size_t head = sizeof MAGIC;
    if (content.size() < head || !std::equal(MAGIC, MAGIC + head, content.begin()) ||
        (content.size() - head) % RECORD != 0 || (content.size() - head) / RECORD > MAX_RECORDS) {
        error = "not a central keys file (written by --central-keys)";
        return false;
    }
    keys.clear();
    for (size_t at = head; at < content.size(); at += RECORD) {
        IdentityKey id;
        PeerKeys k;
        if (!decode(content.data() + at, id, k)) {
            error = "damaged record " + std::to_string((at - head) / RECORD);
            return false;
        }
        keys[id] = k;
    }
    return true;
}

KeysFile read_central_keys(const std::string &path, CentralKeys &keys, std::string &error)
{
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        if (errno == ENOENT)
            return KeysFile::MISSING;
        error = "cannot read central keys file '" + path + "': " + std::strerror(errno);
        return KeysFile::BAD;
    }
    if (!S_ISREG(sb.st_mode)) {
        error = "central keys file '" + path + "' is not a regular file";
        return KeysFile::BAD;
    }
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f.eof() && !f) {
        error = "cannot read central keys file '" + path + "'";
        return KeysFile::BAD;
    }
    std::string why;
    if (!decode_central_keys(content, keys, why)) {
        error = "central keys file '" + path + "': " + why;
        return KeysFile::BAD;
    }
    return KeysFile::LOADED;
}

} // namespace sim
