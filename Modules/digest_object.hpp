// The hash object that the four digest modules share: module functions that make one,
// copy/digest/hexdigest/update, the attributes and the type record, written once over a
// family record that gives the state and its block routines. Each module compiles its own
// instance of these templates; nothing here is shared at run time.
//
// A family F provides:
//   State                       the state record (the fields after the object header)
//   kBlockSize, kMaxDigest      block size and the longest digest of the family, in bytes
//   feed(State*, p, n)          hashes n more bytes (n of any size)
//   finish(State*, out)         finalises the state in place and writes kMaxDigest bytes
//   digest_size(const State&)   the digest length of this state, in bytes
//   name(const State&)          "MD5", "SHA256", ...
//   kSizeMember                 true: digest_size is an int member over State::digestsize;
//                               false: a computed attribute
#pragma once

#include "method_table.hpp"
#include "zelvan.h"
#include "zv_structmember.h"
#include "feed_pieces.hpp"
#include "ref.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace zv::digest {

using zv::kw_fn;

// Byte-order loads and stores, portable: the compilers turn them into single moves (and a
// byte swap where the order is not the host's).
inline uint32_t load_le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t load_be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t load_be64(const unsigned char* p) {
    return uint64_t(load_be32(p)) << 32 | load_be32(p + 4);
}
inline void store_le32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
inline void store_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline void store_le64(unsigned char* p, uint64_t v) {
    store_le32(p, static_cast<uint32_t>(v));
    store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void store_be64(unsigned char* p, uint64_t v) {
    store_be32(p, static_cast<uint32_t>(v >> 32));
    store_be32(p + 4, static_cast<uint32_t>(v));
}
constexpr uint32_t rotl32(uint32_t x, int n) { return x << n | x >> (32 - n); }
constexpr uint32_t rotr32(uint32_t x, int n) { return x >> n | x << (32 - n); }
constexpr uint64_t rotr64(uint64_t x, int n) { return x >> n | x << (64 - n); }

// Feeding and finalising the families with 64-byte blocks and a 64-bit bit count (MD5 and
// SHA-1; their states have length, curlen and buf). Whole blocks are compressed straight
// from the caller's buffer; only a partial block is copied.
template <auto Compress, class State>
void block_feed(State* md, const unsigned char* in, Zv_ssize_t n) {
    while (n > 0) {
        if (md->curlen == 0 && n >= 64) {
            Compress(md, in);
            md->length += 512;
            in += 64;
            n -= 64;
            continue;
        }
        uint32_t room = 64 - md->curlen;
        uint32_t take = n < room ? static_cast<uint32_t>(n) : room;
        std::memcpy(md->buf + md->curlen, in, take);
        md->curlen += take;
        in += take;
        n -= take;
        if (md->curlen == 64) {
            Compress(md, md->buf);
            md->length += 512;
            md->curlen = 0;
        }
    }
}

// Pads the message and compresses the last block(s); StoreLength writes the bit count in
// the family's byte order.
template <auto Compress, void (*StoreLength)(unsigned char*, uint64_t), class State>
void block_finish(State* md) {
    md->length += uint64_t(md->curlen) * 8;
    md->buf[md->curlen++] = 0x80;
    if (md->curlen > 56) {
        std::memset(md->buf + md->curlen, 0, 64 - md->curlen);
        Compress(md, md->buf);
        md->curlen = 0;
    }
    std::memset(md->buf + md->curlen, 0, 56 - md->curlen);
    StoreLength(md->buf + 56, md->length);
    Compress(md, md->buf);
}

// The family record of MD5 and SHA-1: 64-byte blocks, a 64-bit bit count stored by
// StoreLength, and the state words written out by StoreWord as the digest.
template <class S, void (*Compress)(S*, const unsigned char*), void (*StoreLength)(unsigned char*, uint64_t),
          void (*StoreWord)(unsigned char*, uint32_t), const char* Name>
struct BlockFamily {
    using State = S;
    static constexpr int kWords = sizeof(S::state) / sizeof(uint32_t);
    static constexpr int kBlockSize = 64;
    static constexpr int kMaxDigest = 4 * kWords;
    static constexpr bool kSizeMember = false;

    static void feed(State* md, const unsigned char* in, Zv_ssize_t n) { block_feed<Compress>(md, in, n); }
    static void finish(State* md, unsigned char* out) {
        block_finish<Compress, StoreLength>(md);
        for (int i = 0; i < kWords; i++) StoreWord(out + 4 * i, md->state[i]);
    }
    static int digest_size(const State&) { return kMaxDigest; }
    static const char* name(const State&) { return Name; }
};

template <class S, int N>
void block_start(S* md, const uint32_t (&iv)[N]) {
    static_assert(sizeof md->state == sizeof iv);
    md->length = 0;
    md->curlen = 0;
    std::memcpy(md->state, iv, sizeof iv);
}

// ---- The SHA-2 compression function, for both word sizes -----------------------------------

// Rotation and shift amounts of the four SHA-2 functions: Sigma0 and Sigma1 of the
// rounds, sigma0 and sigma1 of the message schedule (the last of each a shift).
template <class Word>
struct Sha2Amounts;
template <>
struct Sha2Amounts<uint32_t> {
    static constexpr int S0[3] = {2, 13, 22}, S1[3] = {6, 11, 25}, G0[3] = {7, 18, 3}, G1[3] = {17, 19, 10};
};
template <>
struct Sha2Amounts<uint64_t> {
    static constexpr int S0[3] = {28, 34, 39}, S1[3] = {14, 18, 41}, G0[3] = {1, 8, 7}, G1[3] = {19, 61, 6};
};

template <class Word>
constexpr Word rotr(Word x, int n) {
    return x >> n | x << (8 * int(sizeof(Word)) - n);
}
template <class Word, const int (&A)[3]>
constexpr Word big_sigma(Word x) {
    return rotr(x, A[0]) ^ rotr(x, A[1]) ^ rotr(x, A[2]);
}
template <class Word, const int (&A)[3]>
constexpr Word small_sigma(Word x) {
    return rotr(x, A[0]) ^ rotr(x, A[1]) ^ (x >> A[2]);
}

// Round i on the working variables v and the schedule ring w. The variables turn one
// place a round, so the role r (a = 0 to h = 7) of round i is v[(r - i) & 7]; word i of
// the schedule (i >= 16) is computed over the word it replaces in the ring.
template <class Word, int i, int Rounds>
[[gnu::always_inline]] inline void sha2_round(Word (&v)[8], Word (&w)[16], const Word (&K)[Rounds]) {
    using A = Sha2Amounts<Word>;
    Word &a = v[(0 - i) & 7], &b = v[(1 - i) & 7], &c = v[(2 - i) & 7], &d = v[(3 - i) & 7];
    Word &e = v[(4 - i) & 7], &f = v[(5 - i) & 7], &g = v[(6 - i) & 7], &h = v[(7 - i) & 7];
    if constexpr (i >= 16)
        w[i & 15] += small_sigma<Word, A::G1>(w[(i - 2) & 15]) + w[(i - 7) & 15] +
                     small_sigma<Word, A::G0>(w[(i - 15) & 15]);
    Word t = h + big_sigma<Word, A::S1>(e) + (g ^ (e & (f ^ g))) + K[i] + w[i & 15];
    d += t;
    h = t + big_sigma<Word, A::S0>(a) + ((a & b) | (c & (a | b)));
}

template <class Word, int Rounds, size_t... I>
[[gnu::always_inline]] inline void sha2_rounds(Word (&v)[8], Word (&w)[16], const Word (&K)[Rounds],
                                               std::index_sequence<I...>) {
    (sha2_round<Word, int(I), Rounds>(v, w, K), ...);
}

// Compresses one block into digest: SHA-256 with 32-bit words and 64 rounds, SHA-512
// with 64-bit words and 80. Every round is written out at compile time; the round count
// is a multiple of eight, so the variables end in their first places.
template <class Word, int Rounds>
void sha2_compress(Word (&digest)[8], const unsigned char* block, const Word (&K)[Rounds]) {
    static_assert(Rounds % 8 == 0);
    Word w[16];
    for (int i = 0; i < 16; i++) {
        if constexpr (sizeof(Word) == 8)
            w[i] = load_be64(block + 8 * i);
        else
            w[i] = load_be32(block + 4 * i);
    }
    Word v[8];
    for (int i = 0; i < 8; i++) v[i] = digest[i];
    sha2_rounds(v, w, K, std::make_index_sequence<Rounds>());
    for (int i = 0; i < 8; i++) digest[i] += v[i];
}

template <class State, class Word>
void sha2_start(State* s, const Word (&iv)[8], int digestsize) {
    std::memcpy(s->digest, iv, sizeof s->digest);
    s->count_lo = 0;
    s->count_hi = 0;
    s->local = 0;
    s->endianness = 0;
    s->digestsize = digestsize;
}

// Feeding and finalising the SHA-2 families, over a state with digest[8] (Word),
// count_lo and count_hi (the bit count, 64 bits in two halves), data (one block), local
// (bytes waiting in data) and digestsize. Transform compresses data; every block is
// copied there first. count is at most 2**31 - 1: larger buffers come in pieces (see
// feed_in_pieces).
template <class State, void (*Transform)(State*)>
void sha2_update(State* s, const unsigned char* buffer, int count) {
    constexpr int B = sizeof s->data;
    uint32_t lo = s->count_lo + (static_cast<uint32_t>(count) << 3);
    if (lo < s->count_lo) s->count_hi++;
    s->count_lo = lo;
    s->count_hi += static_cast<uint32_t>(count) >> 29;
    if (s->local) {
        int take = B - s->local;
        if (take > count) take = count;
        std::memcpy(s->data + s->local, buffer, take);
        count -= take;
        buffer += take;
        s->local += take;
        if (s->local < B) return;
        Transform(s);
    }
    while (count >= B) {
        std::memcpy(s->data, buffer, B);
        buffer += B;
        count -= B;
        Transform(s);
    }
    std::memcpy(s->data, buffer, count);
    s->local = count;
}

// Pads the message, stores the bit count big-endian in the last eight bytes of the block
// (SHA-512's 128-bit length field has its upper half zero) and writes the eight digest
// words big-endian to out.
template <class State, void (*Transform)(State*), class Word>
void sha2_final(State* s, unsigned char* out) {
    constexpr int B = sizeof s->data;
    constexpr int L = B - 2 * int(sizeof(Word));
    int index = (s->count_lo >> 3) & (B - 1);
    s->data[index] = 0x80;
    if (index >= L) {
        std::memset(s->data + index + 1, 0, B - index - 1);
        Transform(s);
        std::memset(s->data, 0, L);
    } else {
        std::memset(s->data + index + 1, 0, L - index - 1);
    }
    std::memset(s->data + L, 0, B - 8 - L);
    store_be32(s->data + B - 8, s->count_hi);
    store_be32(s->data + B - 4, s->count_lo);
    Transform(s);
    for (int i = 0; i < 8; i++) {
        if constexpr (sizeof(Word) == 8)
            store_be64(out + 8 * i, s->digest[i]);
        else
            store_be32(out + 4 * i, s->digest[i]);
    }
}

// The family record of a SHA-2 module, over its state and its two routines.
template <class S, int Block, int Longest, void (*Update)(S*, const unsigned char*, int),
          void (*Final)(S*, unsigned char*), const char* LongName, const char* ShortName>
struct Sha2Family {
    using State = S;
    static constexpr int kBlockSize = Block;
    static constexpr int kMaxDigest = Longest;
    static constexpr bool kSizeMember = true;

    static void feed(State* s, const unsigned char* in, Zv_ssize_t n) {
        zv::feed_in_pieces(in, n, [s](const unsigned char* p, int count) { Update(s, p, count); });
    }
    static void finish(State* s, unsigned char* out) { Final(s, out); }
    static int digest_size(const State& s) { return s.digestsize; }
    static const char* name(const State& s) { return s.digestsize == Longest ? LongName : ShortName; }
};

template <class State>
struct DigestInstance {
    ZV_OBJECT_HEAD
    State s;
};

template <class F>
using Instance = DigestInstance<typename F::State>;

template <class F>
typename F::State& state_of(ZvObject* self) {
    return reinterpret_cast<Instance<F>*>(self)->s;
}

// A view of the bytes of obj, or -1 with the error set. str is refused before its buffer
// is asked for: hashing text needs an encoding chosen by the caller.
inline int take_view(ZvObject* obj, ZvBufferView* view) {
    if (ZvType_HasFeature(Zv_TYPE(obj), ZV_TYPE_STR_SUBCLASS)) {
        ZvErr_SetString(ZvExc_TypeError, "Unicode-objects must be encoded before hashing");
        return -1;
    }
    ZvBufferSlots* slots = Zv_TYPE(obj)->tp_buffer_slots;
    if (!slots || !slots->bf_getbuffer) {
        ZvErr_SetString(ZvExc_TypeError, "object supporting the buffer API required");
        return -1;
    }
    if (ZvObject_GetBuffer(obj, view, ZV_BUF_SIMPLE) < 0) return -1;
    if (view->ndim > 1) {
        ZvBuffer_Release(view);
        ZvErr_SetString(ZvExc_BufferError, "Buffer must be single dimension");
        return -1;
    }
    return 0;
}

// Feeds the bytes of obj to a state; 0, or -1 with the error set.
template <class F>
int feed_object(typename F::State& s, ZvObject* obj) {
    ZvBufferView view;
    if (take_view(obj, &view) < 0) return -1;
    F::feed(&s, static_cast<const unsigned char*>(view.data), view.length);
    ZvBuffer_Release(&view);
    return 0;
}


// The module function of one algorithm: a new object of Type, started by Init and fed
// the optional first data. A None first argument is the same as none.
template <class F, ZvTypeInstance* Type, void (*Init)(typename F::State*)>
ZvObject* digest_new(ZvObject*, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"string", nullptr};
    ZvObject* data = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "|O:new", const_cast<char**>(kwlist), &data)) return nullptr;
    ZvBufferView view;
    bool have_data = data && data != Zv_None;
    if (have_data && take_view(data, &view) < 0) return nullptr;
    auto* self = reinterpret_cast<Instance<F>*>(_ZvObject_New(Type));
    if (!self) {
        if (have_data) ZvBuffer_Release(&view);
        return nullptr;
    }
    Init(&self->s);
    if (have_data) {
        F::feed(&self->s, static_cast<const unsigned char*>(view.data), view.length);
        ZvBuffer_Release(&view);
    }
    return reinterpret_cast<ZvObject*>(self);
}

