// Correctly rounded conversion between decimal text and IEEE binary64, in both
// directions, on a small fixed-capacity unsigned big integer of our own.
//
// Reading: a close candidate comes from extended-precision arithmetic; it is then checked
// exactly against the decimal expansions of the midpoints to its two neighbours, and moved
// one ulp at a time until the text lies within its rounding interval (ties to even). The
// midpoint of two doubles has at most 770 significant decimal digits, so the exact check
// costs the same whatever the length of the input.
//
// Writing: the classic digit generation on exact ratios r/s with the half-gaps to the
// neighbouring doubles (shortest form) or with a fixed count of digits, rounded half to
// even on the exact remainder.
//
// Every value that occurs fits kWords words (the largest is a 55-bit midpoint numerator
// times 5**1076, about 2560 bits), so no conversion allocates except for the digit string
// it returns.
#include <bit>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zv_floattext.h"

namespace zv {
namespace {

constexpr int kWords = 100;
constexpr uint64_t kHidden = uint64_t(1) << 52;
constexpr uint64_t kFracMask = kHidden - 1;
constexpr int kMinExp = -1074;  // exponent of the lowest significand bit of a subnormal
constexpr int kMaxExp = 971;    // exponent of the lowest significand bit of the top binade

// Little-endian 32-bit words; len 0 is zero and the top word in use is never 0.
struct Big {
    int len = 0;
    uint32_t w[kWords];

