// Integer arithmetic: digit-vector primitives, addition, subtraction, schoolbook and
// Karatsuba multiplication, long division, floor division, true division and the unary
// operations.
#include <cerrno>
#include <cmath>
#include <cstring>

#include "longobject.hpp"

namespace zv {

namespace {

// Expands to a return from the enclosing function, so it has to stand before the as_long casts,
// which check nothing themselves. Answering NotImplemented rather than raising leaves the
// operation open to the other operand's type.
#define CHECK_BINOP(a, b)                                          \
    do {                                                           \
        if (!is_long(a) || !is_long(b)) Zv_RETURN_NOTIMPLEMENTED; \
    } while (0)

// Stands for a record whose references are dropped on scope exit unless released.
class LongRef {
public:
    // Takes over the caller's reference without adding one; a null pointer is allowed and makes
    // the destructor do nothing. Copying is deleted because two holders would both drop the same
    // reference.
    explicit LongRef(Long* p = nullptr) : p_(p) {}
    LongRef(const LongRef&) = delete;
    LongRef& operator=(const LongRef&) = delete;
    ~LongRef() {
        if (p_) Zv_DECREF(p_);
    }
    Long* get() const { return p_; }
    // Hands the reference to the caller and empties the holder, so a result survives the scope
    // exit that drops the temporaries around it.
    Long* release() {
        Long* p = p_;
        p_ = nullptr;
        return p;
    }
    // Drops the old record and takes over p. With a null argument it simply frees early, which
    // k_mul uses to let go of intermediate values before it recurses again.
    void reset(Long* p) {
        if (p_) Zv_DECREF(p_);
        p_ = p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    Long* p_;
};

// Flips the sign in place, so v must be a record nobody else can see. Null passes through, which
// lets the result of an allocation be handed in unchecked.
Long* negate_fresh(Long* v) {
    if (v) Zv_SIZE(v) = -Zv_SIZE(v);
    return v;
}

}  // namespace

// Adds y[0..n) into x[0..m) and returns the carry out of x[m-1]; n must not exceed m. The second
// loop stops as soon as the carry dies out, since the higher digits of x then stay as they are.
ZvDigit v_iadd(ZvDigit* x, Zv_ssize_t m, const ZvDigit* y, Zv_ssize_t n) {
    ZvDigit carry = 0;
    Zv_ssize_t i = 0;
    for (; i < n; ++i) {
        carry += x[i] + y[i];
        x[i] = carry & kMask;
        carry >>= kShift;
    }
    for (; carry && i < m; ++i) {
        carry += x[i];
        x[i] = carry & kMask;
        carry >>= kShift;
    }
    return carry;
}

// Subtracts y[0..n) from x[0..m) with n <= m and returns the final borrow. The unsigned difference
// wraps when it goes below zero, which sets the bit at kShift: 3 - 5 leaves kBase - 2 after the
// mask and a borrow of 1 for the next digit.
ZvDigit v_isub(ZvDigit* x, Zv_ssize_t m, const ZvDigit* y, Zv_ssize_t n) {
    ZvDigit borrow = 0;
    Zv_ssize_t i = 0;
    for (; i < n; ++i) {
        borrow = x[i] - y[i] - borrow;
        x[i] = borrow & kMask;
        borrow = (borrow >> kShift) & 1;
    }
    for (; borrow && i < m; ++i) {
        borrow = x[i] - borrow;
        x[i] = borrow & kMask;
        borrow = (borrow >> kShift) & 1;
    }
    return borrow;
}

// Shifts m digits left by d bits, 0 <= d < kShift, and returns the bits pushed out at the top. It
// works from the lowest digit up because each digit's high bits move into the next one.
ZvDigit v_lshift(ZvDigit* z, const ZvDigit* a, Zv_ssize_t m, int d) {
    ZvDigit carry = 0;
    for (Zv_ssize_t i = 0; i < m; i++) {
        ZvTwoDigits acc = static_cast<ZvTwoDigits>(a[i]) << d | carry;
        z[i] = static_cast<ZvDigit>(acc) & kMask;
        carry = static_cast<ZvDigit>(acc >> kShift);
    }
    return carry;
}

// Shifts right by d bits from the top digit down, since the low bits of each digit enter the one
// below. The return value is what falls out at the bottom.
ZvDigit v_rshift(ZvDigit* z, const ZvDigit* a, Zv_ssize_t m, int d) {
    ZvDigit carry = 0;
    ZvDigit mask = (ZvDigit{1} << d) - 1U;
    for (Zv_ssize_t i = m; i-- > 0;) {
        ZvTwoDigits acc = static_cast<ZvTwoDigits>(carry) << kShift | a[i];
        carry = static_cast<ZvDigit>(acc) & mask;
        z[i] = static_cast<ZvDigit>(acc >> d);
    }
    return carry;
}

// Divides from the top digit down. The remainder stays below divisor, so each partial quotient
// fits in one digit. Each in[i] is read before out[i] is written, so out and in may be the same
// array. divisor must not be zero.
ZvDigit inplace_divrem1(ZvDigit* out, const ZvDigit* in, Zv_ssize_t n, ZvDigit divisor) {
    ZvTwoDigits rem = 0;
    for (Zv_ssize_t i = n; i-- > 0;) {
        rem = (rem << kShift) | in[i];
        ZvDigit hi = static_cast<ZvDigit>(rem / divisor);
        out[i] = hi;
        rem -= static_cast<ZvTwoDigits>(hi) * divisor;
    }
    return static_cast<ZvDigit>(rem);
}

namespace {

// Works on the magnitude of a and gives a non-negative quotient; long_divrem puts the signs on
// afterwards.
Long* divrem1(Long* a, ZvDigit n, ZvDigit* prem) {
    Zv_ssize_t size = long_abs_size(a);
    Long* z = _ZvLong_New(size);
    if (!z) return nullptr;
    *prem = inplace_divrem1(z->digits, a->digits, size, n);
    return long_normalize(z);
}

}  // namespace

// Adds magnitudes and ignores both signs. The longer operand becomes a, and one extra digit is
// reserved for the final carry; normalising trims it when it is zero.
Long* x_add(Long* a, Long* b) {
    Zv_ssize_t size_a = long_abs_size(a), size_b = long_abs_size(b);
    if (size_a < size_b) {
        std::swap(a, b);
        std::swap(size_a, size_b);
    }
    Long* z = _ZvLong_New(size_a + 1);
    if (!z) return nullptr;
    ZvDigit carry = 0;
    Zv_ssize_t i = 0;
    for (; i < size_b; ++i) {
        carry += a->digits[i] + b->digits[i];
        z->digits[i] = carry & kMask;
        carry >>= kShift;
    }
    for (; i < size_a; ++i) {
        carry += a->digits[i];
        z->digits[i] = carry & kMask;
        carry >>= kShift;
    }
    z->digits[i] = carry;
    return long_normalize(z);
}

// Computes |a| - |b|, ignoring the operands' signs; the result is negative when |b| is the larger.
// The operands are swapped so that the larger is always the minuend and no borrow is left at the
// end.
Long* x_sub(Long* a, Long* b) {
    Zv_ssize_t size_a = long_abs_size(a), size_b = long_abs_size(b);
    int sign = 1;
    if (size_a < size_b) {
        sign = -1;
        std::swap(a, b);
        std::swap(size_a, size_b);
    } else if (size_a == size_b) {
        Zv_ssize_t i = size_a;
        while (--i >= 0 && a->digits[i] == b->digits[i]) {
        }
        // Equal magnitudes give the shared zero instead of a fresh record, so callers must test
        // for size 0 before they flip a sign in place.
        if (i < 0) return as_long(get_small_int(0));
        if (a->digits[i] < b->digits[i]) {
            sign = -1;
            std::swap(a, b);
        }
        // Equal leading digits cancel and need no room. With digits 7,4,9 and 7,2,1, top first,
        // the scan stops at i = 1 and only the lower two digits are subtracted.
        size_a = size_b = i + 1;
    }
    Long* z = _ZvLong_New(size_a);
    if (!z) return nullptr;
    ZvDigit borrow = 0;
    Zv_ssize_t i = 0;
    for (; i < size_b; ++i) {
        borrow = a->digits[i] - b->digits[i] - borrow;
        z->digits[i] = borrow & kMask;
        borrow = (borrow >> kShift) & 1;
    }
    for (; i < size_a; ++i) {
        borrow = a->digits[i] - borrow;
        z->digits[i] = borrow & kMask;
        borrow = (borrow >> kShift) & 1;
    }
    if (sign < 0) Zv_SIZE(z) = -Zv_SIZE(z);
    return long_normalize(z);
}

ZvObject* long_add(ZvObject* av, ZvObject* bv) {
    CHECK_BINOP(av, bv);
    Long* a = as_long(av);
    Long* b = as_long(bv);
    // Two values of at most one digit each are added as machine integers, without any digit loop.
    if (long_abs_size(a) <= 1 && long_abs_size(b) <= 1) return ZvLong_FromLong(medium_value(a) + medium_value(b));
    if (long long x, y, s; fits_long_long(a, &x) && fits_long_long(b, &y) && !__builtin_add_overflow(x, y, &s))
        return ZvLong_FromLongLong(s);
    Long* z;
    // From here on only magnitudes are combined: like signs add, unlike signs subtract. For a < 0
    // <= b the sum is |b| - |a|, hence the swapped arguments of x_sub, which sets the sign itself.
    if (Zv_SIZE(a) < 0) {
        if (Zv_SIZE(b) < 0) {
            z = x_add(a, b);
            if (z && Zv_SIZE(z) != 0) Zv_SIZE(z) = -Zv_SIZE(z);
        } else {
            z = x_sub(b, a);
        }
    } else {
        z = Zv_SIZE(b) < 0 ? x_sub(a, b) : x_add(a, b);
    }
    return as_obj(z);
}

ZvObject* long_sub(ZvObject* av, ZvObject* bv) {
    CHECK_BINOP(av, bv);
    Long* a = as_long(av);
    Long* b = as_long(bv);
    if (long_abs_size(a) <= 1 && long_abs_size(b) <= 1) return ZvLong_FromLong(medium_value(a) - medium_value(b));
    if (long long x, y, d; fits_long_long(a, &x) && fits_long_long(b, &y) && !__builtin_sub_overflow(x, y, &d))
        return ZvLong_FromLongLong(d);
    Long* z;
    // With a negative, a - b is -(|a| - |b|) for a negative b and -(|a| + |b|) otherwise, so both
    // branches share the one sign flip below.
    if (Zv_SIZE(a) < 0) {
        z = Zv_SIZE(b) < 0 ? x_sub(a, b) : x_add(a, b);
        // x_sub's zero is the shared 0, which must not be touched.
        if (z && Zv_SIZE(z) != 0) Zv_SIZE(z) = -Zv_SIZE(z);
    } else {
        z = Zv_SIZE(b) < 0 ? x_add(a, b) : x_sub(a, b);
    }
    return as_obj(z);
}

namespace {

// Schoolbook product of the magnitudes, one row for each digit of a. Passing the same object twice
// selects the squaring loop; two equal but distinct objects take the general one.
Long* x_mul(Long* a, Long* b) {
    Zv_ssize_t size_a = long_abs_size(a), size_b = long_abs_size(b);
    Long* z = _ZvLong_New(size_a + size_b);
    if (!z) return nullptr;
    // The rows are added onto what the digits already hold, so they have to start at zero.
    std::memset(z->digits, 0, static_cast<size_t>(size_a + size_b) * sizeof(ZvDigit));
    if (a == b) {
        // Each cross product a[i]*a[j] (i < j) is formed once and doubled.
        for (Zv_ssize_t i = 0; i < size_a; ++i) {
            // Checked once for each row, so a long multiplication can be broken off; the
            // unfinished product is dropped then.
            if (signal_poll_failed()) {
                Zv_DECREF(z);
                return nullptr;
            }
            ZvTwoDigits f = a->digits[i];
            // Row i starts at digit 2*i, the place of a[i]*a[i]. The cross products to its left
            // were already added, doubled, by earlier rows.
            ZvDigit* pz = z->digits + (i << 1);
            const ZvDigit* pa = a->digits + i + 1;
            const ZvDigit* paend = a->digits + size_a;
            ZvTwoDigits carry = *pz + f * f;
            *pz++ = static_cast<ZvDigit>(carry & kMask);
            carry >>= kShift;
            // Doubling the factor once accounts for both a[i]*a[j] and a[j]*a[i] in the loop that
            // follows.
            f <<= 1;
            while (pa < paend) {
                carry += *pz + *pa++ * f;
                *pz++ = static_cast<ZvDigit>(carry & kMask);
                carry >>= kShift;
            }
            // With the doubled factor the leftover carry can exceed one digit, so it is spread
            // over two places here; the general loop below needs only one.
            if (carry) {
                carry += *pz;
                *pz++ = static_cast<ZvDigit>(carry & kMask);
                carry >>= kShift;
            }
            if (carry) *pz += static_cast<ZvDigit>(carry & kMask);
        }
    } else {
        for (Zv_ssize_t i = 0; i < size_a; ++i) {
            if (signal_poll_failed()) {
                Zv_DECREF(z);
                return nullptr;
            }
            ZvTwoDigits f = a->digits[i];
            ZvDigit* pz = z->digits + i;
            const ZvDigit* pb = b->digits;
            const ZvDigit* pbend = b->digits + size_b;
            ZvTwoDigits carry = 0;
            while (pb < pbend) {
                carry += *pz + *pb++ * f;
                *pz++ = static_cast<ZvDigit>(carry & kMask);
                carry >>= kShift;
            }
            if (carry) *pz += static_cast<ZvDigit>(carry & kMask);
        }
    }
    return long_normalize(z);
}

// Splits |n| at s digits from the bottom into fresh normalised halves.
int kmul_split(Long* n, Zv_ssize_t size, Long** high, Long** low) {
    Zv_ssize_t size_n = long_abs_size(n);
    // If n has no more than size digits, all of it goes into the low half and the high half is
    // zero.
    Zv_ssize_t size_lo = size < size_n ? size : size_n;
    Zv_ssize_t size_hi = size_n - size_lo;
    Long* hi = _ZvLong_New(size_hi);
    if (!hi) return -1;
    Long* lo = _ZvLong_New(size_lo);
    if (!lo) {
        Zv_DECREF(hi);
        return -1;
    }
    std::memcpy(lo->digits, n->digits, static_cast<size_t>(size_lo) * sizeof(ZvDigit));
    std::memcpy(hi->digits, n->digits + size_lo, static_cast<size_t>(size_hi) * sizeof(ZvDigit));
    *high = long_normalize(hi);
    *low = long_normalize(lo);
    return 0;
}

// Handles a b at least twice as long as a, where halving b would leave a without a high part. b is
// cut into slices of asize digits, each multiplied by a and added at its own offset: for sizes 100
// and 250 the slices have 100, 100 and 50 digits at offsets 0, 100 and 200.
Long* k_lopsided_mul(Long* a, Long* b) {
    Zv_ssize_t asize = long_abs_size(a), bsize = long_abs_size(b);
    LongRef ret(_ZvLong_New(asize + bsize));
    if (!ret) return nullptr;
    std::memset(ret.get()->digits, 0, static_cast<size_t>(Zv_SIZE(ret.get())) * sizeof(ZvDigit));
    LongRef bslice(_ZvLong_New(asize));
    if (!bslice) return nullptr;
    Zv_ssize_t nbdone = 0;
    while (bsize > 0) {
        Zv_ssize_t nbtouse = bsize < asize ? bsize : asize;
        std::memcpy(bslice.get()->digits, b->digits + nbdone, static_cast<size_t>(nbtouse) * sizeof(ZvDigit));
        // The one slice record is reused, and normalising may have shortened it in the previous
        // round, so its size is set anew before it is trimmed again.
        Zv_SIZE(bslice.get()) = nbtouse;
        long_normalize(bslice.get());
        LongRef product(k_mul(a, bslice.get()));
        if (!product) return nullptr;
        // The carry can be ignored: each partial sum is at most |a| * |b|, which fits in asize +
        // bsize digits.
        v_iadd(ret.get()->digits + nbdone, Zv_SIZE(ret.get()) - nbdone, product.get()->digits,
               long_abs_size(product.get()));
        bsize -= nbtouse;
        nbdone += nbtouse;
    }
    return long_normalize(ret.release());
}

}  // namespace

// Multiplies magnitudes; the caller sets the sign. Karatsuba replaces four half-size products by
// three. In base 10, 23 * 45 has the outer products 2*4 = 8 and 3*5 = 15, and (2+3)*(4+5) = 45;
// the middle part is 45 - 8 - 15 = 22, giving 800 + 220 + 15 = 1035.
Long* k_mul(Long* a, Long* b) {
    Zv_ssize_t asize = long_abs_size(a), bsize = long_abs_size(b);
    if (asize > bsize) {
        std::swap(a, b);
        std::swap(asize, bsize);
    }
    Zv_ssize_t cutoff = a == b ? kKaratsubaSquareCutoff : kKaratsubaCutoff;
    if (asize <= cutoff) {
        // After the swap a is the shorter operand, so this one test covers a zero on either side.
        if (asize == 0) return as_long(get_small_int(0));
        return x_mul(a, b);
    }
    if (2 * asize <= bsize) return k_lopsided_mul(a, b);

    // The split point comes from the longer operand. The test above guarantees 2 * asize > bsize,
    // so a is longer than shift and its high half is not empty.
    Zv_ssize_t shift = bsize >> 1;
    Long *ah_raw, *al_raw;
    if (kmul_split(a, shift, &ah_raw, &al_raw) < 0) return nullptr;
    LongRef ah(ah_raw), al(al_raw), bh, bl;
    if (a == b) {
        // In a square the halves of b are those of a. Each of the four holders drops a reference,
        // so the shared halves need one more each.
        Zv_INCREF(ah_raw);
        Zv_INCREF(al_raw);
        bh.reset(ah_raw);
        bl.reset(al_raw);
    } else {
        Long *bh_raw, *bl_raw;
        if (kmul_split(b, shift, &bh_raw, &bl_raw) < 0) return nullptr;
        bh.reset(bh_raw);
        bl.reset(bl_raw);
    }

    LongRef ret(_ZvLong_New(asize + bsize));
    if (!ret) return nullptr;
    ZvDigit* rd = ret.get()->digits;
    Zv_ssize_t rsize = asize + bsize;

    // The high product goes in at digit 2 * shift and the low one at digit 0. They cannot overlap,
    // as the low halves have at most shift digits each. The gaps are zeroed because the result's
    // digits are not cleared beforehand.
    LongRef t1(k_mul(ah.get(), bh.get()));
    if (!t1) return nullptr;
    Zv_ssize_t t1size = long_abs_size(t1.get());
    std::memcpy(rd + 2 * shift, t1.get()->digits, static_cast<size_t>(t1size) * sizeof(ZvDigit));
    std::memset(rd + 2 * shift + t1size, 0, static_cast<size_t>(rsize - 2 * shift - t1size) * sizeof(ZvDigit));

    LongRef t2(k_mul(al.get(), bl.get()));
    if (!t2) return nullptr;
    Zv_ssize_t t2size = long_abs_size(t2.get());
    std::memcpy(rd, t2.get()->digits, static_cast<size_t>(t2size) * sizeof(ZvDigit));
    std::memset(rd + t2size, 0, static_cast<size_t>(2 * shift - t2size) * sizeof(ZvDigit));

    // The number of digits from the middle position to the top, which is the room for the three
    // middle adjustments. Subtracting first may borrow past the top; the later addition carries
    // past it equally, and since both are dropped the digits come out right.
    Zv_ssize_t i = rsize - shift;
    v_isub(rd + shift, i, t2.get()->digits, t2size);
    v_isub(rd + shift, i, t1.get()->digits, t1size);
    t1.reset(nullptr);
    t2.reset(nullptr);

    t1.reset(x_add(ah.get(), al.get()));
    if (!t1) return nullptr;
    ah.reset(nullptr);
    al.reset(nullptr);
    if (a == b) {
        // Two holders will point to the one sum, so it needs a second reference.
        Zv_INCREF(t1.get());
        t2.reset(t1.get());
    } else {
        t2.reset(x_add(bh.get(), bl.get()));
        if (!t2) return nullptr;
    }
    bh.reset(nullptr);
    bl.reset(nullptr);
    // Squaring keeps its fast loop only when both operands are the same object.
    LongRef t3(k_mul(t1.get(), t2.get()));
    if (!t3) return nullptr;
    v_iadd(rd + shift, i, t3.get()->digits, long_abs_size(t3.get()));
    return long_normalize(ret.release());
}

ZvObject* long_mul(ZvObject* av, ZvObject* bv) {
    CHECK_BINOP(av, bv);
    Long* a = as_long(av);
    Long* b = as_long(bv);
    if (long_abs_size(a) <= 1 && long_abs_size(b) <= 1)
        return ZvLong_FromLongLong(static_cast<long long>(medium_value(a)) * medium_value(b));
    // Values of up to 63 bits whose product fits as well: one machine multiplication.
    if (long long x, y, p; fits_long_long(a, &x) && fits_long_long(b, &y) && !__builtin_mul_overflow(x, y, &p))
        return ZvLong_FromLongLong(p);
    Long* z = k_mul(a, b);
    // The sizes' XOR is negative when exactly one is negative. That also holds for zero times a
    // negative number, so the size test is needed to leave the shared zero alone.
    if (z && (Zv_SIZE(a) ^ Zv_SIZE(b)) < 0 && Zv_SIZE(z) != 0) Zv_SIZE(z) = -Zv_SIZE(z);
    return as_obj(z);
}

namespace {

// Knuth's algorithm D on magnitudes; |v| >= |w| and w has at least two digits.
Long* x_divrem(Long* v1, Long* w1, Long** prem) {
    // Both operands are copied because the division overwrites the dividend digit by digit and
    // both get shifted. v has a spare digit for the bits shifted out at the top.
    Zv_ssize_t size_v = long_abs_size(v1), size_w = long_abs_size(w1);
    LongRef v(_ZvLong_New(size_v + 1));
    if (!v) {
        *prem = nullptr;
        return nullptr;
    }
    LongRef w(_ZvLong_New(size_w));
    if (!w) {
        *prem = nullptr;
        return nullptr;
    }
    // Shifts the divisor until its top digit has its highest bit set, which keeps the quotient
    // estimates below close. The dividend moves by the same amount, so the quotient does not
    // change and only the remainder has to be shifted back.
    int d = kShift - bits_in_digit(w1->digits[size_w - 1]);
    ZvDigit carry = v_lshift(w.get()->digits, w1->digits, size_w, d);
    carry = v_lshift(v.get()->digits, v1->digits, size_v, d);
    // The extra digit is added only when needed, so that the leading part of v stays below w and
    // each quotient place fits in one digit.
    if (carry != 0 || v.get()->digits[size_v - 1] >= w.get()->digits[size_w - 1]) {
        v.get()->digits[size_v] = carry;
        size_v++;
    }
    // This can be 0. long_divrem compares only the top digits, so an equally long dividend with
    // the same top digit may still be the smaller; the loop is then skipped, the quotient is 0 and
    // all of v is the remainder.
    Zv_ssize_t k = size_v - size_w;
    LongRef a(_ZvLong_New(k));
    if (!a) {
        *prem = nullptr;
        return nullptr;
    }
    ZvDigit* v0 = v.get()->digits;
    ZvDigit* w0 = w.get()->digits;
    ZvDigit wm1 = w0[size_w - 1];
    ZvDigit wm2 = w0[size_w - 2];
    ZvDigit* ad = a.get()->digits;
    for (Zv_ssize_t j = k; j-- > 0;) {
        ZvDigit* vk = v0 + j;
        if (signal_poll_failed()) {
            *prem = nullptr;
            return nullptr;
        }
        ZvDigit vtop = vk[size_w];
        // Estimates a quotient digit from the top two digits of v, then corrects it with the
        // second digit of w. In base 10, 410 / 59 gives 41 / 5 = 8 with r = 1; 72 > 10 lowers it
        // to 7 with r = 6, and 63 > 60 lowers it to 6, which is right.
        ZvTwoDigits vv = (static_cast<ZvTwoDigits>(vtop) << kShift) | vk[size_w - 1];
        ZvDigit q = static_cast<ZvDigit>(vv / wm1);
        ZvDigit r = static_cast<ZvDigit>(vv - static_cast<ZvTwoDigits>(wm1) * q);
        while (static_cast<ZvTwoDigits>(wm2) * q > ((static_cast<ZvTwoDigits>(r) << kShift) | vk[size_w - 2])) {
            --q;
            r += wm1;
            // Once r reaches kBase, the right side of the test exceeds any product of two digits,
            // so no further correction is possible.
            if (r >= kBase) break;
        }
        ZvSTwoDigits zhi = 0;
        for (Zv_ssize_t i = 0; i < size_w; ++i) {
            ZvSTwoDigits z = static_cast<ZvSTwoDigits>(vk[i]) + zhi -
                             static_cast<ZvSTwoDigits>(static_cast<ZvTwoDigits>(q) * w0[i]);
            vk[i] = static_cast<ZvDigit>(z) & kMask;
            zhi = z >> kShift;  // arithmetic shift: the borrow
        }
        // A negative total means the estimate was still one too large. w is added back once and q
        // lowered; the carry out of that addition just cancels the negative top, so it is dropped.
        if (static_cast<ZvSTwoDigits>(vtop) + zhi < 0) {
            ZvDigit c = 0;
            for (Zv_ssize_t i = 0; i < size_w; ++i) {
                c += vk[i] + w0[i];
                vk[i] = c & kMask;
                c >>= kShift;
            }
            --q;
        }
        ad[j] = q;
    }
    // The remainder goes into w's record, shifted back.
    carry = v_rshift(w0, v0, size_w, d);
    (void)carry;
    *prem = long_normalize(w.release());
    return long_normalize(a.release());
}

// Consumes the caller's reference and returns an owned one. On null the old record is already
// gone, so the caller must not drop it again.
Long* negated(Long* v) {
    // Sign flips in place only for a record held here alone; a shared one is replaced.
    if (Zv_REFCNT(v) == 1 && !is_shared_small(v)) {
        Zv_SIZE(v) = -Zv_SIZE(v);
        return v;
    }
    Long* r;
    if (long_abs_size(v) <= 1) {
        r = as_long(ZvLong_FromLong(-medium_value(v)));
    } else {
        r = as_long(_ZvLong_Copy(v));
        if (r) Zv_SIZE(r) = -Zv_SIZE(r);
    }
    Zv_DECREF(v);
    return r;
}

}  // namespace

// Divides truncating towards zero, with the remainder taking the sign of a: -7 by 2 gives -3 and
// -1. Both results are new references; after a return of -1 neither may be used.
int long_divrem(Long* a, Long* b, Long** pdiv, Long** prem) {
    Zv_ssize_t size_a = long_abs_size(a), size_b = long_abs_size(b);
    if (size_b == 0) {
        ZvErr_SetString(ZvExc_ZeroDivisionError, "integer division or modulo by zero");
        return -1;
    }
    // A shorter dividend, or one with a smaller top digit at equal length, is surely less than the
    // divisor, so no division is needed.
    if (size_a < size_b || (size_a == size_b && a->digits[size_a - 1] < b->digits[size_b - 1])) {
        // The remainder is a itself, as a plain int when a is an instance of a subclass.
        *prem = as_long(long_long(as_obj(a)));
        if (!*prem) return -1;
        *pdiv = as_long(get_small_int(0));
        return 0;
    }
    Long* z;
    if (size_b == 1) {
        ZvDigit rem = 0;
        z = divrem1(a, b->digits[0], &rem);
        if (!z) return -1;
        *prem = as_long(ZvLong_FromLong(static_cast<long>(rem)));
        if (!*prem) {
            Zv_DECREF(z);
            return -1;
        }
    } else {
        z = x_divrem(a, b, prem);
        if (!z) return -1;
    }
    // The digit routines return magnitudes. The quotient becomes negative when the operand signs
    // differ, and the remainder follows a; zeros are left alone.
    if ((Zv_SIZE(a) < 0) != (Zv_SIZE(b) < 0) && Zv_SIZE(z) != 0) {
        z = negated(z);
        if (!z) {
            Zv_CLEAR(*prem);
            return -1;
        }
    }
    if (Zv_SIZE(a) < 0 && Zv_SIZE(*prem) != 0) {
        *prem = negated(*prem);
        if (!*prem) {
            Zv_DECREF(z);
            return -1;
        }
    }
    *pdiv = as_long(maybe_small_long(z));
    return 0;
}

// Turns the truncating result into floor division, where the remainder has the sign of w. For -7
// and 2, long_divrem gives -3 and -1; the signs of -1 and 2 differ, so the results become -4 and
// 1. Either output pointer may be null, and that value is then dropped.
int l_divmod(Long* v, Long* w, Long** pdiv, Long** pmod) {
    Long *div_raw, *mod_raw;
    if (long_divrem(v, w, &div_raw, &mod_raw) < 0) return -1;
    LongRef div(div_raw), mod(mod_raw);
    if ((Zv_SIZE(mod.get()) < 0 && Zv_SIZE(w) > 0) || (Zv_SIZE(mod.get()) > 0 && Zv_SIZE(w) < 0)) {
        LongRef temp(as_long(long_add(as_obj(mod.get()), as_obj(w))));
        if (!temp) return -1;
        mod.reset(temp.release());
        ZvObject* one = get_small_int(1);
        temp.reset(as_long(long_sub(as_obj(div.get()), one)));
        Zv_DECREF(one);
        if (!temp) return -1;
        div.reset(temp.release());
    }
    if (pdiv) *pdiv = div.release();
    if (pmod) *pmod = mod.release();
    return 0;
}

// Digit counts carry the sign, so their difference settles most cases: a negative number sorts
// below a positive one, and a longer positive one above a shorter. This relies on both being
// normalised, without leading zero digits.
int long_compare(Long* a, Long* b) {
    Zv_ssize_t sign = Zv_SIZE(a) - Zv_SIZE(b);
    if (sign == 0) {
        Zv_ssize_t i = long_abs_size(a);
        while (--i >= 0 && a->digits[i] == b->digits[i]) {
        }
        if (i < 0) return 0;
        // At equal length and sign the highest differing digit decides, and the order turns round
        // for negative numbers, where the larger magnitude is the smaller value.
        sign = static_cast<ZvSDigit>(a->digits[i]) - static_cast<ZvSDigit>(b->digits[i]);
        if (Zv_SIZE(a) < 0) sign = -sign;
    }
    return sign < 0 ? -1 : sign > 0 ? 1 : 0;
}

namespace {

// Floor quotient and remainder of a by b when both take at most 63 bits, b is not zero and
// |a| >= |b|. A smaller dividend takes the general path, which hands it back as its own
// remainder.
bool small_floor_divmod(Long* a, Long* b, long long* q, long long* r) {
    long long x, y;
    // A zero divisor is refused here too, so that the general path raises the error.
    if (!fits_long_long(a, &x) || !fits_long_long(b, &y) || y == 0) return false;
    if ((x < 0 ? -x : x) < (y < 0 ? -y : y)) return false;
    long long qq = x / y, rr = x % y;
    // Machine division truncates, so a remainder whose sign differs from the divisor's is moved
    // over: 7 by -2 gives -3 and 1 first, then -4 and -1.
    if (rr != 0 && (rr < 0) != (y < 0)) {
        rr += y;
        --qq;
    }
    *q = qq;
    *r = rr;
    return true;
}

}  // namespace

ZvObject* long_div(ZvObject* a, ZvObject* b) {
    CHECK_BINOP(a, b);
    if (long long q, r; small_floor_divmod(as_long(a), as_long(b), &q, &r)) return ZvLong_FromLongLong(q);
    Long* div;
    if (l_divmod(as_long(a), as_long(b), &div, nullptr) < 0) return nullptr;
    return as_obj(div);
}

ZvObject* long_mod(ZvObject* a, ZvObject* b) {
    CHECK_BINOP(a, b);
    if (long long q, r; small_floor_divmod(as_long(a), as_long(b), &q, &r)) return ZvLong_FromLongLong(r);
    Long* mod;
    if (l_divmod(as_long(a), as_long(b), nullptr, &mod) < 0) return nullptr;
    return as_obj(mod);
}

ZvObject* long_divmod(ZvObject* a, ZvObject* b) {
    CHECK_BINOP(a, b);
    if (long long q, r; small_floor_divmod(as_long(a), as_long(b), &q, &r)) return Zv_BuildValue("(LL)", q, r);
    Long *div, *mod;
    if (l_divmod(as_long(a), as_long(b), &div, &mod) < 0) return nullptr;
    ZvObject* z = ZvTuple_New(2);
    if (!z) {
        // Until they are in the tuple, both results are held only here, so a failed allocation has
        // to drop them.
        Zv_DECREF(div);
        Zv_DECREF(mod);
        return nullptr;
    }
    ZvTuple_SetItem(z, 0, as_obj(div));
    ZvTuple_SetItem(z, 1, as_obj(mod));
    return z;
}

// Divides two scaled doubles and applies the exponents afterwards, so operands too large for a
// double can still have a representable quotient. The exponents count digits, not bits, hence the
// factor kShift.
int true_divide(Long* a, Long* b, double* out) {
    int aexp, bexp;
    double ad = _ZvLong_AsScaledDouble(as_obj(a), &aexp);
    double bd = _ZvLong_AsScaledDouble(as_obj(b), &bexp);
    // -1.0 is also a legitimate value, so only a pending error makes it a failure.
    if ((ad == -1.0 || bd == -1.0) && ZvErr_Occurred()) return -1;
    if (bd == 0.0) {
        ZvErr_SetString(ZvExc_ZeroDivisionError, "int division or modulo by zero");
        return -1;
    }
    // The largest exponent whose product with kShift still fits in an int. Beyond it the result is
    // an overflow on one side and 0.0 on the other.
    constexpr int kMaxExp = INT_MAX / kShift;
    ad /= bd;
    aexp -= bexp;
    if (aexp > kMaxExp) goto overflow;
    if (aexp < -kMaxExp) {
        *out = 0.0;
        return 0;
    }
    errno = 0;
    ad = std::ldexp(ad, aexp * kShift);
    // An underflow to zero may set errno as well, but it yields 0.0 and not an error.
    if (ad != 0.0 && (errno == ERANGE || std::isinf(ad))) goto overflow;
    *out = ad;
    return 0;
overflow:
    ZvErr_SetString(ZvExc_OverflowError, "int/int too large for a float");
    return -1;
}

ZvObject* long_true_divide(ZvObject* a, ZvObject* b) {
    CHECK_BINOP(a, b);
    double d;
    if (true_divide(as_long(a), as_long(b), &d) < 0) return nullptr;
    return ZvFloat_FromDouble(d);
}

ZvObject* long_neg(ZvObject* v) {
    Long* a = as_long(v);
    if (long_abs_size(a) <= 1) return ZvLong_FromLong(-medium_value(a));
    Long* z = as_long(_ZvLong_Copy(a));
    // The copy has at least two digits here, so it is neither zero nor a single-digit value, and
    // its sign can be flipped directly.
    return as_obj(negate_fresh(z));
}

ZvObject* long_abs(ZvObject* v) {
    // Only negative values need negating; anything else goes through long_long, as the remainder
    // in long_divrem does.
    if (Zv_SIZE(v) < 0) return long_neg(v);
    return long_long(v);
}

int long_bool(ZvObject* v) { return Zv_SIZE(v) != 0; }

// Uses the identity ~v = -(v + 1), so 5 gives -6 and -6 gives 5.
ZvObject* long_invert(ZvObject* v) {
    Long* a = as_long(v);
    if (long_abs_size(a) <= 1) return ZvLong_FromLong(-(medium_value(a) + 1));
    ZvObject* one = get_small_int(1);
    Long* x = as_long(long_add(v, one));
    Zv_DECREF(one);
    if (!x) return nullptr;
    // v has at least two digits on this path, so v + 1 cannot be zero. The result may still shrink
    // to one digit, as for v = -kBase, which gives kBase - 1.
    Zv_SIZE(x) = -Zv_SIZE(x);
    return maybe_small_long(x);
}

}  // namespace zv
