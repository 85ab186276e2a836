// Calls of the int, range, slice and iterator types into areas whose headers do not
// declare them yet; each line goes once the owning header carries it.
#pragma once

#include "zelvan.h"

extern "C" {
// Argument parsing.
ZV_API int ZvArg_ParseTuple(ZvObject *args, const char *format, ...);
ZV_API int ZvArg_ParseTupleAndKeywords(ZvObject *args, ZvObject *kwargs, const char *format,
                                       char **keywords, ...);
ZV_API int ZvArg_UnpackTuple(ZvObject *args, const char *name, Zv_ssize_t min, Zv_ssize_t max, ...);
ZV_API int _ZvArg_NoKeywords(const char *funcname, ZvObject *kwargs);
// bytearray.
ZV_API extern ZvTypeInstance ZvByteArray_Type;
}
