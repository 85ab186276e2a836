// Native parsers of unsigned and signed longs for number literals: no locale, no sign in
// the unsigned one, overflow reported through errno ERANGE and the end position only.
#include <cerrno>
#include <climits>

#include "zv_long.h"

namespace {

inline bool is_blank(char c) {
    auto u = static_cast<unsigned char>(c);
    return u == ' ' || (u >= '\t' && u <= '\r');
}

inline unsigned digit_value(char c) { return _ZvLong_DigitValue[static_cast<unsigned char>(c)]; }

// Digits of each base that always fit an unsigned 64-bit long: largest d with base**d <= 2**64.
constexpr int kDigitLimit[37] = {0,  0,  64, 40, 32, 27, 24, 22, 21, 20, 19, 18, 17,
                                 17, 16, 16, 16, 15, 15, 15, 14, 14, 14, 14, 13, 13,
                                 13, 13, 13, 13, 13, 12, 12, 12, 12, 12, 12};

constexpr unsigned long mul_limit(int base) { return base < 2 ? 0 : ULONG_MAX / static_cast<unsigned long>(base); }

// After a leading 0 of an explicit or detected base: skips the prefix letter when a digit
// of the base follows; false (and *end at the letter) when none does.
bool skip_prefix(const char*& str, char lower, unsigned base) {
    if (*str == lower || *str == lower - ('a' - 'A')) {
        if (digit_value(str[1]) >= base) return false;
        ++str;
    }
    return true;
}

}  // namespace

extern "C" {

unsigned long ZvOS_strtoul(const char* str, char** ptr, int base) {
    auto finish = [&](const char* at, unsigned long value) {
        if (ptr) *ptr = const_cast<char*>(at);
        return value;
    };
    while (*str && is_blank(*str)) ++str;
    switch (base) {
        case 0:
            if (*str == '0') {
                ++str;
                char c = *str;
                if (c == 'x' || c == 'X') {
                    if (!skip_prefix(str, 'x', 16)) return finish(str, 0);
                    base = 16;
                } else if (c == 'o' || c == 'O') {
                    if (!skip_prefix(str, 'o', 8)) return finish(str, 0);
                    base = 8;
                } else if (c == 'b' || c == 'B') {
                    if (!skip_prefix(str, 'b', 2)) return finish(str, 0);
                    base = 2;
                } else {
                    // A plain leading 0 allows only more zeros.
                    while (*str == '0') ++str;
                    while (is_blank(*str)) ++str;
                    return finish(str, 0);
                }
            } else {
                base = 10;
            }
            break;
        case 2:
        case 8:
        case 16:
            if (*str == '0') {
                ++str;
                char letter = base == 16 ? 'x' : base == 8 ? 'o' : 'b';
                if (!skip_prefix(str, letter, static_cast<unsigned>(base))) return finish(str, 0);
            }
            break;
        default:
            break;
    }
    if (base < 2 || base > 36) return finish(str, 0);
    while (*str == '0') ++str;
    auto ubase = static_cast<unsigned>(base);
    if (digit_value(*str) >= ubase) return finish(str, 0);
    unsigned long result = 0;
    int ovlimit = kDigitLimit[base];
    for (unsigned c; (c = digit_value(*str)) < ubase; ++str, --ovlimit) {
        if (ovlimit > 0) {
            result = result * ubase + c;
        } else {
            if (ovlimit < 0 || result > mul_limit(base)) goto overflowed;
            unsigned long temp = result * ubase;
            result = temp + c;
            if (result < temp) goto overflowed;
        }
    }
    return finish(str, result);
overflowed:
    while (digit_value(*str) < ubase) ++str;
    errno = ERANGE;
    return finish(str, ULONG_MAX);
}

long ZvOS_strtol(const char* str, char** ptr, int base) {
    while (*str && is_blank(*str)) ++str;
    char sign = *str;
    if (sign == '+' || sign == '-') ++str;
    unsigned long uresult = ZvOS_strtoul(str, ptr, base);
    if (uresult <= static_cast<unsigned long>(LONG_MAX)) {
        long result = static_cast<long>(uresult);
        return sign == '-' ? -result : result;
    }
    if (sign == '-' && uresult == 0UL - static_cast<unsigned long>(LONG_MIN)) return LONG_MIN;
    errno = ERANGE;
    return LONG_MAX;
}

}  // extern "C"
