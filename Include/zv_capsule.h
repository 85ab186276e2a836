/* Capsules: a named native pointer in an object, by which modules publish native
 * interfaces to each other, and the older unnamed CObject. */
#ifndef ZV_CAPSULE_H
#define ZV_CAPSULE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

typedef void (*ZvCapsuleDestructorFn)(ZvObject *capsule);

typedef struct ZvCapsuleInstance {
    ZV_OBJECT_HEAD
    void *pointer;       /* never NULL in a valid capsule */
    const char *name;    /* not copied: must outlive the capsule */
    void *context;
    ZvCapsuleDestructorFn destructor;
} ZvCapsuleInstance;

ZV_API extern ZvTypeInstance ZvCapsule_Type;
#define ZvCapsule_CheckExact(o) (Zv_TYPE(o) == &ZvCapsule_Type)

ZV_API ZvObject *ZvCapsule_New(void *pointer, const char *name, ZvCapsuleDestructorFn destructor);
/* 1 when o is a valid capsule with a matching name; never sets an exception. */
ZV_API int ZvCapsule_IsValid(ZvObject *o, const char *name);
ZV_API void *ZvCapsule_GetPointer(ZvObject *o, const char *name);
ZV_API const char *ZvCapsule_GetName(ZvObject *o);
ZV_API ZvCapsuleDestructorFn ZvCapsule_GetDestructor(ZvObject *o);
ZV_API void *ZvCapsule_GetContext(ZvObject *o);
/* 0, or -1 with ValueError. */
ZV_API int ZvCapsule_SetPointer(ZvObject *o, void *pointer);
ZV_API int ZvCapsule_SetName(ZvObject *o, const char *name);
ZV_API int ZvCapsule_SetDestructor(ZvObject *o, ZvCapsuleDestructorFn destructor);
ZV_API int ZvCapsule_SetContext(ZvObject *o, void *context);
/* Imports the module of a dotted name, walks its attributes and returns the pointer of
 * the capsule found there, whose name must be the whole dotted name. */
ZV_API void *ZvCapsule_Import(const char *name, int no_block);

/* The deprecated unnamed form. The destructor is called as destructor(pointer) without a
 * description and as destructor(pointer, desc) with one. */
typedef struct ZvCObjectInstance {
    ZV_OBJECT_HEAD
    void *pointer;
    void *desc;
    void (*destructor)(void *);
} ZvCObjectInstance;

ZV_API extern ZvTypeInstance ZvCObject_Type;
#define ZvCObject_Check(o) (Zv_TYPE(o) == &ZvCObject_Type)

ZV_API ZvObject *ZvCObject_FromVoidPtr(void *pointer, void (*destructor)(void *));
ZV_API ZvObject *ZvCObject_FromVoidPtrAndDesc(void *pointer, void *desc,
                                              void (*destructor)(void *, void *));
ZV_API void *ZvCObject_AsVoidPtr(ZvObject *o);
ZV_API void *ZvCObject_GetDesc(ZvObject *o);
ZV_API void *ZvCObject_Import(char *module_name, char *attribute_name);
/* 1, or 0 with TypeError. */
ZV_API int ZvCObject_SetVoidPtr(ZvObject *o, void *pointer);

ZV_END_DECLS

#endif /* ZV_CAPSULE_H */
