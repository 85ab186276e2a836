// Calls of the int, range, slice and iterator types into areas whose headers do not
// declare them yet; each line goes once the owning header carries it.
#pragma once

#include "zelvan.h"

extern "C" {
// Abstract protocols.
ZV_API ZvObject *ZvNumber_Index(ZvObject *o);
ZV_API ZvObject *ZvNumber_Long(ZvObject *o);
ZV_API Zv_ssize_t ZvNumber_AsSsize_t(ZvObject *o, ZvObject *exc);
ZV_API ZvObject *ZvNumber_Add(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_Subtract(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_Multiply(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_FloorDivide(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_Negative(ZvObject *o);
ZV_API ZvObject *ZvObject_GetIter(ZvObject *o);
ZV_API int ZvSequence_Check(ZvObject *o);
ZV_API Zv_ssize_t ZvSequence_Size(ZvObject *o);
ZV_API ZvObject *ZvSequence_GetItem(ZvObject *o, Zv_ssize_t i);
ZV_API ZvObject *ZvObject_Call(ZvObject *callable, ZvObject *args, ZvObject *kwargs);
ZV_API ZvObject *ZvObject_CallFunctionObjArgs(ZvObject *callable, ...);
ZV_API int ZvObject_AsCharBuffer(ZvObject *obj, const char **data, Zv_ssize_t *length);
// Argument parsing.
ZV_API int ZvArg_ParseTuple(ZvObject *args, const char *format, ...);
ZV_API int ZvArg_ParseTupleAndKeywords(ZvObject *args, ZvObject *kwargs, const char *format,
                                       char **keywords, ...);
ZV_API int ZvArg_UnpackTuple(ZvObject *args, const char *name, Zv_ssize_t min, Zv_ssize_t max, ...);
ZV_API int _ZvArg_NoKeywords(const char *funcname, ZvObject *kwargs);
// The evaluation loop.
ZV_API int _ZvEval_SliceIndex(ZvObject *o, Zv_ssize_t *pi);
// The format-spec language of ints.
ZV_API ZvObject *_ZvLong_FormatAdvanced(ZvObject *obj, const ZvCodeUnit *spec, Zv_ssize_t length);
// bytearray.
ZV_API extern ZvTypeInstance ZvByteArray_Type;
}
