// The runtime of the fuzz targets that drive the core through a harness written in the
// language: the interpreter with one native module built in, the harness run once, and
// the check of every call's outcome.
#pragma once

#include <cstdlib>

#include "zelvan.h"

namespace zvfuzz {

// Starts the interpreter with module built in (init its init function) and the library
// modules taken from lib_dir (the source tree's Lib), runs harness in a fresh namespace
// and returns its function entry (owned); any failure aborts.
inline ZvObject* start_script_runtime(const char* lib_dir, const char* module, ZvObject* (*init)(void),
                                      const char* harness, const char* entry) {
    setenv("ZELVANPATH", lib_dir, 1);
    Zv_NoSiteFlag = 1;
    ZvImport_AppendInittab(module, init);
    Zv_InitializeEx(0);
    ZvObject* globals = ZvDict_New();
    if (!globals || ZvDict_SetItemString(globals, "__builtins__", ZvEval_GetBuiltins()) < 0) std::abort();
    ZvObject* r = ZvRun_StringFlags(harness, ZV_file_input, globals, globals, nullptr);
    if (!r) {
        ZvErr_Print();
        std::abort();
    }
    Zv_DECREF(r);
    ZvObject* fn = ZvDict_GetItemString(globals, entry);
    if (!fn) std::abort();
    Zv_INCREF(fn);
    return fn;
}

// Calls fn with one argument (stolen): an exception is a fine outcome, a value returned
// with an error still set is not.
inline void call_harness(ZvObject* fn, ZvObject* arg) {
    if (!arg) std::abort();
    ZvObject* v = ZvObject_CallFunctionObjArgs(fn, arg, nullptr);
    Zv_DECREF(arg);
    if (v) {
        if (ZvErr_Occurred()) std::abort();
        Zv_DECREF(v);
    }
    ZvErr_Clear();
}

}  // namespace zvfuzz