    void set(uint64_t v) {
        len = 0;
        while (v) {
            w[len++] = uint32_t(v);
            v >>= 32;
        }
    }
    bool is_zero() const { return len == 0; }
};

void big_copy(Big& dst, const Big& src) {
    dst.len = src.len;
    std::memcpy(dst.w, src.w, sizeof(uint32_t) * size_t(src.len));
}

void big_mul_small(Big& b, uint32_t m, uint32_t add = 0) {
    uint64_t carry = add;
    for (int i = 0; i < b.len; i++) {
        uint64_t t = uint64_t(b.w[i]) * m + carry;
        b.w[i] = uint32_t(t);
        carry = t >> 32;
    }
    if (carry) b.w[b.len++] = uint32_t(carry);
}

void big_mul_pow5(Big& b, int n) {
    constexpr uint32_t kPow5_13 = 1220703125u;  // the largest power of 5 in a word
    static constexpr uint32_t kPow5[13] = {1,      5,       25,       125,       625,
                                           3125,   15625,   78125,    390625,    1953125,
                                           9765625, 48828125, 244140625};
    if (b.is_zero()) return;
    while (n >= 13) {
        big_mul_small(b, kPow5_13);
        n -= 13;
    }
    if (n > 0) big_mul_small(b, kPow5[n]);
}

void big_shl(Big& b, int n) {
    if (b.is_zero() || n == 0) return;
    int words = n / 32, bits = n % 32;
    if (bits) {
        uint32_t carry = 0;
        for (int i = 0; i < b.len; i++) {
            uint32_t v = b.w[i];
            b.w[i] = (v << bits) | carry;
            carry = v >> (32 - bits);
        }
        if (carry) b.w[b.len++] = carry;
    }
    if (words) {
        std::memmove(b.w + words, b.w, sizeof(uint32_t) * size_t(b.len));
        std::memset(b.w, 0, sizeof(uint32_t) * size_t(words));
        b.len += words;
    }
}

void big_mul_pow10(Big& b, int n) {
    big_mul_pow5(b, n);
    big_shl(b, n);
}

int big_cmp(const Big& a, const Big& b) {
    if (a.len != b.len) return a.len < b.len ? -1 : 1;
    for (int i = a.len - 1; i >= 0; i--)
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    return 0;
}

// Sign of (a + b) - c.
int big_cmp_sum(const Big& a, const Big& b, const Big& c) {
    Big t;
    const Big& lo = a.len < b.len ? a : b;
    const Big& hi = a.len < b.len ? b : a;
    uint64_t carry = 0;
    for (int i = 0; i < hi.len; i++) {
        uint64_t s = uint64_t(hi.w[i]) + (i < lo.len ? lo.w[i] : 0) + carry;
        t.w[i] = uint32_t(s);
        carry = s >> 32;
    }
    t.len = hi.len;
    if (carry) t.w[t.len++] = uint32_t(carry);
    return big_cmp(t, c);
}

// a -= b, for a >= b.
void big_sub(Big& a, const Big& b) {
    int64_t borrow = 0;
    for (int i = 0; i < a.len; i++) {
        int64_t d = int64_t(a.w[i]) - (i < b.len ? b.w[i] : 0) - borrow;
        borrow = d < 0;
        a.w[i] = uint32_t(d);
    }
    while (a.len && a.w[a.len - 1] == 0) a.len--;
}

// q = floor(r / s) for r < 10 s, with s's top word in [2**27, 2**28) (so r has at most
// s's length); r becomes the remainder. The top words alone give an estimate that is
// never too large and short by at most two.
int big_quorem(Big& r, const Big& s) {
    int n = s.len;
    if (r.len < n) return 0;
    uint32_t q = r.w[n - 1] / (s.w[n - 1] + 1);
    if (q) {
        uint64_t carry = 0;
        int64_t borrow = 0;
        for (int i = 0; i < n; i++) {
            uint64_t p = uint64_t(s.w[i]) * q + carry;
            carry = p >> 32;
            int64_t d = int64_t(r.w[i]) - int64_t(uint32_t(p)) - borrow;
            borrow = d < 0;
            r.w[i] = uint32_t(d);
        }
        while (r.len && r.w[r.len - 1] == 0) r.len--;
    }
    while (big_cmp(r, s) >= 0) {
        big_sub(r, s);
        q++;
    }
    return int(q);
}

// Divides b by d in place and returns the remainder.
uint32_t big_divmod_small(Big& b, uint32_t d) {
    uint64_t rem = 0;
    for (int i = b.len - 1; i >= 0; i--) {
        uint64_t cur = (rem << 32) | b.w[i];
        b.w[i] = uint32_t(cur / d);
        rem = cur % d;
    }
    while (b.len && b.w[b.len - 1] == 0) b.len--;
    return uint32_t(rem);
}

// ---- Reading ---------------------------------------------------------------------------

// The significant digits of the input: two runs of ASCII digits (before and after the
// point), nd digits in all, the first non-zero, the last non-zero; the value is
// 0.DIGITS * 10**exp10.
struct DecimalDigits {
    const char* run1;
    int64_t n1;
    const char* run2;
    int64_t nd;
    int64_t exp10;