template <class F>
ZvObject* digest_update(ZvObject* self, ZvObject* args) {
    ZvObject* data;
    if (!ZvArg_ParseTuple(args, "O:update", &data)) return nullptr;
    if (feed_object<F>(state_of<F>(self), data) < 0) return nullptr;
    Zv_INCREF(Zv_None);
    return Zv_None;
}

// The digest of everything fed so far, from a finalised copy of the state: the object's
// own state goes on taking data.
template <class F>
int final_digest(ZvObject* self, unsigned char (&out)[F::kMaxDigest]) {
    typename F::State copy = state_of<F>(self);
    F::finish(&copy, out);
    return F::digest_size(copy);
}

template <class F>
ZvObject* digest_digest(ZvObject* self, ZvObject*) {
    unsigned char out[F::kMaxDigest];
    int n = final_digest<F>(self, out);
    return ZvBytes_FromStringAndSize(reinterpret_cast<const char*>(out), n);
}

template <class F>
ZvObject* digest_hexdigest(ZvObject* self, ZvObject*) {
    static constexpr char kHex[] = "0123456789abcdef";
    unsigned char out[F::kMaxDigest];
    int n = final_digest<F>(self, out);
    ZvObject* text = ZvUnicodeUCS2_FromStringAndSize(nullptr, 2 * n);
    if (!text) return nullptr;
    ZvCodeUnit* units = ZvUnicode_AS_UNICODE(text);
    for (int i = 0; i < n; i++) {
        units[2 * i] = static_cast<ZvCodeUnit>(kHex[out[i] >> 4]);
        units[2 * i + 1] = static_cast<ZvCodeUnit>(kHex[out[i] & 0xF]);
    }
    return text;
}

