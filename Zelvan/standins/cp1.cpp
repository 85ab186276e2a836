// Weak stand-ins for calls of other areas that the front end uses; each real definition
// replaces its stand-in at link time.
#include <cstdarg>
#include <cstdio>

#include "services.hpp"

namespace {
ZvObject standin_marker{};
}

extern "C" {

// import (run time): declared encodings other than UTF-8 fail on streams
__attribute__((weak)) ZvObject* ZvImport_ImportModuleNoBlock(const char*) {
    ZvErr_SetString(ZvExc_ImportError, "import is not available yet");
    return nullptr;
}

// threads and the interpreter lock (run time): single-threaded until they exist
__attribute__((weak)) ZvThreadState* ZvEval_SaveThread(void) { return _ZvThreadState_Current; }
__attribute__((weak)) void ZvEval_RestoreThread(ZvThreadState*) {}
__attribute__((weak)) void* ZvThread_allocate_lock(void) { return &standin_marker; }
__attribute__((weak)) int ZvThread_acquire_lock(void*, int) { return 1; }
__attribute__((weak)) void ZvThread_release_lock(void*) {}
__attribute__((weak)) int ZvOS_InterruptOccurred(void) { return 0; }

}  // extern "C"