    char at(int64_t i) const { return i < n1 ? run1[i] : run2[i - n1]; }
};

// A non-negative double as m * 2**q, with q >= kMinExp and m < 2**53.
struct Binary {
    uint64_t m;
    int q;
};

Binary binary_of(double x) {
    uint64_t bits = std::bit_cast<uint64_t>(x);
    int ef = int(bits >> 52) & 0x7ff;
    if (ef == 0) return {bits & kFracMask, kMinExp};
    return {(bits & kFracMask) | kHidden, ef - 1075};
}

double double_of(Binary b) {
    if (b.m < kHidden) return std::bit_cast<double>(b.m);  // subnormal or zero
    uint64_t bits = (uint64_t(b.q + 1075) << 52) | (b.m & kFracMask);
    return std::bit_cast<double>(bits);
}

Binary next_up(Binary b) {
    b.m++;
    if (b.m == (kHidden << 1)) {
        b.m = kHidden;
        b.q++;
    }
    return b;
}

Binary next_down(Binary b) {
    if (b.m == kHidden && b.q > kMinExp) return {(kHidden << 1) - 1, b.q - 1};
    b.m--;
    return b;
}

// Decimal digits of the exact value (lo + hi) / 2 for two neighbouring doubles, as
// 0.DIGITS * 10**exp10 with no trailing zeros. Returns the digit count.
int midpoint_digits(Binary lo, Binary hi, char* out, int64_t* exp10) {
    int qmin = lo.q < hi.q ? lo.q : hi.q;
    uint64_t n = (lo.m << (lo.q - qmin)) + (hi.m << (hi.q - qmin));
    int p = qmin - 1;  // midpoint = n * 2**p
    Big b;
    b.set(n);
    int64_t scale;  // midpoint = b / 10**scale
    if (p >= 0) {
        big_shl(b, p);
        scale = 0;
    } else {
        big_mul_pow5(b, -p);
        scale = -p;
    }
    // Nine digits at a time from the bottom.
    char tmp[kWords * 10 + 16];
    int len = 0;
    while (!b.is_zero()) {
        uint32_t chunk = big_divmod_small(b, 1000000000u);
        for (int i = 0; i < 9; i++) {
            tmp[len++] = char('0' + chunk % 10);
            chunk /= 10;
        }
    }
    while (len > 0 && tmp[len - 1] == '0') len--;  // leading zeros of the top chunk
    int lead = len;
    int start = 0;
    while (start < len && tmp[start] == '0') start++;  // trailing zeros of the value
    int nd = len - start;
    for (int i = 0; i < nd; i++) out[i] = tmp[len - 1 - i];
    *exp10 = lead - scale;
    return nd;
}

// Sign of (input - midpoint of lo and hi).
int compare_with_midpoint(const DecimalDigits& d, Binary lo, Binary hi) {
    char mid[kWords * 10 + 16];
    int64_t mexp;
    int mn = midpoint_digits(lo, hi, mid, &mexp);
    if (d.exp10 != mexp) return d.exp10 < mexp ? -1 : 1;
    int64_t n = d.nd < mn ? d.nd : mn;
    for (int64_t i = 0; i < n; i++) {
        char c = d.at(i);
        if (c != mid[i]) return c < mid[i] ? -1 : 1;
    }
    if (d.nd == mn) return 0;
    return d.nd > mn ? 1 : -1;  // both end in a non-zero digit
}

// 10**n in extended precision (n >= 0): exact up to 10**27 (5**27 fits 64 bits), then
// one rounding per further factor 10**27.
long double pow10_ld(int n) {
    static constexpr long double kExact[27] = {
        1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,
        1e10L, 1e11L, 1e12L, 1e13L, 1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L,
        1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L};
    long double r = kExact[n % 27];
    for (n /= 27; n > 0; n--) r *= 1e27L;
    return r;
}

constexpr double kTens[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The nearest double to a positive decimal value (ties to even); sets *overflow.
double nearest_double(const DecimalDigits& d, bool* overflow) {
    *overflow = false;
    // Below 10**-324 every value rounds to zero; from 10**309 on every value overflows.
    if (d.exp10 <= -324) return 0.0;
    if (d.exp10 > 309) {
        *overflow = true;
        return HUGE_VAL;
    }
    // Fast paths: the digits and the power of ten are exact doubles, so a single
    // correctly rounded operation gives the answer.
    if (d.nd <= 15 && std::fegetround() == FE_TONEAREST) {
        int64_t y = 0;
        for (int64_t i = 0; i < d.nd; i++) y = y * 10 + (d.at(i) - '0');
        double rv = double(y);
        int nd = int(d.nd);
        int e = int(d.exp10) - nd;  // value = y * 10**e
        if (e == 0) return rv;
        if (e > 0 && e <= 22) return rv * kTens[e];
        if (e > 22 && e <= 37 - nd) return (rv * kTens[15 - nd]) * kTens[e - (15 - nd)];
        if (e < 0 && e >= -22) return rv / kTens[-e];
    }
    // A candidate from the first 19 digits in extended precision, with a bound on its
    // relative error: one unit of the 64-bit significand per rounded operation (enough
    // in any rounding mode) plus the digits left out.
    int used = d.nd < 19 ? int(d.nd) : 19;
    uint64_t y = 0;
    for (int i = 0; i < used; i++) y = y * 10 + uint64_t(d.at(i) - '0');
    int e2 = int(d.exp10) - used;
    int p10 = e2 >= 0 ? e2 : -e2;
    long double approx = e2 >= 0 ? (long double)y * pow10_ld(p10) : (long double)y / pow10_ld(p10);
    long double rel = (long double)(p10 / 27 + 2) * 0x1p-63L;
    if (d.nd > used) rel += 1.0L / (long double)y;
    double c = double(approx);
    if (std::isinf(c)) c = 1.7976931348623157e308;
    Binary b = binary_of(c);
    // When the approximation lies inside c's rounding interval by more than its error
    // bound, c is the answer without any big-integer work.
    {
        long double margin = approx * rel * 1.0625L;
        long double mid_up = std::ldexp((long double)(2 * b.m + 1), b.q - 1);
        long double mid_down =
            b.m == 0 ? -1.0L
            : (b.m == kHidden && b.q > kMinExp)
                ? std::ldexp((long double)((kHidden << 2) - 1), b.q - 2)
                : std::ldexp((long double)(2 * b.m - 1), b.q - 1);
        if (approx + margin < mid_up && approx - margin > mid_down) return c;
    }
    // Walk to the nearest double; each step is justified by an exact comparison.
    for (;;) {
        Binary up = next_up(b);
        int cu = compare_with_midpoint(d, b, up);
        if (cu > 0 || (cu == 0 && (b.m & 1))) {
            if (up.q > kMaxExp) {  // past the largest finite double
                *overflow = true;
                return HUGE_VAL;
            }
            b = up;
            if (cu == 0) break;
            continue;
        }
        if (cu == 0 || b.m == 0) break;  // a tie on the even side, or zero
        Binary down = next_down(b);
        int cd = compare_with_midpoint(d, down, b);
        if (cd < 0 || (cd == 0 && (b.m & 1))) {
            b = down;
            if (cd == 0) break;
            continue;
        }
        break;
    }
    return double_of(b);
}

}  // namespace
}  // namespace zv

using namespace zv;

extern "C" double _Zv_dg_strtod(const char* s, char** end) {
    const char* p = s;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    bool any_digit = false;
    while (*p == '0') {
        p++;
        any_digit = true;
    }
    const char* int_start = p;
    while (is_digit(*p)) p++;
    int64_t n_int = p - int_start;  // integer digits after the leading zeros
    any_digit |= n_int > 0;
    const char* frac_start = p;
    int64_t n_frac = 0, frac_zeros = 0;
    if (*p == '.') {
        p++;
        frac_start = p;
        if (n_int == 0) {
            while (*p == '0') p++;
            frac_zeros = p - frac_start;
            any_digit |= frac_zeros > 0;
            frac_start = p;
        }
        while (is_digit(*p)) p++;
        n_frac = p - frac_start;
        any_digit |= n_frac > 0;
    }
    if (!any_digit) {
        if (end) *end = const_cast<char*>(s);
        return 0.0;
    }
    int64_t exponent = 0;
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        bool exp_negative = false;
        if (*q == '+' || *q == '-') exp_negative = *q++ == '-';
        if (is_digit(*q)) {
            while (*q == '0') q++;
            const char* first = q;
            while (is_digit(*q)) q++;
            if (q - first > 9) {
                exponent = 19999;
            } else {
                for (const char* t = first; t < q; t++) exponent = exponent * 10 + (*t - '0');
                if (exponent > 19999) exponent = 19999;
            }
            if (exp_negative) exponent = -exponent;
            p = q;
        }
    }
    if (end) *end = const_cast<char*>(p);

