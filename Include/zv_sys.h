/* The sys module and the native services around it: attribute access by C name, the
 * setup of sys.path and sys.argv, the warning-option list and the formatted writers
 * to sys.stdout and sys.stderr that the system's diagnostics go through. */
#ifndef ZV_SYS_H
#define ZV_SYS_H

#include <wchar.h>

#include "zv_object.h"

ZV_BEGIN_DECLS

/* Creates the sys module of the interpreter being initialised (its dict is then the
 * interpreter's sys_dict); NULL when any step left an exception. */
ZV_API ZvObject *_ZvSys_Init(void);

/* Borrowed attribute of the sys module, or NULL without an error (no sys dict, or no
 * such attribute). */
ZV_API ZvObject *ZvSys_GetObject(const char *name);
/* Sets (value NULL: deletes; deleting an absent one succeeds) an attribute; 0 or -1. */
ZV_API int ZvSys_SetObject(const char *name, ZvObject *value);

/* printf-style text to sys.stdout / sys.stderr, or to the C stream when that fails; at
 * most 1000 characters, then "... truncated". Never raises, keeps a pending error. */
ZV_API void ZvSys_WriteStdout(const char *format, ...) __attribute__((format(printf, 1, 2)));
ZV_API void ZvSys_WriteStderr(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* sys.path from a ':'-separated list (empty pieces kept); fatal on failure. */
ZV_API void ZvSys_SetPath(const wchar_t *path);
/* sys.argv from the arguments, and the script's directory in front of sys.path. */
ZV_API void ZvSys_SetArgv(int argc, wchar_t **argv);

/* The -W options: kept across interpreters, published as sys.warnoptions. */
ZV_API void ZvSys_ResetWarnOptions(void);
ZV_API void ZvSys_AddWarnOption(const wchar_t *option);
ZV_API int ZvSys_HasWarnOptions(void);

/* The version-control record of the build. */
ZV_API const char *Zv_SubversionRevision(void);
ZV_API const char *Zv_SubversionShortBranch(void);

/* The -v level. */
ZV_API extern int Zv_VerboseFlag;
/* The -b level: warnings on str() of bytes and on bytes-str comparisons. */
ZV_API extern int Zv_BytesWarningFlag;

ZV_END_DECLS

#endif /* ZV_SYS_H */