template <class F>
ZvObject* digest_copy(ZvObject* self, ZvObject*) {
    auto* copy = reinterpret_cast<Instance<F>*>(_ZvObject_New(Zv_TYPE(self)));
    if (!copy) return nullptr;
    copy->s = state_of<F>(self);
    return reinterpret_cast<ZvObject*>(copy);
}

template <class F>
ZvObject* get_block_size(ZvObject*, void*) {
    return ZvLong_FromLong(F::kBlockSize);
}

template <class F>
ZvObject* get_digest_size(ZvObject* self, void*) {
    return ZvLong_FromLong(F::digest_size(state_of<F>(self)));
}

template <class F>
ZvObject* get_name(ZvObject* self, void*) {
    return ZvUnicode_FromString(F::name(state_of<F>(self)));
}

inline void digest_destroy(ZvObject* self) { ZvObject_Free(self); }

// One table of each kind serves both types of a module.
template <class F>
inline ZvMethodEntry digest_methods[] = {
    {"copy", digest_copy<F>, METH_NO_ARGS, "Return a copy of the hash object."},
    {"digest", digest_digest<F>, METH_NO_ARGS, "Return the digest value as a string of binary data."},
    {"hexdigest", digest_hexdigest<F>, METH_NO_ARGS, "Return the digest value as a string of hexadecimal digits."},
    {"update", digest_update<F>, METH_POSITIONAL, "Update this hash object's state with the provided string."},
    {nullptr, nullptr, 0, nullptr},
};