    DecimalDigits d;
    if (n_int > 0) {
        d.run1 = int_start;
        d.n1 = n_int;
        d.run2 = frac_start;
        d.nd = n_int + n_frac;
        d.exp10 = n_int + exponent;
    } else {
        d.run1 = frac_start;
        d.n1 = n_frac;
        d.run2 = frac_start + n_frac;
        d.nd = n_frac;
        d.exp10 = -frac_zeros + exponent;
    }
    while (d.nd > 0 && d.at(d.nd - 1) == '0') d.nd--;
    if (d.nd == 0) return negative ? -0.0 : 0.0;

    bool overflow;
    double x = nearest_double(d, &overflow);
    if (overflow) errno = ERANGE;
    return negative ? -x : x;
}

// ---- Writing ---------------------------------------------------------------------------

namespace zv {
namespace {

// Longest digit string a double can need: its exact decimal expansion has at most 767
// significant digits; a carry can add one.
constexpr int kMaxDigits = 780;

// Digit strings are malloc blocks; the caller releases them with _Zv_dg_freedtoa.
char* copy_text(const char* text, char** end) {
    size_t n = std::strlen(text);
    char* s = static_cast<char*>(std::malloc(n + 1));
    if (!s) return nullptr;
    std::memcpy(s, text, n + 1);
    if (end) *end = s + n;
    return s;
}

// Adds one unit in the last place of digits[0..n); returns the new length (trailing
// zeros dropped) and raises *decpt when the carry leaves the first digit.
int round_up(char* digits, int n, int* decpt) {
    int i = n - 1;
    while (i >= 0 && digits[i] == '9') i--;
    if (i < 0) {
        digits[0] = '1';
        ++*decpt;
        return 1;
    }
    digits[i]++;
    return i + 1;
}

int strip_zeros(const char* digits, int n) {
    while (n > 0 && digits[n - 1] == '0') n--;
    return n;
}

// Digits in double arithmetic, for at most limit digits: y = |x| * 10**p is computed with
// one correctly rounded operation on an exact power of ten, so it is off by at most half
// an ulp, and every decision below keeps a whole ulp of margin. 1 with the digits as the
// integer m (their value is m * 10**-p), 0 when the margin does not decide.
int scaled_digits_fast(double ax, bool places, int ndigits, int k, int limit, uint64_t* m, int* p_out) {
    if (std::fegetround() != FE_TONEAREST) return 0;
    double y = 0, err = 0;
    int p = 0;
    for (int attempt = 0;; attempt++) {
        if (attempt == 2) return 0;
        int ilim = places ? k + 1 + ndigits : (ndigits < 1 ? 1 : ndigits);
        if (ilim > limit) return 0;
        p = places ? ndigits : ilim - 1 - k;
        if (p > 22 || p < -22) return 0;
        y = p >= 0 ? ax * kTens[p] : ax / kTens[-p];
        if (!(y < 1e15)) return 0;
        err = std::nextafter(y, HUGE_VAL) - y;
        if (places) break;
        // The estimate of k must be exact here: ilim significant digits put y in
        // [10**(ilim-1), 10**ilim).
        double lo = kTens[ilim - 1], hi = kTens[ilim];
        if (y <= lo - err) {
            k--;
        } else if (y >= hi + err) {
            k++;
        } else if (y < lo + err || y > hi - err) {
            return 0;
        } else {
            break;
        }
    }
    double whole = std::floor(y);
    double frac = y - whole;  // exact
    if (std::fabs(frac - 0.5) <= err) return 0;
    *m = uint64_t(whole) + (frac > 0.5 ? 1 : 0);
    *p_out = p;
    return 1;
}

// The digit string of m * 10**-p without trailing zeros; NULL when out of memory.
char* digits_of(uint64_t m, int p, int* decpt, char** end) {
    char buf[24];
    int nd = 0;
    for (uint64_t v = m; v; v /= 10) buf[nd++] = char('0' + v % 10);
    char* digits = static_cast<char*>(std::malloc(size_t(nd) + 1));
    if (!digits) return nullptr;
    for (int i = 0; i < nd; i++) digits[i] = buf[nd - 1 - i];
    *decpt = nd - p;
    int n = strip_zeros(digits, nd);
    digits[n] = '\0';
    if (end) *end = digits + n;
    return digits;
}

// The shortest digits when they number at most 15: if the 15 correctly rounded digits read
// back to x, the shortest string is those digits without their trailing zeros (any string
// of at most 15 digits that reads back lies within half an ulp of x, far inside the
// rounding interval of the 15-digit grid). m < 10**15 and the power of ten are exact, so
// one division or multiplication reads the digits back exactly as the reader would.
int shortest_digits_fast(double ax, int k, uint64_t* m, int* p) {
    if (!scaled_digits_fast(ax, false, 15, k, 15, m, p)) return 0;
    double back = *p >= 0 ? double(*m) / kTens[*p] : double(*m) * kTens[-*p];
    return back == ax;
}

}  // namespace
}  // namespace zv

