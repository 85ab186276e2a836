/* Character type database: classification, case mapping and digit values of text units.
 * The records and the two-level index are generated at build time from the committed
 * extract under tools/unicode/ (Unicode 5.1.0). */
#ifndef ZV_UNICODECTYPE_H
#define ZV_UNICODECTYPE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

/* One distinct set of properties. The three case fields are deltas added to the unit
 * modulo 2^16, or the mapped units themselves when ZV_CHAR_ABSOLUTE_CASE is set. */
typedef struct ZvCharTypeRecord {
    uint16_t upper;
    uint16_t lower;
    uint16_t title;
    uint8_t decimal;     /* valid when ZV_CHAR_DECIMAL is set */
    uint8_t digit;       /* valid when ZV_CHAR_DIGIT is set */
    uint16_t flags;
} ZvCharTypeRecord;

#define ZV_CHAR_ALPHA         0x0001
#define ZV_CHAR_DECIMAL       0x0002
#define ZV_CHAR_DIGIT         0x0004
#define ZV_CHAR_LOWER         0x0008
#define ZV_CHAR_LINEBREAK     0x0010   /* generated only; the line-break switch decides */
#define ZV_CHAR_SPACE         0x0020   /* generated only; the whitespace switch decides */
#define ZV_CHAR_TITLE         0x0040
#define ZV_CHAR_UPPER         0x0080
#define ZV_CHAR_XID_START     0x0100
#define ZV_CHAR_XID_CONTINUE  0x0200
#define ZV_CHAR_PRINTABLE     0x0400
#define ZV_CHAR_ABSOLUTE_CASE 0x0800

/* The distinct records; record 0 is all zero (unassigned, surrogate, private use). */
ZV_API extern const ZvCharTypeRecord _ZvUnicode_TypeRecords[];

/* 1 for U+0009..U+000D and U+001C..U+0020, else 0: whitespace below 128. */
ZV_API extern const unsigned char _Zv_ascii_whitespace[128];

/* Record of any code point U+0000..U+10FFFF; larger values get the all-zero record.
 * Never NULL. */
ZV_API const ZvCharTypeRecord *_ZvUnicode_GetTypeRecord(uint32_t code_point);

/* ZV_CHAR_PRINTABLE of a whole code point (repr of a surrogate pair asks for one). */
ZV_API int _ZvUnicode_IsPrintableCodePoint(uint32_t code_point);

/* Per-unit lookups: a surrogate is classified as the unit it is. Never fail. */
ZV_API int _ZvUnicodeUCS2_IsAlpha(ZvCodeUnit ch);
ZV_API int _ZvUnicodeUCS2_IsLowercase(ZvCodeUnit ch);
ZV_API int _ZvUnicodeUCS2_IsUppercase(ZvCodeUnit ch);
ZV_API int _ZvUnicodeUCS2_IsTitlecase(ZvCodeUnit ch);
ZV_API int _ZvUnicodeUCS2_IsXidStart(ZvCodeUnit ch);
ZV_API int _ZvUnicodeUCS2_IsXidContinue(ZvCodeUnit ch);
ZV_API int _ZvUnicodeUCS2_IsPrintable(ZvCodeUnit ch);
ZV_API ZvCodeUnit _ZvUnicodeUCS2_ToUppercase(ZvCodeUnit ch);
ZV_API ZvCodeUnit _ZvUnicodeUCS2_ToLowercase(ZvCodeUnit ch);
ZV_API ZvCodeUnit _ZvUnicodeUCS2_ToTitlecase(ZvCodeUnit ch);
ZV_API int _ZvUnicodeUCS2_ToDecimalDigit(ZvCodeUnit ch);   /* -1 when none */
ZV_API int _ZvUnicodeUCS2_IsDecimalDigit(ZvCodeUnit ch);
ZV_API int _ZvUnicodeUCS2_ToDigit(ZvCodeUnit ch);          /* -1 when none */
ZV_API int _ZvUnicodeUCS2_IsDigit(ZvCodeUnit ch);
ZV_API double _ZvUnicodeUCS2_ToNumeric(ZvCodeUnit ch);     /* -1.0 when none */
ZV_API int _ZvUnicodeUCS2_IsNumeric(ZvCodeUnit ch);
ZV_API int _ZvUnicodeUCS2_IsWhitespace(ZvCodeUnit ch);
ZV_API int _ZvUnicodeUCS2_IsLinebreak(ZvCodeUnit ch);

/* Digit values of a whole code point U+0000..U+10FFFF (larger values have none), for
 * callers that join surrogate pairs. Never fail. */
ZV_API int _ZvUnicode_ToDecimalDigit(uint32_t code_point);   /* -1 when none */
ZV_API int _ZvUnicode_ToDigit(uint32_t code_point);          /* -1 when none */
ZV_API double _ZvUnicode_ToNumeric(uint32_t code_point);     /* -1.0 when none */

ZV_END_DECLS

#endif /* ZV_UNICODECTYPE_H */
