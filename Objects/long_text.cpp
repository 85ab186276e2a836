// Integer text conversion: digits in bases 2 to 36 with their prefixes, and parsing of
// C strings and str text into ints.
#include <cmath>
#include <cstring>

#include "longobject.hpp"

#define X37 37, 37, 37, 37, 37, 37, 37, 37, 37, 37, 37, 37, 37, 37, 37, 37
extern "C" ZV_API const unsigned char _ZvLong_DigitValue[256] = {
    X37, X37, X37,
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  37, 37, 37, 37, 37, 37,
    37, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
    25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 37, 37, 37, 37, 37,
    37, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
    25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 37, 37, 37, 37, 37,
    X37, X37, X37, X37, X37, X37, X37, X37,
};
#undef X37

namespace zv {

namespace {

// White space of the C locale, whatever the process locale is: tab, LF, VT, FF, CR, blank.
inline bool is_blank(char c) {
    auto u = static_cast<unsigned char>(c);
    return u == ' ' || (u >= '\t' && u <= '\r');
}

inline unsigned digit_value(char c) { return _ZvLong_DigitValue[static_cast<unsigned char>(c)]; }

// Largest n with 30 * n <= 2**63 - 1.
constexpr Zv_ssize_t kMaxFormatDigits = 307445734561825860;

int floor_log2(int base) {
    int bits = 0;
    for (int i = base; i > 1; i >>= 1) ++bits;
    return bits;
}

// Writes the text of v backward, ending just before buf[size] (which receives a 0), and
// returns the first character written; NULL with an error set.
template <class CharT>
CharT* format_into(Long* v, int base, CharT* buf, size_t size) {
    Zv_ssize_t n = long_abs_size(v);
    CharT* p = buf + size;
    *p = 0;
    if (n == 0) {
        *--p = '0';
    } else if (n == 1 && base == 10) {
        // One pass of the general loop below, without its scratch record.
        if (signal_poll_failed()) return nullptr;
        ZvDigit d = v->digits[0];
        do {
            *--p = static_cast<CharT>('0' + d % 10);
            d /= 10;
        } while (d);
    } else if ((base & (base - 1)) == 0) {
        int bits = floor_log2(base);
        ZvDigit basemask = static_cast<ZvDigit>(base - 1);
        ZvTwoDigits accum = 0;
        int accumbits = 0;
        for (Zv_ssize_t i = 0; i < n; ++i) {
            accum |= static_cast<ZvTwoDigits>(v->digits[i]) << accumbits;
            accumbits += kShift;
            do {
                auto cdigit = static_cast<char>(accum & basemask);
                *--p = static_cast<CharT>(cdigit < 10 ? '0' + cdigit : 'a' + cdigit - 10);
                accumbits -= bits;
                accum >>= bits;
            } while (i < n - 1 ? accumbits >= bits : accum > 0);
        }
    } else if (base == 10 && long_decimal_is_large(v)) {
        size_t count;
        uint32_t* limbs = long_to_decimal_limbs(v, &count);
        if (!limbs) return nullptr;
        for (size_t i = 0; i < count; i++) {
            uint32_t limb = limbs[i];
            // Every limb but the top one fills its nine places.
            for (int k = 0; k < 9 && (i + 1 < count || limb); k++) {
                *--p = static_cast<CharT>('0' + limb % 10);
                limb /= 10;
            }
        }
        ZvMem_Free(limbs);
    } else {
        // Divides by the largest power of the base that stays below 2**30, so each
        // quadratic pass yields that many characters at once.
        ZvDigit powbase = static_cast<ZvDigit>(base);
        int power = 1;
        for (;;) {
            ZvTwoDigits newpow = static_cast<ZvTwoDigits>(powbase) * base;
            if (newpow >> kShift) break;
            powbase = static_cast<ZvDigit>(newpow);
            ++power;
        }
        Long* scratch = _ZvLong_New(n);
        if (!scratch) return nullptr;
        const ZvDigit* pin = v->digits;
        Zv_ssize_t size = n;
        do {
            ZvDigit rem = inplace_divrem1(scratch->digits, pin, size, powbase);
            pin = scratch->digits;
            if (scratch->digits[size - 1] == 0) --size;
            if (signal_poll_failed()) {
                Zv_DECREF(scratch);
                return nullptr;
            }
            int ntostore = power;
            do {
                ZvDigit nextrem = rem / static_cast<ZvDigit>(base);
                auto c = static_cast<char>(rem - nextrem * static_cast<ZvDigit>(base));
                *--p = static_cast<CharT>(c < 10 ? '0' + c : 'a' + c - 10);
                rem = nextrem;
                --ntostore;
                // The last remainder stops at its top non-zero character.
            } while (ntostore && (size || rem));
        } while (size != 0);
        Zv_DECREF(scratch);
    }
    switch (base) {
        case 16: *--p = 'x'; *--p = '0'; break;
        case 8: *--p = 'o'; *--p = '0'; break;
        case 2: *--p = 'b'; *--p = '0'; break;
        case 10: break;
        default:
            *--p = '#';
            *--p = static_cast<CharT>('0' + base % 10);
            if (base > 10) *--p = static_cast<CharT>('0' + base / 10);
            break;
    }
    if (Zv_SIZE(v) < 0) *--p = '-';
    return p;
}

bool check_format_args(ZvObject* v, int base) {
    if (!v || !is_long(v) || base < 2 || base > 36) {
        ZV_BAD_INTERNAL_CALL();
        return false;
    }
    if (long_abs_size(as_long(v)) > kMaxFormatDigits) {
        ZvErr_SetString(ZvExc_OverflowError, "int is too large to format");
        return false;
    }
    return true;
}

}  // namespace

size_t long_format_size(Long* v, int base) {
    Zv_ssize_t n = long_abs_size(v);
    int bits = floor_log2(base < 2 ? 2 : base);
    return 6 + static_cast<size_t>((kShift * n - 1) / bits) + 1;
}

Zv_ssize_t long_format_ascii(Long* v, int base, char* buf, size_t size) {
    if (!check_format_args(as_obj(v), base)) return -1;
    char* start = format_into(v, base, buf, size - 1);
    if (!start) return -1;
    Zv_ssize_t len = buf + size - 1 - start;
    std::memmove(buf, start, static_cast<size_t>(len) + 1);
    return len;
}

namespace {

// The per-base constants of the chunked parser, filled on first use of each base.
double digit_log_ratio[37];
int chunk_width[37];
ZvTwoDigits chunk_multiplier[37];

// Digits of a power-of-two base are packed straight into 30-bit digits.
Long* long_from_binary_base(const char** str, int base) {
    const char* start = *str;
    int bits_per_char = floor_log2(base);
    const char* p = start;
    while (digit_value(*p) < static_cast<unsigned>(base)) ++p;
    *str = p;
    Zv_ssize_t m = p - start;
    Zv_ssize_t t;
    if (__builtin_mul_overflow(m, static_cast<Zv_ssize_t>(bits_per_char), &t) ||
        __builtin_add_overflow(t, static_cast<Zv_ssize_t>(kShift - 1), &t)) {
        ZvErr_SetString(ZvExc_ValueError, "int string too large to convert");
        return nullptr;
    }
    Zv_ssize_t n = t / kShift;
    Long* z = _ZvLong_New(n);
    if (!z) return nullptr;
    ZvTwoDigits accum = 0;
    int bits_in_accum = 0;
    Zv_ssize_t i = 0;
    while (--p >= start) {
        accum |= static_cast<ZvTwoDigits>(digit_value(*p)) << bits_in_accum;
        bits_in_accum += bits_per_char;
        if (bits_in_accum >= kShift) {
            z->digits[i++] = static_cast<ZvDigit>(accum & kMask);
            accum >>= kShift;
            bits_in_accum -= kShift;
        }
    }
    if (bits_in_accum) z->digits[i++] = static_cast<ZvDigit>(accum);
    while (i < n) z->digits[i++] = 0;
    return long_normalize(z);
}

}  // namespace

// The m digits at s (all valid in base) as an int record, not yet normalised: chunks of
// characters multiply into the record, up to 2**30 at a time.
Long* long_from_digits_run(const char* s, Zv_ssize_t m, int base) {
    if (digit_log_ratio[base] == 0.0) {
        ZvTwoDigits convmax = static_cast<ZvTwoDigits>(base);
        int i = 1;
        for (;;) {
            ZvTwoDigits next = convmax * static_cast<ZvTwoDigits>(base);
            if (next > kBase) break;
            convmax = next;
            ++i;
        }
        chunk_multiplier[base] = convmax;
        chunk_width[base] = i;
        digit_log_ratio[base] = std::log(static_cast<double>(base)) / std::log(static_cast<double>(kBase));
    }
    const char* scan = s + m;
    Zv_ssize_t size_z = static_cast<Zv_ssize_t>(static_cast<double>(m) * digit_log_ratio[base]) + 1;
    Long* z = _ZvLong_New(size_z);
    if (!z) return nullptr;
    Zv_SIZE(z) = 0;
    int convwidth = chunk_width[base];
    ZvTwoDigits convmultmax = chunk_multiplier[base];
    while (s < scan) {
        ZvTwoDigits c = digit_value(*s++);
        int i = 1;
        for (; i < convwidth && s != scan; ++i, ++s) c = c * static_cast<ZvTwoDigits>(base) + digit_value(*s);
        ZvTwoDigits convmult = convmultmax;
        if (i != convwidth) {
            convmult = static_cast<ZvTwoDigits>(base);
            for (; i > 1; --i) convmult *= static_cast<ZvTwoDigits>(base);
        }
        ZvDigit* pz = z->digits;
        ZvDigit* pzstop = pz + Zv_SIZE(z);
        for (; pz < pzstop; ++pz) {
            c += static_cast<ZvTwoDigits>(*pz) * convmult;
            *pz = static_cast<ZvDigit>(c & kMask);
            c >>= kShift;
        }
        if (c) {
            if (Zv_SIZE(z) < size_z) {
                *pz = static_cast<ZvDigit>(c);
                ++Zv_SIZE(z);
            } else {
                Long* tmp = _ZvLong_New(size_z + 1);
                if (!tmp) {
                    Zv_DECREF(z);
                    return nullptr;
                }
                std::memcpy(tmp->digits, z->digits, static_cast<size_t>(size_z) * sizeof(ZvDigit));
                Zv_DECREF(z);
                z = tmp;
                z->digits[size_z] = static_cast<ZvDigit>(c);
                ++size_z;
            }
        }
    }
    return z;
}

namespace {

// Any other base than a power of two; long decimal text goes to the divide-and-conquer
// parser.
Long* long_from_other_base(const char** str, int base) {
    const char* s = *str;
    const char* scan = s;
    while (digit_value(*scan) < static_cast<unsigned>(base)) ++scan;
    Zv_ssize_t m = scan - s;
    *str = scan;
    if (base == 10 && long_text_is_large(m)) return long_from_decimal_text(s, m);
    return long_from_digits_run(s, m, base);
}

// Raises the "invalid literal" ValueError for the text as the caller passed it. Text
// that came from str units (latin1) is shown as those units; other text as UTF-8, or,
// when it is not valid UTF-8, byte by byte, so a stray byte never turns the report
// into a decoding error.
void invalid_literal(const char* orig, int base, bool latin1) {
    size_t slen = strnlen(orig, 200);
    ZvObject* text = nullptr;
    if (!latin1) {
        text = ZvUnicodeUCS2_FromStringAndSize(orig, static_cast<Zv_ssize_t>(slen));
        if (!text) {
            if (ZvErr_Occurred() && ZvErr_ExceptionMatches(ZvExc_MemoryError)) return;
            ZvErr_Clear();
        }
    }
    if (!text) {
        ZvCodeUnit units[200];
        for (size_t i = 0; i < slen; i++) units[i] = static_cast<unsigned char>(orig[i]);
        text = ZvUnicodeUCS2_FromUnicode(units, static_cast<Zv_ssize_t>(slen));
        if (!text) return;
    }
    ZvErr_Format(ZvExc_ValueError, "invalid literal for int() with base %d: %R", base, text);
    Zv_DECREF(text);
}

ZvObject* long_from_string(const char* str, char** pend, int base, bool latin1) {
    if (base != 0 && (base < 2 || base > 36)) {
        ZvErr_SetString(ZvExc_ValueError, "int() arg 2 must be >= 2 and <= 36");
        return nullptr;
    }
    const char* orig = str;
    while (is_blank(*str)) str++;
    int sign = 1;
    if (*str == '+') {
        ++str;
    } else if (*str == '-') {
        ++str;
        sign = -1;
    }
    bool zero_only = false;
    if (base == 0) {
        if (str[0] != '0') {
            base = 10;
        } else if (str[1] == 'x' || str[1] == 'X') {
            base = 16;
        } else if (str[1] == 'o' || str[1] == 'O') {
            base = 8;
        } else if (str[1] == 'b' || str[1] == 'B') {
            base = 2;
        } else {
            // A literal like 010 is refused; only zeros may follow a leading 0.
            zero_only = true;
            base = 10;
        }
    }
    if (str[0] == '0' && ((base == 16 && (str[1] == 'x' || str[1] == 'X')) ||
                          (base == 8 && (str[1] == 'o' || str[1] == 'O')) ||
                          (base == 2 && (str[1] == 'b' || str[1] == 'B'))))
        str += 2;
    const char* start = str;
    Long* z = (base & (base - 1)) == 0 ? long_from_binary_base(&str, base) : long_from_other_base(&str, base);
    if (!z) return nullptr;
    if (zero_only) {
        base = 0;
        if (Zv_SIZE(long_normalize(z)) != 0) goto on_error;
    }
    if (str == start) goto on_error;
    if (sign < 0) Zv_SIZE(z) = -Zv_SIZE(z);
    while (*str && is_blank(*str)) str++;
    if (*str != '\0') goto on_error;
    if (pend) *pend = const_cast<char*>(str);
    return maybe_small_long(long_normalize(z));
on_error:
    Zv_DECREF(z);
    invalid_literal(orig, base, latin1);
    return nullptr;
}

}  // namespace

}  // namespace zv

