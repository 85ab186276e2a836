// The int record: allocation, the shared small ints, conversions to and from native
// values and byte arrays, and the int type record.
#include "longobject.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform.hpp"

namespace zv {

namespace {

// Ints are kept as sign and magnitude: the item count gives the number of 30-bit digits, least
// significant first, and its sign is the sign of the value. Native values come in through the
// shared table, a one-digit record or from_magnitude, and go out through medium_value for one
// digit and through magnitude_u64 or the byte-array writer for more. Objects that are not ints
// pass through convert_through_nb_int where a reader accepts them. The shared table and the
// one-digit free list are the state that calls have in common; ZvLong_Fini empties the list and
// leaves the static table alone.
constexpr SmallIntTable make_small_ints() {
    SmallIntTable t{};
    for (long i = -kSmallNeg; i < kSmallPos; i++) {
        ZvLongInstance& r = t.v[i + kSmallNeg];
        r.ob_base.base.refcount = kSharedSmallRefs;
        r.ob_base.base.type = &ZvLong_Type;
        // Sign and length in one number: -5 is count -1 with digit 5, and 0 is count 0 with digit
        // 0, which one_digit_value still reads.
        r.ob_base.item_count = i < 0 ? -1 : i > 0 ? 1 : 0;
        r.digits[0] = static_cast<ZvDigit>(i < 0 ? -i : i);
    }
    return t;
}

constexpr unsigned char kBitLengthTable[32] = {0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4,
                                               5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};

}  // namespace

// constinit makes the build fail if the table ever needs run-time initialisation. It is not const,
// because reference counts inside it change.
constinit SmallIntTable small_ints = make_small_ints();

// Bits needed for d, 0 for 0. Steps of six suit a five-bit table: 32..63 shift down to 0 and give
// 6 + 0. For 1000 one step leaves 15, so the result is 6 + 4 = 10.
int bits_in_digit(ZvDigit d) {
    int n = 0;
    while (d >= 32) {
        n += 6;
        d >>= 6;
    }
    return n + kBitLengthTable[d];
}

// Drops leading zero digits by lowering the count only; the memory keeps its size and the sign is
// kept. If no digit is left the count becomes 0, so a negative zero cannot arise.
Long* long_normalize(Long* v) {
    Zv_ssize_t j = long_abs_size(v);
    Zv_ssize_t i = j;
    while (i > 0 && v->digits[i - 1] == 0) i--;
    if (i != j) Zv_SIZE(v) = Zv_SIZE(v) < 0 ? -i : i;
    return v;
}

// Takes over the caller's reference to v and returns one to use instead, so v must not be touched
// afterwards. Null passes through, which lets callers wrap an operation that may have failed.
ZvObject* maybe_small_long(Long* v) {
    if (v && long_abs_size(v) <= 1) {
        long ival = medium_value(v);
        if (is_small_value(ival)) {
            Zv_DECREF(v);
            return get_small_int(ival);
        }
    }
    return as_obj(v);
}

namespace {

// Magnitude of a native integer as digits; returns the record with the given sign.
ZvObject* from_magnitude(unsigned long long abs, bool negative) {
    // 64 bits need at most three digits. 2**30 gives two, {0, 1}, and 0 gives none, which makes a
    // zero record. The shared table is not consulted here, so callers look there first.
    Zv_ssize_t ndigits = 0;
    for (unsigned long long t = abs; t; t >>= kShift) ndigits++;
    Long* v = _ZvLong_New(ndigits);
    if (!v) return nullptr;
    for (Zv_ssize_t i = 0; i < ndigits; i++, abs >>= kShift) v->digits[i] = static_cast<ZvDigit>(abs & kMask);
    // _ZvLong_New leaves a positive count, so the sign goes in last.
    if (negative) Zv_SIZE(v) = -ndigits;
    return as_obj(v);
}

// Reads the value of a non-int through its type's nb_int slot; a new int or NULL.
// 'bad_result' is the message for a slot that returns a non-int.
ZvObject* convert_through_nb_int(ZvObject* v, const char* bad_result) {
    ZvNumberSlots* nb = Zv_TYPE(v)->tp_number_slots;
    if (!nb || !nb->nb_int) {
        ZvErr_SetString(ZvExc_TypeError, "an integer is required");
        return nullptr;
    }
    ZvObject* r = nb->nb_int(v);
    if (!r) return nullptr;
    // A slot may return whatever it likes, while the callers read digits straight from the result,
    // so its type is checked here. The rejected object is ours to release.
    if (!is_long(r)) {
        Zv_DECREF(r);
        ZvErr_SetString(ZvExc_TypeError, bad_result);
        return nullptr;
    }
    return r;
}

// Accumulates |v| from the top digit; false when bits were lost past 64.
bool magnitude_u64(Long* v, unsigned long long* out) {
    unsigned long long x = 0;
    for (Zv_ssize_t i = long_abs_size(v); --i >= 0;) {
        unsigned long long prev = x;
        // Shifting back must give the previous value, or high bits fell off. With a top digit of
        // 16, x is at least 2**34 after two digits; the third shift loses that bit and the
        // comparison fails. *out is then left unset.
        x = (x << kShift) | v->digits[i];
        if ((x >> kShift) != prev) return false;
    }
    *out = x;
    return true;
}

// Bits shifted past 64 simply drop out, which leaves |v| modulo 2**64. Subtracting from 0 in
// unsigned arithmetic then gives the two's complement of a negative value.
unsigned long long mask_u64(Long* v) {
    unsigned long long x = 0;
    for (Zv_ssize_t i = long_abs_size(v); --i >= 0;) x = (x << kShift) | v->digits[i];
    return Zv_SIZE(v) < 0 ? 0ULL - x : x;
}

// Signed read with the two outcomes of range trouble left to the caller.
long signed_read(Long* v, int* overflow) {
    *overflow = 0;
    // A count within -1..1 is the common case and needs neither the loop nor a range test, as one
    // digit fits a long.
    Zv_ssize_t n = Zv_SIZE(v);
    if (n >= -1 && n <= 1) return medium_value(v);
    unsigned long long x;
    int sign = n < 0 ? -1 : 1;
    if (magnitude_u64(v, &x)) {
        if (x <= static_cast<unsigned long long>(LONG_MAX)) return sign < 0 ? -static_cast<long>(x) : static_cast<long>(x);
        // The least long has magnitude 2**63, one more than LONG_MAX, so it cannot be made by
        // negating a long. It is recognised by its magnitude and returned as the constant.
        if (sign < 0 && x == 0ULL - static_cast<unsigned long long>(LONG_MIN)) return LONG_MIN;
    }
    *overflow = sign;
    return -1;
}

// Failure returns all ones with an error set, but 2**64 - 1 gives the same bits without one, so
// callers have to ask ZvErr_Occurred. No conversion through nb_int is tried.
unsigned long long unsigned_read(ZvObject* vv, const char* negative_msg, const char* big_msg) {
    if (!vv || !is_long(vv)) {
        ZV_BAD_INTERNAL_CALL();
        return static_cast<unsigned long long>(-1);
    }
    Long* v = as_long(vv);
    Zv_ssize_t n = Zv_SIZE(v);
    if (n < 0) {
        ZvErr_SetString(ZvExc_OverflowError, negative_msg);
        return static_cast<unsigned long long>(-1);
    }
    if (n <= 1) return n == 0 ? 0 : v->digits[0];
    unsigned long long x;
    if (!magnitude_u64(v, &x)) {
        ZvErr_SetString(ZvExc_OverflowError, big_msg);
        return static_cast<unsigned long long>(-1);
    }
    return x;
}

// Takes an int or an object with nb_int; there is no range error, since mask_u64 keeps the low 64
// bits. Null raises TypeError here, not the internal-call error of the strict readers.
unsigned long long as_mask(ZvObject* v) {
    if (!v) {
        ZvErr_SetString(ZvExc_TypeError, "an integer is required");
        return static_cast<unsigned long long>(-1);
    }
    if (is_long(v)) return mask_u64(as_long(v));
    ZvObject* r = convert_through_nb_int(v, "nb_int should return int object");
    if (!r) return static_cast<unsigned long long>(-1);
    unsigned long long x = mask_u64(as_long(r));
    Zv_DECREF(r);
    // Checked after the release, so an error pending by then turns the result into the failure
    // value.
    if (ZvErr_Occurred()) return static_cast<unsigned long long>(-1);
    return x;
}

}  // namespace

// An exact int is its own result, with one more reference. An instance of a subclass is copied, so
// that the result is a plain int.
ZvObject* long_long(ZvObject* v) {
    if (ZvLong_CheckExact(v)) {
        Zv_INCREF(v);
        return v;
    }
    return _ZvLong_Copy(as_long(v));
}

ZvObject* long_float(ZvObject* v) {
    double d = ZvLong_AsDouble(v);
    // -1.0 is also the proper result for the int -1, so only the error state tells a failure.
    if (d == -1.0 && ZvErr_Occurred()) return nullptr;
    return ZvFloat_FromDouble(d);
}

ZvObject* long_repr(ZvObject* v) { return _ZvLong_Format(v, 10); }

}  // namespace zv

