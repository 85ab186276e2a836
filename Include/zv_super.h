/* The super type, and the special-method calls that look a name up on an object's type
 * only, never in its instance dict. */
#ifndef ZV_SUPER_H
#define ZV_SUPER_H

#include "zv_object.h"

ZV_BEGIN_DECLS

/* A super object: attribute lookups search the MRO of self_class after thisclass. */
typedef struct ZvSuperInstance {
    ZV_OBJECT_HEAD
    ZvTypeInstance *thisclass;   /* owned */
    ZvObject *self;              /* owned, NULL when unbound */
    ZvTypeInstance *self_class;  /* owned, NULL when unbound */
} ZvSuperInstance;

ZV_API extern ZvTypeInstance ZvSuper_Type;

/* The special method name found on obj's type and bound to obj; AttributeError naming
 * it when absent. cache holds the interned name once made. New reference or NULL. */
ZV_API ZvObject *_ZvObject_LookupMethod(ZvObject *obj, const char *name, ZvObject **cache);

/* Calls the special method name of obj with the arguments built from format (NULL or ""
 * for none). AttributeError when absent. */
ZV_API ZvObject *_ZvObject_CallSpecial(ZvObject *obj, const char *name, ZvObject **cache,
                                       const char *format, ...);

/* The same, but an absent method gives NotImplemented (new reference). */
ZV_API ZvObject *_ZvObject_CallSpecialIfPresent(ZvObject *obj, const char *name,
                                                ZvObject **cache, const char *format, ...);

ZV_END_DECLS

#endif /* ZV_SUPER_H */
