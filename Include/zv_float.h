/* The float: one IEEE 754 binary64 value. Record, construction and conversion calls,
 * the platform-format codes and the binary32/binary64 wire forms used by serialisers. */
#ifndef ZV_FLOAT_H
#define ZV_FLOAT_H

#include "zv_object.h"

ZV_BEGIN_DECLS

typedef struct ZvFloatInstance {
    ZvObject ob_base;
    double value;
} ZvFloatInstance;

ZV_API extern ZvTypeInstance ZvFloat_Type;

/* The subtype test goes through ZvType_IsSubtype (zv_typeobject.h). */
#define ZvFloat_CheckExact(o) (Zv_TYPE(o) == &ZvFloat_Type)
#define ZvFloat_Check(o) (ZvFloat_CheckExact(o) || ZvType_IsSubtype(Zv_TYPE(o), &ZvFloat_Type))
#define ZvFloat_AS_DOUBLE(o) (((ZvFloatInstance *)(o))->value)

/* Byte layouts of binary64 and binary32 in memory, detected at start-up. */
#define ZV_FLOAT_FORMAT_UNKNOWN           0
#define ZV_FLOAT_FORMAT_IEEE_BIG_ENDIAN    1
#define ZV_FLOAT_FORMAT_IEEE_LITTLE_ENDIAN 2

/* New exact float, or NULL with MemoryError. */
ZV_API ZvObject *ZvFloat_FromDouble(double x);
/* float(text): o is a str or a read-only character buffer. New float or NULL. */
ZV_API ZvObject *ZvFloat_FromString(ZvObject *o);
/* The value of a float, or of o's nb_float result; -1.0 with an exception on failure. */
ZV_API double ZvFloat_AsDouble(ZvObject *o);
ZV_API double ZvFloat_GetMax(void);
ZV_API double ZvFloat_GetMin(void);
/* New "sys.floatinfo" record, or NULL with an exception. */
ZV_API ZvObject *ZvFloat_GetInfo(void);
/* Returns empty chunks to the raw allocator; the result counts the live exact floats. */
ZV_API int ZvFloat_ClearFreeList(void);
ZV_API void _ZvFloat_Init(void);
ZV_API void ZvFloat_Fini(void);

/* binary32 / binary64 in 4 / 8 bytes at p; le non-zero means least significant byte
 * first. Pack: 0, or -1 with OverflowError (value too large for the format) or
 * SystemError; unpack: the value, or -1.0 with ValueError (a special value read while
 * the format is "unknown"). */
ZV_API int _ZvFloat_Pack4(double x, unsigned char *p, int le);
ZV_API int _ZvFloat_Pack8(double x, unsigned char *p, int le);
ZV_API double _ZvFloat_Unpack4(const unsigned char *p, int le);
ZV_API double _ZvFloat_Unpack8(const unsigned char *p, int le);

ZV_END_DECLS

#endif /* ZV_FLOAT_H */
