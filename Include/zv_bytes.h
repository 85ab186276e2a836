/* The bytes type: an immutable byte string with its data inline after the header and a
 * NUL byte after the data; creation, access, resizing and escape decoding. */
#ifndef ZV_BYTES_H
#define ZV_BYTES_H

#include <stdarg.h>

#include "zv_object.h"

ZV_BEGIN_DECLS

/* One allocation of ZV_BYTES_BASIC_SIZE + n bytes. Never use sizeof on this struct: its
 * one-byte data array is padded, while the object really ends at data[n]. */
typedef struct ZvBytesInstance {
    ZvVarSizeObject ob_base;  /* item_count is the length n */
    Zv_hash_t hash;           /* -1: not computed yet */
    char data[1];             /* n bytes, then a NUL */
} ZvBytesInstance;

#define ZV_BYTES_BASIC_SIZE (offsetof(ZvBytesInstance, data) + 1)

/* Longest bytes object: the header plus the data never overflow a signed size. */
#define ZV_BYTES_MAX_LENGTH (ZV_SSIZE_T_MAX - (Zv_ssize_t)ZV_BYTES_BASIC_SIZE)

ZV_API extern ZvTypeInstance ZvBytes_Type;

#define ZvBytes_Check(o) ZvType_FastSubclass(Zv_TYPE(o), ZV_TYPE_BYTES_SUBCLASS)
#define ZvBytes_CheckExact(o) (Zv_TYPE(o) == &ZvBytes_Type)

/* Unchecked accessors: the argument must be a bytes object. */
#define ZvBytes_AS_STRING(o) (((ZvBytesInstance *)(o))->data)
#define ZvBytes_GET_SIZE(o) Zv_SIZE(o)

ZV_API ZvObject *ZvBytes_FromStringAndSize(const char *data, Zv_ssize_t size);
ZV_API ZvObject *ZvBytes_FromString(const char *cstr);
ZV_API ZvObject *ZvBytes_FromFormatV(const char *format, va_list args);
ZV_API ZvObject *ZvBytes_FromFormat(const char *format, ...);
ZV_API ZvObject *ZvBytes_DecodeEscape(const char *s, Zv_ssize_t len, const char *errors,
                                      Zv_ssize_t unicode, const char *recode_encoding);
ZV_API Zv_ssize_t ZvBytes_Size(ZvObject *obj);
ZV_API char *ZvBytes_AsString(ZvObject *obj);
ZV_API int ZvBytes_AsStringAndSize(ZvObject *obj, char **data, Zv_ssize_t *len);
ZV_API int _ZvBytes_Resize(ZvObject **pv, Zv_ssize_t newsize);
ZV_API ZvObject *_ZvBytes_Join(ZvObject *separator, ZvObject *iterable);
ZV_API void ZvBytes_Concat(ZvObject **pv, ZvObject *w);
ZV_API void ZvBytes_ConcatAndDel(ZvObject **pv, ZvObject *w);
ZV_API void ZvBytes_Fini(void);
ZV_API ZvObject *ZvBytes_Repr(ZvObject *obj, int smartquotes);
ZV_API ZvObject *ZvBytes_FromObject(ZvObject *x);

/* The iterator of a bytes object. */
typedef struct ZvBytesIterInstance {
    ZvObject ob_base;
    Zv_ssize_t index; /* next position */
    ZvObject *seq;    /* NULL once exhausted */
} ZvBytesIterInstance;

ZV_API extern ZvTypeInstance ZvBytesIter_Type;

ZV_END_DECLS

#endif /* ZV_BYTES_H */
