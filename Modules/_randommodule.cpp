// The _random module: the Random type, a Mersenne Twister MT19937 generator per instance
// with the reference seeding routines, 53-bit floats, k-bit ints and a state that can be
// saved and restored as a tuple of 625 ints.
#include "zelvan.h"
#include "ref.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

using zv::Ref;

// Draws all its output from one 624-word block of 32-bit state held in each object. Seeding turns
// an argument into 32-bit key words and mixes them into that block. It leaves the index at N, so
// the first draw afterwards regenerates the block before handing out a word. random() and
// getrandbits() both take their words through genrand_int32, so calls to either advance the same
// sequence. getstate() and setstate() copy the block and the index out and in, which fixes every
// later draw.
constexpr int N = 624;
constexpr int M = 397;
constexpr uint32_t kMatrixA = 0x9908b0dfU;
constexpr uint32_t kUpperMask = 0x80000000U;
constexpr uint32_t kLowerMask = 0x7fffffffU;

struct RandomInstance {
    ZV_OBJECT_HEAD
    uint32_t state[N];
    // The next word to hand out; N means the whole block is regenerated first. Every
    // writer keeps it in 0..N, so it always indexes inside state.
    int index;
};

// Declared ahead of its definition because random_new compares against its address.
extern ZvTypeInstance RandomType;

RandomInstance* as_random(ZvObject* o) { return reinterpret_cast<RandomInstance*>(o); }

// Replaces all N words in place, reading words ahead of k that are still old and, past k = 226,
// words that are already new. The order of the three steps is therefore part of the algorithm:
// running them differently gives another sequence.
[[gnu::noinline]] void regenerate(RandomInstance* self) {
    uint32_t* mt = self->state;
    // Joins the top bit of one word to the low 31 bits of the next, and folds in the matrix
    // constant only when the joined value is odd.
    auto twist = [](uint32_t hi, uint32_t lo, uint32_t far) {
        uint32_t y = (hi & kUpperMask) | (lo & kLowerMask);
        return far ^ (y >> 1) ^ ((y & 1U) ? kMatrixA : 0U);
    };
    int k = 0;
    for (; k < N - M; k++) mt[k] = twist(mt[k], mt[k + 1], mt[k + M]);
    // From k = 227 on, k + M would run past the array, so the far word wraps round: k = 227 reads
    // mt[0], which the first loop has already rewritten.
    for (; k < N - 1; k++) mt[k] = twist(mt[k], mt[k + 1], mt[k + (M - N)]);
    // The last word has no successor, so it pairs with the new mt[0].
    mt[N - 1] = twist(mt[N - 1], mt[0], mt[M - 1]);
    self->index = 0;
}

inline uint32_t genrand_int32(RandomInstance* self) {
    if (self->index >= N) [[unlikely]]
        regenerate(self);
    // The shifts below work on a copy; the stored word stays untempered, as the next regeneration
    // needs it.
    uint32_t y = self->state[self->index++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    return y;
}

// Fills the block from one word, each entry depending on the one before it. Unsigned arithmetic
// wraps modulo 2^32, which the recurrence relies on.
void init_genrand(RandomInstance* self, uint32_t s) {
    uint32_t* mt = self->state;
    mt[0] = s;
    for (int i = 1; i < N; i++) mt[i] = 1812433253U * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<uint32_t>(i);
    self->index = N;
}

// Needs length >= 1, since key[0] is read at once; Key::build guarantees that. The fixed starting
// fill makes the result depend on the key alone and not on the earlier state.
void init_by_array(RandomInstance* self, const uint32_t* key, size_t length) {
    uint32_t* mt = self->state;
    init_genrand(self, 19650218U);
    size_t i = 1, j = 0;
    // Running for the larger of N and length uses every key word at least once, even for keys
    // longer than the state; shorter keys repeat through j.
    for (size_t k = N > length ? N : length; k; k--) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525U)) + key[j] + static_cast<uint32_t>(j);
        i++;
        j++;
        if (i >= N) {
            // Carries the last word to slot 0, so that mt[i - 1] continues the chain when i
            // restarts at 1.
            mt[0] = mt[N - 1];
            i = 1;
        }
        if (j >= length) j = 0;
    }
    // Continues from where i stopped rather than from 1: with a key of up to 624 words the first
    // pass ends at i = 2.
    for (int k = N - 1; k; k--) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941U)) - static_cast<uint32_t>(i);
        i++;
        if (i >= N) {
            mt[0] = mt[N - 1];
            i = 1;
        }
    }
    mt[0] = 0x80000000U;  // the state is never all zero
}

