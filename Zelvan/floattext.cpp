// Locale-independent decimal text of doubles: the parser with its inf/nan spellings and
// the 'e', 'f', 'g' and 'r' formatter, both on the correctly rounded conversions of
// dtoa.cpp. The deprecated entry points keep their old contracts.
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "zv_errors.h"
#include "zv_exceptions.h"
#include "zv_floattext.h"
#include "zv_mem.h"

// The warnings machinery: -1 when the warning became an exception.
extern "C" int ZvErr_WarnEx(ZvObject* category, const char* text, Zv_ssize_t stack_level);

namespace zv {
namespace {

// The C locale's notion of these would let a locale change the syntax.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Upper and lower case lie 32 apart in ASCII; other characters pass unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// Length of the case-insensitive match of the lower-case pattern at s, or 0.
bool case_insensitive_match(const char* s, const char* pattern) {
    // If s ends early, its NUL differs from the pattern's letter and stops the loop, so nothing
    // past the end is read.
    for (; *pattern; s++, pattern++)
        if (ascii_lower(*s) != *pattern) return false;
    return true;
}

// Digit conversion, then the inf/nan spellings when no digit was read.
double ascii_strtod_core(const char* s, char** end) {
    // Cleared so that a caller can trust a later ERANGE or ENOMEM to come from this conversion.
    errno = 0;
    double x = _Zv_dg_strtod(s, end);
    // An end equal to the start means that no number was read.
    if (*end == s) x = _Zv_parse_inf_or_nan(s, end);
    return x;
}

// The spellings that differ between lower-case and upper-case format codes. inf and nan must have
// three letters, since the formatter copies exactly three.
struct FloatStrings {
    const char* inf;
    const char* nan;
    char exp;
};
constexpr FloatStrings kLowerStrings = {"inf", "nan", 'e'};
constexpr FloatStrings kUpperStrings = {"INF", "NAN", 'E'};

// Digits asked of the converter beyond these bounds are all zeros: a binary64 value has at
// most 767 significant decimal digits and at most 1074 digits after the point. Larger
// precisions are laid out here, with the zeros, instead of being asked of the converter.
constexpr int64_t kMaxSignificantDigits = 800;
constexpr int64_t kMaxFractionDigits = 1100;

// Lays out the converter's digit string under a lower-case code. The result comes from
// ZvMem_Malloc and belongs to the caller; null means an error is set. The digit string has its own
// release function, which has to run on each way out.
char* format_float_short(double x, char code, int mode, int64_t digits_arg, int flags,
                         const FloatStrings& table, int* type) {
    bool want_sign = flags & ZV_FLOAT_TEXT_SIGN;
    bool add_dot_zero = flags & ZV_FLOAT_TEXT_ADD_DOT_ZERO;
    bool alternate = flags & ZV_FLOAT_TEXT_ALTERNATE;
    int decpt, sign;
    char* end;
    // Caps only what the converter is asked for. With 'f' and precision 5000 it is asked for 1100
    // digits, while the layout below still uses 5000 and fills the rest with zeros.
    int64_t bound = mode == 3 ? kMaxFractionDigits : kMaxSignificantDigits;
    int ndigits = int(digits_arg < bound ? digits_arg : bound);
    // decpt places the point relative to the first digit: 1234.5 gives "12345" with decpt 4, and
    // 0.05 gives "5" with decpt -1.
    char* digits = _Zv_dg_dtoa(x, mode, ndigits, &decpt, &sign, &end);
    if (!digits) {
        ZvErr_NoMemory();
        return nullptr;
    }
    int n = int(end - digits);
    char* buf;
    char* p;
    if (digits[0] == 'I' || digits[0] == 'N') {
        bool is_nan = digits[0] == 'N';
        // Room for a sign, three letters and the NUL.
        buf = static_cast<char*>(ZvMem_Malloc(5));
        if (!buf) {
            _Zv_dg_freedtoa(digits);
            ZvErr_NoMemory();
            return nullptr;
        }
        p = buf;
        // The sign of a nan is not shown, so a negative nan prints like a positive one.
        if (!is_nan && sign)
            *p++ = '-';
        else if (want_sign)
            *p++ = '+';
        std::memcpy(p, is_nan ? table.nan : table.inf, 3);
        p[3] = '\0';
        if (type) *type = is_nan ? ZV_FLOAT_TEXT_NAN : ZV_FLOAT_TEXT_INFINITE;
        _Zv_dg_freedtoa(digits);
        return buf;
    }
    if (type) *type = ZV_FLOAT_TEXT_FINITE;

    // Positions are counted from the first digit of the digit string; those below 0 or at
    // or above n are written as zeros, and the point goes right before position decpt.
    bool use_exp = false;
    int64_t vdigits_end;
    switch (code) {
        case 'e':
            use_exp = true;
            // digits_arg already counts the digit before the point, so precision 2 gives three
            // digits, as in 1.23e+04.
            vdigits_end = digits_arg;
            break;
        case 'f':
            // For 0.05 with precision 3, decpt is -1 and the end is 2: positions -2 to 1 print as
            // 0.050.
            vdigits_end = decpt + digits_arg;
            break;
        case 'g':
            // With precision 6, 100000 has decpt 6 and stays fixed, while 1000000 has decpt 7 and
            // becomes 1e+06. Below one, 0.0001 (decpt -3) stays fixed and 0.00001 becomes 1e-05. A
            // requested ".0" uses up one digit, so the upper limit drops by one.
            if (decpt <= -4 || decpt > digits_arg - (add_dot_zero ? 1 : 0)) use_exp = true;
            // The alternate form pads with zeros to the full precision; otherwise the text ends
            // with the last digit the converter gave.
            vdigits_end = alternate ? digits_arg : n;
            break;
        case 'r':
            // 1e15 has decpt 16 and is written out in full; 1e16 has decpt 17 and takes an
            // exponent.
            if (decpt <= -4 || decpt > 16) use_exp = true;
            vdigits_end = n;
            break;
        default:
            _Zv_dg_freedtoa(digits);
            ZV_BAD_INTERNAL_CALL();
            return nullptr;
    }
    int exp = 0;
    if (use_exp) {
        // One digit goes before the point: "12345" with decpt 5 becomes 1.2345 with exponent 4.
        exp = decpt - 1;
        decpt = 1;
    }
    // Without digits before the point, the layout starts one position ahead of it, which writes
    // the leading 0 of 0.05.
    int64_t vdigits_start = decpt > 0 ? 0 : decpt - 1;
    // Digits "1" with decpt 3 must still fill the places up to the point: the end rises to 3 for
    // 100, or to 4 for 100.0 when ".0" is wanted. The exponent form gets no ".0".
    if (!use_exp && add_dot_zero) {
        if (vdigits_end < decpt + 1) vdigits_end = decpt + 1;
    } else if (vdigits_end < decpt) {
        vdigits_end = decpt;
    }
    // Three extra bytes cover sign, point and NUL; five more cover the exponent letter, its sign
    // and up to three digits.
    size_t size = size_t(vdigits_end - vdigits_start) + 3 + (use_exp ? 5 : 0);
    buf = static_cast<char*>(ZvMem_Malloc(size));
    if (!buf) {
        _Zv_dg_freedtoa(digits);
        ZvErr_NoMemory();
        return nullptr;
    }
    p = buf;
    if (sign)
        *p++ = '-';
    else if (want_sign)
        *p++ = '+';
    for (int64_t i = vdigits_start; i < vdigits_end; i++) {
        if (i == decpt) *p++ = '.';
        *p++ = (i >= 0 && i < n) ? digits[i] : '0';
    }
    if (vdigits_end == decpt) *p++ = '.';  // the point after the last position
    // A point with nothing after it stays only in the alternate form, as in "3." for 3 with
    // precision 0.
    if (p[-1] == '.' && !alternate) p--;
    if (use_exp) {
        *p++ = table.exp;
        *p++ = exp < 0 ? '-' : '+';
        int a = exp < 0 ? -exp : exp;
        // The exponent has at least two digits, and a third when needed: 5 gives 05 and 308 gives
        // 308.
        if (a >= 100) *p++ = char('0' + a / 100);
        *p++ = char('0' + a / 10 % 10);
        *p++ = char('0' + a % 10);
    }
    *p = '\0';
    _Zv_dg_freedtoa(digits);
    return buf;
}

// Repairs for text made by the C library's printf under some locale.
void change_decimal_from_locale_to_dot(char* buffer) {
    // The locale's point may be longer than one byte, so it is compared by length and the tail is
    // moved up over the extra bytes.
    const char* point = std::localeconv()->decimal_point;
    if (point[0] == '.' && point[1] == '\0') return;
    size_t point_len = std::strlen(point);
    if (*buffer == '+' || *buffer == '-') buffer++;
    while (*buffer >= '0' && *buffer <= '9') buffer++;
    if (std::strncmp(buffer, point, point_len) == 0) {
        *buffer = '.';
        if (point_len > 1) std::memmove(buffer + 1, buffer + point_len, std::strlen(buffer + point_len) + 1);
    }
}

// Brings the exponent to two digits where it can: e+5 becomes e+05 and e+005 becomes e+05.
void ensure_minimum_exponent_length(char* buffer, size_t buf_size) {
    char* p = std::strpbrk(buffer, "eE");
    if (!p || (p[1] != '-' && p[1] != '+')) return;
    char* start = p + 2;
    int exponent_digits = 0, leading_zeros = 0;
    bool in_leading = true;
    for (p = start; *p >= '0' && *p <= '9'; p++) {
        if (in_leading && *p == '0')
            leading_zeros++;
        else
            in_leading = false;
        exponent_digits++;
    }
    if (exponent_digits > 2) {
        int drop = exponent_digits - 2;
        // Only leading zeros may go, so e+100 keeps its three digits.
        if (drop > leading_zeros) drop = leading_zeros;
        if (drop > 0) std::memmove(start, start + drop, std::strlen(start + drop) + 1);
    } else if (exponent_digits < 2) {
        int add = 2 - exponent_digits;
        size_t len = std::strlen(buffer);
        // Without room for the padding and the NUL, the text stays as it is.
        if (len + size_t(add) + 1 <= buf_size) {
            std::memmove(start + add, start, std::strlen(start) + 1);
            std::memset(start, '0', size_t(add));
        }
    }
}

void remove_trailing_zeros(char* buffer) {
    char* p = buffer;
    if (*p == '-' || *p == '+') p++;
    while (*p >= '0' && *p <= '9') p++;
    if (*p != '.') return;
    char* point = p++;
    while (*p >= '0' && *p <= '9') p++;
    char* old_end = p;  // the exponent, if any, starts here
    char* q = old_end;
    while (q[-1] == '0') q--;
    if (q - 1 == point) q--;  // no fraction digit left: drop the point too
    std::memmove(q, old_end, std::strlen(old_end) + 1);
}

char* ensure_decimal_point(char* buffer, size_t buf_size, int precision) {
    char* p = buffer;
    if (*p == '-' || *p == '+') p++;
    int digit_count = 0;
    while (*p >= '0' && *p <= '9') {
        p++;
        digit_count++;
    }
    size_t len = std::strlen(buffer);
    if (*p == '.') {
        // A bare point gets a digit after it, so "1." becomes "1.0", provided the buffer has room.
        if (!(p[1] >= '0' && p[1] <= '9') && len + 2 < buf_size) {
            std::memmove(p + 2, p + 1, std::strlen(p + 1) + 1);
            p[1] = '0';
        }
        return buffer;
    }
    if (*p == 'e' || *p == 'E') return buffer;
    if (digit_count == precision) {
        // An integer with as many digits as the precision: exponent form instead.
        char* first = p - digit_count;
        if (len + 2 >= buf_size) return nullptr;
        std::memmove(first + 2, first + 1, std::strlen(first + 1) + 1);
        first[1] = '.';
        size_t used = std::strlen(buffer);
        int w = std::snprintf(buffer + used, buf_size - used, "e%+.02d", digit_count - 1);
        if (w < 0 || size_t(w) >= buf_size - used) return nullptr;
        remove_trailing_zeros(buffer);
    } else if (len + 3 < buf_size) {
        std::memcpy(buffer + len, ".0", 3);
    }
    return buffer;
}

// Prints through the C library and then repairs the text in the caller's buffer. Null means that
// the format was refused or the result did not fit the 'Z' layout.
char* ascii_formatd(char* buffer, size_t buf_size, const char* format, double x, int precision) {
    size_t format_len = std::strlen(format);
    // The grouping flag is refused because its separators would stop the digit scans below, and a
    // second % because only one value is passed.
    if (format[0] != '%' || std::strpbrk(format + 1, "'l%")) return nullptr;
    char last = format[format_len - 1];
    char tmp_format[120];
    const char* used = format;
    bool is_z = last == 'Z';
    if (is_z) {
        if (format_len + 1 >= sizeof tmp_format) return nullptr;
        // 'Z' is not a printf conversion, so a copy of the format gets 'g' in its place and the
        // caller's string stays unchanged.
        std::memcpy(tmp_format, format, format_len + 1);
        tmp_format[format_len - 1] = 'g';
        used = tmp_format;
    } else if (!std::strchr("eEfFgG", last)) {
        return nullptr;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(buffer, buf_size, used, x);
#pragma GCC diagnostic pop
    // The point is repaired first, since ensure_decimal_point looks for '.'.
    change_decimal_from_locale_to_dot(buffer);
    ensure_minimum_exponent_length(buffer, buf_size);
    if (is_z) return ensure_decimal_point(buffer, buf_size, precision);
    return buffer;
}

}  // namespace
}  // namespace zv

using namespace zv;

// Reads an optional sign and then inf, infinity or nan in either case. If none matches, *end is
// set to p and -1.0 is returned, so callers have to judge by *end and not by the value.
extern "C" double _Zv_parse_inf_or_nan(const char* p, char** end) {
    const char* s = p;
    bool negate = false;
    if (*s == '-') {
        negate = true;
        s++;
    } else if (*s == '+') {
        s++;
    }
    double x;
    if (case_insensitive_match(s, "inf")) {
        s += 3;
        // "inf" is already consumed, so the rest of "infinity" is tested alone; for "infin" the
        // match ends after three letters.
        if (case_insensitive_match(s, "inity")) s += 5;
        x = negate ? -HUGE_VAL : HUGE_VAL;
    } else if (case_insensitive_match(s, "nan")) {
        s += 3;
        // The C standard leaves the sign of NAN open, so it is made positive before the text's
        // sign is applied.
        x = negate ? -std::copysign(NAN, 1.0) : std::copysign(NAN, 1.0);
    } else {
        s = p;
        x = -1.0;
    }
    *end = const_cast<char*>(s);
    return x;
}

// With a null end the whole string must be a number; otherwise *end shows where reading stopped.
// Failure gives -1.0 with an error set, and since "-1" gives the same value, callers must check
// for the error.
extern "C" double ZvOS_string_to_double(const char* s, char** end, ZvObject* overflow_exception) {
    char* fail;
    double x = ascii_strtod_core(s, &fail);
    double result = -1.0;
    if (errno == ENOMEM) {
        ZvErr_NoMemory();
        fail = const_cast<char*>(s);
    } else if (fail == s || (!end && *fail != '\0')) {
        ZvErr_Format(ZvExc_ValueError, "could not convert string to float: %.200s", s);
    } else if (errno == ERANGE && std::fabs(x) >= 1.0 && overflow_exception) {
        // ERANGE also reports results too small to hold, so the size of x tells the two apart:
        // 1e400 raises, while a result near zero is accepted. Without an overflow_exception, the
        // overflowed value is returned with no error.
        ZvErr_Format(overflow_exception, "value too large to convert to float: %.200s", s);
    } else {
        result = x;
    }
    if (end) *end = fail;
    return result;
}

extern "C" double ZvOS_ascii_strtod(const char* s, char** end) {
    if (ZvErr_WarnEx(ZvExc_DeprecationWarning,
                     "ZvOS_ascii_strtod and ZvOS_ascii_atof are deprecated.  Use "
                     "ZvOS_string_to_double instead.",
                     1) < 0)
        return -1.0;
    const char* p = s;
    while (ascii_space(*p)) p++;
    char* fail;
    double x = ascii_strtod_core(p, &fail);
    // If nothing was read, *end goes back to the very start, before the skipped blanks.
    if (end) *end = fail == p ? const_cast<char*>(s) : fail;
    return x;
}

extern "C" double ZvOS_ascii_atof(const char* s) { return ZvOS_ascii_strtod(s, nullptr); }

// Chooses the converter's mode and digit count for the code, then leaves the layout to
// format_float_short. The caller owns the returned text and releases it with ZvMem_Free.
extern "C" char* ZvOS_double_to_string(double x, char code, int precision, int flags, int* type) {
    const FloatStrings* table = &kLowerStrings;
    int mode;
    int64_t digits;
    char lower = code;
    switch (code) {
        case 'E':
        case 'F':
        case 'G':
            table = &kUpperStrings;
            // Only the spelling table depends on case, so the layout code sees just the lower-case
            // letter.
            lower = char(code + 32);
            break;
        default:
            break;
    }
    switch (lower) {
        case 'e':
            mode = 2;
            // Counts the digit before the point too. The sum is made in 64 bits, as a precision of
            // INT_MAX would overflow an int.
            digits = int64_t(precision) + 1;
            break;
        case 'f':
            mode = 3;
            digits = precision;
            break;
        case 'g':
            mode = 2;
            // Precision 0 counts as 1, as in printf.
            digits = precision == 0 ? 1 : precision;
            break;
        case 'r':
            if (precision != 0 || code != 'r') {
                ZV_BAD_INTERNAL_CALL();
                return nullptr;
            }
            mode = 0;
            // Mode 0 asks for the shortest digits that read back as the same double, so no count
            // is needed.
            digits = 0;
            break;
        default:
            ZV_BAD_INTERNAL_CALL();
            return nullptr;
    }
    if (precision < 0) {
        ZV_BAD_INTERNAL_CALL();
        return nullptr;
    }
    return format_float_short(x, lower, mode, digits, flags, *table, type);
}

extern "C" char* ZvOS_ascii_formatd(char* buffer, size_t buf_size, const char* format, double x) {
    if (ZvErr_WarnEx(ZvExc_DeprecationWarning,
                     "ZvOS_ascii_formatd is deprecated, use ZvOS_double_to_string instead", 1) < 0)
        return nullptr;
    // No digit count equals -1, so an integer under 'Z' gets ".0" whatever its length.
    return ascii_formatd(buffer, buf_size, format, x, -1);
}
