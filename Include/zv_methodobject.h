/* Builtin function objects: a native function from a ZvMethodEntry, optionally bound
 * to a self object and labelled with a module. */
#ifndef ZV_METHODOBJECT_H
#define ZV_METHODOBJECT_H

#include "zv_object.h"

ZV_BEGIN_DECLS

typedef struct ZvCFunctionInstance {
    ZV_OBJECT_HEAD
    ZvMethodEntry *entry;
    ZvObject *self;   /* owned or NULL */
    ZvObject *module; /* owned or NULL; __module__ */
} ZvCFunctionInstance;

ZV_API extern ZvTypeInstance ZvCFunction_Type;
#define ZvCFunction_Check(o) (Zv_TYPE(o) == &ZvCFunction_Type)

/* A new builtin function for entry bound to self (may be NULL), labelled module
 * (may be NULL). NULL with MemoryError. */
ZV_API ZvObject *ZvCFunction_NewEx(ZvMethodEntry *entry, ZvObject *self, ZvObject *module);
#define ZvCFunction_New(entry, self) ZvCFunction_NewEx((entry), (self), NULL)

/* Calls a builtin function under its entry's calling convention. */
ZV_API ZvObject *ZvCFunction_Call(ZvObject *func, ZvObject *args, ZvObject *kwargs);

ZV_API ZvCFunctionFn ZvCFunction_GetFunction(ZvObject *func);
ZV_API ZvObject *ZvCFunction_GetSelf(ZvObject *func);
ZV_API int ZvCFunction_GetFlags(ZvObject *func);

/* Frees the cached dead function objects; how many there were. */
ZV_API int ZvCFunction_ClearFreeList(void);
ZV_API void ZvCFunction_Fini(void);

ZV_END_DECLS

#endif /* ZV_METHODOBJECT_H */
