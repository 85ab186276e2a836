/* Operations that apply to any object: text conversion, rich comparison, hashing,
 * attribute access, truth, dir, the repr recursion guard. */
#ifndef ZV_OBJECTOPS_H
#define ZV_OBJECTOPS_H

#include <stdio.h>

#include "zv_object.h"

ZV_BEGIN_DECLS

/* The types of None and NotImplemented. */
ZV_API extern ZvTypeInstance ZvNone_Type;
ZV_API extern ZvTypeInstance ZvNotImplemented_Type;

/* Text conversion: new str (bytes for ZvObject_Bytes), or NULL with an exception. */
ZV_API ZvObject *ZvObject_Repr(ZvObject *obj);
ZV_API ZvObject *ZvObject_Str(ZvObject *obj);
ZV_API ZvObject *ZvObject_ASCII(ZvObject *obj);
ZV_API ZvObject *ZvObject_Bytes(ZvObject *obj);
#define ZV_PRINT_RAW 1 /* ZvObject_Print flag: write str() instead of repr() */
ZV_API int ZvObject_Print(ZvObject *obj, FILE *stream, int flags);

/* Comparison with a ZV_CMP_* code. */
ZV_API extern const int _Zv_SwappedOp[6];
ZV_API ZvObject *ZvObject_RichCompare(ZvObject *v, ZvObject *w, int op);
ZV_API int ZvObject_RichCompareBool(ZvObject *v, ZvObject *w, int op);

/* Hashing: -1 only with an exception set. */
ZV_API Zv_hash_t ZvObject_Hash(ZvObject *obj);
ZV_API Zv_hash_t ZvObject_HashNotImplemented(ZvObject *obj);
ZV_API Zv_hash_t _Zv_HashDouble(double x);
ZV_API Zv_hash_t _Zv_HashPointer(void *p);

/* Attribute access. */
ZV_API ZvObject *ZvObject_GetAttr(ZvObject *obj, ZvObject *name);
ZV_API ZvObject *ZvObject_GetAttrString(ZvObject *obj, const char *name);
ZV_API int ZvObject_HasAttr(ZvObject *obj, ZvObject *name);
ZV_API int ZvObject_HasAttrString(ZvObject *obj, const char *name);
ZV_API int ZvObject_SetAttr(ZvObject *obj, ZvObject *name, ZvObject *value);
ZV_API int ZvObject_SetAttrString(ZvObject *obj, const char *name, ZvObject *value);
#define ZvObject_DelAttr(o, n) ZvObject_SetAttr((o), (n), NULL)
#define ZvObject_DelAttrString(o, n) ZvObject_SetAttrString((o), (n), NULL)
ZV_API ZvObject *ZvObject_GenericGetAttr(ZvObject *obj, ZvObject *name);
ZV_API int ZvObject_GenericSetAttr(ZvObject *obj, ZvObject *name, ZvObject *value);
ZV_API ZvObject **_ZvObject_GetDictPtr(ZvObject *obj);

/* Truth: 1, 0, or -1 with an exception. */
ZV_API int ZvObject_IsTrue(ZvObject *obj);
ZV_API int ZvObject_Not(ZvObject *obj);

ZV_API int ZvCallable_Check(ZvObject *obj);
ZV_API ZvObject *ZvObject_SelfIter(ZvObject *obj);
ZV_API ZvObject *_ZvObject_NextNotImplemented(ZvObject *obj);

/* dir(obj), or the current frame's local names when obj is NULL: a sorted new list. */
ZV_API ZvObject *ZvObject_Dir(ZvObject *obj);

/* Guard for container reprs: 0 entered, 1 already in progress on this thread, -1 error. */
ZV_API int Zv_ReprEnter(ZvObject *obj);
ZV_API void Zv_ReprLeave(ZvObject *obj);

/* The fatal deallocator of None and NotImplemented. */
ZV_API void _ZvNone_Destroy(ZvObject *obj);

ZV_END_DECLS

#endif /* ZV_OBJECTOPS_H */
