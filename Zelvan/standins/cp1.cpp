// Weak stand-ins for calls of other areas that the front end uses; each real definition
// replaces its stand-in at link time.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "services.hpp"

namespace {
ZvObject standin_marker{};
}

extern "C" {

__attribute__((weak)) int ZvErr_CheckSignals(void) { return 0; }

// str and bytes (tx1): no codecs yet, so non-ASCII names and declared encodings fail
__attribute__((weak)) ZvObject* ZvUnicodeUCS2_DecodeUTF8(const char*, Zv_ssize_t, const char*) {
    return nullptr;
}
__attribute__((weak)) ZvObject* ZvUnicodeUCS2_Decode(const char*, Zv_ssize_t, const char*,
                                                     const char*) {
    ZvErr_SetString(ZvExc_SyntaxError, "codecs are not available");
    return nullptr;
}
__attribute__((weak)) ZvObject* ZvUnicodeUCS2_AsUTF8String(ZvObject*) { return nullptr; }
__attribute__((weak)) const char* _ZvUnicode_AsStringAndSize(ZvObject*, Zv_ssize_t*) {
    return nullptr;
}
__attribute__((weak)) int ZvUnicodeUCS2_IsIdentifier(ZvObject*) { return 0; }
__attribute__((weak)) ZvTypeInstance ZvUnicode_Type;
__attribute__((weak)) int ZvBytes_AsStringAndSize(ZvObject*, char**, Zv_ssize_t*) { return -1; }

// import and calls (om4, run time)
__attribute__((weak)) ZvObject* ZvImport_ImportModuleNoBlock(const char*) {
    ZvErr_SetString(ZvExc_SyntaxError, "import is not available");
    return nullptr;
}
__attribute__((weak)) ZvObject* ZvObject_GetAttrString(ZvObject*, const char*) { return nullptr; }
__attribute__((weak)) ZvObject* ZvObject_CallMethod(ZvObject*, const char*, const char*, ...) {
    return nullptr;
}
__attribute__((weak)) ZvObject* ZvObject_CallObject(ZvObject*, ZvObject*) { return nullptr; }

// threads and the interpreter lock (run time): single-threaded until they exist
__attribute__((weak)) ZvThreadState* ZvEval_SaveThread(void) { return _ZvThreadState_Current; }
__attribute__((weak)) void ZvEval_RestoreThread(ZvThreadState*) {}
__attribute__((weak)) void* ZvThread_allocate_lock(void) { return &standin_marker; }
__attribute__((weak)) int ZvThread_acquire_lock(void*, int) { return 1; }
__attribute__((weak)) void ZvThread_release_lock(void*) {}
__attribute__((weak)) int ZvOS_InterruptOccurred(void) { return 0; }
__attribute__((weak)) void ZvSys_WriteStderr(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

}  // extern "C"
