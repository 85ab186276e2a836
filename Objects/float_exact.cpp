// Float methods with exact results: rounding to an integer or to decimal places
// (correctly rounded through the decimal conversion), the integer test, the exact ratio
// and the hexadecimal text in both directions.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "floatobject.hpp"
#include "number_args.hpp"
#include "ref.hpp"

using zv::Ref;

namespace {

// x rounded to n decimal places, halves to even, by formatting the correctly rounded
// digits and reading them back.
ZvObject* double_round(double x, int n) {
    // Mode 3 asks for n digits after the decimal point. The digits come without a point, and their
    // value is digits * 10**(decpt - len). For x = 2.675 and n = 2 they are "267" with decpt 1, as
    // the double lies just below 2.675; the text "0267e-2" reads back as 2.67.
    int decpt, sign;
    char* end;
    char* digits = _Zv_dg_dtoa(x, 3, n, &decpt, &sign, &end);
    if (!digits) return ZvErr_NoMemory();
    size_t len = size_t(end - digits);
    char small[100];
    char* buf = small;
    size_t size = sizeof small;
    // The 8 extra bytes cover a sign, the leading 0, the e, up to four characters of exponent and
    // the NUL.
    if (len + 8 > sizeof small) {
        size = len + 8;
        buf = static_cast<char*>(ZvMem_Malloc(size));
        if (!buf) {
            _Zv_dg_freedtoa(digits);
            return ZvErr_NoMemory();
        }
    }
    // The leading 0 keeps the text a number when there are no digits, as for 0.001 rounded to one
    // place.
    std::snprintf(buf, size, "%s0%se%d", sign ? "-" : "", digits, decpt - int(len));
    errno = 0;
    double r = _Zv_dg_strtod(buf, nullptr);
    ZvObject* result;
    // ERANGE can also report underflow; the test on r tells the two apart, so that a tiny result
    // does not raise.
    if (errno == ERANGE && std::fabs(r) >= 1.0) {
        ZvErr_SetString(ZvExc_OverflowError, "rounded value too large to represent");
        result = nullptr;
    } else {
        result = ZvFloat_FromDouble(r);
    }
    if (buf != small) ZvMem_Free(buf);
    _Zv_dg_freedtoa(digits);
    return result;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(char c) { return (_Zv_ctype_table[static_cast<unsigned char>(c)] & ZV_CTF_SPACE) != 0; }

[[gnu::cold]] ZvObject* hex_invalid() {
    ZvErr_SetString(ZvExc_ValueError, "invalid hexadecimal floating-point string");
    return nullptr;
}

[[gnu::cold]] ZvObject* hex_overflow() {
    ZvErr_SetString(ZvExc_OverflowError, "hexadecimal value too large to represent as a float");
    return nullptr;
}

}  // namespace

namespace zv {

ZvObject* float_round(ZvObject* self, ZvObject* args) {
    ZvObject* ndigits;
    if (!unpack_positional("__round__", args, 0, 1, &ndigits)) return nullptr;
    double x = ZvFloat_AS_DOUBLE(self);
    if (!ndigits) {
        // std::round takes halves away from zero. 2.5 gives 3 at a distance of exactly 0.5, so it
        // is redone as 2 * round(1.25) = 2; 3.5 gives 4 and then 2 * round(1.75) = 4.
        double r = std::round(x);
        if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x * 0.5);  // halves to even
        return ZvLong_FromDouble(r);
    }
    Zv_ssize_t n = ZvNumber_AsSsize_t(ndigits, nullptr);
    if (n == -1 && ZvErr_Occurred()) return nullptr;
    if (!std::isfinite(x)) return ZvFloat_FromDouble(x);
    // Beyond these the result is x itself, or a zero of its sign.
    if (n > 323) return ZvFloat_FromDouble(x);
    if (n < -308) return ZvFloat_FromDouble(0.0 * x);
    return double_round(x, int(n));
}

ZvObject* float_is_integer(ZvObject* self, ZvObject*) {
    double x = ZvFloat_AsDouble(self);
    if (x == -1.0 && ZvErr_Occurred()) return nullptr;
    if (!std::isfinite(x)) Zv_RETURN_FALSE;
    errno = 0;
    bool integral = std::floor(x) == x;
    if (errno != 0) {
        ZvErr_SetFromErrno(errno == ERANGE ? ZvExc_OverflowError : ZvExc_ValueError);
        return nullptr;
    }
    return ZvBool_FromLong(integral);
}

ZvObject* float_as_integer_ratio(ZvObject* self, ZvObject*) {
    double x;
    int c = float_operand(self, &x);
    if (c <= 0) {
        if (c == 0) ZvErr_SetString(ZvExc_TypeError, "a float is required");
        return nullptr;
    }
    if (std::isinf(x)) {
        ZvErr_SetString(ZvExc_OverflowError, "Cannot pass infinity to float.as_integer_ratio.");
        return nullptr;
    }
    if (std::isnan(x)) {
        ZvErr_SetString(ZvExc_ValueError, "Cannot pass NaN to float.as_integer_ratio.");
        return nullptr;
    }
    int e;
    // frexp gives x = f * 2**e with |f| in [0.5, 1) for a nonzero x; doubling f while lowering e
    // keeps that product until f is whole. A double has 53 significant bits, so the loop ends well
    // before 300 turns. For -0.25, f = -0.5 and e = -1 become -1 and -2.
    double f = std::frexp(x, &e);
    for (int i = 0; i < 300 && std::floor(f) != f; i++) {
        f *= 2.0;
        e--;
    }
    Ref numerator = Ref::steal(ZvLong_FromDouble(f));
    if (!numerator) return nullptr;
    Ref one = Ref::steal(ZvLong_FromLong(1));
    if (!one) return nullptr;
    Ref shift = Ref::steal(ZvLong_FromLong(e < 0 ? -long(e) : long(e)));
    if (!shift) return nullptr;
    ZvNumberSlots* nb = ZvLong_Type.tp_number_slots;
    Ref denominator = Ref::steal(nb->nb_lshift(one.get(), shift.get()));
    if (!denominator) return nullptr;
    // Here denominator holds 2**|e|. For a negative e that is the final denominator; for a
    // positive one it belongs to the numerator: 10.0 arrives as 5 * 2**1 and leaves as (10, 1).
    if (e > 0) {
        numerator = Ref::steal(nb->nb_mul(numerator.get(), denominator.get()));
        if (!numerator) return nullptr;
        denominator = std::move(one);
    }
    return ZvTuple_Pack(2, numerator.get(), denominator.get());
}

ZvObject* float_hex(ZvObject* self, ZvObject*) {
    double x;
    int c = float_operand(self, &x);
    if (c <= 0) {
        if (c == 0) ZvErr_SetString(ZvExc_TypeError, "a float is required");
        return nullptr;
    }
    if (!std::isfinite(x)) return float_str_of(self);
    if (x == 0.0) return ZvUnicodeUCS2_FromString(std::copysign(1.0, x) == -1.0 ? "-0x0.0p+0" : "0x0.0p+0");
    int e;
    double m = std::frexp(std::fabs(x), &e);
    // Normally shift is 1, which moves m from [0.5, 1) to [1, 2) for a leading digit 1. Below the
    // normal range it shrinks so that the exponent stops at -1022 and the leading digit is 0:
    // 2**-1074 has e = -1073, shift -51 and prints as 0x0.0000000000001p-1022.
    int shift = 1 - (-1021 - e > 0 ? -1021 - e : 0);
    m = std::ldexp(m, shift);
    e -= shift;
    static const char kDigits[] = "0123456789abcdef";
    // One leading digit, the point, 13 fraction digits (52 bits) and the NUL fill the 16 bytes
    // exactly.
    char digits[16];
    int i = 0;
    digits[i++] = kDigits[int(m)];
    digits[i++] = '.';
    for (int k = 0; k < 13; k++) {
        m = (m - int(m)) * 16.0;
        digits[i++] = kDigits[int(m)];
    }
    digits[i] = '\0';
    char esign = '+';
    if (e < 0) {
        esign = '-';
        e = -e;
    }
    char text[48];
    std::snprintf(text, sizeof text, x < 0 ? "-0x%sp%c%d" : "0x%sp%c%d", digits, esign, e);
    return ZvUnicodeUCS2_FromString(text);
}

// Scanning stops at the terminating NUL of s; the comparison with last at the end then rejects
// trailing text and embedded NULs.
ZvObject* float_fromhex(ZvObject* cls, ZvObject* arg) {
    Zv_ssize_t length;
    const char* s = _ZvUnicode_AsStringAndSize(arg, &length);
    if (!s) return nullptr;
    const char* last = s + length;
    while (is_space(*s)) s++;

    double x;
    bool negate = false;
    char* inf_end;
    double special = _Zv_parse_inf_or_nan(s, &inf_end);
    if (inf_end != s) {
        x = special;
        s = inf_end;
    } else {
        if (*s == '-') {
            negate = true;
            s++;
        } else if (*s == '+') {
            s++;
        }
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;

        // The coefficient: hex digits, an optional point and more digits.
        const char* coeff_start = s;
        while (hex_digit_value(*s) >= 0) s++;
        const char* point = s;
        if (*s == '.') {
            s++;
            while (hex_digit_value(*s) >= 0) s++;
        }
        const char* coeff_end = s;
        Zv_ssize_t ndigits = coeff_end - coeff_start;
        Zv_ssize_t fdigits = 0;
        if (point < coeff_end) {  // a point was read
            ndigits--;
            fdigits = coeff_end - point - 1;
        }
        if (ndigits == 0) return hex_invalid();
        // Keeps 4 * ndigits, added to an exponent bounded by the checks further down, within the
        // range of long.
        if (ndigits > 1152921504606846707LL) {
            ZvErr_SetString(ZvExc_ValueError, "hexadecimal string too long to convert");
            return nullptr;
        }

        long exp = 0;
        if (*s == 'p' || *s == 'P') {
            const char* exp_start = ++s;
            if (*s == '-' || *s == '+') s++;
            if (!(*s >= '0' && *s <= '9')) return hex_invalid();
            while (*s >= '0' && *s <= '9') s++;
            exp = std::strtol(exp_start, nullptr, 10);
        }

        // Digit j counts from the least significant end and skips the point.
        auto digit = [&](Zv_ssize_t j) -> int {
            // In "1.8" fdigits is 1: digit(0) is the 8 before coeff_end and digit(1) is the 1
            // before the point.
            const char* p = j < fdigits ? coeff_end - 1 - j : point - 1 - (j - fdigits);
            return hex_digit_value(*p);
        };
        while (ndigits > 0 && digit(ndigits - 1) == 0) ndigits--;
        // Once leading zeros are dropped, no digits left means zero whatever the exponent. strtol
        // clamps an exponent that does not fit long, and the two bounds settle such cases before
        // the arithmetic below could overflow.
        if (ndigits == 0 || exp < -4611686018427387904L) {
            x = 0.0;
        } else if (exp > 4611686018427387903L) {
            return hex_overflow();
        } else {
            exp -= 4 * long(fdigits);
            int top = digit(ndigits - 1);
            int top_bits = 0;
            while (top >> top_bits) top_bits++;
            // The value lies in [2**(top_exp - 1), 2**top_exp). For "0x1.8p3" exp is 3 - 4 = -1
            // and top is 1 with one bit, so top_exp = -1 + 4 + 1 = 4, and 12 lies in [8, 16).
            long top_exp = exp + 4 * (long(ndigits) - 1) + top_bits;
            if (top_exp < -1074) {
                x = 0.0;
            } else if (top_exp > 1024) {
                return hex_overflow();
            } else {
                // lsb is the exponent of the last bit a double can keep: 53 below top_exp, but not
                // under -1074, where subnormals end. When the lowest digit sits at or above it, no
                // rounding is needed.
                long lsb = (top_exp > -1021 ? top_exp : -1021) - 53;
                x = 0.0;
                if (exp >= lsb) {
                    for (Zv_ssize_t j = ndigits - 1; j >= 0; j--) x = 16.0 * x + digit(j);
                    x = std::ldexp(x, int(exp));
                } else {
                    // Round half to even at the bit below lsb.
                    long half_pos = lsb - exp - 1;
                    // key is the digit holding the half bit and mask is that bit within it. For
                    // "0x1.00000000000008p0" exp is -56 and lsb -52, so half_pos is 3, key 0 and
                    // mask 8: an exact tie whose last kept bit is 0, and the result stays 1.0.
                    Zv_ssize_t key = Zv_ssize_t(half_pos / 4);
                    int mask = 1 << (half_pos % 4);
                    for (Zv_ssize_t j = ndigits - 1; j > key; j--) x = 16.0 * x + digit(j);
                    int d = digit(key);
                    x = 16.0 * x + double(d & (16 - 2 * mask));
                    if (d & mask) {
                        // 3 * mask - 1 covers the bits below the half bit and the last kept bit
                        // just above it: the former mean more than half, the latter an odd tie.
                        // With mask 8 the kept bit belongs to the next digit, which the following
                        // line checks.
                        bool round_up = (d & (3 * mask - 1)) != 0;
                        if (!round_up && mask == 8 && key + 1 < ndigits) round_up = (digit(key + 1) & 1) != 0;
                        for (Zv_ssize_t j = key - 1; !round_up && j >= 0; j--) round_up = digit(j) != 0;
                        if (round_up) {
                            x += 2 * mask;
                            // Rounding up can carry into a 54th bit; at the top exponent the
                            // result would be 2**1024, beyond the largest double.
                            if (top_exp == 1024 && x == std::ldexp(double(2 * mask), 53)) return hex_overflow();
                        }
                    }
                    x = std::ldexp(x, int(exp + 4 * long(key)));
                }
            }
        }
    }
    while (is_space(*s)) s++;
    if (s != last) return hex_invalid();
    if (negate) x = -x;
    Ref value = Ref::steal(ZvFloat_FromDouble(x));
    if (!value) return nullptr;
    // float(x) of a float is x itself; a subclass gets its own instance.
    if (cls == reinterpret_cast<ZvObject*>(&ZvFloat_Type)) return value.release();
    Ref args = Ref::steal(ZvTuple_Pack(1, value.get()));
    if (!args) return nullptr;
    return ZvObject_CallObject(cls, args.get());
}

}  // namespace zv
