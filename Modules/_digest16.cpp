// The _digest16 module: MD5 hash objects. The compression function is written out round
// by round; message words are read little-endian from the block wherever it lies.
#include "digest_object.hpp"

namespace {

using namespace zv::digest;

// The hash state between blocks. md5_compress changes only state and leaves length, curlen and buf
// alone, so whoever calls it must keep those three in step with the blocks it hands over.
struct Md5State {
    uint64_t length;  // bits compressed so far (the buffered bytes are added at the end)
    uint32_t state[4];
    uint32_t curlen;  // bytes waiting in buf
    unsigned char buf[64];
};

// One step: a = b + ((a + f(b, c, d) + word + constant) <<< s).
#define MD5_STEP(f, a, b, c, d, k, s, t) \
    a += f(b, c, d) + x[k] + (t);        \
    a = rotl32(a, s) + b;
// Picks bits of y where x is 1 and bits of z where x is 0, without needing a NOT. With x=1100,
// y=1010, z=0110: y^z is 1100, masking with x keeps 1100, and xor with z gives 1010.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The same selection with z as the selector: x where z is 1, y where z is 0.
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Folds one block into the state. It reads exactly 64 bytes at block, so a shorter tail has to be
// padded to full size first.
void md5_compress(Md5State* md, const unsigned char* block) {
    uint32_t x[16];
    // Bytes 01 02 03 04 load as 0x04030201. All sixteen words are unpacked up front because each
    // later round reads them in a different order.
    for (int i = 0; i < 16; i++) x[i] = load_le32(block + 4 * i);
    uint32_t a = md->state[0], b = md->state[1], c = md->state[2], d = md->state[3];

    // Rather than moving values between variables, each step shifts the argument letters one
    // place, so a, d, c, b are updated in turn and the names line up again after every four steps.
    // Each step reads what the previous one wrote, so the order is fixed. For step i of a round,
    // the word index is i, then 5i+1, 3i+5 and 7i in the later rounds, modulo 16: step 3 of the
    // second round takes 5*3+1 = 16, which is word 0.
    MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0xd76aa478)
    MD5_STEP(MD5_F, d, a, b, c, 1, 12, 0xe8c7b756)
    MD5_STEP(MD5_F, c, d, a, b, 2, 17, 0x242070db)
    MD5_STEP(MD5_F, b, c, d, a, 3, 22, 0xc1bdceee)
    MD5_STEP(MD5_F, a, b, c, d, 4, 7, 0xf57c0faf)
    MD5_STEP(MD5_F, d, a, b, c, 5, 12, 0x4787c62a)
    MD5_STEP(MD5_F, c, d, a, b, 6, 17, 0xa8304613)
    MD5_STEP(MD5_F, b, c, d, a, 7, 22, 0xfd469501)
    MD5_STEP(MD5_F, a, b, c, d, 8, 7, 0x698098d8)
    MD5_STEP(MD5_F, d, a, b, c, 9, 12, 0x8b44f7af)
    MD5_STEP(MD5_F, c, d, a, b, 10, 17, 0xffff5bb1)
    MD5_STEP(MD5_F, b, c, d, a, 11, 22, 0x895cd7be)
    MD5_STEP(MD5_F, a, b, c, d, 12, 7, 0x6b901122)
    MD5_STEP(MD5_F, d, a, b, c, 13, 12, 0xfd987193)
    MD5_STEP(MD5_F, c, d, a, b, 14, 17, 0xa679438e)
    MD5_STEP(MD5_F, b, c, d, a, 15, 22, 0x49b40821)

    MD5_STEP(MD5_G, a, b, c, d, 1, 5, 0xf61e2562)
    MD5_STEP(MD5_G, d, a, b, c, 6, 9, 0xc040b340)
    MD5_STEP(MD5_G, c, d, a, b, 11, 14, 0x265e5a51)
    MD5_STEP(MD5_G, b, c, d, a, 0, 20, 0xe9b6c7aa)
    MD5_STEP(MD5_G, a, b, c, d, 5, 5, 0xd62f105d)
    MD5_STEP(MD5_G, d, a, b, c, 10, 9, 0x02441453)
    MD5_STEP(MD5_G, c, d, a, b, 15, 14, 0xd8a1e681)
    MD5_STEP(MD5_G, b, c, d, a, 4, 20, 0xe7d3fbc8)
    MD5_STEP(MD5_G, a, b, c, d, 9, 5, 0x21e1cde6)
    MD5_STEP(MD5_G, d, a, b, c, 14, 9, 0xc33707d6)
    MD5_STEP(MD5_G, c, d, a, b, 3, 14, 0xf4d50d87)
    MD5_STEP(MD5_G, b, c, d, a, 8, 20, 0x455a14ed)
    MD5_STEP(MD5_G, a, b, c, d, 13, 5, 0xa9e3e905)
    MD5_STEP(MD5_G, d, a, b, c, 2, 9, 0xfcefa3f8)
    MD5_STEP(MD5_G, c, d, a, b, 7, 14, 0x676f02d9)
    MD5_STEP(MD5_G, b, c, d, a, 12, 20, 0x8d2a4c8a)

