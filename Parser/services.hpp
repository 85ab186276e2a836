// What the front end calls in other parts of the core: the allocator, the error
// indicator, str and bytes, import and attribute access, threads and the interpreter lock.
// The prototypes repeat those of the owning headers exactly, so both may be included.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "zv_object.h"

extern "C" {
typedef struct ZvThreadState ZvThreadState;

ZV_API void *ZvObject_Malloc(size_t size);
ZV_API void *ZvObject_Realloc(void *p, size_t size);
ZV_API void ZvObject_Free(void *p);

ZV_API void ZvErr_Clear(void);
ZV_API ZvObject *ZvErr_Occurred(void);
ZV_API void ZvErr_SetString(ZvObject *exc, const char *message);
ZV_API ZvObject *ZvErr_Format(ZvObject *exc, const char *format, ...);
ZV_API ZvObject *ZvErr_NoMemory(void);
ZV_API int ZvErr_CheckSignals(void);
ZV_API extern ZvObject *ZvExc_SyntaxError;
ZV_API extern ZvObject *ZvExc_RuntimeError;
ZV_API extern ZvObject *ZvExc_OverflowError;

ZV_API ZvObject *ZvUnicodeUCS2_DecodeUTF8(const char *bytes, Zv_ssize_t size,
                                          const char *errors);
ZV_API ZvObject *ZvUnicodeUCS2_Decode(const char *bytes, Zv_ssize_t size,
                                      const char *encoding, const char *errors);
ZV_API ZvObject *ZvUnicodeUCS2_AsUTF8String(ZvObject *str);
ZV_API const char *_ZvUnicode_AsStringAndSize(ZvObject *str, Zv_ssize_t *size);
ZV_API int ZvUnicodeUCS2_IsIdentifier(ZvObject *str);
ZV_API extern ZvTypeInstance ZvUnicode_Type;
ZV_API int ZvBytes_AsStringAndSize(ZvObject *obj, char **data, Zv_ssize_t *len);

ZV_API ZvObject *ZvImport_ImportModuleNoBlock(const char *name);
ZV_API ZvObject *ZvObject_GetAttrString(ZvObject *obj, const char *name);
ZV_API ZvObject *ZvObject_CallMethod(ZvObject *obj, const char *name, const char *format, ...);
ZV_API ZvObject *ZvObject_CallObject(ZvObject *callable, ZvObject *args);

ZV_API extern ZvThreadState *_ZvThreadState_Current;
ZV_API ZvThreadState *ZvEval_SaveThread(void);
ZV_API void ZvEval_RestoreThread(ZvThreadState *tstate);
ZV_API void *ZvThread_allocate_lock(void);
ZV_API int ZvThread_acquire_lock(void *lock, int waitflag);
ZV_API void ZvThread_release_lock(void *lock);
ZV_API int ZvOS_InterruptOccurred(void);
ZV_API void ZvSys_WriteStderr(const char *format, ...);
}
