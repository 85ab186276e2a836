/* The tuple: an immutable run of object references stored inline. */
#ifndef ZV_TUPLE_H
#define ZV_TUPLE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

typedef struct ZvTupleInstance {
    ZvVarSizeObject ob_base;
    ZvObject *items[1]; /* item_count slots; the basic size stops before them */
} ZvTupleInstance;

typedef struct ZvTupleIterInstance {
    ZvObject ob_base;
    Zv_ssize_t index;
    ZvTupleInstance *seq; /* NULL once exhausted */
} ZvTupleIterInstance;

ZV_API extern ZvTypeInstance ZvTuple_Type;
ZV_API extern ZvTypeInstance ZvTupleIter_Type;

#define ZvTuple_Check(o) ZvType_FastSubclass(Zv_TYPE(o), ZV_TYPE_TUPLE_SUBCLASS)
#define ZvTuple_CheckExact(o) (Zv_TYPE(o) == &ZvTuple_Type)

/* Unchecked access: o must be a tuple and i in range. */
#define ZvTuple_GET_ITEM(o, i) (((ZvTupleInstance *)(o))->items[i])
#define ZvTuple_GET_SIZE(o) Zv_SIZE(o)
#define ZvTuple_SET_ITEM(o, i, v) (((ZvTupleInstance *)(o))->items[i] = (v))

ZV_API ZvObject *ZvTuple_New(Zv_ssize_t n);
ZV_API Zv_ssize_t ZvTuple_Size(ZvObject *o);
ZV_API ZvObject *ZvTuple_GetItem(ZvObject *o, Zv_ssize_t i);          /* borrowed */
ZV_API int ZvTuple_SetItem(ZvObject *o, Zv_ssize_t i, ZvObject *item); /* steals item */
ZV_API ZvObject *ZvTuple_GetSlice(ZvObject *o, Zv_ssize_t low, Zv_ssize_t high);
ZV_API ZvObject *ZvTuple_Pack(Zv_ssize_t n, ...);
ZV_API int _ZvTuple_Resize(ZvObject **p, Zv_ssize_t n);
ZV_API void _ZvTuple_MaybeUntrack(ZvObject *o);
ZV_API int ZvTuple_ClearFreeList(void);
ZV_API void ZvTuple_Fini(void);

ZV_END_DECLS

#endif /* ZV_TUPLE_H */
