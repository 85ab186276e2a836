// Internals of the integer engine shared by its source files (Objects/long*.cpp) and by
// the int type's own slots: digit-vector primitives, the small-int cache and the slot
// functions of the arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvan.h"

// Services of neighbouring areas that the engine calls. Each is declared here with the
// signature its owner publishes until that owner's header carries it.
extern "C" {
ZV_API int ZvUnicodeUCS2_EncodeDecimal(const ZvCodeUnit* units, Zv_ssize_t length, char* output,
                                       const char* errors);
}

namespace zv {

using Long = ZvLongInstance;

inline constexpr int kShift = ZV_LONG_SHIFT;
inline constexpr ZvDigit kBase = ZV_LONG_BASE;
inline constexpr ZvDigit kMask = ZV_LONG_MASK;
inline constexpr long kSmallNeg = 5;     // small ints cover -5 ..
inline constexpr long kSmallPos = 257;   //                  .. 256
// The count the shared small ints start with and are put back to: far above any count
// real references give, so that a test for a sole holder (a count of one or two) never
// takes one of them for a value it may change in place.
inline constexpr Zv_ssize_t kSharedSmallRefs = Zv_ssize_t{1} << 40;
inline constexpr Zv_ssize_t kKaratsubaCutoff = 70;
inline constexpr Zv_ssize_t kKaratsubaSquareCutoff = 140;
// Exponents above this many digits use the 5-bit window method.
inline constexpr Zv_ssize_t kWindowCutoff = 8;

inline Zv_ssize_t long_abs_size(const Long* v) {
    Zv_ssize_t n = Zv_SIZE(v);
    return n < 0 ? -n : n;
}
inline bool is_long(ZvObject* o) { return ZvLong_Check(o); }

// Shared records of -5..256, set up statically so that they exist before start-up runs.
// Freed records of exact one-digit ints, chained through their type field and handed out
// again by _ZvLong_New(1): loop counters and temporaries then skip the allocator. Test
// builds keep it empty, so that allocation counting sees every record.
extern ZvObject* one_digit_free_list;
extern int one_digit_free_count;
inline constexpr int kMaxOneDigitFree = 512;

struct SmallIntTable {
    ZvLongInstance v[kSmallNeg + kSmallPos];
};
extern SmallIntTable small_ints;
inline ZvObject* get_small_int(long v) {
    ZvObject* o = reinterpret_cast<ZvObject*>(&small_ints.v[v + kSmallNeg]);
    Zv_INCREF(o);
    return o;
}
// True for one of the shared records, which nothing may change or free.
inline bool is_shared_small(const void* p) {
    // One unsigned comparison: an address below the table wraps around to a large distance.
    return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(&small_ints.v[0]) < sizeof(small_ints.v);
}
inline bool is_small_value(long v) { return static_cast<unsigned long>(v + kSmallNeg) < kSmallNeg + kSmallPos; }
// The int type's floor division and remainder on machine words: the quotient rounds
// toward minus infinity and the remainder takes the divisor's sign. b is not 0, nor -1
// beside the least word.
inline long floor_quotient(long a, long b) {
    long q = a / b;
    return a % b != 0 && (a < 0) != (b < 0) ? q - 1 : q;
}
inline long floor_remainder(long a, long b) {
    long m = a % b;
    return m != 0 && (m < 0) != (b < 0) ? m + b : m;
}
ZvObject* maybe_small_long(Long* v);
Long* long_normalize(Long* v);
int bits_in_digit(ZvDigit d);


// Value of an exact int record of at most one digit, without a branch: such a record always
// has room for one digit (0 in a zero), and its size is the sign.
inline long one_digit_value(const Long* v) { return Zv_SIZE(v) * static_cast<long>(v->digits[0]); }
// An exact int of at most one digit (one_digit_value and medium_value read it).
inline bool is_one_digit_int(const ZvObject* o) {
    return ZvLong_CheckExact(o) && static_cast<size_t>(Zv_SIZE(o) + 1) <= 2;
}
// Value of a record of at most one digit.
inline long medium_value(const Long* v) {
    Zv_ssize_t n = Zv_SIZE(v);
    return n < 0 ? -static_cast<long>(v->digits[0]) : n == 0 ? 0 : static_cast<long>(v->digits[0]);
}
// The value of a record whose magnitude is below 2**63 (at most three digits, the top one
// under 2**3) in *out; false for a larger one.
inline bool fits_long_long(const Long* v, long long* out) {
    Zv_ssize_t n = long_abs_size(v);
    unsigned long long m;
    if (n <= 1) {
        m = n == 0 ? 0 : v->digits[0];
    } else if (n == 2) {
        m = v->digits[0] | static_cast<unsigned long long>(v->digits[1]) << ZV_LONG_SHIFT;
    } else if (n == 3 && v->digits[2] < (1u << (63 - 2 * ZV_LONG_SHIFT))) {
        m = v->digits[0] | static_cast<unsigned long long>(v->digits[1]) << ZV_LONG_SHIFT |
            static_cast<unsigned long long>(v->digits[2]) << (2 * ZV_LONG_SHIFT);
    } else {
        return false;
    }
    *out = Zv_SIZE(v) < 0 ? -static_cast<long long>(m) : static_cast<long long>(m);
    return true;
}

// Decrements the evaluation loop's countdown; true when a signal handler raised.
inline bool signal_poll_failed() {
    // Atomic accesses: a signal handler or another thread may zero the countdown.
    int t = __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) - 1;
    __atomic_store_n(&_Zv_Ticker, t, __ATOMIC_RELAXED);
    if (t < 0) {
        __atomic_store_n(&_Zv_Ticker, _Zv_CheckInterval, __ATOMIC_RELAXED);
        if (ZvErr_CheckSignals()) return true;
    }
    return false;
}

