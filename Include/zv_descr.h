/* Descriptors made from a type's definition records (methods, class methods, members,
 * computed attributes, slot wrappers), and the staticmethod wrapper. */
#ifndef ZV_DESCR_H
#define ZV_DESCR_H

#include "zv_object.h"

ZV_BEGIN_DECLS

struct ZvSlotDefEntry;

/* The common record of the five descriptor types. */
typedef struct ZvDescrInstance {
    ZV_OBJECT_HEAD
    ZvTypeInstance *owner_type; /* owned; __objclass__ */
    ZvObject *name;             /* interned str, owned; __name__ */
    const void *entry;          /* ZvMethodEntry, ZvMemberEntry, ZvGetSetEntry or ZvSlotDefEntry */
} ZvDescrInstance;

/* Slot-wrapper descriptors also carry the native slot function they call. */
typedef struct ZvWrapperDescrInstance {
    ZvDescrInstance d_base;
    void *wrapped;
} ZvWrapperDescrInstance;

/* Wrappers: call a native slot function on behalf of its special method. */
typedef ZvObject *(*ZvWrapperFn)(ZvObject *self, ZvObject *args, void *wrapped);
typedef ZvObject *(*ZvWrapperKwFn)(ZvObject *self, ZvObject *args, void *wrapped, ZvObject *kwargs);

/* One row of the special-method slot table. `slot` is the byte position of the slot in
 * ZvHeapTypeInstance; `function` is the dispatcher a class gets in that slot. */
typedef struct ZvSlotDefEntry {
    const char *name;
    int slot;
    void *function;
    ZvWrapperFn wrapper;
    const char *doc;
    int flags;             /* 1: wrapper is a ZvWrapperKwFn */
    ZvObject *name_object; /* interned name, filled at first use */
} ZvSlotDefEntry;

#define ZV_WRAPPER_FLAG_KEYWORDS 1

/* Slot wrappers bound to an object. */
typedef struct ZvMethodWrapperInstance {
    ZV_OBJECT_HEAD
    ZvWrapperDescrInstance *descr; /* owned */
    ZvObject *self;                /* owned */
} ZvMethodWrapperInstance;

ZV_API extern ZvTypeInstance ZvMethodWrapper_Type;
ZV_API ZvObject *ZvWrapper_New(ZvObject *descr, ZvObject *self);

ZV_API extern ZvTypeInstance ZvMethodDescr_Type;
ZV_API extern ZvTypeInstance ZvClassMethodDescr_Type;
ZV_API extern ZvTypeInstance ZvMemberDescr_Type;
ZV_API extern ZvTypeInstance ZvGetSetDescr_Type;
ZV_API extern ZvTypeInstance ZvWrapperDescr_Type;
ZV_API extern ZvTypeInstance ZvDictProxy_Type;
ZV_API extern ZvTypeInstance ZvProperty_Type;

/* Constructors: a new descriptor, or NULL with an exception. */
ZV_API ZvObject *ZvDescr_NewMethod(ZvTypeInstance *type, ZvMethodEntry *entry);
ZV_API ZvObject *ZvDescr_NewClassMethod(ZvTypeInstance *type, ZvMethodEntry *entry);
ZV_API ZvObject *ZvDescr_NewMember(ZvTypeInstance *type, ZvMemberEntry *entry);
ZV_API ZvObject *ZvDescr_NewGetSet(ZvTypeInstance *type, ZvGetSetEntry *entry);
ZV_API ZvObject *ZvDescr_NewWrapper(ZvTypeInstance *type, struct ZvSlotDefEntry *entry,
                                    void *wrapped);

/* The read-only view of a mapping through which a type's dict is shown to programs. */
typedef struct ZvDictProxyInstance {
    ZV_OBJECT_HEAD
    ZvObject *dict; /* the wrapped mapping, owned */
} ZvDictProxyInstance;

/* A new proxy over mapping (no type check is made); NULL with an exception. */
ZV_API ZvObject *ZvDictProxy_New(ZvObject *mapping);

/* property: computed attributes from language-level functions. */
typedef struct ZvPropertyInstance {
    ZV_OBJECT_HEAD
    ZvObject *fget; /* each owned, NULL when absent */
    ZvObject *fset;
    ZvObject *fdel;
    ZvObject *doc;
    int doc_from_getter; /* 1 when doc was taken from the getter's __doc__ */
} ZvPropertyInstance;

/* 1 when the descriptor's type has both a get and a set slot. */
#define ZvDescr_IsData(d) (Zv_TYPE(d)->tp_set != NULL)

/* staticmethod: holds a callable that is returned unbound. */
typedef struct ZvStaticMethodInstance {
    ZV_OBJECT_HEAD
    ZvObject *callable; /* owned */
} ZvStaticMethodInstance;

ZV_API extern ZvTypeInstance ZvStaticMethod_Type;
ZV_API ZvObject *ZvStaticMethod_New(ZvObject *callable);

ZV_END_DECLS

#endif /* ZV_DESCR_H */