namespace zv {
// A record on this list has its type field overwritten with the address of the next one. It is no
// valid object until _ZvLong_New puts the type back.
ZvObject* one_digit_free_list = nullptr;
int one_digit_free_count = 0;
}  // namespace zv

using namespace zv;

extern "C" {

// Returns a record with a positive count and unset digits, except for a zero. The caller fills all
// the digits and then sets the sign; reading or normalising before that would use garbage.
ZvLongInstance* _ZvLong_New(Zv_ssize_t ndigits) {
    if (ndigits > ZV_LONG_MAX_DIGITS) {
        ZvErr_SetString(ZvExc_OverflowError, "too many digits in integer");
        return nullptr;
    }
#ifndef ZV_TESTING
    if (ndigits == 1 && one_digit_free_list != nullptr) {
        auto* v = reinterpret_cast<Long*>(one_digit_free_list);
        // The link must be read before ZvObject_InitVar, which writes the type over it.
        one_digit_free_list = reinterpret_cast<ZvObject*>(Zv_TYPE(v));
        --one_digit_free_count;
        ZvObject_InitVar(reinterpret_cast<ZvVarSizeObject*>(v), &ZvLong_Type, 1);
        return v;
    }
#endif
    // A zero has room for one digit too, set to 0, so that one_digit_value reads it.
    size_t room = static_cast<size_t>(ndigits > 0 ? ndigits : 1);
    // Adding 7 and clearing the low three bits rounds up to a multiple of 8: a need of 28 bytes
    // becomes 32.
    size_t size = (offsetof(ZvLongInstance, digits) + room * sizeof(ZvDigit) + 7) & ~size_t{7};
    auto* v = static_cast<Long*>(ZvObject_Malloc(size));
    if (!v) {
        ZvErr_NoMemory();
        return nullptr;
    }
    ZvObject_InitVar(reinterpret_cast<ZvVarSizeObject*>(v), &ZvLong_Type, ndigits);
    if (ndigits == 0) v->digits[0] = 0;
    return v;
}

// Gives a plain int even if src belongs to a subclass. Small values return the shared record, so
// the result need not be a fresh one and must not be changed in place.
ZvObject* _ZvLong_Copy(ZvLongInstance* src) {
    Zv_ssize_t i = Zv_SIZE(src);
    if (i >= -1 && i <= 1) {
        long ival = medium_value(src);
        if (is_small_value(ival)) return get_small_int(ival);
    }
    Zv_ssize_t n = i < 0 ? -i : i;
    Long* v = _ZvLong_New(n);
    if (!v) return nullptr;
    // The original signed count replaces the positive one, which carries the sign over along with
    // the length.
    Zv_SIZE(v) = i;
    std::memcpy(v->digits, src->digits, static_cast<size_t>(n) * sizeof(ZvDigit));
    return as_obj(v);
}

ZvObject* ZvLong_FromLong(long v) {
    if (is_small_value(v)) return get_small_int(v);
    // Negating in unsigned arithmetic is defined for LONG_MIN too and gives 2**63, where -v would
    // overflow.
    unsigned long long abs = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    // One digit is enough below 2**30, so the digit count of from_magnitude is skipped; 300
    // becomes a single digit 300.
    if (abs < kBase) {
        Long* r = _ZvLong_New(1);
        if (!r) return nullptr;
        r->digits[0] = static_cast<ZvDigit>(abs);
        if (v < 0) Zv_SIZE(r) = -1;
        return as_obj(r);
    }
    return from_magnitude(abs, v < 0);
}

// Hands on the full value because long is 64 bits wide here, as the digit arithmetic of this
// engine also expects.
ZvObject* ZvLong_FromLongLong(long long v) { return ZvLong_FromLong(v); }
ZvObject* ZvLong_FromSsize_t(Zv_ssize_t v) { return ZvLong_FromLong(v); }

// Below kBase the cast to long cannot change the value, and ZvLong_FromLong adds the small-int
// lookup. Larger values skip that cast, as they may exceed LONG_MAX.
ZvObject* ZvLong_FromUnsignedLong(unsigned long v) {
    if (v < kBase) return ZvLong_FromLong(static_cast<long>(v));
    return from_magnitude(v, false);
}

ZvObject* ZvLong_FromUnsignedLongLong(unsigned long long v) { return ZvLong_FromUnsignedLong(v); }
ZvObject* ZvLong_FromSize_t(size_t v) { return ZvLong_FromUnsignedLong(v); }

// The address passes through an unsigned type, so one with its top bit set gives a positive int.
ZvObject* ZvLong_FromVoidPtr(void* p) {
    return ZvLong_FromUnsignedLongLong(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
}

// Truncates toward zero, since the sign is taken off first: -2.7 becomes 2.7, then 2, then -2.
// Infinity and NaN are refused before frexp, whose exponent would be unspecified for them.
ZvObject* ZvLong_FromDouble(double dval) {
    if (std::isinf(dval)) {
        ZvErr_SetString(ZvExc_OverflowError, "cannot convert float infinity to integer");
        return nullptr;
    }
    if (std::isnan(dval)) {
        ZvErr_SetString(ZvExc_ValueError, "cannot convert float NaN to integer");
        return nullptr;
    }
    bool neg = dval < 0.0;
    if (neg) dval = -dval;
    int expo;
    double frac = std::frexp(dval, &expo);
    // frexp returns a fraction in [0.5, 1), so an exponent of 0 or less means a magnitude below 1,
    // zero included.
    if (expo <= 0) return get_small_int(0);
    Zv_ssize_t ndig = (expo - 1) / kShift + 1;
    Long* v = _ZvLong_New(ndig);
    if (!v) return nullptr;
    // Scales so that the whole part is exactly the top digit. For 2**30, frexp gives 0.5 and 31:
    // two digits, and 0.5 becomes 1.0, so the digits are {0, 1}. The top digit is at least 1 and
    // no normalising is needed.
    frac = std::ldexp(frac, (expo - 1) % kShift + 1);
    for (Zv_ssize_t i = ndig; --i >= 0;) {
        auto bits = static_cast<ZvDigit>(frac);
        v->digits[i] = bits;
        frac -= static_cast<double>(bits);
        // Brings the next 30 bits above the point. The subtraction before it is exact, and what is
        // still below the point after digit 0 is dropped.
        frac = std::ldexp(frac, kShift);
    }
    if (neg) Zv_SIZE(v) = -ndig;
    return as_obj(v);
}

// Three outcomes can return -1: the value itself, an error set with *overflow 0, and a value out
// of range with *overflow nonzero and no error. Callers must test both signals.
long ZvLong_AsLongAndOverflow(ZvObject* vv, int* overflow) {
    *overflow = 0;
    if (!vv) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    if (is_long(vv)) return signed_read(as_long(vv), overflow);
    ZvObject* r = convert_through_nb_int(vv, "nb_int should return int object");
    if (!r) return -1;
    long x = signed_read(as_long(r), overflow);
    Zv_DECREF(r);
    return x;
}

long ZvLong_AsLong(ZvObject* v) {
    int overflow;
    long x = ZvLong_AsLongAndOverflow(v, &overflow);
    if (overflow) ZvErr_SetString(ZvExc_OverflowError, "Zelvan int too large to convert to C long");
    return x;
}

// Strict about its argument: unlike ZvLong_AsLong, an object that merely has nb_int is an
// internal-call error.
Zv_ssize_t ZvLong_AsSsize_t(ZvObject* v) {
    if (!v || !is_long(v)) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    int overflow;
    long x = signed_read(as_long(v), &overflow);
    if (overflow) ZvErr_SetString(ZvExc_OverflowError, "Zelvan int too large to convert to C ssize_t");
    return x;
}

unsigned long ZvLong_AsUnsignedLong(ZvObject* v) {
    return unsigned_read(v, "can't convert negative value to unsigned int",
                         "zelvan int too large to convert to C unsigned long");
}

size_t ZvLong_AsSize_t(ZvObject* v) {
    return unsigned_read(v, "can't convert negative value to size_t", "Zelvan int too large to convert to C size_t");
}

// 2**64 + 5 gives 5 and -1 gives 2**64 - 1, neither with an error.
unsigned long ZvLong_AsUnsignedLongMask(ZvObject* v) { return as_mask(v); }
unsigned long long ZvLong_AsUnsignedLongLongMask(ZvObject* v) { return as_mask(v); }

long long ZvLong_AsLongLong(ZvObject* vv) {
    if (!vv) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    if (!is_long(vv)) {
        ZvObject* r = convert_through_nb_int(vv, "integer conversion failed");
        if (!r) return -1;
        // The recursion goes one level deep, because convert_through_nb_int returns nothing but
        // ints.
        long long x = ZvLong_AsLongLong(r);
        Zv_DECREF(r);
        return x;
    }
    Long* v = as_long(vv);
    Zv_ssize_t n = Zv_SIZE(v);
    if (n >= -1 && n <= 1) return medium_value(v);
    long long bytes;
    // Writes the two's complement bytes straight into the native variable in host order; the byte
    // writer does the range check and sets the error.
    if (_ZvLong_AsByteArray(v, reinterpret_cast<unsigned char*>(&bytes), sizeof bytes, platform::kLittleEndian, 1) < 0)
        return -1;
    return bytes;
}

unsigned long long ZvLong_AsUnsignedLongLong(ZvObject* vv) {
    if (!vv || !is_long(vv)) {
        ZV_BAD_INTERNAL_CALL();
        return static_cast<unsigned long long>(-1);
    }
    Long* v = as_long(vv);
    Zv_ssize_t n = Zv_SIZE(v);
    // A negative one-digit value is not taken here: it goes on to the unsigned byte writer, which
    // raises OverflowError for it.
    if (n == 0 || n == 1) return n == 0 ? 0 : v->digits[0];
    unsigned long long bytes;
    if (_ZvLong_AsByteArray(v, reinterpret_cast<unsigned char*>(&bytes), sizeof bytes, platform::kLittleEndian, 0) < 0)
        return static_cast<unsigned long long>(-1);
    return bytes;
}

void* ZvLong_AsVoidPtr(ZvObject* v) {
    unsigned long long x;
    // Negative ints are read as signed, so -1 becomes the all-ones address; others are read as
    // unsigned to reach the upper half. Null and non-ints fall to the second branch, which reports
    // them.
    if (v && is_long(v) && Zv_SIZE(v) < 0)
        x = static_cast<unsigned long long>(ZvLong_AsLong(v));
    else
        x = ZvLong_AsUnsignedLong(v);
    if (x == static_cast<unsigned long long>(-1) && ZvErr_Occurred()) return nullptr;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(x));
}

// Rounds to the nearest double, ties to even. The value is cut to its top 53 bits, and the bits
// below decide on one unit more.
double ZvLong_AsDouble(ZvObject* vv) {
    if (!vv || !is_long(vv)) {
        ZV_BAD_INTERNAL_CALL();
        return -1.0;
    }
    Long* v = as_long(vv);
    Zv_ssize_t n = long_abs_size(v);
    bool neg = Zv_SIZE(v) < 0;
    if (n == 0) return 0.0;
    const ZvDigit* d = v->digits;
    // Below 2**53 (30 + 23 bits) each step is exact, so no rounding is needed.
    if (n == 1 || (n == 2 && d[1] < (1u << 23))) {
        double x = d[n - 1];
        for (Zv_ssize_t i = n - 1; --i >= 0;) x = x * kBase + d[i];
        return neg ? -x : x;
    }
    // 36 digits have at least 35 * 30 + 1 = 1051 bits, over the 1024 a finite double can have; 35
    // digits may still fit and are measured next.
    if (n > 35) goto overflow;
    {
        int64_t nbits = (n - 1) * kShift + bits_in_digit(d[n - 1]);
        if (nbits > 1024) goto overflow;
        // r is the position of the first bit that does not fit. It is not negative, as values
        // under 54 bits left above. For 2**53 + 1, r is 0 and so are q and rb.
        int64_t r = nbits - 54;
        Zv_ssize_t q = r / kShift;
        int rb = static_cast<int>(r % kShift);
        double x = 0.0;
        for (Zv_ssize_t i = n; --i > q;) x = x * kBase + d[i];
        ZvDigit dq = d[q];
        ZvDigit kept = dq & ~((ZvDigit{2} << rb) - 1);  // bits 0..rb cleared
        x = x * kBase + kept;
        if ((dq >> rb) & 1) {
            bool up;
            // The lowest kept bit decides a tie. With rb at 29 no bit of this digit is kept, so
            // that bit is the lowest of the next digit up.
            ZvDigit above = rb + 1 < kShift ? (dq >> (rb + 1)) & 1 : d[q + 1] & 1;
            if (above || (dq & ((ZvDigit{1} << rb) - 1))) {
                up = true;
            } else {
                up = false;
                // A nonzero digit further down means more than half, so it rounds up. 2**53 + 1 is
                // a true tie with an even neighbour and stays 2**53; 2**53 + 3 becomes 2**53 + 4.
                for (Zv_ssize_t i = 0; i < q; i++)
                    if (d[i]) {
                        up = true;
                        break;
                    }
            }
            if (up) x += std::ldexp(1.0, rb + 1);
        }
        x = std::ldexp(x, static_cast<int>(q * kShift));
        // Rounding up can still reach 2**1024, which 1024 bits of ones do.
        if (std::isinf(x)) goto overflow;
        return neg ? -x : x;
    }
overflow:
    ZvErr_SetString(ZvExc_OverflowError, "Zelvan int too large to convert to C double");
    return -1.0;
}

// Gives x and *exponent such that |v| is about x * 2**(30 * *exponent); the exponent counts
// digits, not bits. Size is no error here, so this serves values too large for ZvLong_AsDouble.
double _ZvLong_AsScaledDouble(ZvObject* vv, int* exponent) {
    if (!vv || !is_long(vv)) {
        ZV_BAD_INTERNAL_CALL();
        return -1.0;
    }
    Long* v = as_long(vv);
    Zv_ssize_t i = long_abs_size(v);
    if (i == 0) {
        *exponent = 0;
        return 0.0;
    }
    --i;
    double x = v->digits[i];
    // The budget goes 56, 26, -4, so at most three digits are used, at least 61 bits and more than
    // a double holds. Five digits leave *exponent at 2.
    int budget = 56;
    while (i > 0 && budget > 0) {
        --i;
        x = x * kBase + v->digits[i];
        budget -= kShift;
    }
    *exponent = static_cast<int>(i);
    return Zv_SIZE(v) < 0 ? -x : x;
}

int _ZvLong_Sign(ZvObject* v) {
    Zv_ssize_t n = Zv_SIZE(v);
    return n == 0 ? 0 : n < 0 ? -1 : 1;
}

// Counts the bits of the magnitude, so 8 and -8 both give 4, and 0 gives 0.
size_t _ZvLong_NumBits(ZvObject* vv) {
    Long* v = as_long(vv);
    Zv_ssize_t n = long_abs_size(v);
    if (n == 0) return 0;
    size_t result = static_cast<size_t>(n - 1) * kShift;
    // Dividing back reveals a product that wrapped; the test after the addition catches a sum that
    // did.
    if (result / kShift != static_cast<size_t>(n - 1)) goto overflow;
    result += static_cast<size_t>(bits_in_digit(v->digits[n - 1]));
    if (result < static_cast<size_t>(n - 1) * kShift) goto overflow;
    return result;
overflow:
    ZvErr_SetString(ZvExc_OverflowError, "int has too many bits to express in a platform size_t");
    return static_cast<size_t>(-1);
}

ZvObject* _ZvLong_FromByteArray(const unsigned char* bytes, size_t n, int little_endian, int is_signed) {
    if (n == 0) return get_small_int(0);
    const unsigned char* lsb = little_endian ? bytes : bytes + n - 1;
    const unsigned char* msb = little_endian ? bytes + n - 1 : bytes;
    // One step direction lets the same loops serve both byte orders: p += step moves toward the
    // most significant byte, p -= step away from it.
    int step = little_endian ? 1 : -1;
    bool negative = is_signed && *msb >= 0x80;
    size_t numsig;
    {
        unsigned char insignificant = negative ? 0xFF : 0x00;
        const unsigned char* p = msb;
        size_t i = 0;
        for (; i < n && *p == insignificant; i++) p -= step;
        numsig = n - i;
        // One sign byte must stay to take the carry. For -256 as FF 00 the low byte alone inverts
        // to FF, plus 1 gives 0 and a carry; the kept FF becomes 0 + 1, and the magnitude is
        // 0x100.
        if (negative && numsig < n) numsig++;
    }
    // Keeps numsig * 8 + 29 below within a signed 64-bit count.
    if (numsig > 0x0FFFFFFFFFFFFFFCULL) {
        ZvErr_SetString(ZvExc_OverflowError, "byte array too long to convert to int");
        return nullptr;
    }
    Zv_ssize_t ndigits = static_cast<Zv_ssize_t>((numsig * 8 + kShift - 1) / kShift);
    Long* v = _ZvLong_New(ndigits);
    if (!v) return nullptr;
    ZvTwoDigits accum = 0;
    int accumbits = 0;
    unsigned carry = 1;
    Zv_ssize_t idigit = 0;
    const unsigned char* p = lsb;
    for (size_t i = 0; i < numsig; i++, p += step) {
        unsigned byte = *p;
        if (negative) {
            // Two's complement back to magnitude, byte by byte: invert and add 1, with the carry
            // moving on to the next byte.
            byte = (0xFF ^ byte) + carry;
            carry = byte >> 8;
            byte &= 0xFF;
        }
        accum |= static_cast<ZvTwoDigits>(byte) << accumbits;
        accumbits += 8;
        // At most 29 bits wait here before a byte is added, so one digit at most is completed per
        // byte.
        if (accumbits >= kShift) {
            v->digits[idigit++] = static_cast<ZvDigit>(accum & kMask);
            accum >>= kShift;
            accumbits -= kShift;
        }
    }
    if (accumbits) v->digits[idigit++] = static_cast<ZvDigit>(accum);
    Zv_SIZE(v) = negative ? -idigit : idigit;
    // The leftover bits can form a zero top digit, which has to go. A small value keeps its own
    // record here.
    return as_obj(long_normalize(v));
}

// Fills exactly n bytes in two's complement, or raises OverflowError. On failure some bytes may
// already have been written.
int _ZvLong_AsByteArray(ZvLongInstance* v, unsigned char* bytes, size_t n, int little_endian, int is_signed) {
    Zv_ssize_t ndigits = Zv_SIZE(v);
    bool negative = ndigits < 0;
    if (negative) {
        if (!is_signed) {
            ZvErr_SetString(ZvExc_OverflowError, "can't convert negative int to unsigned");
            return -1;
        }
        ndigits = -ndigits;
    }
    unsigned char* p = little_endian ? bytes : bytes + n - 1;
    int step = little_endian ? 1 : -1;
    size_t written = 0;
    ZvTwoDigits accum = 0;
    int accumbits = 0;
    ZvDigit carry = 1;
    for (Zv_ssize_t i = 0; i < ndigits; i++) {
        ZvDigit d = v->digits[i];
        if (negative) {
            // Inverts and adds 1 within the digit; the carry leaves through bit 30 and is masked
            // off.
            d = (d ^ kMask) + carry;
            carry = d >> kShift;
            d &= kMask;
        }
        accum |= static_cast<ZvTwoDigits>(d) << accumbits;
        if (i == ndigits - 1) {
            // Only the significant bits of the top digit: for a negative value those of the
            // top digit of |v| - 1, which is what the complemented digit holds besides
            // leading ones.
            ZvDigit s = negative ? d ^ kMask : d;
            int nb = 0;
            while (s) {
                s >>= 1;
                nb++;
            }
            accumbits += nb;
        } else {
            accumbits += kShift;
        }
        for (; accumbits >= 8; accumbits -= 8) {
            // Tested before the write, so nothing lands beyond n bytes.
            if (written >= n) goto overflow;
            *p = static_cast<unsigned char>(accum & 0xFF);
            p += step;
            written++;
            accum >>= 8;
        }
    }
    if (accumbits > 0) {
        if (written >= n) goto overflow;
        // Fewer than 8 bits remain, so the top bit of this byte is free for the sign: ones fill it
        // for a negative value, and a positive one has zeros there.
        if (negative) accum |= ~ZvTwoDigits{0} << accumbits;
        *p = static_cast<unsigned char>(accum & 0xFF);
        p += step;
        written++;
    } else if (written == n && n > 0 && is_signed) {
        // The bits ended on a byte border and used all the room, so the last byte's top bit must
        // match the sign. Signed in one byte, 128 gives 80, which would read as -128, and is
        // refused; -128 has 7 bits and fits.
        unsigned char msb = p[-step];
        if ((msb >= 0x80) != negative) goto overflow;
    }
    {
        unsigned char fill = negative ? 0xFF : 0x00;
        for (; written < n; written++, p += step) *p = fill;
    }
    return 0;
overflow:
    ZvErr_SetString(ZvExc_OverflowError, "int too big to convert");
    return -1;
}

int _ZvLong_Init(void) {
    for (long v = -kSmallNeg; v < kSmallPos; v++) {
        ZvLongInstance& r = small_ints.v[v + kSmallNeg];
        // The static table already carries the type, so this branch is the usual one and adds a
        // reference; otherwise the header is built anew. Values are rewritten either way.
        if (r.ob_base.base.type == &ZvLong_Type) {
            if (r.ob_base.base.refcount < 0) r.ob_base.base.refcount = 0;
            r.ob_base.base.refcount++;
        } else {
            r.ob_base.base.type = &ZvLong_Type;
            r.ob_base.base.refcount = kSharedSmallRefs;
        }
        r.ob_base.item_count = v < 0 ? -1 : v > 0 ? 1 : 0;
        r.digits[0] = static_cast<ZvDigit>(v < 0 ? -v : v);
    }
    ready_int_info();
    return 1;
}

void ZvLong_Fini(void) {
    while (one_digit_free_list != nullptr) {
        ZvObject* v = one_digit_free_list;
        // The link sits inside the record, so it is read before the record is freed.
        one_digit_free_list = reinterpret_cast<ZvObject*>(Zv_TYPE(v));
        ZvObject_Free(v);
    }
    one_digit_free_count = 0;
}

}  // extern "C"
