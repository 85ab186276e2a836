// What the front end calls in other parts of the core: the allocator, the error
// indicator, str and bytes, import and attribute access, threads and the interpreter lock.
// Calls whose owners have not published them yet are declared here with the signatures
// their owners will give them.
#pragma once

#include "zv_abstract.h"
#include "zv_bytes.h"
#include "zv_errors.h"
#include "zv_exceptions.h"
#include "zv_mem.h"
#include "zv_objectops.h"
#include "zv_state.h"
#include "zv_unicode.h"

extern "C" {
ZV_API int ZvUnicodeUCS2_IsIdentifier(ZvObject *str);

ZV_API ZvObject *ZvImport_ImportModuleNoBlock(const char *name);

ZV_API ZvThreadState *ZvEval_SaveThread(void);
ZV_API void ZvEval_RestoreThread(ZvThreadState *tstate);
ZV_API void *ZvThread_allocate_lock(void);
ZV_API int ZvThread_acquire_lock(void *lock, int waitflag);
ZV_API void ZvThread_release_lock(void *lock);
ZV_API int ZvOS_InterruptOccurred(void);
ZV_API void ZvSys_WriteStderr(const char *format, ...);

ZV_API ZvObject *ZvUnicodeUCS2_Concat(ZvObject *left, ZvObject *right);
ZV_API ZvObject *ZvUnicodeUCS2_DecodeUnicodeEscape(const char *s, Zv_ssize_t size, const char *errors);
}