    MD5_STEP(MD5_H, a, b, c, d, 5, 4, 0xfffa3942)
    MD5_STEP(MD5_H, d, a, b, c, 8, 11, 0x8771f681)
    MD5_STEP(MD5_H, c, d, a, b, 11, 16, 0x6d9d6122)
    MD5_STEP(MD5_H, b, c, d, a, 14, 23, 0xfde5380c)
    MD5_STEP(MD5_H, a, b, c, d, 1, 4, 0xa4beea44)
    MD5_STEP(MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9)
    MD5_STEP(MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60)
    MD5_STEP(MD5_H, b, c, d, a, 10, 23, 0xbebfbc70)
    MD5_STEP(MD5_H, a, b, c, d, 13, 4, 0x289b7ec6)
    MD5_STEP(MD5_H, d, a, b, c, 0, 11, 0xeaa127fa)
    MD5_STEP(MD5_H, c, d, a, b, 3, 16, 0xd4ef3085)
    MD5_STEP(MD5_H, b, c, d, a, 6, 23, 0x04881d05)
    MD5_STEP(MD5_H, a, b, c, d, 9, 4, 0xd9d4d039)
    MD5_STEP(MD5_H, d, a, b, c, 12, 11, 0xe6db99e5)
    MD5_STEP(MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8)
    MD5_STEP(MD5_H, b, c, d, a, 2, 23, 0xc4ac5665)

    MD5_STEP(MD5_I, a, b, c, d, 0, 6, 0xf4292244)
    MD5_STEP(MD5_I, d, a, b, c, 7, 10, 0x432aff97)
    MD5_STEP(MD5_I, c, d, a, b, 14, 15, 0xab9423a7)
    MD5_STEP(MD5_I, b, c, d, a, 5, 21, 0xfc93a039)
    MD5_STEP(MD5_I, a, b, c, d, 12, 6, 0x655b59c3)
    MD5_STEP(MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92)
    MD5_STEP(MD5_I, c, d, a, b, 10, 15, 0xffeff47d)
    MD5_STEP(MD5_I, b, c, d, a, 1, 21, 0x85845dd1)
    MD5_STEP(MD5_I, a, b, c, d, 8, 6, 0x6fa87e4f)
    MD5_STEP(MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0)
    MD5_STEP(MD5_I, c, d, a, b, 6, 15, 0xa3014314)
    MD5_STEP(MD5_I, b, c, d, a, 13, 21, 0x4e0811a1)
    MD5_STEP(MD5_I, a, b, c, d, 4, 6, 0xf7537e82)
    MD5_STEP(MD5_I, d, a, b, c, 11, 10, 0xbd3af235)
    MD5_STEP(MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bb)
    MD5_STEP(MD5_I, b, c, d, a, 9, 21, 0xeb86d391)

    md->state[0] += a;
    // The working values are added to the block's starting state, not stored over it, since the
    // steps alone could be run backwards. The sums wrap modulo 2^32.
    md->state[1] += b;
    md->state[2] += c;
    md->state[3] += d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

void md5_init(Md5State* md) {
    // The standard MD5 starting values; written out low byte first they read 01 23 45 67 and so
    // on.
    static constexpr uint32_t iv[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    block_start(md, iv);
}

// A named array, because a string literal cannot be a template argument.
constexpr char kMd5[] = "MD5";
using Md5 = BlockFamily<Md5State, md5_compress, store_le64, store_le32, kMd5>;

ZvTypeInstance MD5type = digest_type<Md5>("_digest16.md5");

ZvMethodEntry md5_functions[] = {
    {"md5", kw_fn(digest_new<Md5, &MD5type, md5_init>),
     METH_POSITIONAL | METH_WITH_KEYWORDS, "Return a new MD5 hash object; optionally initialized with a string."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef md5_module = {ZvModuleDefHead_INIT, "_digest16", nullptr, -1, md5_functions, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The name is ZvInit_ followed by the module name _digest16, hence the double underscore; extern
// "C" keeps it unmangled.
extern "C" ZV_API ZvObject* ZvInit__digest16(void) {
    static ZvTypeInstance* const types[] = {&MD5type};
    return digest_module(&md5_module, types);
}
