/* Decimal text of doubles: the correctly rounded conversions in both directions (with
 * their own big-integer arithmetic), the locale-independent parser and formatter built
 * on them, and the inf/nan spellings. None of the conversions depends on the C locale. */
#ifndef ZV_FLOATTEXT_H
#define ZV_FLOATTEXT_H

#include "zv_object.h"

ZV_BEGIN_DECLS

/* Flags of ZvOS_double_to_string. */
#define ZV_FLOAT_TEXT_SIGN         1 /* write '+' before non-negative values */
#define ZV_FLOAT_TEXT_ADD_DOT_ZERO 2 /* an integral value without exponent gets ".0" */
#define ZV_FLOAT_TEXT_ALTERNATE    4 /* keep a trailing point and, with 'g', trailing zeros */

/* Kinds written through the type pointer of ZvOS_double_to_string. */
#define ZV_FLOAT_TEXT_FINITE   0
#define ZV_FLOAT_TEXT_INFINITE 1
#define ZV_FLOAT_TEXT_NAN      2

/* Correctly rounded decimal text to double (ties to even). Reads the longest decimal
 * prefix of s (no white space, no inf/nan); *end (when end is not NULL) is set after it,
 * or to s when there is none. Overflow: +-inf with errno ERANGE; underflow: +-0.0 with
 * errno unchanged; no memory: -1.0 with errno ENOMEM. Never raises, never clears errno. */
ZV_API double _Zv_dg_strtod(const char *s, char **end);

/* Decimal digits of x: mode 0 the shortest string that reads back to x, mode 2 ndigits
 * significant digits, mode 3 ndigits places after the point (ndigits may be <= 0); all
 * correctly rounded, half to even. The string has no sign, point, leading or trailing
 * zeros; the value is 0.DIGITS * 10**(*decpt). *sign is the sign bit of x. "Infinity" or
 * "NaN" with *decpt 9999 for the specials, "0" with *decpt 1 for zero. *end (end may be
 * NULL) points at the terminating NUL. NULL when memory runs out (nothing raised).
 * Release the string with _Zv_dg_freedtoa. */
ZV_API char *_Zv_dg_dtoa(double x, int mode, int ndigits, int *decpt, int *sign, char **end);
ZV_API void _Zv_dg_freedtoa(char *s);

/* Parses a float at the very start of s (no leading white space skipped). With end
 * given, *end is set after the number and trailing text is allowed; with end NULL the
 * whole string must be the number. Overflow raises overflow_exception when it is given
 * ("value too large to convert to float: %.200s"), else returns +-inf. Failure returns
 * -1.0 with an exception: ValueError "could not convert string to float: %.200s", or
 * MemoryError. */
ZV_API double ZvOS_string_to_double(const char *s, char **end, ZvObject *overflow_exception);

/* Recognises "inf", "infinity" and "nan" (any case, optional sign) at p. Returns the value
 * with *end after the spelling, or -1.0 with *end = p when nothing matches. */
ZV_API double _Zv_parse_inf_or_nan(const char *p, char **end);

/* Deprecated forms: skip leading white space, never raise for syntax or range (errno
 * tells); they issue a DeprecationWarning first and return -1.0 when it raises. */
ZV_API double ZvOS_ascii_strtod(const char *s, char **end);
ZV_API double ZvOS_ascii_atof(const char *s);

/* Formats x with code 'e', 'E', 'f', 'F', 'g', 'G' (precision as in printf) or 'r' (the
 * shortest text that reads back; precision must be 0). Returns a new ZvMem_Malloc block
 * that the caller frees with ZvMem_Free, or NULL with MemoryError or SystemError (bad
 * code or precision). *type (type may be NULL) receives a ZV_FLOAT_TEXT_* kind. */
ZV_API char *ZvOS_double_to_string(double x, char code, int precision, int flags, int *type);

/* Deprecated: formats with the C library into buffer ("%.<p><e|f|g|E|F|G|Z>"), then
 * repairs the locale's decimal point and the exponent length. NULL on a bad format. */
ZV_API char *ZvOS_ascii_formatd(char *buffer, size_t buf_size, const char *format, double x);

ZV_END_DECLS

#endif /* ZV_FLOATTEXT_H */