// The key words of v (a non-negative number), least significant first. An empty key
// stands for zero and becomes the single word 0.
class Key {
public:
    ~Key() { ZvMem_Free(words_); }
    // Peels off 32 bits per turn until the value is zero, so 2^32 + 5 gives the words 5, 1. A
    // negative number would not end the loop, because its right shift settles at -1; random_seed
    // passes only an absolute value or an unsigned hash.
    bool build(ZvObject* n) {
        Ref mask = Ref::steal(ZvLong_FromUnsignedLong(0xffffffffUL));
        Ref shift = Ref::steal(ZvLong_FromLong(32));
        if (!mask || !shift) return false;
        Ref v = Ref::borrow(n);
        for (;;) {
            int truth = ZvObject_IsTrue(v.get());
            if (truth < 0) return false;
            if (!truth) break;
            Ref low = Ref::steal(ZvNumber_And(v.get(), mask.get()));
            if (!low) return false;
            unsigned long word = ZvLong_AsUnsignedLong(low.get());
            // Where unsigned long has 32 bits, 0xffffffff is also a valid word, so only a pending
            // exception marks a failure.
            if (word == static_cast<unsigned long>(-1) && ZvErr_Occurred()) return false;
            if (!push(static_cast<uint32_t>(word))) return false;
            v = Ref::steal(ZvNumber_Rshift(v.get(), shift.get()));
            if (!v) return false;
        }
        return count_ > 0 || push(0);
    }
    const uint32_t* words() const { return words_; }
    size_t count() const { return count_; }

private:
    bool push(uint32_t w) {
        if (count_ == cap_) {
            size_t cap = cap_ ? cap_ * 2 : 8;
            if (cap < cap_ || cap > SIZE_MAX / sizeof(uint32_t)) {
                ZvErr_NoMemory();
                return false;
            }
            // The result goes to a temporary so that, on failure, words_ still owns the old buffer
            // and the destructor frees it.
            void* p = ZvMem_Realloc(words_, cap * sizeof(uint32_t));
            if (!p) {
                ZvErr_NoMemory();
                return false;
            }
            words_ = static_cast<uint32_t*>(p);
            cap_ = cap;
        }
        words_[count_++] = w;
        return true;
    }
    uint32_t* words_ = nullptr;
    size_t count_ = 0;
    size_t cap_ = 0;
};

ZvObject* random_seed(ZvObject* self_obj, ZvObject* args) {
    RandomInstance* self = as_random(self_obj);
    ZvObject* arg = nullptr;
    if (!ZvArg_UnpackTuple(args, "seed", 0, 1, &arg)) return nullptr;
    if (!arg || arg == Zv_None) {
        init_genrand(self, static_cast<uint32_t>(std::time(nullptr)));
        Zv_RETURN_NONE;
    }
    Ref n;
    if (ZvLong_Check(arg)) {
        n = Ref::steal(ZvNumber_Absolute(arg));  // n and -n seed alike
    } else {
        // Other objects are seeded by their hash, so equal hashes give equal sequences. The cast
        // makes a negative hash non-negative, as Key::build requires.
        long h = ZvObject_Hash(arg);
        if (h == -1) return nullptr;
        n = Ref::steal(ZvLong_FromUnsignedLong(static_cast<unsigned long>(h)));
    }
    if (!n) return nullptr;
    // The whole key is built before the state is touched: a failure leaves it as it was.
    Key key;
    if (!key.build(n.get())) return nullptr;
    init_by_array(self, key.words(), key.count());
    Zv_RETURN_NONE;
}

ZvObject* random_random(ZvObject* self_obj, ZvObject*) {
    RandomInstance* self = as_random(self_obj);
    // Keeps 27 and 26 high bits, 53 in total. The largest value is (2^53 - 1) / 2^53, so 1.0 is
    // not reached.
    uint32_t a = genrand_int32(self) >> 5;
    uint32_t b = genrand_int32(self) >> 6;
    return ZvFloat_FromDouble((a * 67108864.0 + b) * (1.0 / 9007199254740992.0));
}

// Right after seeding, the last item is 624.
ZvObject* random_getstate(ZvObject* self_obj, ZvObject*) {
    RandomInstance* self = as_random(self_obj);
    Ref state = Ref::steal(ZvTuple_New(N + 1));
    if (!state) return nullptr;
    for (int i = 0; i < N; i++) {
        ZvObject* w = ZvLong_FromUnsignedLong(self->state[i]);
        if (!w) return nullptr;
        // The tuple takes over the reference to w; on an early return, Ref drops the partly filled
        // tuple.
        ZvTuple_SET_ITEM(state.get(), i, w);
    }
    ZvObject* index = ZvLong_FromLong(self->index);
    if (!index) return nullptr;
    ZvTuple_SET_ITEM(state.get(), N, index);
    return state.release();
}

ZvObject* random_setstate(ZvObject* self_obj, ZvObject* state) {
    RandomInstance* self = as_random(self_obj);
    if (!ZvTuple_Check(state)) {
        ZvErr_SetString(ZvExc_TypeError, "state vector must be a tuple");
        return nullptr;
    }
    if (ZvTuple_GET_SIZE(state) != N + 1) {
        ZvErr_SetString(ZvExc_ValueError, "state vector is the wrong size");
        return nullptr;
    }
    for (int i = 0; i < N; i++) {
        unsigned long w = ZvLong_AsUnsignedLong(ZvTuple_GET_ITEM(state, i));
        if (w == static_cast<unsigned long>(-1) && ZvErr_Occurred()) return nullptr;
        self->state[i] = static_cast<uint32_t>(w);
    }
    long index = ZvLong_AsLong(ZvTuple_GET_ITEM(state, N));
    if (index == -1 && ZvErr_Occurred()) return nullptr;
    // N itself is accepted: it is the index a freshly seeded generator has.
    if (index < 0 || index > N) {
        ZvErr_SetString(ZvExc_ValueError, "invalid state");
        return nullptr;
    }
    self->index = static_cast<int>(index);
    Zv_RETURN_NONE;
}

