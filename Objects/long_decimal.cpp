// Decimal text of large ints and decimal text into large ints, by divide and conquer, so
// that a million digits convert in well under a second either way. Small values keep the
// one-digit-divisor and chunked-multiplier loops of long_text.cpp.
//
// int -> text: the 30-bit digits split at a digit boundary into hi * 2**(30m) + lo; each half
// is converted to limbs of base 10**9, and the halves are joined by hi * P + lo, where P is
// 2**(30m) in base 10**9, multiplied with a Karatsuba product over those limbs.
// text -> int: the text splits into hi * 10**len(lo) + lo, joined with the int Karatsuba
// product; the powers of ten are made once per conversion.
#include <cstdint>
#include <cstring>
#include <utility>

#include "longobject.hpp"

namespace zv {

namespace {

constexpr uint32_t kDec = 1000000000u;  // one limb holds nine decimal digits
constexpr size_t kSchoolLimbs = 24;     // below this, the schoolbook product is quicker

// A run of base-10**9 limbs, least significant first, from the C allocator.
struct Limbs {
    uint32_t* v = nullptr;
    size_t n = 0;
    void trim() {
        while (n > 0 && v[n - 1] == 0) --n;
    }
};

uint32_t* new_limbs(size_t n) {
    auto* p = static_cast<uint32_t*>(ZvMem_Malloc(n ? n * sizeof(uint32_t) : 1));
    if (p) std::memset(p, 0, n * sizeof(uint32_t));
    return p;
}

// out[0, na + nb) += a * b for short factors (na + nb < 3 * kSchoolLimbs): the products are
// summed in 64 bits, sixteen rows at a time (sixteen products below 10**18 and a limb fit),
// and carried once per sixteen rows instead of at every step.
void school_mul(const uint32_t* a, size_t na, const uint32_t* b, size_t nb, uint32_t* out) {
    constexpr size_t kRows = 16;
    uint64_t acc[3 * kSchoolLimbs];
    size_t n = na + nb;
    for (size_t k = 0; k < n; k++) acc[k] = out[k];
    auto carry_all = [&]() {
        uint64_t carry = 0;
        for (size_t k = 0; k < n; k++) {
            uint64_t t = acc[k] + carry;
            acc[k] = t % kDec;
            carry = t / kDec;
        }
        return carry;
    };
    for (size_t i = 0; i < nb; i++) {
        uint64_t bi = b[i];
        for (size_t j = 0; j < na; j++) acc[i + j] += bi * a[j];
        if (i % kRows == kRows - 1) carry_all();
    }
    uint64_t carry = carry_all();
    for (size_t k = 0; k < n; k++) out[k] = static_cast<uint32_t>(acc[k]);
    for (size_t k = n; carry; k++) {
        uint64_t t = out[k] + carry;
        out[k] = static_cast<uint32_t>(t % kDec);
        carry = t / kDec;
    }
}

// out[0, n) += a[0, na) with the carry run on; out must have room for it.
void add_into(uint32_t* out, const uint32_t* a, size_t na) {
    uint32_t carry = 0;
    size_t i = 0;
    for (; i < na; i++) {
        uint32_t t = out[i] + a[i] + carry;
        carry = t >= kDec;
        out[i] = carry ? t - kDec : t;
    }
    for (; carry; i++) {
        uint32_t t = out[i] + 1;
        carry = t >= kDec;
        out[i] = carry ? 0 : t;
    }
}

// out -= a, where out >= a.
void sub_into(uint32_t* out, const uint32_t* a, size_t na) {
    uint32_t borrow = 0;
    size_t i = 0;
    for (; i < na; i++) {
        uint32_t sub = a[i] + borrow;
        borrow = out[i] < sub;
        out[i] = borrow ? out[i] + kDec - sub : out[i] - sub;
    }
    for (; borrow; i++) {
        borrow = out[i] == 0;
        out[i] = borrow ? kDec - 1 : out[i] - 1;
    }
}

// out[0, na + nb) += a * b (Karatsuba); false when memory ran out.
bool kmul(const uint32_t* a, size_t na, const uint32_t* b, size_t nb, uint32_t* out) {
    if (na < nb) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    if (nb == 0) return true;
    if (2 * nb <= na && na > kSchoolLimbs) {
        // Lopsided: the longer factor in slices as long as the shorter (and never shorter
        // than the schoolbook's reach).
        size_t slice = nb > kSchoolLimbs ? nb : kSchoolLimbs;
        uint32_t* tmp = new_limbs(slice + nb);
        if (!tmp) return false;
        for (size_t off = 0; off < na; off += slice) {
            size_t len = na - off < slice ? na - off : slice;
            std::memset(tmp, 0, (slice + nb) * sizeof(uint32_t));
            if (!kmul(a + off, len, b, nb, tmp)) {
                ZvMem_Free(tmp);
                return false;
            }
            add_into(out + off, tmp, len + nb);
        }
        ZvMem_Free(tmp);
        return true;
    }
    if (nb < kSchoolLimbs) {
        school_mul(a, na, b, nb, out);
        return true;
    }
    size_t k = (na + 1) / 2;
    size_t nb0 = nb < k ? nb : k;
    size_t na1 = na - k, nb1 = nb - nb0;
    // z0 = a0 b0, z2 = a1 b1, z1 = (a0 + a1)(b0 + b1) - z0 - z2.
    size_t nz0 = k + nb0, nz2 = na1 + nb1, ns = k + 1;
    uint32_t* z0 = new_limbs(nz0);
    uint32_t* z2 = new_limbs(nz2 + 1);
    uint32_t* sa = new_limbs(ns + 1);
    uint32_t* sb = new_limbs(ns + 1);
    uint32_t* z1 = new_limbs(2 * ns + 2);
    bool ok = z0 && z2 && sa && sb && z1;
    if (ok) ok = kmul(a, k, b, nb0, z0) && kmul(a + k, na1, b + nb0, nb1, z2);
    if (ok) {
        std::memcpy(sa, a, k * sizeof(uint32_t));
        add_into(sa, a + k, na1);
        std::memcpy(sb, b, nb0 * sizeof(uint32_t));
        add_into(sb, b + nb0, nb1);
        ok = kmul(sa, ns, sb, ns, z1);
    }
    if (ok) {
        sub_into(z1, z0, nz0);
        sub_into(z1, z2, nz2);
        add_into(out, z0, nz0);
        add_into(out + 2 * k, z2, nz2);
        size_t nz1 = 2 * ns;
        while (nz1 > 0 && z1[nz1 - 1] == 0) --nz1;
        add_into(out + k, z1, nz1);
    }
    ZvMem_Free(z0);
    ZvMem_Free(z2);
    ZvMem_Free(sa);
    ZvMem_Free(sb);
    ZvMem_Free(z1);
    return ok;
}

// a * b as new limbs; false when memory ran out.
bool limbs_mul(const Limbs& a, const Limbs& b, Limbs* out) {
    out->n = a.n + b.n;
    out->v = new_limbs(out->n);
    if (!out->v || !kmul(a.v, a.n, b.v, b.n, out->v)) {
        ZvMem_Free(out->v);
        out->v = nullptr;
        return false;
    }
    out->trim();
    return true;
}

// The conversion's state: the powers 2**(30m) in base 10**9 met so far.
struct DecimalPowers {
    static constexpr int kSlots = 64;
    Zv_ssize_t m[kSlots];
    Limbs power[kSlots];
    int count = 0;
    ~DecimalPowers() {
        for (int i = 0; i < count; i++) ZvMem_Free(power[i].v);
    }
};

// Small magnitudes by repeated division by 10**9 (quadratic, with a cheap inner loop).
bool small_to_limbs(const ZvDigit* d, Zv_ssize_t n, Limbs* out) {
    while (n > 0 && d[n - 1] == 0) --n;
    size_t cap = static_cast<size_t>(n) * 30 / 29 + 2;
    out->v = new_limbs(cap);
    ZvDigit* scratch = static_cast<ZvDigit*>(ZvMem_Malloc((n ? n : 1) * sizeof(ZvDigit)));
    if (!out->v || !scratch) {
        ZvMem_Free(out->v);
        ZvMem_Free(scratch);
        out->v = nullptr;
        return false;
    }
    std::memcpy(scratch, d, static_cast<size_t>(n) * sizeof(ZvDigit));
    out->n = 0;
    while (n > 0) {
        out->v[out->n++] = inplace_divrem1(scratch, scratch, n, kDec);
        while (n > 0 && scratch[n - 1] == 0) --n;
    }
    ZvMem_Free(scratch);
    return true;
}

constexpr Zv_ssize_t kSmallDigits = 64;

const Limbs* pow2_limbs(DecimalPowers* powers, Zv_ssize_t m);

bool to_limbs(const ZvDigit* d, Zv_ssize_t n, DecimalPowers* powers, Limbs* out) {
    while (n > 0 && d[n - 1] == 0) --n;
    if (n <= kSmallDigits) return small_to_limbs(d, n, out);
    if (signal_poll_failed()) return false;
    // The split point is kSmallDigits times a power of two, so that each power is the square
    // of the one below it.
    Zv_ssize_t m = kSmallDigits;
    while (2 * m < n) m *= 2;
    Limbs lo, hi, prod;
    const Limbs* p = pow2_limbs(powers, m);
    bool ok = p && to_limbs(d, m, powers, &lo) && to_limbs(d + m, n - m, powers, &hi) && limbs_mul(hi, *p, &prod);
    if (ok) {
        // prod has room for the sum: it is at least as long as lo, plus a carry limb.
        Limbs sum;
        sum.n = (prod.n > lo.n ? prod.n : lo.n) + 1;
        sum.v = new_limbs(sum.n);
        ok = sum.v != nullptr;
        if (ok) {
            std::memcpy(sum.v, prod.v, prod.n * sizeof(uint32_t));
            add_into(sum.v, lo.v, lo.n);
            sum.trim();
            *out = sum;
        }
    }
    ZvMem_Free(lo.v);
    ZvMem_Free(hi.v);
    ZvMem_Free(prod.v);
    return ok;
}

// 2**(30m) in base 10**9, made by squaring and kept for the rest of the conversion.
const Limbs* pow2_limbs(DecimalPowers* powers, Zv_ssize_t m) {
    for (int i = 0; i < powers->count; i++)
        if (powers->m[i] == m) return &powers->power[i];
    if (powers->count == DecimalPowers::kSlots) {
        ZvErr_NoMemory();
        return nullptr;
    }
    Limbs result;
    if (m <= kSmallDigits) {
        ZvDigit* d = static_cast<ZvDigit*>(ZvMem_Malloc((m + 1) * sizeof(ZvDigit)));
        if (!d) {
            ZvErr_NoMemory();
            return nullptr;
        }
        std::memset(d, 0, (m + 1) * sizeof(ZvDigit));
        d[m] = 1;
        bool ok = small_to_limbs(d, m + 1, &result);
        ZvMem_Free(d);
        if (!ok) {
            ZvErr_NoMemory();
            return nullptr;
        }
    } else {
        const Limbs* half = pow2_limbs(powers, m / 2);
        if (!half) return nullptr;
        Limbs sq;
        if (!limbs_mul(*half, *half, &sq)) {
            ZvErr_NoMemory();
            return nullptr;
        }
        if (m % 2) {
            const Limbs* one = pow2_limbs(powers, 1);
            bool ok = one && limbs_mul(sq, *one, &result);
            ZvMem_Free(sq.v);
            if (!ok) {
                if (!ZvErr_Occurred()) ZvErr_NoMemory();
                return nullptr;
            }
        } else {
            result = sq;
        }
    }
    int i = powers->count++;
    powers->m[i] = m;
    powers->power[i] = result;
    return &powers->power[i];
}

// The powers of ten met by one parse.
struct TenPowers {
    static constexpr int kSlots = 128;
    Zv_ssize_t exp[kSlots];
    ZvObject* power[kSlots];
    int count = 0;
    ~TenPowers() {
        for (int i = 0; i < count; i++) Zv_DECREF(power[i]);
    }
};

constexpr Zv_ssize_t kSmallText = 3000;

ZvObject* ten_power(TenPowers* powers, Zv_ssize_t e) {
    for (int i = 0; i < powers->count; i++)
        if (powers->exp[i] == e) return powers->power[i];
    if (powers->count == TenPowers::kSlots) return ZvErr_NoMemory();
    ZvObject* p;
    if (e > kSmallText && e % 2 == 0) {
        ZvObject* half = ten_power(powers, e / 2);
        if (!half) return nullptr;
        p = long_mul(half, half);
    } else {
        ZvObject* ten = ZvLong_FromLong(10);
        ZvObject* exp = ten ? ZvLong_FromSsize_t(e) : nullptr;
        p = exp ? long_pow(ten, exp, Zv_None) : nullptr;
        Zv_XDECREF(ten);
        Zv_XDECREF(exp);
    }
    if (!p) return nullptr;
    if (powers->count == TenPowers::kSlots) {
        Zv_DECREF(p);
        return ZvErr_NoMemory();
    }
    powers->exp[powers->count] = e;
    powers->power[powers->count++] = p;
    return p;
}

ZvObject* parse_decimal(const char* s, Zv_ssize_t m, TenPowers* powers) {
    if (m <= kSmallText) {
        Long* z = long_from_digits_run(s, m, 10);
        return z ? as_obj(long_normalize(z)) : nullptr;
    }
    if (signal_poll_failed()) return nullptr;
    // The low part is kSmallText digits times a power of two, so that each power of ten is
    // the square of the one below it.
    Zv_ssize_t lo_len = kSmallText;
    while (2 * lo_len < m) lo_len *= 2;
    ZvObject* hi = parse_decimal(s, m - lo_len, powers);
    if (!hi) return nullptr;
    ZvObject* lo = parse_decimal(s + m - lo_len, lo_len, powers);
    ZvObject* p = lo ? ten_power(powers, lo_len) : nullptr;
    ZvObject* scaled = p ? long_mul(hi, p) : nullptr;
    ZvObject* sum = scaled ? long_add(scaled, lo) : nullptr;
    Zv_DECREF(hi);
    Zv_XDECREF(lo);
    Zv_XDECREF(scaled);
    return sum;
}

}  // namespace

bool long_decimal_is_large(Long* v) { return long_abs_size(v) > 2 * kSmallDigits; }

bool long_text_is_large(Zv_ssize_t ndigits) { return ndigits > 2 * kSmallText; }

uint32_t* long_to_decimal_limbs(Long* v, size_t* count) {
    DecimalPowers powers;
    Limbs out;
    if (!to_limbs(v->digits, long_abs_size(v), &powers, &out)) {
        if (!ZvErr_Occurred()) ZvErr_NoMemory();
        return nullptr;
    }
    *count = out.n;
    return out.v;
}

Long* long_from_decimal_text(const char* s, Zv_ssize_t m) {
    TenPowers powers;
    ZvObject* r = parse_decimal(s, m, &powers);
    if (!r) return nullptr;
    // The result is a fresh record only this parse holds; the caller may sign it.
    if (Zv_REFCNT(r) != 1) {
        Long* src = as_long(r);
        Zv_ssize_t n = long_abs_size(src);
        Long* copy = _ZvLong_New(n);
        if (copy) {
            std::memcpy(copy->digits, src->digits, static_cast<size_t>(n) * sizeof(ZvDigit));
            Zv_SIZE(copy) = Zv_SIZE(src);
        }
        Zv_DECREF(r);
        return copy;
    }
    return as_long(r);
}

}  // namespace zv
