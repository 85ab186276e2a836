// Declarations the sys module needs from areas that have not published them yet. Each
// has a weak stand-in in rt3.cpp; delete the line once the owner's header has it.
#pragma once

#include <wchar.h>

#include "zelvan.h"

extern "C" {

// Command-line flags (set by the process entry).
ZV_API extern int Zv_DebugFlag;
ZV_API extern int Zv_DivisionWarningFlag;
ZV_API extern int Zv_InspectFlag;
ZV_API extern int Zv_InteractiveFlag;
ZV_API extern int Zv_OptimizeFlag;
ZV_API extern int Zv_DontWriteBytecodeFlag;
ZV_API extern int Zv_NoUserSiteDirectory;
ZV_API extern int Zv_NoSiteFlag;
ZV_API extern int Zv_IgnoreEnvironmentFlag;

// Fixed strings of the build.
ZV_API const char* Zv_GetVersion(void);
ZV_API const char* Zv_GetCopyright(void);
ZV_API const char* Zv_GetPlatform(void);
ZV_API const char* _Zv_svnversion(void);

// The search-path results.
ZV_API wchar_t* Zv_GetProgramFullPath(void);
ZV_API wchar_t* Zv_GetPrefix(void);
ZV_API wchar_t* Zv_GetExecPrefix(void);

// Writes an exception with its chain and tracebacks to sys.stderr.
ZV_API void ZvErr_Display(ZvObject* type, ZvObject* value, ZvObject* traceback);

}  // extern "C"