extern "C" char* _Zv_dg_dtoa(double x, int mode, int ndigits, int* decpt, int* sign, char** end) {
    uint64_t bits = std::bit_cast<uint64_t>(x);
    *sign = int(bits >> 63);
    int ef = int(bits >> 52) & 0x7ff;
    if (ef == 0x7ff) {
        *decpt = 9999;
        return copy_text((bits & kFracMask) ? "NaN" : "Infinity", end);
    }
    if ((bits & ~(uint64_t(1) << 63)) == 0) {
        *decpt = 1;
        return copy_text("0", end);
    }
    if (mode < 0 || mode > 9) mode = 0;
    bool fast = mode < 6;  // modes 6 to 9 are 2 to 5 without the double-arithmetic path
    if (mode >= 6) mode -= 4;
    bool shortest = mode <= 1;
    bool early_stop = mode >= 4;  // stop once a shorter string reads back
    bool places = mode == 3 || mode == 5;

    Binary b = binary_of(std::fabs(x));
    uint64_t f = b.m;
    int be = b.q;
    // An estimate of floor(log10 |x|) from the binary exponent and a linear fit of log10
    // over the significand in [1, 2); it may be one too large and is corrected below.
    int k;
    {
        int e2 = be + 52;
        uint64_t sig = f;
        if (sig < kHidden) {  // subnormal: renormalise
            int shift = std::countl_zero(sig) - 11;
            sig <<= shift;
            e2 -= shift;
        }
        double m = std::bit_cast<double>((sig & kFracMask) | (uint64_t(1023) << 52));
        k = int(std::floor((m - 1.5) * 0.289529654602168 + 0.1760912590558 + e2 * 0.301029995663981));
    }
    if (fast && (mode == 0 || mode == 2 || mode == 3)) {
        uint64_t m;
        int p;
        bool done = mode == 0 ? shortest_digits_fast(std::fabs(x), k, &m, &p)
                              : scaled_digits_fast(std::fabs(x), places, ndigits, k, 14, &m, &p);
        if (done) return digits_of(m, p, decpt, end);
    }

    // Exact setup: value = r / s; mp / s and mm / s are the half-gaps to the upper and the
    // lower neighbour. Everything is scaled by 4 so that a halved lower gap stays integral.
    // The two gaps differ only at a power of two; otherwise mm is left alone and mp serves.
    bool lower_close = f == kHidden && ef > 1;
    Big r, s, mp, mm;
    if (be >= 0) {
        r.set(f);
        big_shl(r, be + 2);
        s.set(4);
        mp.set(2);
        big_shl(mp, be);
        mm.set(lower_close ? 1 : 2);
        big_shl(mm, be);
    } else {
        r.set(f);
        big_shl(r, 2);
        s.set(1);
        big_shl(s, 2 - be);
        mp.set(2);
        mm.set(lower_close ? 1 : 2);
    }
    if (k >= 0) {
        big_mul_pow10(s, k);
    } else {
        big_mul_pow10(r, -k);
        big_mul_pow10(mp, -k);
        if (lower_close) big_mul_pow10(mm, -k);
    }
    // The estimate may be one off either way: make 1 <= r / s < 10 exactly.
    if (big_cmp(r, s) < 0) {
        k--;
        big_mul_small(r, 10);
        big_mul_small(mp, 10);
        if (lower_close) big_mul_small(mm, 10);
    } else {
        Big s10;
        big_copy(s10, s);
        big_mul_small(s10, 10);
        if (big_cmp(r, s10) >= 0) {
            k++;
            big_copy(s, s10);
        }
    }
    // One common power of two puts s's top word in [2**27, 2**28): ten times any
    // remainder then keeps s's length, which the digit estimate relies on.
    {
        int top_bits = 32 - std::countl_zero(s.w[s.len - 1]);
        int shift = top_bits <= 28 ? 28 - top_bits : 60 - top_bits;
        big_shl(r, shift);
        big_shl(s, shift);
        big_shl(mp, shift);
        if (lower_close) big_shl(mm, shift);
    }

    int64_t ilim;  // digits to produce in the fixed modes
    if (shortest) {
        ilim = kMaxDigits;
    } else if (places) {
        ilim = int64_t(k) + 1 + ndigits;
    } else {
        ilim = ndigits < 1 ? 1 : ndigits;
    }
    if (ilim > kMaxDigits) ilim = kMaxDigits;  // the expansion ends long before

    // The shortest form never needs more than 17 digits.
    int64_t cap = shortest ? 20 : (ilim < 1 ? 1 : ilim) + 2;
    char* digits = static_cast<char*>(std::malloc(size_t(cap)));
    if (!digits) return nullptr;
    *decpt = k + 1;
    int n = 0;

    if (places && ilim <= 0) {
        // No digit position left before the requested place: the result is 0 or one unit
        // of that place, decided against half of it (a tie goes to the even 0).
        if (ilim == 0) {
            Big s5;
            big_copy(s5, s);
            big_mul_small(s5, 5);
            if (big_cmp(r, s5) > 0) {
                digits[0] = '1';
                n = 1;
                *decpt = -ndigits + 1;
            } else {
                *decpt = -ndigits;
            }
        } else {
            *decpt = -ndigits;
        }
        digits[n] = '\0';
        if (end) *end = digits + n;
        return digits;
    }

    bool even = (f & 1) == 0;
    bool inclusive = even && mode != 1;
    for (;;) {
        int dgt = big_quorem(r, s);
        if (shortest || early_stop) {
            int lo = big_cmp(r, lower_close ? mm : mp);
            int hi = big_cmp_sum(r, mp, s);
            bool tc1 = inclusive ? lo <= 0 : lo < 0;
            bool tc2 = inclusive ? hi >= 0 : hi > 0;
            if (tc1 || tc2) {
                digits[n++] = char('0' + dgt);
                bool up;
                if (tc1 && tc2) {
                    int c = big_cmp_sum(r, r, s);  // 2r against s: the nearer of d and d+1
                    up = c > 0 || (c == 0 && (dgt & 1));
                } else {
                    up = tc2;
                }
                if (up) n = round_up(digits, n, decpt);
                break;
            }
        }
        digits[n++] = char('0' + dgt);
        if (!shortest && n >= ilim) {
            int c = big_cmp_sum(r, r, s);
            if (c > 0 || (c == 0 && (dgt & 1))) n = round_up(digits, n, decpt);
            break;
        }
        if (r.is_zero() || n >= cap - 2) break;
        big_mul_small(r, 10);
        if (shortest || early_stop) {
            big_mul_small(mp, 10);
            if (lower_close) big_mul_small(mm, 10);
        }
    }
    n = strip_zeros(digits, n);
    digits[n] = '\0';
    if (end) *end = digits + n;
    return digits;
}

extern "C" void _Zv_dg_freedtoa(char* s) { std::free(s); }
