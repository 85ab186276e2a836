/* The list: a mutable sequence over an over-allocated item array. */
#ifndef ZV_LIST_H
#define ZV_LIST_H

#include "zv_object.h"

ZV_BEGIN_DECLS

typedef struct ZvListInstance {
    ZvVarSizeObject ob_base; /* item_count is the length */
    ZvObject **items;
    Zv_ssize_t allocated;    /* capacity of items; -1 while a sort has the list detached */
} ZvListInstance;

typedef struct ZvListIterInstance {
    ZvObject ob_base;
    Zv_ssize_t index;
    ZvListInstance *seq; /* NULL once exhausted */
} ZvListIterInstance;

typedef struct ZvListRevIterInstance {
    ZvObject ob_base;
    Zv_ssize_t index;    /* -1 once exhausted */
    ZvListInstance *seq; /* NULL once exhausted */
} ZvListRevIterInstance;

ZV_API extern ZvTypeInstance ZvList_Type;
ZV_API extern ZvTypeInstance ZvListIter_Type;
ZV_API extern ZvTypeInstance ZvListRevIter_Type;

#define ZvList_Check(o) ZvType_FastSubclass(Zv_TYPE(o), ZV_TYPE_LIST_SUBCLASS)
#define ZvList_CheckExact(o) (Zv_TYPE(o) == &ZvList_Type)

/* Unchecked access: o must be a list and i in range. */
#define ZvList_GET_ITEM(o, i) (((ZvListInstance *)(o))->items[i])
#define ZvList_SET_ITEM(o, i, v) (((ZvListInstance *)(o))->items[i] = (v))
#define ZvList_GET_SIZE(o) Zv_SIZE(o)

ZV_API ZvObject *ZvList_New(Zv_ssize_t n);
ZV_API Zv_ssize_t ZvList_Size(ZvObject *o);
ZV_API ZvObject *ZvList_GetItem(ZvObject *o, Zv_ssize_t i);          /* borrowed */
ZV_API int ZvList_SetItem(ZvObject *o, Zv_ssize_t i, ZvObject *item); /* steals item */
ZV_API int ZvList_Insert(ZvObject *o, Zv_ssize_t where, ZvObject *item);
ZV_API int ZvList_Append(ZvObject *o, ZvObject *item);
ZV_API ZvObject *ZvList_GetSlice(ZvObject *o, Zv_ssize_t low, Zv_ssize_t high);
ZV_API int ZvList_SetSlice(ZvObject *o, Zv_ssize_t low, Zv_ssize_t high, ZvObject *v);
ZV_API int ZvList_Sort(ZvObject *o);
ZV_API int ZvList_Reverse(ZvObject *o);
ZV_API ZvObject *ZvList_AsTuple(ZvObject *o);
ZV_API ZvObject *_ZvList_Extend(ZvObject *list, ZvObject *iterable);
ZV_API void ZvList_Fini(void);

ZV_END_DECLS

#endif /* ZV_LIST_H */
