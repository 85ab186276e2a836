// Start-up and shutdown of the interpreter: Zv_InitializeEx brings the first interpreter
// up step by step in a fixed order, Zv_Finalize takes it down again; sub-interpreters,
// Zv_Exit and the two exit-function registries.
#include <fcntl.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ceval.hpp"
#include "gcmodule.hpp"
#include "import.hpp"
#include "obmalloc.hpp"
#include "warnings.hpp"
#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

// Under AddressSanitizer the leak checker looks at what the exit frees.
#if defined(__SANITIZE_ADDRESS__)
#define ZV_EXIT_FREES_ALL 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZV_EXIT_FREES_ALL 1
#endif
#endif
#if defined(ZV_TESTING)
// The live-object counts of a test build look at it too.
#define ZV_EXIT_FREES_ALL 1
#endif

namespace {

int initialized = 0;

void (*zvexitfunc)(void) = nullptr;

constexpr int kMaxExitFuncs = 32;
void (*exitfuncs[kMaxExitFuncs])(void);
int nexitfuncs = 0;

// The standard streams the first interpreter's start-up made: for each of stdin, stdout
// and stderr the text stream, its buffer and its raw file (the buffer again when there is
// none). Compared by identity only, never used: they hold no reference.
struct StartupStream {
    const char* name;
    ZvObject* text = nullptr;
    ZvObject* buffer = nullptr;
    ZvObject* raw = nullptr;
};
StartupStream startup_streams[3] = {{"__stdin__"}, {"__stdout__"}, {"__stderr__"}};
bool recording_streams = false;

// The flag becomes the largest of its value, the variable's number and 1.
void raise_flag_from_env(const char* name, int* flag) {
    const char* v = std::getenv(name);
    if (!v || !*v) return;
    int n = std::atoi(v);
    if (n < 1) n = 1;
    if (*flag < n) *flag = n;
}

// The codec registry's name of the locale's character set (a heap copy), or NULL.
char* get_codeset() {
    const char* codeset = nl_langinfo(CODESET);
    if (!codeset || !*codeset) return nullptr;
    Ref codec = Ref::steal(_ZvCodec_Lookup(codeset));
    if (!codec) {
        ZvErr_Clear();
        return nullptr;
    }
    Ref name = Ref::steal(ZvObject_GetAttrString(codec.get(), "name"));
    if (!name) {
        ZvErr_Clear();
        return nullptr;
    }
    const char* text = ZvUnicode_Check(name.get()) ? _ZvUnicode_AsString(name.get()) : nullptr;
    if (!text) {
        ZvErr_Clear();
        return nullptr;
    }
    size_t n = std::strlen(text);
    char* copy = static_cast<char*>(ZvMem_Malloc(n + 1));
    if (copy) std::memcpy(copy, text, n + 1);
    return copy;
}

void initmain() {
    ZvObject* m = ZvImport_AddModule("__main__");
    if (!m) Zv_FatalError("can't create __main__ module");
    ZvObject* d = ZvModule_GetDict(m);
    if (!ZvDict_GetItemString(d, "__builtins__")) {
        Ref bimod = Ref::steal(ZvImport_ImportModule("builtins"));
        if (!bimod || ZvDict_SetItemString(d, "__builtins__", bimod.get()) != 0)
            Zv_FatalError("can't add __builtins__ to __main__");
    }
}

void initsite() {
    Ref m = Ref::steal(ZvImport_ImportModule("site"));
    if (m) return;
    ZvObject* f = ZvSys_GetObject("stderr");
    if (!f || f == Zv_None) {
        ZvErr_Clear();
        return;
    }
    if (Zv_VerboseFlag) {
        ZvFile_WriteString("'import site' failed; traceback:\n", f);
        ZvErr_Print();
    } else {
        ZvErr_Clear();
        ZvFile_WriteString("'import site' failed; use -v for traceback\n", f);
        ZvErr_Clear();
    }
}

ZvObject* create_stdio(ZvObject* io, int fd, bool write_mode, const char* name, const char* encoding,
                       const char* errors) {
    Ref buf, raw;
    if (Zv_UnbufferedStdioFlag && write_mode) {
        buf = Ref::steal(ZvObject_CallMethod(io, "open", "isiOOOi", fd, "wb", 0, Zv_None, Zv_None, Zv_None, 0));
        if (!buf) return nullptr;
        raw = Ref::borrow(buf.get());
    } else {
        buf = Ref::steal(ZvObject_CallMethod(io, "open", "isiOOOi", fd, write_mode ? "wb" : "rb", -1, Zv_None,
                                             Zv_None, Zv_None, 0));
        if (!buf) return nullptr;
        raw = Ref::steal(ZvObject_GetAttrString(buf.get(), "raw"));
        if (!raw) return nullptr;
    }
    Ref text = Ref::steal(ZvUnicode_FromString(name));
    if (!text || ZvObject_SetAttrString(raw.get(), "name", text.get()) < 0) return nullptr;
    Ref res = Ref::steal(ZvObject_CallMethod(raw.get(), "isatty", ""));
    if (!res) return nullptr;
    int isatty = ZvObject_IsTrue(res.get());
    if (isatty < 0) return nullptr;
    bool line_buffering = isatty || Zv_UnbufferedStdioFlag;
    Ref stream = Ref::steal(ZvObject_CallMethod(io, "TextIOWrapper", "OsssO", buf.get(), encoding, errors, "\n",
                                                line_buffering ? Zv_True : Zv_False));
    if (!stream) return nullptr;
    Ref mode = Ref::steal(ZvUnicode_FromString(write_mode ? "w" : "r"));
    if (!mode || ZvObject_SetAttrString(stream.get(), "mode", mode.get()) < 0) return nullptr;
    if (recording_streams && fd >= 0 && fd <= 2)
        startup_streams[fd] = {startup_streams[fd].name, stream.get(), buf.get(), raw.get()};
    return stream.release();
}

bool set_stream(const char* name, const char* saved, ZvObject* stream) {
    return ZvSys_SetObject(saved, stream) == 0 && ZvSys_SetObject(name, stream) == 0;
}

int initstdio() {
    for (const char* name : {"encodings.utf_8", "encodings.latin_1"}) {
        Ref m = Ref::steal(ZvImport_ImportModule(name));
        if (!m) return -1;
    }
    Ref bimod = Ref::steal(ZvImport_ImportModule("builtins"));
    if (!bimod) return -1;
    Ref iomod = Ref::steal(ZvImport_ImportModule("io"));
    if (!iomod) return -1;
    Ref wrapper = Ref::steal(ZvObject_GetAttrString(iomod.get(), "OpenWrapper"));
    if (!wrapper || ZvObject_SetAttrString(bimod.get(), "open", wrapper.get()) < 0) return -1;

    char* copy = nullptr;
    const char* encoding = nullptr;
    const char* errors = nullptr;
    if (!Zv_IgnoreEnvironmentFlag) {
        if (const char* env = std::getenv("ZELVANIOENCODING")) {
            size_t n = std::strlen(env);
            copy = static_cast<char*>(ZvMem_Malloc(n + 1));
            if (!copy) {
                ZvErr_NoMemory();
                return -1;
            }
            std::memcpy(copy, env, n + 1);
            char* colon = std::strchr(copy, ':');
            if (colon) {
                *colon = '\0';
                if (colon[1]) errors = colon + 1;
            }
            if (*copy) encoding = copy;
        }
    }
    int status = -1;
    {
        // A standard descriptor closed when the process started gives no stream: the
        // stream is None and the program runs without it.
        auto open_fd = [](FILE* f) {
            int fd = fileno(f);
            return fd >= 0 && (fcntl(fd, F_GETFD) != -1 || errno != EBADF) ? fd : -1;
        };
        int fd_in = open_fd(stdin), fd_out = open_fd(stdout), fd_err = open_fd(stderr);
        Ref in, out, err;
        in = fd_in < 0 ? Ref::borrow(Zv_None)
                       : Ref::steal(create_stdio(iomod.get(), fd_in, false, "<stdin>", encoding, errors));
        if (!in || !set_stream("stdin", "__stdin__", in.get())) goto done;
        out = fd_out < 0 ? Ref::borrow(Zv_None)
                         : Ref::steal(create_stdio(iomod.get(), fd_out, true, "<stdout>", encoding, errors));
        if (!out || !set_stream("stdout", "__stdout__", out.get())) goto done;
        err = fd_err < 0 ? Ref::borrow(Zv_None)
                         : Ref::steal(create_stdio(iomod.get(), fd_err, true, "<stderr>", encoding, "backslashreplace"));
        if (!err) goto done;
        if (err.get() != Zv_None) {
            // Load the codec before verbose import tracing writes to stderr.
            Ref enc = Ref::steal(ZvObject_GetAttrString(err.get(), "encoding"));
            const char* name = enc && ZvUnicode_Check(enc.get()) ? _ZvUnicode_AsString(enc.get()) : nullptr;
            if (name) Zv_XDECREF(_ZvCodec_Lookup(name));
            ZvErr_Clear();
        }
        if (!set_stream("stderr", "__stderr__", err.get())) goto done;
        status = 0;
    }
done:
    if (copy) ZvMem_Free(copy);
    return status;
}

// 0, or -1 when flushing sys.stdout failed: the written data is lost, so its error is
// printed on stderr when report is set (a second flush that fails again stays quiet).
int flush_std_files(bool report) {
    int status = 0;
    for (const char* name : {"stdout", "stderr"}) {
        ZvObject* f = ZvSys_GetObject(name);
        if (!f || f == Zv_None) continue;
        Ref r = Ref::steal(ZvObject_CallMethod(f, "flush", ""));
        if (r) continue;
        if (name[3] == 'o') {
            status = -1;
            if (report) {
                ZvErr_WriteUnraisable(f);
                continue;
            }
        }
        ZvErr_Clear();
    }
    return status;
}

void wait_for_thread_shutdown(ZvInterpreterState* interp) {
    ZvObject* threading = interp->modules ? ZvDict_GetItemString(interp->modules, "threading") : nullptr;
    if (!threading) {
        ZvErr_Clear();
        return;
    }
    Ref keep = Ref::borrow(threading);
    Ref result = Ref::steal(ZvObject_CallMethod(threading, "_shutdown", ""));
    if (!result) ZvErr_WriteUnraisable(threading);
}

// Whether the object's own attributes are at most those start-up gives a standard stream
// (its name, its mode): a method set on the object instead would run as it is closed.
bool holds_startup_attributes_only(ZvObject* op) {
    ZvObject** dict = _ZvObject_GetDictPtr(op);
    if (!dict || !*dict) return true;
    Zv_ssize_t pos = 0;
    ZvObject *key, *value;
    while (ZvDict_Next(*dict, &pos, &key, &value))
        if (!ZvUnicode_CheckExact(key) || (ZvUnicode_CompareWithASCIIString(key, "name") != 0 &&
                                           ZvUnicode_CompareWithASCIIString(key, "mode") != 0))
            return false;
    return true;
}

// Whether the standard streams are still those start-up made, as it made them: each text
// stream over its buffer and raw file, none given attributes since, and sys.stdout and
// sys.stderr the ones the final flush reached.
bool standard_streams_as_made() {
    if (ZvSys_GetObject("stdout") != ZvSys_GetObject("__stdout__") ||
        ZvSys_GetObject("stderr") != ZvSys_GetObject("__stderr__"))
        return false;
    bool same = true;
    for (const StartupStream& s : startup_streams) {
        if (!s.text) continue;
        ZvObject* text = ZvSys_GetObject(s.name);
        if (text != s.text) return false;
        Ref buffer = Ref::steal(ZvObject_GetAttrString(text, "buffer"));
        if (buffer.get() != s.buffer) same = false;
        if (same && s.raw != s.buffer) {
            Ref raw = Ref::steal(ZvObject_GetAttrString(buffer.get(), "raw"));
            if (raw.get() != s.raw) same = false;
        }
        if (same && !(holds_startup_attributes_only(s.text) && holds_startup_attributes_only(s.buffer) &&
                      holds_startup_attributes_only(s.raw)))
            same = false;
        if (!same) break;
    }
    ZvErr_Clear();
    return same;
}

// Whether tearing the interpreter down before the process ends could show in any way:
// only when nothing is left that could run code, write out data or print at its freeing
// may the process end with its objects as they are.
bool teardown_is_silent(ZvInterpreterState* interp, ZvThreadState* tstate) {
#if defined(ZV_EXIT_FREES_ALL)
    (void)interp, (void)tstate;
    return false;
#else
    if (Zv_VerboseFlag || Zv_DebugFlag || nexitfuncs) return false;
    if (ZvInterpreterState_Head() != interp || ZvInterpreterState_Next(interp)) return false;
    if (ZvInterpreterState_ThreadHead(interp) != tstate || ZvThreadState_Next(tstate)) return false;
    if (zv::import::opened_shared_library()) return false;
    if (!standard_streams_as_made()) return false;
    ZvObject* streams[9];
    int n = 0;
    for (const StartupStream& s : startup_streams) {
        if (!s.text) continue;
        streams[n++] = s.text;
        streams[n++] = s.buffer;
        if (s.raw != s.buffer) streams[n++] = s.raw;
    }
    return zv::gc_freeing_all_is_silent(streams, n);
#endif
}

int finalize(bool process_ends);

void set_preliminary_stderr() {
    ZvObject* pstderr = ZvFile_NewStdPrinter(fileno(stderr));
    if (!pstderr) Zv_FatalError("Zv_Initialize: can't set preliminary stderr");
    ZvSys_SetObject("stderr", pstderr);
    ZvSys_SetObject("__stderr__", pstderr);
    Zv_DECREF(pstderr);
}

}  // namespace

