// Declarations the evaluation loop needs from areas that have not published them yet.
// Each has a weak stand-in in vm1.cpp; delete the line once the owner's header has it.
#pragma once

#include "zelvan.h"

extern "C" {

// Argument parsing.
ZV_API int ZvArg_ParseTuple(ZvObject *args, const char *format, ...);

// Cells: one-slot boxes shared by nested functions.
typedef struct ZvCellInstance {
    ZvObject ob_base;
    ZvObject *contents;
} ZvCellInstance;
ZV_API extern ZvTypeInstance ZvCell_Type;
ZV_API ZvObject *ZvCell_New(ZvObject *obj);
ZV_API ZvObject *ZvCell_Get(ZvObject *cell);
ZV_API int ZvCell_Set(ZvObject *cell, ZvObject *obj);

// Functions.
ZV_API extern ZvTypeInstance ZvFunction_Type;
ZV_API ZvObject *ZvFunction_New(ZvObject *code, ZvObject *globals);
ZV_API int ZvFunction_SetDefaults(ZvObject *func, ZvObject *defaults);
ZV_API int ZvFunction_SetKwDefaults(ZvObject *func, ZvObject *defaults);
ZV_API int ZvFunction_SetClosure(ZvObject *func, ZvObject *closure);
ZV_API int ZvFunction_SetAnnotations(ZvObject *func, ZvObject *annotations);

// Generators and tracebacks.
ZV_API ZvObject *ZvGen_New(struct ZvFrameInstance *frame);
ZV_API int ZvTraceBack_Here(struct ZvFrameInstance *frame);

// Sets.
ZV_API ZvObject *ZvSet_New(ZvObject *iterable);
ZV_API int ZvSet_Add(ZvObject *set, ZvObject *key);

// str operations.
ZV_API ZvObject *ZvUnicodeUCS2_Concat(ZvObject *left, ZvObject *right);
ZV_API ZvObject *ZvUnicodeUCS2_Format(ZvObject *format, ZvObject *args);

// Modules.
ZV_API extern ZvTypeInstance ZvModule_Type;
ZV_API ZvObject *ZvModule_GetDict(ZvObject *module);

// Abstract protocols.
ZV_API ZvObject *ZvNumber_Add(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_Subtract(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_Multiply(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_FloorDivide(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_TrueDivide(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_Remainder(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_Lshift(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_Rshift(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_And(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_Xor(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_Or(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_Power(ZvObject *v, ZvObject *w, ZvObject *z);
ZV_API ZvObject *ZvNumber_InPlaceAdd(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceSubtract(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceMultiply(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceFloorDivide(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceTrueDivide(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceRemainder(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceLshift(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceRshift(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceAnd(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceXor(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceOr(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlacePower(ZvObject *v, ZvObject *w, ZvObject *z);
ZV_API ZvObject *ZvNumber_Negative(ZvObject *o);
ZV_API ZvObject *ZvNumber_Positive(ZvObject *o);
ZV_API ZvObject *ZvNumber_Invert(ZvObject *o);
ZV_API Zv_ssize_t ZvNumber_AsSsize_t(ZvObject *o, ZvObject *exc);
ZV_API ZvObject *ZvObject_GetItem(ZvObject *o, ZvObject *key);
ZV_API int ZvObject_SetItem(ZvObject *o, ZvObject *key, ZvObject *value);
ZV_API int ZvObject_DelItem(ZvObject *o, ZvObject *key);
ZV_API ZvObject *ZvObject_GetIter(ZvObject *o);
ZV_API ZvObject *ZvIter_Next(ZvObject *iter);
ZV_API int ZvSequence_Contains(ZvObject *o, ZvObject *value);
ZV_API ZvObject *ZvSequence_List(ZvObject *o);
ZV_API ZvObject *ZvSequence_GetItem(ZvObject *o, Zv_ssize_t i);
ZV_API ZvObject *ZvMapping_Keys(ZvObject *o);
ZV_API ZvObject *ZvObject_Call(ZvObject *callable, ZvObject *args, ZvObject *kwargs);
ZV_API ZvObject *ZvObject_CallFunctionObjArgs(ZvObject *callable, ...);
ZV_API ZvObject *ZvObject_CallObject(ZvObject *callable, ZvObject *args);

}  // extern "C"
