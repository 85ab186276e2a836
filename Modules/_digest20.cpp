// The _digest20 module: SHA-1 hash objects. The eighty rounds are written out, five to a
// line, with the message schedule kept in a sixteen-word ring; message words are read
// big-endian from the block wherever it lies.
#include "digest_object.hpp"

namespace {

using namespace zv::digest;

struct Sha1State {
    uint64_t length;  // bits compressed so far (the buffered bytes are added at the end)
    uint32_t state[5];
    uint32_t curlen;  // bytes waiting in buf
    unsigned char buf[64];
};

// Word i of the schedule, i >= 16, computed over the word it replaces in the ring.
#define SHA1_W(i) (w[(i) & 15] = rotl32(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
#define SHA1_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define SHA1_PARITY(x, y, z) ((x) ^ (y) ^ (z))
#define SHA1_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define SHA1_R(f, word, k, a, b, c, d, e) \
    e += rotl32(a, 5) + f(b, c, d) + (word) + (k);  \
    b = rotl32(b, 30);
// Five rounds, the working variables turned one place each round.
#define SHA1_FIVE(f, wf, k, i)               \
    SHA1_R(f, wf(i), k, a, b, c, d, e)       \
    SHA1_R(f, wf(i + 1), k, e, a, b, c, d)   \
    SHA1_R(f, wf(i + 2), k, d, e, a, b, c)   \
    SHA1_R(f, wf(i + 3), k, c, d, e, a, b)   \
    SHA1_R(f, wf(i + 4), k, b, c, d, e, a)
#define SHA1_LOADED(i) w[i]

void sha1_compress(Sha1State* md, const unsigned char* block) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) w[i] = load_be32(block + 4 * i);
    uint32_t a = md->state[0], b = md->state[1], c = md->state[2], d = md->state[3], e = md->state[4];

    SHA1_FIVE(SHA1_CH, SHA1_LOADED, 0x5a827999, 0)
    SHA1_FIVE(SHA1_CH, SHA1_LOADED, 0x5a827999, 5)
    SHA1_FIVE(SHA1_CH, SHA1_LOADED, 0x5a827999, 10)
    SHA1_R(SHA1_CH, w[15], 0x5a827999, a, b, c, d, e)
    SHA1_R(SHA1_CH, SHA1_W(16), 0x5a827999, e, a, b, c, d)
    SHA1_R(SHA1_CH, SHA1_W(17), 0x5a827999, d, e, a, b, c)
    SHA1_R(SHA1_CH, SHA1_W(18), 0x5a827999, c, d, e, a, b)
    SHA1_R(SHA1_CH, SHA1_W(19), 0x5a827999, b, c, d, e, a)

    SHA1_FIVE(SHA1_PARITY, SHA1_W, 0x6ed9eba1, 20)
    SHA1_FIVE(SHA1_PARITY, SHA1_W, 0x6ed9eba1, 25)
    SHA1_FIVE(SHA1_PARITY, SHA1_W, 0x6ed9eba1, 30)
    SHA1_FIVE(SHA1_PARITY, SHA1_W, 0x6ed9eba1, 35)

    SHA1_FIVE(SHA1_MAJ, SHA1_W, 0x8f1bbcdc, 40)
    SHA1_FIVE(SHA1_MAJ, SHA1_W, 0x8f1bbcdc, 45)
    SHA1_FIVE(SHA1_MAJ, SHA1_W, 0x8f1bbcdc, 50)
    SHA1_FIVE(SHA1_MAJ, SHA1_W, 0x8f1bbcdc, 55)

    SHA1_FIVE(SHA1_PARITY, SHA1_W, 0xca62c1d6, 60)
    SHA1_FIVE(SHA1_PARITY, SHA1_W, 0xca62c1d6, 65)
    SHA1_FIVE(SHA1_PARITY, SHA1_W, 0xca62c1d6, 70)
    SHA1_FIVE(SHA1_PARITY, SHA1_W, 0xca62c1d6, 75)

    md->state[0] += a;
    md->state[1] += b;
    md->state[2] += c;
    md->state[3] += d;
    md->state[4] += e;
}

#undef SHA1_W
#undef SHA1_CH
#undef SHA1_PARITY
#undef SHA1_MAJ
#undef SHA1_R
#undef SHA1_FIVE
#undef SHA1_LOADED

void sha1_init(Sha1State* md) {
    static constexpr uint32_t iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    block_start(md, iv);
}

constexpr char kSha1[] = "SHA1";
using Sha1 = BlockFamily<Sha1State, sha1_compress, store_be64, store_be32, kSha1>;

ZvTypeInstance SHA1type = digest_type<Sha1>("_digest20.sha1");

ZvMethodEntry sha1_functions[] = {
    {"sha1", kw_fn(digest_new<Sha1, &SHA1type, sha1_init>),
     METH_POSITIONAL | METH_WITH_KEYWORDS, "Return a new SHA1 hash object; optionally initialized with a string."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef sha1_module = {ZvModuleDefHead_INIT, "_digest20", nullptr, -1, sha1_functions, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__digest20(void) {
    static ZvTypeInstance* const types[] = {&SHA1type};
    return digest_module(&sha1_module, types);
}
