// What the stream classes of _io share inside the core: the thread-layer and view calls
// they make, the lock guard of the buffered classes and small helpers.
#pragma once

#include <cerrno>
#include <initializer_list>

#include "ref.hpp"
#include "zelvan.h"
#include "zv_io.h"

extern "C" {

// A memoryview over a view that the caller fills and keeps valid; the view object is
// given back with its release() method.
ZV_API ZvObject *ZvMemoryView_FromBuffer(ZvBufferView *view);

}  // extern "C"

namespace zv::io {

inline ZvObject* as_obj(void* p) { return static_cast<ZvObject*>(p); }

// Runs a system call with the global lock released; errno survives the re-take.
template <class F>
auto without_gil(F&& call) {
    ZvThreadState* saved = ZvEval_SaveThread();
    auto result = call();
    int saved_errno = errno;
    ZvEval_RestoreThread(saved);
    errno = saved_errno;
    return result;
}

// A view over [data, data+len) handed to language-level code for one call; release()
// invalidates it, so a view kept past the call cannot reach the memory any more.
Ref region_view(char* data, Zv_ssize_t len, bool readonly);
void release_view(ZvObject* view);

// The closed marker attribute "__IOBase_closed".
extern ZvObject* closed_marker_name;
// 1 when the object carries the closed marker, 0 when not, -1 on error.
int iobase_is_closed(ZvObject* self);

// Shared instance hooks of the stream classes with a dict and weak references.
int iobase_traverse(ZvObject* self, ZvVisitFn visit, void* arg);
int iobase_clear(ZvObject* self);

// Types readied by ZvInit__io in order, with the module's short names.
int ready_buffered_types();
int ready_file_types();

// The readline of _IOBase, used by BufferedRWPair too.
ZvObject* iobase_readline(ZvObject* self, ZvObject* args);

// Readies the stream types and the shared names without the module (tests, early use).
int prepare_standalone();

// Cached "True".
inline ZvObject* true_flag() { return Zv_True; }

// A close flushes first and closes whatever the flush did; when the flush failed its
// error (saved while the closing step runs) is what the caller sees, so that the data it
// could not write does not go unnoticed.
struct SavedError {
    ZvObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    void fetch() { ZvErr_Fetch(&type, &value, &traceback); }
};
inline ZvObject* flush_error_wins(ZvObject* closed, SavedError& flush_error) {
    if (!flush_error.type) return closed;
    if (closed) Zv_DECREF(closed);
    else ZvErr_Clear();
    ZvErr_Restore(flush_error.type, flush_error.value, flush_error.traceback);
    return nullptr;
}

// After a failed call of the raw stream: true when the error was EINTR (a signal came
// during a blocking read or write) and the handlers that signal made pending ran
// without raising, so that the caller retries; the error is then cleared. False leaves
// an error set: the raw call's own, or the exception a handler raised (Ctrl-C).
inline bool interrupted_then_handled() {
    if (!ZvErr_ExceptionMatches(ZvExc_EnvironmentError)) return false;
    ZvObject *type, *value, *tb;
    ZvErr_Fetch(&type, &value, &tb);
    ZvErr_NormalizeException(&type, &value, &tb);
    ZvObject* code = value && ZvObject_IsInstance(value, ZvExc_EnvironmentError) == 1
                         ? reinterpret_cast<ZvEnvironmentErrorInstance*>(value)->errno_
                         : nullptr;
    if (!code || !ZvLong_Check(code) || ZvLong_AsLong(code) != EINTR) {
        ZvErr_Restore(type, value, tb);
        return false;
    }
    Zv_XDECREF(type);
    Zv_XDECREF(value);
    Zv_XDECREF(tb);
    return ZvErr_CheckSignals() == 0;
}

}  // namespace zv::io
