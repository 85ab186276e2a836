/* Weak references: a reference that does not keep its referent alive. Every weakly
 * referenceable object holds, at its type's tp_weakrefoffset, the head of the list of
 * references to it; its deallocator detaches them with ZvObject_ClearWeakRefs. */
#ifndef ZV_WEAKREF_H
#define ZV_WEAKREF_H

#include "zv_object.h"

ZV_BEGIN_DECLS

typedef struct ZvWeakrefInstance {
    ZV_OBJECT_HEAD
    ZvObject *referent; /* not counted; None once dead */
    ZvObject *callback; /* owned or NULL */
    Zv_hash_t hash;     /* cached hash of the referent, -1 until computed */
    struct ZvWeakrefInstance *prev;
    struct ZvWeakrefInstance *next;
} ZvWeakrefInstance;

ZV_API extern ZvTypeInstance _ZvWeakref_RefType;
ZV_API extern ZvTypeInstance _ZvWeakref_ProxyType;
ZV_API extern ZvTypeInstance _ZvWeakref_CallableProxyType;

#define ZvWeakref_CheckRefExact(o) (Zv_TYPE(o) == &_ZvWeakref_RefType)
#define ZvWeakref_CheckProxy(o) \
    (Zv_TYPE(o) == &_ZvWeakref_ProxyType || Zv_TYPE(o) == &_ZvWeakref_CallableProxyType)

/* The list head inside a weakly referenceable object. */
#define ZV_WEAKREF_LIST(o) \
    ((ZvWeakrefInstance **)((char *)(o) + Zv_TYPE(o)->tp_weakrefoffset))
#define ZvType_SUPPORTS_WEAKREFS(t) ((t)->tp_weakrefoffset > 0)

ZV_API ZvObject *ZvWeakref_NewRef(ZvObject *obj, ZvObject *callback);
ZV_API ZvObject *ZvWeakref_NewProxy(ZvObject *obj, ZvObject *callback);
/* The referent, borrowed (None when dead). */
ZV_API ZvObject *ZvWeakref_GetObject(ZvObject *ref);
#define ZvWeakref_GET_OBJECT(ref) (((ZvWeakrefInstance *)(ref))->referent)

/* Called by the deallocator of every weakly referenceable object while its count is 0. */
ZV_API void ZvObject_ClearWeakRefs(ZvObject *obj);
ZV_API Zv_ssize_t _ZvWeakref_GetWeakrefCount(ZvWeakrefInstance *head);
/* Detaches a reference but keeps its callback (used by the cycle collector). */
ZV_API void _ZvWeakref_ClearRef(ZvWeakrefInstance *ref);

ZV_END_DECLS

#endif /* ZV_WEAKREF_H */
