/* The callable records of the virtual machine: functions, class methods, bound methods,
 * instance methods, and the cells through which nested functions share variables. */
#ifndef ZV_FUNC_H
#define ZV_FUNC_H

#include "zv_object.h"

ZV_BEGIN_DECLS

/* ---- Functions ---------------------------------------------------------------------- */

typedef struct ZvFunctionInstance {
    ZvObject ob_base;
    ZvObject *code;         /* code object, never NULL */
    ZvObject *globals;      /* dict, never NULL */
    ZvObject *defaults;     /* tuple or NULL */
    ZvObject *kwdefaults;   /* dict or NULL */
    ZvObject *closure;      /* tuple of cells or NULL */
    ZvObject *doc;
    ZvObject *name;         /* str */
    ZvObject *dict;         /* made on first use, or NULL */
    ZvObject *weak_refs;
    ZvObject *module;       /* the globals' __name__ at creation, or NULL */
    ZvObject *annotations;  /* dict or NULL */
} ZvFunctionInstance;

ZV_API extern ZvTypeInstance ZvFunction_Type;
#define ZvFunction_Check(o) (Zv_TYPE(o) == &ZvFunction_Type)

ZV_API ZvObject *ZvFunction_New(ZvObject *code, ZvObject *globals);
/* Borrowed fields (NULL when unset); an object that is not a function is SystemError. */
ZV_API ZvObject *ZvFunction_GetCode(ZvObject *func);
ZV_API ZvObject *ZvFunction_GetGlobals(ZvObject *func);
ZV_API ZvObject *ZvFunction_GetModule(ZvObject *func);
ZV_API ZvObject *ZvFunction_GetDefaults(ZvObject *func);
ZV_API ZvObject *ZvFunction_GetKwDefaults(ZvObject *func);
ZV_API ZvObject *ZvFunction_GetClosure(ZvObject *func);
ZV_API ZvObject *ZvFunction_GetAnnotations(ZvObject *func);
/* None clears; 0 or -1. */
ZV_API int ZvFunction_SetDefaults(ZvObject *func, ZvObject *defaults);
ZV_API int ZvFunction_SetKwDefaults(ZvObject *func, ZvObject *defaults);
ZV_API int ZvFunction_SetClosure(ZvObject *func, ZvObject *closure);
ZV_API int ZvFunction_SetAnnotations(ZvObject *func, ZvObject *annotations);

/* classmethod: binds its callable to the class. */
typedef struct ZvClassMethodInstance {
    ZvObject ob_base;
    ZvObject *callable;
} ZvClassMethodInstance;

ZV_API extern ZvTypeInstance ZvClassMethod_Type;
ZV_API ZvObject *ZvClassMethod_New(ZvObject *callable);

/* ---- Bound methods and instance methods ----------------------------------------------- */

typedef struct ZvMethodInstance {
    ZvObject ob_base;
    ZvObject *function;   /* the callable */
    ZvObject *self;       /* the object it is bound to */
    ZvObject *weak_refs;
} ZvMethodInstance;

ZV_API extern ZvTypeInstance ZvMethod_Type;
#define ZvMethod_Check(o) (Zv_TYPE(o) == &ZvMethod_Type)
#define ZvMethod_GET_FUNCTION(m) (((ZvMethodInstance *)(m))->function)
#define ZvMethod_GET_SELF(m) (((ZvMethodInstance *)(m))->self)

ZV_API ZvObject *ZvMethod_New(ZvObject *callable, ZvObject *self);
ZV_API ZvObject *ZvMethod_Function(ZvObject *m);
ZV_API ZvObject *ZvMethod_Self(ZvObject *m);
ZV_API int ZvMethod_ClearFreeList(void);
ZV_API void ZvMethod_Fini(void);

typedef struct ZvInstanceMethodInstance {
    ZvObject ob_base;
    ZvObject *function;
} ZvInstanceMethodInstance;

ZV_API extern ZvTypeInstance ZvInstanceMethod_Type;
ZV_API ZvObject *ZvInstanceMethod_New(ZvObject *callable);
ZV_API ZvObject *ZvInstanceMethod_Function(ZvObject *im);

/* ---- Cells ---------------------------------------------------------------------------- */

typedef struct ZvCellInstance {
    ZvObject ob_base;
    ZvObject *contents;   /* NULL while empty */
} ZvCellInstance;

ZV_API extern ZvTypeInstance ZvCell_Type;
#define ZvCell_Check(o) (Zv_TYPE(o) == &ZvCell_Type)
#define ZvCell_GET(c) (((ZvCellInstance *)(c))->contents)

ZV_API ZvObject *ZvCell_New(ZvObject *obj);
/* New reference to the contents, or NULL without an error when empty. */
ZV_API ZvObject *ZvCell_Get(ZvObject *cell);
ZV_API int ZvCell_Set(ZvObject *cell, ZvObject *obj);

ZV_END_DECLS

#endif /* ZV_FUNC_H */