template <class F>
inline ZvGetSetEntry digest_getsets[] = {
    {"block_size", get_block_size<F>, nullptr, nullptr, nullptr},
    {"name", get_name<F>, nullptr, nullptr, nullptr},
    // With a digest_size member this entry is the end of the table.
    {F::kSizeMember ? nullptr : "digest_size", get_digest_size<F>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <class F>
inline ZvMemberEntry digest_members[] = {
    {"digest_size", ZV_MEMBER_INT, offsetof(Instance<F>, s) + offsetof(typename F::State, digestsize),
     ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

template <class F>
constexpr ZvMemberEntry* members_of() {
    if constexpr (F::kSizeMember)
        return digest_members<F>;
    else
        return nullptr;
}

template <class F>
constexpr ZvTypeInstance digest_type(const char* name) {
    return ZvTypeInstance{
        .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
        .tp_name = name,
        .tp_basicsize = sizeof(Instance<F>),
        .tp_destroy = digest_destroy,
        .tp_getattr_obj = ZvObject_GenericGetAttr,
        .tp_flags = ZV_TYPE_DEFAULT,
        .tp_method_entries = digest_methods<F>,
        .tp_member_entries = members_of<F>(),
        .tp_getset_entries = digest_getsets<F>,
    };
}

// Readies the types in order and makes the module; NULL when any of it fails.
template <size_t N>
ZvObject* digest_module(ZvModuleDef* def, ZvTypeInstance* const (&types)[N]) {
    for (ZvTypeInstance* t : types) {
        Zv_TYPE(t) = &ZvType_Type;
        if (ZvType_Ready(t) < 0) return nullptr;
    }
    return ZvModule_Create2(def, 1013);
}

}  // namespace zv::digest
