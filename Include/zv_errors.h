/* The error indicator: every failure travels as the running thread's current exception
 * (type, value, traceback). A failing call sets it and returns NULL or -1; callers pass
 * the failure on unchanged. Also the process-ending fatal error. */
#ifndef ZV_ERRORS_H
#define ZV_ERRORS_H

#include <stdarg.h>

#include "zv_object.h"

ZV_BEGIN_DECLS

/* Setting, testing and moving the current exception. Restore steals all three. */
ZV_API void ZvErr_Restore(ZvObject *type, ZvObject *value, ZvObject *traceback);
ZV_API void ZvErr_Fetch(ZvObject **type, ZvObject **value, ZvObject **traceback);
ZV_API void ZvErr_Clear(void);
/* Borrowed current exception type, or NULL. */
ZV_API ZvObject *ZvErr_Occurred(void);

/* Raising. While an exception is being handled the value is instantiated at once and
 * chained to the handled one through __context__. */
ZV_API void ZvErr_SetObject(ZvObject *exc, ZvObject *value);
ZV_API void ZvErr_SetNone(ZvObject *exc);
ZV_API void ZvErr_SetString(ZvObject *exc, const char *message);
/* The format language of ZvUnicodeUCS2_FromFormatV (%s %d %zd %R %S %U ...). Always NULL. */
ZV_API ZvObject *ZvErr_Format(ZvObject *exc, const char *format, ...);
ZV_API ZvObject *ZvErr_FormatV(ZvObject *exc, const char *format, va_list args);

/* Matching: exc may be a class or a (nested) tuple of classes. */
ZV_API int ZvErr_GivenExceptionMatches(ZvObject *err, ZvObject *exc);
ZV_API int ZvErr_ExceptionMatches(ZvObject *exc);
/* Makes *value an instance of *type (all three in/out, owned). */
ZV_API void ZvErr_NormalizeException(ZvObject **type, ZvObject **value, ZvObject **traceback);

/* Canned errors. */
ZV_API int ZvErr_BadArgument(void);                 /* TypeError; returns 0 */
ZV_API ZvObject *ZvErr_NoMemory(void);              /* MemoryError, no allocation; NULL */
ZV_API ZvObject *ZvErr_SetFromErrno(ZvObject *exc);
ZV_API ZvObject *ZvErr_SetFromErrnoWithFilename(ZvObject *exc, const char *filename);
ZV_API ZvObject *ZvErr_SetFromErrnoWithFilenameObject(ZvObject *exc, ZvObject *filename);
/* SystemError "<file>:<line>: bad argument to internal function": misuse of an interface
 * function by a native caller. Use the macro, which fills in the caller's place. */
ZV_API void _ZvErr_BadInternalCall(const char *filename, int lineno);
ZV_API void ZvErr_BadInternalCall(void);            /* without a place */
#if defined(__FILE_NAME__)
#  define ZV_BAD_INTERNAL_CALL() _ZvErr_BadInternalCall(__FILE_NAME__, __LINE__)
#else
#  define ZV_BAD_INTERNAL_CALL() _ZvErr_BadInternalCall(__FILE__, __LINE__)
#endif

/* A new exception class named by "module.Class"; base a class, a tuple or NULL
 * (Exception); dict or NULL. */
ZV_API ZvObject *ZvErr_NewException(const char *name, ZvObject *base, ZvObject *dict);

/* Reports and clears an exception that cannot be propagated (from a destructor, say);
 * obj names the context. Writes "Exception <class>: <repr> in <repr(obj)> ignored". */
ZV_API void ZvErr_WriteUnraisable(ZvObject *obj);

/* Syntax-error support: adds lineno, filename, text and offset to the current exception;
 * ProgramText returns that line of the file without leading blanks, or NULL (no error). */
ZV_API void ZvErr_SyntaxLocation(const char *filename, int lineno);
ZV_API ZvObject *ZvErr_ProgramText(const char *filename, int lineno);

/* Runs pending signal handlers (main thread); 0, or -1 with the handler's exception. */
ZV_API int ZvErr_CheckSignals(void);

/* Hands the pending exception to the exception hook and clears it. */
ZV_API void ZvErr_Print(void);
ZV_API void ZvErr_PrintEx(int set_sys_last_vars);

/* Writes "Fatal Zelvan error: <message>\n" to C stderr, prints a pending exception,
 * and aborts. Callable in any state. */
ZV_API ZV_NORETURN void Zv_FatalError(const char *message);

/* Test hook: when set, Zv_FatalError calls it (after writing the message) instead of
 * aborting; the hook must not return (it may longjmp or exit). */
typedef void (*ZvFatalErrorHook)(const char *message);
ZV_API ZvFatalErrorHook _Zv_SetFatalErrorHook(ZvFatalErrorHook hook);

ZV_END_DECLS

#endif /* ZV_ERRORS_H */