using namespace zv;

extern "C" {

ZvObject* _ZvLong_Format(ZvObject* vv, int base) {
    if (!check_format_args(vv, base)) return nullptr;
    Long* v = as_long(vv);
    size_t size = long_format_size(v, base);
    ZvCodeUnit stack_buf[128];
    ZvCodeUnit* buf = stack_buf;
    if (size > sizeof stack_buf / sizeof stack_buf[0]) {
        buf = static_cast<ZvCodeUnit*>(ZvMem_Malloc(size * sizeof(ZvCodeUnit)));
        if (!buf) return ZvErr_NoMemory();
    }
    ZvObject* result = nullptr;
    ZvCodeUnit* start = format_into(v, base, buf, size - 1);
    if (start) result = ZvUnicodeUCS2_FromUnicode(start, buf + size - 1 - start);
    if (buf != stack_buf) ZvMem_Free(buf);
    return result;
}

ZvObject* ZvLong_FromString(const char* str, char** pend, int base) {
    return long_from_string(str, pend, base, false);
}

ZvObject* ZvLong_FromUnicode(const ZvCodeUnit* units, Zv_ssize_t length, int base) {
    if (length < 0 || static_cast<size_t>(length) >= ZV_SSIZE_T_MAX) {
        ZV_BAD_INTERNAL_CALL();
        return nullptr;
    }
    char* buffer = static_cast<char*>(ZvMem_Malloc(static_cast<size_t>(length) + 1));
    if (!buffer) return ZvErr_NoMemory();
    ZvObject* result = nullptr;
    if (ZvUnicodeUCS2_EncodeDecimal(units, length, buffer, nullptr) == 0)
        result = long_from_string(buffer, nullptr, base, true);
    ZvMem_Free(buffer);
    return result;
}

}  // extern "C"
