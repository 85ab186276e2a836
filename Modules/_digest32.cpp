// The _digest32 module: SHA-256 and SHA-224 hash objects, one state record and one
// transform for both (SHA-224 starts from its own values and keeps 28 bytes of the
// digest). The 64 rounds are written out, eight to a group, with the message schedule
// computed in place in a sixteen-word ring.
#include "digest_object.hpp"

namespace {

using namespace zv::digest;

struct Sha256State {
    uint32_t digest[8];
    uint32_t count_lo, count_hi;  // message length in bits
    unsigned char data[64];       // the block being filled
    // Kept for the record's layout. The transform reads the words of data with
    // big-endian loads on every host, so nothing is ever swapped and this stays 0.
    int endianness;
    int local;  // bytes waiting in data
    int digestsize;
};

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

#define SHA256_S0(x) (rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22))
#define SHA256_S1(x) (rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25))
#define SHA256_G0(x) (rotr32(x, 7) ^ rotr32(x, 18) ^ ((x) >> 3))
#define SHA256_G1(x) (rotr32(x, 17) ^ rotr32(x, 19) ^ ((x) >> 10))
#define SHA256_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define SHA256_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
// Word i of the schedule: loaded for i < 16, else computed over the word it replaces.
#define SHA256_W(i)                                                                      \
    ((i) < 16 ? w[(i) & 15]                                                              \
              : (w[(i) & 15] += SHA256_G1(w[((i) - 2) & 15]) + w[((i) - 7) & 15] +       \
                                SHA256_G0(w[((i) - 15) & 15])))
#define SHA256_R(a, b, c, d, e, f, g, h, i)                                    \
    t = h + SHA256_S1(e) + SHA256_CH(e, f, g) + K[i] + SHA256_W(i);            \
    d += t;                                                                    \
    h = t + SHA256_S0(a) + SHA256_MAJ(a, b, c);
// Eight rounds, the working variables turned one place each round.
#define SHA256_EIGHT(i)                           \
    SHA256_R(a, b, c, d, e, f, g, h, i)           \
    SHA256_R(h, a, b, c, d, e, f, g, i + 1)       \
    SHA256_R(g, h, a, b, c, d, e, f, i + 2)       \
    SHA256_R(f, g, h, a, b, c, d, e, i + 3)       \
    SHA256_R(e, f, g, h, a, b, c, d, i + 4)       \
    SHA256_R(d, e, f, g, h, a, b, c, i + 5)       \
    SHA256_R(c, d, e, f, g, h, a, b, i + 6)       \
    SHA256_R(b, c, d, e, f, g, h, a, i + 7)

void sha_transform(Sha256State* s) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = load_be32(s->data + 4 * i);
    uint32_t a = s->digest[0], b = s->digest[1], c = s->digest[2], d = s->digest[3];
    uint32_t e = s->digest[4], f = s->digest[5], g = s->digest[6], h = s->digest[7];
    uint32_t t;
    SHA256_EIGHT(0)
    SHA256_EIGHT(8)
    SHA256_EIGHT(16)
    SHA256_EIGHT(24)
    SHA256_EIGHT(32)
    SHA256_EIGHT(40)
    SHA256_EIGHT(48)
    SHA256_EIGHT(56)
    s->digest[0] += a;
    s->digest[1] += b;
    s->digest[2] += c;
    s->digest[3] += d;
    s->digest[4] += e;
    s->digest[5] += f;
    s->digest[6] += g;
    s->digest[7] += h;
}

#undef SHA256_S0
#undef SHA256_S1
#undef SHA256_G0
#undef SHA256_G1
#undef SHA256_CH
#undef SHA256_MAJ
#undef SHA256_W
#undef SHA256_R
#undef SHA256_EIGHT

void start(Sha256State* s, const uint32_t (&iv)[8], int digestsize) {
    std::memcpy(s->digest, iv, sizeof s->digest);
    s->count_lo = 0;
    s->count_hi = 0;
    s->local = 0;
    s->endianness = 0;
    s->digestsize = digestsize;
}

void sha_init(Sha256State* s) {
    static constexpr uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    start(s, iv, 32);
}

void sha224_init(Sha256State* s) {
    static constexpr uint32_t iv[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                       0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
    start(s, iv, 28);
}

constexpr auto sha_update = sha2_update<Sha256State, sha_transform>;
constexpr auto sha_final = sha2_final<Sha256State, sha_transform, uint32_t>;
constexpr char kSha256[] = "SHA256";
constexpr char kSha224[] = "SHA224";
using Sha256 = Sha2Family<Sha256State, 64, 32, sha_update, sha_final, kSha256, kSha224>;

ZvTypeInstance SHA224type = digest_type<Sha256>("_digest32.sha224");
ZvTypeInstance SHA256type = digest_type<Sha256>("_digest32.sha256");

ZvMethodEntry sha256_functions[] = {
    {"sha256", kw_fn(digest_new<Sha256, &SHA256type, sha_init>),
     METH_POSITIONAL | METH_WITH_KEYWORDS, "Return a new SHA-256 hash object; optionally initialized with a string."},
    {"sha224", kw_fn(digest_new<Sha256, &SHA224type, sha224_init>),
     METH_POSITIONAL | METH_WITH_KEYWORDS, "Return a new SHA-224 hash object; optionally initialized with a string."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef sha256_module = {ZvModuleDefHead_INIT, "_digest32", nullptr, -1, sha256_functions, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__digest32(void) {
    static ZvTypeInstance* const types[] = {&SHA224type, &SHA256type};
    return digest_module(&sha256_module, types);
}
