/* The bytearray type: a mutable byte string in a separately allocated, over-allocated
 * buffer, exported as a writable buffer; while exports are alive its size cannot change in
 * ways that move the buffer. */
#ifndef ZV_BYTEARRAY_H
#define ZV_BYTEARRAY_H

#include "zv_object.h"

ZV_BEGIN_DECLS

typedef struct ZvByteArrayInstance {
    ZvVarSizeObject ob_base; /* item_count is the number of bytes in use */
    int exports;             /* buffer exports alive */
    Zv_ssize_t allocated;    /* bytes allocated for data; 0 when there is no buffer */
    char *data;              /* NULL exactly when allocated is 0; data[size] is NUL */
} ZvByteArrayInstance;

typedef struct ZvByteArrayIterInstance {
    ZvObject ob_base;
    Zv_ssize_t index;              /* next position */
    ZvByteArrayInstance *seq;      /* NULL once exhausted */
} ZvByteArrayIterInstance;

ZV_API extern ZvTypeInstance ZvByteArray_Type;
ZV_API extern ZvTypeInstance ZvByteArrayIter_Type;
/* A one-byte NUL string that readers of an empty bytearray point at; never written. */
ZV_API extern char _ZvByteArray_empty_string[];

#define ZvByteArray_Check(o) ZvObject_TypeCheck((o), &ZvByteArray_Type)
#define ZvByteArray_CheckExact(o) (Zv_TYPE(o) == &ZvByteArray_Type)

/* Unchecked accessors: the argument must be a bytearray. */
#define ZvByteArray_AS_STRING(o)                                                       \
    (Zv_SIZE(o) ? ((ZvByteArrayInstance *)(o))->data : _ZvByteArray_empty_string)
#define ZvByteArray_GET_SIZE(o) Zv_SIZE(o)

ZV_API int ZvByteArray_Init(void);
ZV_API void ZvByteArray_Fini(void);
ZV_API ZvObject *ZvByteArray_FromObject(ZvObject *o);
ZV_API ZvObject *ZvByteArray_FromStringAndSize(const char *data, Zv_ssize_t size);
ZV_API Zv_ssize_t ZvByteArray_Size(ZvObject *self);
ZV_API char *ZvByteArray_AsString(ZvObject *self);
ZV_API int ZvByteArray_Resize(ZvObject *self, Zv_ssize_t size);
ZV_API ZvObject *ZvByteArray_Concat(ZvObject *a, ZvObject *b);

ZV_END_DECLS

#endif /* ZV_BYTEARRAY_H */
