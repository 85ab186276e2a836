// The _digest32 module: SHA-256 and SHA-224 hash objects, one state record and one
// transform for both (SHA-224 starts from its own values and keeps 28 bytes of the
// digest). The transform is the SHA-2 template of digest_object.hpp with 32-bit words.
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

void sha_transform(Sha256State* s) { sha2_compress(s->digest, s->data, K); }

void sha_init(Sha256State* s) {
    static constexpr uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    sha2_start(s, iv, 32);
}

void sha224_init(Sha256State* s) {
    static constexpr uint32_t iv[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                       0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
    sha2_start(s, iv, 28);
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
