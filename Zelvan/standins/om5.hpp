// Declarations the abstract protocols and the exception classes need from areas that
// have not published them yet. Each has a weak stand-in in om5.cpp; delete the line once
// the owner's header has it.
#pragma once

#include <stdarg.h>

#include "zelvan.h"

extern "C" {

// Value building and argument parsing.
ZV_API ZvObject *Zv_VaBuildValue(const char *format, va_list va);
ZV_API ZvObject *_Zv_VaBuildValue_SizeT(const char *format, va_list va);
ZV_API int _ZvArg_ParseTuple_SizeT(ZvObject *args, const char *format, ...);

}  // extern "C"
