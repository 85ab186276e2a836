// Declarations the text core needs from neighbouring areas whose headers do not declare
// them yet. Each goes away once the owning header declares it.
#pragma once

#include "zelvan.h"

extern "C" {
ZV_API int ZvArg_ParseTuple(ZvObject* args, const char* format, ...);
ZV_API int ZvArg_ParseTupleAndKeywords(ZvObject* args, ZvObject* kwargs, const char* format, char** kwlist, ...);
}

