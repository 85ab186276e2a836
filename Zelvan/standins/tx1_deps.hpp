// Declarations the text core needs from neighbouring areas whose headers are still
// placeholders. Each goes away once the owning header declares it.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "zelvan.h"

extern "C" {
// allocator
ZV_API void* ZvObject_Malloc(size_t size);
ZV_API void* ZvObject_Realloc(void* block, size_t size);
ZV_API void ZvObject_Free(void* block);
ZV_API void* ZvMem_Malloc(size_t size);
ZV_API void* ZvMem_Realloc(void* block, size_t size);
ZV_API void ZvMem_Free(void* block);

// error indicator
ZV_API void ZvErr_SetString(ZvObject* exc, const char* message);
ZV_API void ZvErr_SetObject(ZvObject* exc, ZvObject* value);
ZV_API void ZvErr_SetNone(ZvObject* exc);
ZV_API ZvObject* ZvErr_Format(ZvObject* exc, const char* format, ...);
ZV_API ZvObject* ZvErr_NoMemory(void);
ZV_API ZvObject* ZvErr_Occurred(void);
ZV_API void ZvErr_Clear(void);
ZV_API void ZvErr_Fetch(ZvObject** type, ZvObject** value, ZvObject** traceback);
ZV_API void ZvErr_Restore(ZvObject* type, ZvObject* value, ZvObject* traceback);
ZV_API int ZvErr_ExceptionMatches(ZvObject* exc);
ZV_API int ZvErr_BadArgument(void);
ZV_API void _ZvErr_BadInternalCall(const char* filename, int lineno);
ZV_API ZV_NORETURN void Zv_FatalError(const char* message);

ZV_API extern ZvObject* ZvExc_TypeError;
ZV_API extern ZvObject* ZvExc_ValueError;
ZV_API extern ZvObject* ZvExc_OverflowError;
ZV_API extern ZvObject* ZvExc_MemoryError;
ZV_API extern ZvObject* ZvExc_SystemError;
ZV_API extern ZvObject* ZvExc_IndexError;
ZV_API extern ZvObject* ZvExc_LookupError;
ZV_API extern ZvObject* ZvExc_ImportError;
ZV_API extern ZvObject* ZvExc_UnicodeError;
ZV_API extern ZvObject* ZvExc_UnicodeEncodeError;
ZV_API extern ZvObject* ZvExc_UnicodeDecodeError;
ZV_API extern ZvObject* ZvExc_UnicodeTranslateError;

// generic object operations
ZV_API ZvObject* ZvObject_Str(ZvObject* obj);
ZV_API ZvObject* ZvObject_Repr(ZvObject* obj);
ZV_API ZvObject* ZvObject_ASCII(ZvObject* obj);
ZV_API ZvObject* ZvBool_FromLong(long value);
ZV_API int ZvType_Ready(ZvTypeInstance* type);

// dict
ZV_API ZvObject* ZvDict_New(void);
ZV_API ZvObject* ZvDict_GetItem(ZvObject* dict, ZvObject* key);
ZV_API int ZvDict_SetItem(ZvObject* dict, ZvObject* key, ZvObject* value);
ZV_API int ZvDict_DelItem(ZvObject* dict, ZvObject* key);
}

extern "C" {
// Unicode error exceptions
ZV_API ZvObject* ZvUnicodeEncodeError_Create(const char* encoding, const ZvCodeUnit* object,
                                             Zv_ssize_t length, Zv_ssize_t start, Zv_ssize_t end,
                                             const char* reason);
ZV_API ZvObject* ZvUnicodeDecodeError_Create(const char* encoding, const char* object,
                                             Zv_ssize_t length, Zv_ssize_t start, Zv_ssize_t end,
                                             const char* reason);
ZV_API ZvObject* ZvUnicodeTranslateError_Create(const ZvCodeUnit* object, Zv_ssize_t length,
                                                Zv_ssize_t start, Zv_ssize_t end, const char* reason);
ZV_API ZvObject* ZvUnicodeEncodeError_GetObject(ZvObject* exc);
ZV_API ZvObject* ZvUnicodeDecodeError_GetObject(ZvObject* exc);
ZV_API ZvObject* ZvUnicodeTranslateError_GetObject(ZvObject* exc);
ZV_API int ZvUnicodeEncodeError_GetStart(ZvObject* exc, Zv_ssize_t* start);
ZV_API int ZvUnicodeDecodeError_GetStart(ZvObject* exc, Zv_ssize_t* start);
ZV_API int ZvUnicodeTranslateError_GetStart(ZvObject* exc, Zv_ssize_t* start);
ZV_API int ZvUnicodeEncodeError_GetEnd(ZvObject* exc, Zv_ssize_t* end);
ZV_API int ZvUnicodeDecodeError_GetEnd(ZvObject* exc, Zv_ssize_t* end);
ZV_API int ZvUnicodeTranslateError_GetEnd(ZvObject* exc, Zv_ssize_t* end);
ZV_API int ZvUnicodeEncodeError_SetStart(ZvObject* exc, Zv_ssize_t start);
ZV_API int ZvUnicodeDecodeError_SetStart(ZvObject* exc, Zv_ssize_t start);
ZV_API int ZvUnicodeTranslateError_SetStart(ZvObject* exc, Zv_ssize_t start);
ZV_API int ZvUnicodeEncodeError_SetEnd(ZvObject* exc, Zv_ssize_t end);
ZV_API int ZvUnicodeDecodeError_SetEnd(ZvObject* exc, Zv_ssize_t end);
ZV_API int ZvUnicodeTranslateError_SetEnd(ZvObject* exc, Zv_ssize_t end);
ZV_API int ZvUnicodeEncodeError_SetReason(ZvObject* exc, const char* reason);
ZV_API int ZvUnicodeDecodeError_SetReason(ZvObject* exc, const char* reason);
ZV_API int ZvUnicodeTranslateError_SetReason(ZvObject* exc, const char* reason);

// calls, tuples, numbers
ZV_API ZvObject* ZvObject_CallFunctionObjArgs(ZvObject* callable, ...);
ZV_API ZvObject* ZvTuple_New(Zv_ssize_t size);
ZV_API ZvObject* ZvTuple_GetItem(ZvObject* tuple, Zv_ssize_t index);
ZV_API int ZvTuple_SetItem(ZvObject* tuple, Zv_ssize_t index, ZvObject* item);
ZV_API Zv_ssize_t ZvNumber_AsSsize_t(ZvObject* obj, ZvObject* overflow);
ZV_API ZvObject* ZvLong_FromSsize_t(Zv_ssize_t value);
ZV_API int ZvObject_IsInstance(ZvObject* obj, ZvObject* cls);
}
