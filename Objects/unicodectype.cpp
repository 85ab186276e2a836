// Character type lookups over the generated records: classification, case mapping and
// digit values of one unit (or, for the printable test, one code point).
#include "unicodectype.hpp"

using zv::ctype_record;

extern "C" {

// Indexed directly by a character below 128; a larger index would read past the end. The ones
// stand at 9 to 13 and 28 to 32, the same units below 128 that _ZvUnicodeUCS2_IsWhitespace
// accepts, so the two must change together.
const unsigned char _Zv_ascii_whitespace[128] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1,
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// Out-of-range values share record 0, so the result is never null. The bound matters: 0x10FFFF >>
// 8 is 0x10FF, the last first-index entry, while 0x110000 >> 8 would already land in the block
// data.
const ZvCharTypeRecord* _ZvUnicode_GetTypeRecord(uint32_t code_point) {
    return code_point < 0x110000 ? &ctype_record(code_point) : &_ZvUnicode_TypeRecords[0];
}

int _ZvUnicode_IsPrintableCodePoint(uint32_t code_point) {
    return (_ZvUnicode_GetTypeRecord(code_point)->flags & ZV_CHAR_PRINTABLE) != 0;
}

// These tests need no range check, since a 16-bit unit cannot exceed 0xFFFF. Each half of a
// surrogate pair is looked up by itself.
#define ZV_CTYPE_FLAG_TEST(name, flag) \
    int name(ZvCodeUnit ch) { return (ctype_record(ch).flags & (flag)) != 0; }
ZV_CTYPE_FLAG_TEST(_ZvUnicodeUCS2_IsAlpha, ZV_CHAR_ALPHA)
ZV_CTYPE_FLAG_TEST(_ZvUnicodeUCS2_IsLowercase, ZV_CHAR_LOWER)
ZV_CTYPE_FLAG_TEST(_ZvUnicodeUCS2_IsUppercase, ZV_CHAR_UPPER)
ZV_CTYPE_FLAG_TEST(_ZvUnicodeUCS2_IsTitlecase, ZV_CHAR_TITLE)
ZV_CTYPE_FLAG_TEST(_ZvUnicodeUCS2_IsXidStart, ZV_CHAR_XID_START)
ZV_CTYPE_FLAG_TEST(_ZvUnicodeUCS2_IsXidContinue, ZV_CHAR_XID_CONTINUE)
ZV_CTYPE_FLAG_TEST(_ZvUnicodeUCS2_IsPrintable, ZV_CHAR_PRINTABLE)
#undef ZV_CTYPE_FLAG_TEST

// An absolute record holds the mapped unit; any other holds a delta that wraps at 2^16.
#define ZV_CTYPE_CASE_MAP(name, field)                                                 \
    ZvCodeUnit name(ZvCodeUnit ch) {                                                   \
        const ZvCharTypeRecord& r = ctype_record(ch);                                  \
        return (r.flags & ZV_CHAR_ABSOLUTE_CASE) ? r.field : ZvCodeUnit(ch + r.field); \
    }
ZV_CTYPE_CASE_MAP(_ZvUnicodeUCS2_ToUppercase, upper)
ZV_CTYPE_CASE_MAP(_ZvUnicodeUCS2_ToLowercase, lower)
ZV_CTYPE_CASE_MAP(_ZvUnicodeUCS2_ToTitlecase, title)
#undef ZV_CTYPE_CASE_MAP

int _ZvUnicode_ToDecimalDigit(uint32_t code_point) {
    const ZvCharTypeRecord* r = _ZvUnicode_GetTypeRecord(code_point);
    // The flag decides, not the stored field: 0 is a real digit value, so -1 has to mark the
    // absence of one.
    return (r->flags & ZV_CHAR_DECIMAL) ? r->decimal : -1;
}

int _ZvUnicode_ToDigit(uint32_t code_point) {
    const ZvCharTypeRecord* r = _ZvUnicode_GetTypeRecord(code_point);
    return (r->flags & ZV_CHAR_DIGIT) ? r->digit : -1;
}

double _ZvUnicode_ToNumeric(uint32_t code_point) {
    double value;
    // The numeric table is asked first, and value is read only when it answers true. Otherwise the
    // digit lookup's int is converted, so a digit 7 gives 7.0 and no digit gives -1.0.
    if (zv::ctype_numeric_value(code_point, &value)) return value;
    return _ZvUnicode_ToDigit(code_point);
}

int _ZvUnicodeUCS2_ToDecimalDigit(ZvCodeUnit ch) { return _ZvUnicode_ToDecimalDigit(ch); }

int _ZvUnicodeUCS2_IsDecimalDigit(ZvCodeUnit ch) { return _ZvUnicodeUCS2_ToDecimalDigit(ch) >= 0; }

int _ZvUnicodeUCS2_ToDigit(ZvCodeUnit ch) { return _ZvUnicode_ToDigit(ch); }

int _ZvUnicodeUCS2_IsDigit(ZvCodeUnit ch) { return _ZvUnicodeUCS2_ToDigit(ch) >= 0; }

double _ZvUnicodeUCS2_ToNumeric(ZvCodeUnit ch) { return _ZvUnicode_ToNumeric(ch); }

// The exact comparison is sound because -1 converts to double without rounding.
int _ZvUnicodeUCS2_IsNumeric(ZvCodeUnit ch) { return _ZvUnicodeUCS2_ToNumeric(ch) != -1.0; }

// Whitespace and line breaks are fixed sets, not the generated bits: the space bit
// includes U+180E and lacks U+200B, and the str methods must not follow it there.
int _ZvUnicodeUCS2_IsWhitespace(ZvCodeUnit ch) {
    switch (ch) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x001C: case 0x001D: case 0x001E: case 0x001F: case 0x0020:
    case 0x0085: case 0x00A0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A: case 0x200B:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return 1;
    default:
        return 0;
    }
}

// Narrower than the whitespace set: U+000B, U+000C and U+001F are left out. _ZvUnicodeUCS2_Init
// builds bloom_linebreak from the same eight units, so keep both lists equal. The mask alone
// cannot decide: U+0008 and U+2028 both map to bit 8, and only this switch tells them apart.
int _ZvUnicodeUCS2_IsLinebreak(ZvCodeUnit ch) {
    switch (ch) {
    case 0x000A: case 0x000D: case 0x001C: case 0x001D: case 0x001E:
    case 0x0085: case 0x2028: case 0x2029:
        return 1;
    default:
        return 0;
    }
}

}  // extern "C"