extern "C" {

int Zv_IsInitialized(void) { return initialized; }

void Zv_InitializeEx(int install_signals) {
    if (initialized) return;
    initialized = 1;
    zv::obmalloc::reserve_startup_heap();
    zv::obmalloc::populate_stack_below(__builtin_frame_address(0), 44 * 1024);
    zv::gc_begin_startup();

    std::setlocale(LC_CTYPE, "");

    if (!Zv_IgnoreEnvironmentFlag) {
        raise_flag_from_env("ZELVANDEBUG", &Zv_DebugFlag);
        raise_flag_from_env("ZELVANVERBOSE", &Zv_VerboseFlag);
        raise_flag_from_env("ZELVANOPTIMIZE", &Zv_OptimizeFlag);
        raise_flag_from_env("ZELVANDONTWRITEBYTECODE", &Zv_DontWriteBytecodeFlag);
    }

    ZvInterpreterState* interp = ZvInterpreterState_New();
    if (!interp) Zv_FatalError("Zv_Initialize: can't make first interpreter");
    ZvThreadState* tstate = ZvThreadState_New(interp);
    if (!tstate) Zv_FatalError("Zv_Initialize: can't make first thread");
    (void)ZvThreadState_Swap(tstate);

    _Zv_ReadyTypes();
    if (!_ZvFrame_Init()) Zv_FatalError("Zv_Initialize: can't init frames");
    if (!_ZvLong_Init()) Zv_FatalError("Zv_Initialize: can't init longs");
    if (!ZvByteArray_Init()) Zv_FatalError("Zv_Initialize: can't init bytearray");
    _ZvFloat_Init();

    interp->modules = ZvDict_New();
    if (!interp->modules) Zv_FatalError("Zv_Initialize: can't make modules dictionary");
    interp->reloading = ZvDict_New();
    if (!interp->reloading) Zv_FatalError("Zv_Initialize: can't make modules_reloading dictionary");

    _ZvUnicodeUCS2_Init();

    ZvObject* bimod = _ZvBuiltin_Init();
    if (!bimod) Zv_FatalError("Zv_Initialize: can't initialize builtins modules");
    _ZvImport_FixupExtension(bimod, "builtins", "builtins");
    interp->builtins = ZvModule_GetDict(bimod);
    if (!interp->builtins) Zv_FatalError("Zv_Initialize: can't initialize builtins dict");
    Zv_INCREF(interp->builtins);

    _ZvExc_Init();

    ZvObject* sysmod = _ZvSys_Init();
    if (!sysmod) Zv_FatalError("Zv_Initialize: can't initialize sys");
    interp->sys_dict = ZvModule_GetDict(sysmod);
    if (!interp->sys_dict) Zv_FatalError("Zv_Initialize: can't initialize sys dict");
    Zv_INCREF(interp->sys_dict);
    _ZvImport_FixupExtension(sysmod, "sys", "sys");
    ZvSys_SetPath(Zv_GetPath());
    ZvDict_SetItemString(interp->sys_dict, "modules", interp->modules);

    set_preliminary_stderr();

    _ZvImport_Init();
    _ZvImportHooks_Init();

    if (char* codeset = get_codeset()) {
        if (!Zv_FileSystemDefaultEncoding)
            Zv_FileSystemDefaultEncoding = codeset;
        else
            ZvMem_Free(codeset);
    }

    if (install_signals) {
        ZvOS_setsig(SIGPIPE, SIG_IGN);
        ZvOS_setsig(SIGXFSZ, SIG_IGN);
        ZvOS_InitInterrupts();
    }

    // Only the state: a module made here and dropped would be a cycle left for the collector.
    (void)zv::warnings_init_state();
    ZvErr_Clear();
    if (ZvSys_HasWarnOptions()) {
        ZvObject* warnings = ZvImport_ImportModule("warnings");
        if (!warnings) ZvErr_Clear();
        Zv_XDECREF(warnings);
    }

    initmain();

    recording_streams = true;
    if (initstdio() < 0) Zv_FatalError("Zv_Initialize: can't initialize sys standard streams");
    recording_streams = false;

    if (!Zv_NoSiteFlag) initsite();

    _ZvGILState_Init(interp, tstate);
    zv::gc_end_startup();
}

void Zv_Initialize(void) { Zv_InitializeEx(1); }

void Zv_Finalize(void) { (void)_Zv_FinalizeChecked(); }

int _Zv_FinalizeChecked(void) { return finalize(false); }

int _Zv_FinalizeForExit(void) { return finalize(true); }

}  // extern "C"

