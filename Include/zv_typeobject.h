/* Type objects: readiness and inheritance, the method resolution order, attribute lookup
 * along the MRO through the version-tagged method cache, and subtype tests. */
#ifndef ZV_TYPEOBJECT_H
#define ZV_TYPEOBJECT_H

#include "zv_object.h"

ZV_BEGIN_DECLS

/* Readies a type once: base, bases, dict, descriptors, MRO, inherited slots.
 * 0, or -1 with an exception; a ready type returns 0 at once. */
ZV_API int ZvType_Ready(ZvTypeInstance *type);

/* Start-up: readies the core types in their fixed order; any failure is fatal. */
ZV_API void _Zv_ReadyTypes(void);

/* 1 when a is b or has b in its MRO (or, before a has an MRO, in its base chain). */
ZV_API int ZvType_IsSubtype(ZvTypeInstance *a, ZvTypeInstance *b);
#define ZvObject_TypeCheck(o, t) \
    (Zv_TYPE(o) == (t) || ZvType_IsSubtype(Zv_TYPE(o), (t)))
#define ZvType_CheckExact(o) (Zv_TYPE(o) == &ZvType_Type)

/* The object stored under name along type's MRO: borrowed, or NULL (never an
 * exception, never readies the type). */
ZV_API ZvObject *_ZvType_Lookup(ZvTypeInstance *type, ZvObject *name);

/* Invalidates the cache tags of type and of all its subclasses. */
ZV_API void ZvType_Modified(ZvTypeInstance *type);

/* Empties the method cache and resets the tag counter; returns the previous counter - 1. */
ZV_API unsigned int ZvType_ClearCache(void);

/* The default linearisation of type as a new list (the `mro` method of type). */
ZV_API ZvObject *_ZvType_DefaultMRO(ZvTypeInstance *type);

/* Recomputes type's MRO (through its metatype's `mro` when that is not `type`).
 * 0, or -1 with an exception. */
ZV_API int _ZvType_ComputeMRO(ZvTypeInstance *type);

/* Replaces the bases of a class, recomputing its MRO and its subclasses' (all
 * restored on failure). value must be a non-empty tuple of classes. 0 or -1. */
ZV_API int _ZvType_SetBases(ZvTypeInstance *type, ZvObject *value);

/* The best base of a bases tuple: the one whose instance layout the others extend.
 * Borrowed, or NULL with TypeError. */
ZV_API ZvTypeInstance *_ZvType_BestBase(ZvObject *bases);

/* The nearest ancestor that fixes the instance layout. Borrowed. */
ZV_API ZvTypeInstance *_ZvType_SolidBase(ZvTypeInstance *type);

/* Subclass registry of a base (weak references in tp_subclasses). */
ZV_API int _ZvType_AddSubclass(ZvTypeInstance *base, ZvTypeInstance *type);
ZV_API void _ZvType_RemoveSubclass(ZvTypeInstance *base, ZvTypeInstance *type);

/* Layout compatibility for __class__ and __bases__ assignment: 1, or 0 with TypeError
 * naming attr (Y is checked against X; messages name Y first). */
ZV_API int _ZvType_CompatibleForAssignment(ZvTypeInstance *x, ZvTypeInstance *y,
                                          const char *attr);

/* The name of a class for messages: new str, or NULL when it has none. */
ZV_API ZvObject *_ZvType_ClassName(ZvObject *cls);

/* Attribute lookup and assignment on type objects (tp_getattr_obj / tp_setattr_obj
 * of type). */
ZV_API ZvObject *_ZvType_GetAttr(ZvObject *type, ZvObject *name);
ZV_API int _ZvType_SetAttr(ZvObject *type, ZvObject *name, ZvObject *value);

/* The special-method lookup on an object's type only (the instance dict is never
 * consulted); the result is bound through its tp_get. cache holds the interned name
 * once made. New reference, or NULL (without an exception when simply absent). */
ZV_API ZvObject *_ZvObject_LookupSpecial(ZvObject *obj, const char *name, ZvObject **cache);

/* Slot-table hooks: publish a type's native slots as slot wrappers while it is readied,
 * and refresh a class's slots after an attribute or its bases change. */
ZV_API int _ZvType_AddOperators(ZvTypeInstance *type);
/* Class creation: sets every slot of a new class from what its dict and MRO define
 * (dispatchers for special methods written in the language, native functions inherited
 * from native bases). Call once the dict and the MRO exist. */
ZV_API void _ZvType_FixupSlotDispatchers(ZvTypeInstance *type);
/* After an attribute of a class was set or deleted (name interned): recomputes the slots
 * bound to that name in the class and in every subclass that does not define it. 0 or -1. */
ZV_API int _ZvType_UpdateSlot(ZvTypeInstance *type, ZvObject *name);
ZV_API void _ZvType_UpdateAllSlots(ZvTypeInstance *type);

ZV_END_DECLS

#endif /* ZV_TYPEOBJECT_H */