ZvObject* random_getrandbits(ZvObject* self_obj, ZvObject* args) {
    RandomInstance* self = as_random(self_obj);
    int k;
    // The usual call passes one exact int that fits: take it without the general parser,
    // which is left every other case and the errors.
    ZvObject* arg = ZvTuple_GET_SIZE(args) == 1 ? ZvTuple_GET_ITEM(args, 0) : nullptr;
    // Starting at 1 sends anything but an exact int to the parser, since only the conversion can
    // clear it.
    int overflow = 1;
    long v = arg && ZvLong_CheckExact(arg) ? ZvLong_AsLongAndOverflow(arg, &overflow) : 0;
    if (!overflow && v >= INT_MIN && v <= INT_MAX)
        k = static_cast<int>(v);
    else if (!ZvArg_ParseTuple(args, "i:getrandbits", &k))
        return nullptr;
    if (k <= 0) {
        ZvErr_SetString(ZvExc_ValueError, "number of bits must be greater than zero");
        return nullptr;
    }
    // Up to 64 bits the words go straight into a machine integer, the first one lowest.
    if (k <= 32) return ZvLong_FromUnsignedLong(genrand_int32(self) >> (32 - k));
    if (k <= 64) {
        unsigned long long lo = genrand_int32(self);
        // For k = 40 the second word is shifted by 24, leaving 8 bits above the low 32.
        unsigned long long hi = genrand_int32(self) >> (64 - k);
        return ZvLong_FromUnsignedLongLong(lo | (hi << 32));
    }
    // Rounds up to whole words: k = 70 gives 12 bytes. The loop then sees k as 70, 38 and 6, and
    // shifts only the last word, by 26.
    size_t bytes = (static_cast<size_t>(k - 1) / 32 + 1) * 4;
    auto* buf = static_cast<unsigned char*>(ZvMem_Malloc(bytes));
    if (!buf) return ZvErr_NoMemory();
    for (size_t i = 0; i < bytes; i += 4, k -= 32) {
        uint32_t w = genrand_int32(self);
        if (k < 32) w >>= 32 - k;
        // Storing byte by byte fixes little-endian order on any host, matching the flags passed to
        // the conversion below.
        buf[i] = static_cast<unsigned char>(w);
        buf[i + 1] = static_cast<unsigned char>(w >> 8);
        buf[i + 2] = static_cast<unsigned char>(w >> 16);
        buf[i + 3] = static_cast<unsigned char>(w >> 24);
    }
    ZvObject* result = _ZvLong_FromByteArray(buf, bytes, 1, 0);
    ZvMem_Free(buf);
    return result;
}

// Seeds during construction, so Random(5) starts like seed(5) and no instance is returned with
// unset state. Only the exact type refuses keywords; a subclass may take its own.
ZvObject* random_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    if (type == &RandomType && !_ZvArg_NoKeywords("Random()", kwds)) return nullptr;
    Ref self = Ref::steal(type->tp_allocate(type, 0));
    if (!self) return nullptr;
    Ref r = Ref::steal(random_seed(self.get(), args));
    if (!r) return nullptr;
    return self.release();
}

ZvMethodEntry random_methods[] = {
    {"random", random_random, METH_NO_ARGS, "random() -> x in the interval [0, 1)."},
    {"seed", random_seed, METH_POSITIONAL, "seed([n]) -> None.  Defaults to current time."},
    {"getstate", random_getstate, METH_NO_ARGS, "getstate() -> tuple containing the current state."},
    {"setstate", random_setstate, METH_ONE_ARG, "setstate(state) -> None.  Restores generator state."},
    {"getrandbits", random_getrandbits, METH_POSITIONAL, "getrandbits(k) -> x.  Generates a long int with k random bits."},
    {nullptr, nullptr, 0, nullptr},
};

ZvTypeInstance RandomType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_random.Random",
    .tp_basicsize = sizeof(RandomInstance),
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "Random() -> create a random number generator with its own internal state.",
    .tp_method_entries = random_methods,
    .tp_new = random_new,
    .tp_free = ZvObject_Free,
};

ZvModuleDef random_module = {
    ZvModuleDefHead_INIT,
    "_random",
    "Module implements the Mersenne Twister random number generator.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__random(void) {
    if (ZvType_Ready(&RandomType) < 0) return nullptr;
    ZvObject* m = ZvModule_Create2(&random_module, 1013);
    if (!m) return nullptr;
    // ZvModule_AddObject takes over a reference only on success, so the failure path gives this
    // one back itself.
    Zv_INCREF(&RandomType);
    if (ZvModule_AddObject(m, "Random", reinterpret_cast<ZvObject*>(&RandomType)) < 0) {
        Zv_DECREF(&RandomType);
        Zv_DECREF(m);
        return nullptr;
    }
    return m;
}