namespace {

int finalize(bool process_ends) {
    if (!initialized) return 0;

    ZvThreadState* tstate = _ZvThreadState_Current;
    ZvInterpreterState* interp = tstate->interpreter;
    wait_for_thread_shutdown(interp);

    if (zvexitfunc) zvexitfunc();
    ZvErr_Clear();

    initialized = 0;
    // Threads still running (daemons) park the next time they take the lock, so
    // none runs while the modules and states are torn down.
    zv::gil_begin_finalization();

    int status = flush_std_files(true);

    tstate = _ZvThreadState_Current;
    interp = tstate->interpreter;

    ZvOS_FiniInterrupts();
    // The process ends next. When nothing left could show its freeing, the objects stay as
    // they are and their memory goes with the process. The streams were flushed just above
    // and nothing has run since that could write to them.
    if (process_ends && status == 0 && teardown_is_silent(interp, tstate)) {
        std::fflush(stdout);
        std::fflush(stderr);
        return status;
    }
    ZvType_ClearCache();
    ZvGC_Collect();
    ZvImport_Cleanup();
    if (flush_std_files(status == 0) < 0) status = -1;
    _ZvImport_Fini();

    ZvInterpreterState_Clear(interp);
    _ZvExc_Fini();
    _ZvGILState_Fini();
    (void)ZvThreadState_Swap(nullptr);
    ZvInterpreterState_Delete(interp);

    ZvMethod_Fini();
    ZvFrame_Fini();
    ZvCFunction_Fini();
    ZvTuple_Fini();
    ZvList_Fini();
    ZvSet_Fini();
    ZvBytes_Fini();
    ZvByteArray_Fini();
    ZvLong_Fini();
    ZvFloat_Fini();
    ZvDict_Fini();
    _ZvUnicodeUCS2_Fini();

    if (!Zv_HasFileSystemDefaultEncoding && Zv_FileSystemDefaultEncoding) {
        ZvMem_Free(Zv_FileSystemDefaultEncoding);
        Zv_FileSystemDefaultEncoding = nullptr;
    }

    ZvGrammar_RemoveAccelerators(&_ZvParser_Grammar);

    while (nexitfuncs > 0) (*exitfuncs[--nexitfuncs])();
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}

}  // namespace

