/* Text formatting: thousands grouping, the format-spec entry points of str, int, float
 * and complex, and printf-style formatting of str. */
#ifndef ZV_FORMATTER_H
#define ZV_FORMATTER_H

#include "zv_object.h"

ZV_BEGIN_DECLS

/* Inserts thousands separators into n_digits decimal digits and zero-pads them to
 * min_width units (separators included). Returns the number of units of the result; with
 * a buffer, also writes them so that they end at buffer + n_buffer. grouping is in the
 * form localeconv() gives; the separator is a byte string in the locale's encoding. */
ZV_API Zv_ssize_t _ZvUnicode_InsertThousandsGrouping(ZvCodeUnit *buffer, Zv_ssize_t n_buffer,
                                                     const ZvCodeUnit *digits, Zv_ssize_t n_digits,
                                                     Zv_ssize_t min_width, const char *grouping,
                                                     const char *thousands_sep);
ZV_API Zv_ssize_t _ZvUnicode_InsertThousandsGroupingLocale(ZvCodeUnit *buffer, Zv_ssize_t n_buffer,
                                                           const ZvCodeUnit *digits, Zv_ssize_t n_digits,
                                                           Zv_ssize_t min_width);
ZV_API Zv_ssize_t _ZvBytes_InsertThousandsGrouping(char *buffer, Zv_ssize_t n_buffer, const char *digits,
                                                   Zv_ssize_t n_digits, Zv_ssize_t min_width,
                                                   const char *grouping, const char *thousands_sep);
ZV_API Zv_ssize_t _ZvBytes_InsertThousandsGroupingLocale(char *buffer, Zv_ssize_t n_buffer, const char *digits,
                                                         Zv_ssize_t n_digits, Zv_ssize_t min_width);

/* format(obj, spec) for str, int, float and complex values (subclasses included); the spec
 * is spec_len code units. New str, or NULL with an exception. */
ZV_API ZvObject *_ZvUnicode_FormatAdvanced(ZvObject *obj, const ZvCodeUnit *spec, Zv_ssize_t spec_len);
ZV_API ZvObject *_ZvLong_FormatAdvanced(ZvObject *obj, const ZvCodeUnit *spec, Zv_ssize_t spec_len);
ZV_API ZvObject *_ZvFloat_FormatAdvanced(ZvObject *obj, const ZvCodeUnit *spec, Zv_ssize_t spec_len);
ZV_API ZvObject *_ZvComplex_FormatAdvanced(ZvObject *obj, const ZvCodeUnit *spec, Zv_ssize_t spec_len);

/* format % args with a str format: a tuple of arguments, a single value, or a mapping for
 * %(key) directives. New str, or NULL with an exception. */
ZV_API ZvObject *ZvUnicodeUCS2_Format(ZvObject *format, ZvObject *args);
#define ZvUnicode_Format ZvUnicodeUCS2_Format

/* The text of an int for the %d, %u, %o, %x and %X directives: optional '-', the prefix 0o,
 * 0x or 0X only with the alternate flag (8), at least prec digits. *pbuf and *plen describe
 * the text, which the returned object owns; NULL with an exception. */
ZV_API ZvObject *_ZvBytes_FormatLong(ZvObject *val, int flags, int prec, int type, char **pbuf, int *plen);

ZV_END_DECLS

#endif /* ZV_FORMATTER_H */
