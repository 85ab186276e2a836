/* Locale-free ASCII character classes and case maps over bytes (every byte from 0x80 up
 * has no class), and the predicates and case transforms that bytes and bytearray share. */
#ifndef ZV_CTYPE_H
#define ZV_CTYPE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

#define ZV_CTF_LOWER  0x01
#define ZV_CTF_UPPER  0x02
#define ZV_CTF_ALPHA  (ZV_CTF_LOWER | ZV_CTF_UPPER)
#define ZV_CTF_DIGIT  0x04
#define ZV_CTF_ALNUM  (ZV_CTF_ALPHA | ZV_CTF_DIGIT)
#define ZV_CTF_SPACE  0x08
#define ZV_CTF_XDIGIT 0x10

ZV_API extern const unsigned int _Zv_ctype_table[256];
ZV_API extern const unsigned char _Zv_ctype_tolower[256];
ZV_API extern const unsigned char _Zv_ctype_toupper[256];

#define Zv_ISLOWER(c)  (_Zv_ctype_table[(unsigned char)(c)] & ZV_CTF_LOWER)
#define Zv_ISUPPER(c)  (_Zv_ctype_table[(unsigned char)(c)] & ZV_CTF_UPPER)
#define Zv_ISALPHA(c)  (_Zv_ctype_table[(unsigned char)(c)] & ZV_CTF_ALPHA)
#define Zv_ISDIGIT(c)  (_Zv_ctype_table[(unsigned char)(c)] & ZV_CTF_DIGIT)
#define Zv_ISXDIGIT(c) (_Zv_ctype_table[(unsigned char)(c)] & ZV_CTF_XDIGIT)
#define Zv_ISALNUM(c)  (_Zv_ctype_table[(unsigned char)(c)] & ZV_CTF_ALNUM)
#define Zv_ISSPACE(c)  (_Zv_ctype_table[(unsigned char)(c)] & ZV_CTF_SPACE)
#define Zv_TOLOWER(c)  (_Zv_ctype_tolower[(unsigned char)(c)])
#define Zv_TOUPPER(c)  (_Zv_ctype_toupper[(unsigned char)(c)])

/* Predicates over len bytes: a new reference to True or False; they cannot fail. */
ZV_API ZvObject *_Zv_bytes_isspace(const char *data, Zv_ssize_t len);
ZV_API ZvObject *_Zv_bytes_isalpha(const char *data, Zv_ssize_t len);
ZV_API ZvObject *_Zv_bytes_isalnum(const char *data, Zv_ssize_t len);
ZV_API ZvObject *_Zv_bytes_isdigit(const char *data, Zv_ssize_t len);
ZV_API ZvObject *_Zv_bytes_islower(const char *data, Zv_ssize_t len);
ZV_API ZvObject *_Zv_bytes_isupper(const char *data, Zv_ssize_t len);
ZV_API ZvObject *_Zv_bytes_istitle(const char *data, Zv_ssize_t len);

/* Transforms: write exactly len bytes to result, which must not overlap data. */
ZV_API void _Zv_bytes_lower(char *result, const char *data, Zv_ssize_t len);
ZV_API void _Zv_bytes_upper(char *result, const char *data, Zv_ssize_t len);
ZV_API void _Zv_bytes_title(char *result, const char *data, Zv_ssize_t len);
ZV_API void _Zv_bytes_capitalize(char *result, const char *data, Zv_ssize_t len);
ZV_API void _Zv_bytes_swapcase(char *result, const char *data, Zv_ssize_t len);

/* Doc strings shared by the bytes and bytearray method tables. */
ZV_API extern const char _Zv_isspace__doc__[];
ZV_API extern const char _Zv_isalpha__doc__[];
ZV_API extern const char _Zv_isalnum__doc__[];
ZV_API extern const char _Zv_isdigit__doc__[];
ZV_API extern const char _Zv_islower__doc__[];
ZV_API extern const char _Zv_isupper__doc__[];
ZV_API extern const char _Zv_istitle__doc__[];
ZV_API extern const char _Zv_lower__doc__[];
ZV_API extern const char _Zv_upper__doc__[];
ZV_API extern const char _Zv_title__doc__[];
ZV_API extern const char _Zv_capitalize__doc__[];
ZV_API extern const char _Zv_swapcase__doc__[];
ZV_API extern const char _Zv_maketrans__doc__[];

/* The 256-byte translation table of maketrans(frm, to), args being that pair: a new bytes
 * object, or NULL with the error set. */
ZV_API ZvObject *_Zv_bytes_maketrans(ZvObject *args);

ZV_END_DECLS

#endif /* ZV_CTYPE_H */
