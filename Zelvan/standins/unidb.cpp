// Temporary ASCII-only stand-ins for the character type database until its tables land.
#include "zv_unicodectype.h"

namespace {
constexpr bool sa_lower(unsigned c) { return c >= 'a' && c <= 'z'; }
constexpr bool sa_upper(unsigned c) { return c >= 'A' && c <= 'Z'; }
constexpr bool sa_digit(unsigned c) { return c >= '0' && c <= '9'; }
}  // namespace

extern "C" {
// stand-in: the all-zero record only
__attribute__((weak)) extern const ZvCharTypeRecord _ZvUnicode_TypeRecords[1] = {};
// stand-in: ASCII whitespace table
__attribute__((weak)) extern const unsigned char _Zv_ascii_whitespace[128] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1,
    1};
// stand-in: every code point gets the all-zero record
__attribute__((weak)) const ZvCharTypeRecord* _ZvUnicode_GetTypeRecord(uint32_t) { return &_ZvUnicode_TypeRecords[0]; }
// stand-in: ASCII printable only
__attribute__((weak)) int _ZvUnicode_IsPrintableCodePoint(uint32_t c) { return c >= 0x20 && c < 0x7F; }
// stand-in: ASCII letters
__attribute__((weak)) int _ZvUnicodeUCS2_IsAlpha(ZvCodeUnit c) { return sa_lower(c) || sa_upper(c); }
// stand-in: ASCII lower case
__attribute__((weak)) int _ZvUnicodeUCS2_IsLowercase(ZvCodeUnit c) { return sa_lower(c); }
// stand-in: ASCII upper case
__attribute__((weak)) int _ZvUnicodeUCS2_IsUppercase(ZvCodeUnit c) { return sa_upper(c); }
// stand-in: no title case below 128
__attribute__((weak)) int _ZvUnicodeUCS2_IsTitlecase(ZvCodeUnit) { return 0; }
// stand-in: ASCII identifier start
__attribute__((weak)) int _ZvUnicodeUCS2_IsXidStart(ZvCodeUnit c) { return sa_lower(c) || sa_upper(c) || c == '_'; }
// stand-in: ASCII identifier continuation
__attribute__((weak)) int _ZvUnicodeUCS2_IsXidContinue(ZvCodeUnit c) { return sa_lower(c) || sa_upper(c) || sa_digit(c) || c == '_'; }
// stand-in: ASCII printable
__attribute__((weak)) int _ZvUnicodeUCS2_IsPrintable(ZvCodeUnit c) { return c >= 0x20 && c < 0x7F; }
// stand-in: ASCII upper-casing
__attribute__((weak)) ZvCodeUnit _ZvUnicodeUCS2_ToUppercase(ZvCodeUnit c) { return sa_lower(c) ? ZvCodeUnit(c - 32) : c; }
// stand-in: ASCII lower-casing
__attribute__((weak)) ZvCodeUnit _ZvUnicodeUCS2_ToLowercase(ZvCodeUnit c) { return sa_upper(c) ? ZvCodeUnit(c + 32) : c; }
// stand-in: ASCII title-casing
__attribute__((weak)) ZvCodeUnit _ZvUnicodeUCS2_ToTitlecase(ZvCodeUnit c) { return sa_lower(c) ? ZvCodeUnit(c - 32) : c; }
// stand-in: ASCII digits
__attribute__((weak)) int _ZvUnicodeUCS2_ToDecimalDigit(ZvCodeUnit c) { return sa_digit(c) ? c - '0' : -1; }
// stand-in: ASCII digits
__attribute__((weak)) int _ZvUnicodeUCS2_IsDecimalDigit(ZvCodeUnit c) { return sa_digit(c); }
// stand-in: ASCII digits
__attribute__((weak)) int _ZvUnicodeUCS2_ToDigit(ZvCodeUnit c) { return sa_digit(c) ? c - '0' : -1; }
// stand-in: ASCII digits
__attribute__((weak)) int _ZvUnicodeUCS2_IsDigit(ZvCodeUnit c) { return sa_digit(c); }
// stand-in: ASCII digits
__attribute__((weak)) double _ZvUnicodeUCS2_ToNumeric(ZvCodeUnit c) { return sa_digit(c) ? c - '0' : -1.0; }
// stand-in: ASCII digits
__attribute__((weak)) int _ZvUnicodeUCS2_IsNumeric(ZvCodeUnit c) { return sa_digit(c); }
// stand-in: ASCII whitespace only
__attribute__((weak)) int _ZvUnicodeUCS2_IsWhitespace(ZvCodeUnit c) { return c < 128 && _Zv_ascii_whitespace[c]; }
// stand-in: ASCII line breaks only
__attribute__((weak)) int _ZvUnicodeUCS2_IsLinebreak(ZvCodeUnit c) { return c == 10 || c == 13 || (c >= 0x1C && c <= 0x1E); }
}
