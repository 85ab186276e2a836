/* Module objects and the static module definitions from which native modules are made. */
#ifndef ZV_MODULE_H
#define ZV_MODULE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

/* The interface version every module definition is made with. */
#define ZV_API_VERSION 1013

typedef ZvObject *(*ZvModuleInitFn)(void);

typedef struct ZvModuleDefHead {
    ZV_OBJECT_HEAD
    ZvModuleInitFn init;   /* recorded by the import system */
    Zv_ssize_t index;      /* 0 until first use, then unique from 1 */
    ZvObject *copy;        /* dict kept by the import system for stateless modules */
} ZvModuleDefHead;

#define ZvModuleDefHead_INIT { ZV_OBJECT_HEAD_INIT(NULL), NULL, 0, NULL }

typedef struct ZvModuleDef {
    ZvModuleDefHead head;
    const char *name;
    const char *doc;
    Zv_ssize_t state_size;  /* 0 or less: no state block */
    ZvMethodEntry *methods;
    ZvInquiryFn reload;     /* reserved, never called */
    ZvTraverseFn traverse;
    ZvInquiryFn clear;
    ZvFreeFn free;          /* called with the module when it is deallocated */
} ZvModuleDef;

typedef struct ZvModuleInstance {
    ZV_OBJECT_HEAD
    ZvObject *dict;
    ZvModuleDef *def;
    void *state;
} ZvModuleInstance;

ZV_API extern ZvTypeInstance ZvModule_Type;
ZV_API extern ZvTypeInstance ZvModuleDef_Type;
#define ZvModule_Check(o) ZvObject_TypeCheck((o), &ZvModule_Type)
#define ZvModule_CheckExact(o) (Zv_TYPE(o) == &ZvModule_Type)

/* A module without definition whose dict holds __name__, __doc__ and __package__. */
ZV_API ZvObject *ZvModule_New(const char *name);
/* A module from a static definition; see ZV_API_VERSION. */
ZV_API ZvObject *ZvModule_Create2(ZvModuleDef *def, int api_version);
#define ZvModule_Create(def) ZvModule_Create2((def), ZV_API_VERSION)

ZV_API ZvObject *ZvModule_GetDict(ZvObject *m);           /* borrowed */
ZV_API const char *ZvModule_GetName(ZvObject *m);
ZV_API const char *ZvModule_GetFilename(ZvObject *m);
ZV_API ZvModuleDef *ZvModule_GetDef(ZvObject *m);
ZV_API void *ZvModule_GetState(ZvObject *m);

/* Stores value under name; takes the caller's reference only when it succeeds. */
ZV_API int ZvModule_AddObject(ZvObject *m, const char *name, ZvObject *value);
ZV_API int ZvModule_AddIntConstant(ZvObject *m, const char *name, long value);
ZV_API int ZvModule_AddStringConstant(ZvObject *m, const char *name, const char *value);

/* Shutdown clearing: values of _private names first, then of every name but
 * __builtins__, become None. */
ZV_API void _ZvModule_Clear(ZvObject *m);

ZV_END_DECLS

#endif /* ZV_MODULE_H */