// Digit-vector primitives (magnitudes, least significant digit first).
ZvDigit v_iadd(ZvDigit* x, Zv_ssize_t m, const ZvDigit* y, Zv_ssize_t n);
ZvDigit v_isub(ZvDigit* x, Zv_ssize_t m, const ZvDigit* y, Zv_ssize_t n);
ZvDigit v_lshift(ZvDigit* z, const ZvDigit* a, Zv_ssize_t m, int d);
ZvDigit v_rshift(ZvDigit* z, const ZvDigit* a, Zv_ssize_t m, int d);
ZvDigit inplace_divrem1(ZvDigit* out, const ZvDigit* in, Zv_ssize_t n, ZvDigit divisor);

// Operations on records; all return new references, NULL with an error set.
Long* x_add(Long* a, Long* b);
Long* x_sub(Long* a, Long* b);
Long* k_mul(Long* a, Long* b);
int long_divrem(Long* a, Long* b, Long** pdiv, Long** prem);
int l_divmod(Long* v, Long* w, Long** pdiv, Long** pmod);
int long_compare(Long* a, Long* b);
// The quotient of true division as a double; 0, or -1 with an error set.
int true_divide(Long* a, Long* b, double* out);

// Text of |v| (with prefix and sign) into a caller buffer; returns the length written, or
// -1 with an error set. The buffer holds long_format_size(v, base) bytes.
size_t long_format_size(Long* v, int base);

// Decimal conversion of large values by divide and conquer (long_decimal.cpp): the limbs of
// base 10**9 of |v|, least significant first, from ZvMem_Malloc (NULL with an error set);
// and the m decimal digits at s as a new record.
bool long_decimal_is_large(Long* v);
bool long_text_is_large(Zv_ssize_t ndigits);
uint32_t* long_to_decimal_limbs(Long* v, size_t* count);
Long* long_from_decimal_text(const char* s, Zv_ssize_t m);
// The m digits at s (all valid in base) as a record, not yet normalised.
Long* long_from_digits_run(const char* s, Zv_ssize_t m, int base);
Zv_ssize_t long_format_ascii(Long* v, int base, char* buf, size_t size);

// Number slots of the int type.
ZvObject* long_add(ZvObject* a, ZvObject* b);
ZvObject* long_sub(ZvObject* a, ZvObject* b);
ZvObject* long_mul(ZvObject* a, ZvObject* b);
ZvObject* long_mod(ZvObject* a, ZvObject* b);
ZvObject* long_divmod(ZvObject* a, ZvObject* b);
ZvObject* long_div(ZvObject* a, ZvObject* b);
ZvObject* long_true_divide(ZvObject* a, ZvObject* b);
ZvObject* long_pow(ZvObject* v, ZvObject* w, ZvObject* x);
ZvObject* long_neg(ZvObject* v);
ZvObject* long_abs(ZvObject* v);
ZvObject* long_long(ZvObject* v);
int long_bool(ZvObject* v);
ZvObject* long_invert(ZvObject* v);
ZvObject* long_lshift(ZvObject* a, ZvObject* b);
ZvObject* long_rshift(ZvObject* a, ZvObject* b);
ZvObject* long_and(ZvObject* a, ZvObject* b);
ZvObject* long_xor(ZvObject* a, ZvObject* b);
ZvObject* long_or(ZvObject* a, ZvObject* b);
ZvObject* long_float(ZvObject* v);
ZvObject* long_repr(ZvObject* v);

// The int type's own slots and methods.
ZvObject* long_richcompare(ZvObject* a, ZvObject* b, int op);
Zv_hash_t long_hash(ZvObject* v);
// int(x, base) once the arguments are parsed: x NULL for none, base -909 when not given.
ZvObject* long_from_x_base(ZvObject* x, int base);
// An instance of the int subclass type holding the digits of the int value.
ZvObject* long_subclass_instance(ZvTypeInstance* type, ZvObject* value);
// round(self, ndigits); ndigits NULL when not given.
ZvObject* long_round_ndigits(ZvObject* self, ZvObject* ndigits);
ZvObject* long_bit_length(ZvObject* self, ZvObject* unused);
ZvObject* long_sizeof(ZvObject* self, ZvObject* unused);
ZvObject* long_getnewargs(ZvObject* self, ZvObject* unused);
// Readies the sys.int_info type unless it already has a name.
void ready_int_info();

// The index of o as an int: an int itself (new reference), anything else through its
// __index__.
inline ZvObject* index_of(ZvObject* o) {
    if (is_long(o)) {
        Zv_INCREF(o);
        return o;
    }
    return ZvNumber_Index(o);
}

inline ZvObject* as_obj(Long* v) { return reinterpret_cast<ZvObject*>(v); }
inline Long* as_long(ZvObject* v) { return reinterpret_cast<Long*>(v); }

}  // namespace zv
