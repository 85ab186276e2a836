// Declarations the posix module needs from areas that have not published them yet.
// Each has a weak stand-in in io4.cpp (or another stand-in file); delete the line once the
// owner's header has it.
#pragma once

#include "zelvan.h"

extern "C" {

// The import lock, taken around fork so that no import is half done in the child.
ZV_API void _ZvImport_AcquireLock(void);
// 1 when released, -1 when the caller did not hold it.
ZV_API int _ZvImport_ReleaseLock(void);
ZV_API ZvObject* ZvImport_ImportModuleNoBlock(const char* name);

}  // extern "C"
