// Declarations the argument parser, modules and capsules need from areas that have not
// published them yet. Each has a weak stand-in in om6.cpp; delete the line once the
// owner's header has it.
#pragma once

#include "zelvan.h"

extern "C" {

// Import without waiting for the import lock.
ZV_API ZvObject *ZvImport_ImportModuleNoBlock(const char *name);

}  // extern "C"

extern "C" {

// Run time: whether the interpreter is set up, and the dotted name of the extension
// module the import system is loading.
ZV_API int Zv_IsInitialized(void);
ZV_API extern char *_Zv_PackageContext;

// The early standard-error writer.
ZV_API void ZvSys_WriteStderr(const char *format, ...);

}  // extern "C"
