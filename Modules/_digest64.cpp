// The _digest64 module: SHA-512 and SHA-384 hash objects, one state record and one
// transform for both (SHA-384 starts from its own values and keeps 48 bytes of the
// digest). The transform is the SHA-2 template of digest_object.hpp with 64-bit words.
#include "digest_object.hpp"

namespace {

using namespace zv::digest;

// Fills in the shared hash templates for 64-bit words and 128-byte blocks, and publishes the two
// constructors. Each constructor is bound to its own type object and to its own init function,
// which sets up a Sha512State through sha2_start. Update and final are common to both types: they
// work on that record and reach the compression step only through sha512_transform. What sets the
// two hashes apart in the state is therefore the starting words and digestsize.
struct Sha512State {
    uint64_t digest[8];
    // Two 32-bit halves of one 64-bit count. 3 bytes count as 24; 536870912 bytes are 2^32 bits,
    // the first length that no longer fits in count_lo alone.
    uint32_t count_lo, count_hi;  // message length in bits
    // The size has to agree with the block size of 128 given to Sha2Family below.
    unsigned char data[128];      // the block being filled
    // Kept for the record's layout. The transform reads the words of data with
    // big-endian loads on every host, so nothing is ever swapped and this stays 0.
    int endianness;
    int local;  // bytes waiting in data
    // 64 for SHA-512 and 48 for SHA-384, as passed to sha2_start.
    int digestsize;
};

// One constant for each of the 80 rounds, used in this order; the 32-bit variant has 64.
constexpr uint64_t K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// Takes no length and does not look at local, so all 128 bytes of data must be in place before the
// call. The result replaces digest, which is also an input.
void sha512_transform(Sha512State* s) { sha2_compress(s->digest, s->data, K); }

void sha512_init(Sha512State* s) {
    static constexpr uint64_t iv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                       0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                       0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
    sha2_start(s, iv, 64);
}

void sha384_init(Sha512State* s) {
    // Because these words differ from those of SHA-512, a SHA-384 digest is not a prefix of the
    // SHA-512 digest of the same message.
    static constexpr uint64_t iv[8] = {0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL,
                                       0x152fecd8f70e5939ULL, 0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL,
                                       0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};
    // 48 bytes are the first six of the eight words; all eight still take part in every block.
    sha2_start(s, iv, 48);
}

// The transform is bound at compile time. Being constexpr, these function pointers can in turn be
// template arguments of Sha2Family.
constexpr auto sha512_update = sha2_update<Sha512State, sha512_transform>;
constexpr auto sha512_final = sha2_final<Sha512State, sha512_transform, uint64_t>;
// Named arrays, because a string literal cannot be a template argument.
constexpr char kSha512[] = "SHA512";
constexpr char kSha384[] = "SHA384";
using Sha512 = Sha2Family<Sha512State, 128, 64, sha512_update, sha512_final, kSha512, kSha384>;

// Both types come from the same template and differ in name. Their addresses are template
// arguments of digest_new below, which requires objects with static storage.
ZvTypeInstance SHA384type = digest_type<Sha512>("_digest64.sha384");
ZvTypeInstance SHA512type = digest_type<Sha512>("_digest64.sha512");

ZvMethodEntry sha512_functions[] = {
    {"sha512", kw_fn(digest_new<Sha512, &SHA512type, sha512_init>),
     METH_POSITIONAL | METH_WITH_KEYWORDS, "Return a new SHA-512 hash object; optionally initialized with a string."},
    {"sha384", kw_fn(digest_new<Sha512, &SHA384type, sha384_init>),
     METH_POSITIONAL | METH_WITH_KEYWORDS, "Return a new SHA-384 hash object; optionally initialized with a string."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef sha512_module = {ZvModuleDefHead_INIT, "_digest64", nullptr, -1, sha512_functions, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__digest64(void) {
    static ZvTypeInstance* const types[] = {&SHA384type, &SHA512type};
    return digest_module(&sha512_module, types);
}