extern "C" {

ZvThreadState* Zv_NewInterpreter(void) {
    if (!initialized) Zv_FatalError("Zv_NewInterpreter: call Zv_Initialize first");
    ZvInterpreterState* interp = ZvInterpreterState_New();
    if (!interp) return nullptr;
    ZvThreadState* tstate = ZvThreadState_New(interp);
    if (!tstate) {
        ZvInterpreterState_Delete(interp);
        return nullptr;
    }
    ZvThreadState* save = ZvThreadState_Swap(tstate);

    interp->modules = ZvDict_New();
    interp->reloading = ZvDict_New();

    ZvObject* bimod = _ZvImport_FindExtension("builtins", "builtins");
    if (bimod) {
        interp->builtins = ZvModule_GetDict(bimod);
        if (!interp->builtins) goto handle_error;
        Zv_INCREF(interp->builtins);
    }
    _ZvExc_Init();
    {
        ZvObject* sysmod = _ZvImport_FindExtension("sys", "sys");
        if (bimod && sysmod) {
            interp->sys_dict = ZvModule_GetDict(sysmod);
            if (!interp->sys_dict) goto handle_error;
            Zv_INCREF(interp->sys_dict);
            ZvSys_SetPath(Zv_GetPath());
            ZvDict_SetItemString(interp->sys_dict, "modules", interp->modules);
            set_preliminary_stderr();
            _ZvImportHooks_Init();
            if (initstdio() < 0) Zv_FatalError("Zv_Initialize: can't initialize sys standard streams");
            initmain();
            if (!Zv_NoSiteFlag) initsite();
        }
    }
    if (!ZvErr_Occurred()) return tstate;

handle_error:
    ZvErr_Print();
    ZvThreadState_Clear(tstate);
    (void)ZvThreadState_Swap(save);
    ZvThreadState_Delete(tstate);
    ZvInterpreterState_Delete(interp);
    return nullptr;
}

void Zv_EndInterpreter(ZvThreadState* tstate) {
    ZvInterpreterState* interp = tstate->interpreter;
    if (tstate != _ZvThreadState_Current) Zv_FatalError("Zv_EndInterpreter: thread is not current");
    if (tstate->frame) Zv_FatalError("Zv_EndInterpreter: thread still has a frame");
    if (tstate != ZvInterpreterState_ThreadHead(interp) || ZvThreadState_Next(tstate))
        Zv_FatalError("Zv_EndInterpreter: not the last thread");
    ZvImport_Cleanup();
    ZvInterpreterState_Clear(interp);
    (void)ZvThreadState_Swap(nullptr);
    ZvInterpreterState_Delete(interp);
}

void Zv_Exit(int status) {
    if (_Zv_FinalizeForExit() < 0 && status == 0) status = 120;
    std::exit(status);
}

int Zv_FinalHooks(void (*function)(void)) {
    if (nexitfuncs >= kMaxExitFuncs) return -1;
    exitfuncs[nexitfuncs++] = function;
    return 0;
}

void _Zv_ZvFinalHooks(void (*function)(void)) { zvexitfunc = function; }

ZvObject* ZvModule_GetWarningsModule(void) { return ZvImport_ImportModule("warnings"); }

}  // extern "C"

namespace zv {

// For a host that builds its runtime by hand (the unit tests): modules may be created.
void mark_initialized(bool on) { initialized = on ? 1 : 0; }

}  // namespace zv
