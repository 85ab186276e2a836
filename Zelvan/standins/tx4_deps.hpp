// Declarations the formatting and search code needs from neighbouring areas whose headers
// do not declare them yet. Each goes away once the owning header declares it.
#pragma once

#include "zelvan.h"

extern "C" {
ZV_API int _ZvArg_ParseTuple_SizeT(ZvObject* args, const char* format, ...);
ZV_API int _ZvEval_SliceIndex(ZvObject* o, Zv_ssize_t* pi);
ZV_API int ZvArg_ParseTuple(ZvObject* args, const char* format, ...);
}
