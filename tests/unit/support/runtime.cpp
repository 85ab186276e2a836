// The shared runtime of the unit tests (see runtime.hpp for how tests use it).
#include "support/runtime.hpp"

#include <unistd.h>

#include <csetjmp>
#include <cstdio>

#include "text/text_test_util.hpp"

namespace zv {
const char* exceptions_bootstrap();
void mark_initialized(bool on);
}

namespace zvtest {

namespace {

ZvThreadState* g_tstate = nullptr;
bool g_exceptions = false;
ZvObject* g_sys = nullptr;

std::jmp_buf* g_fatal_jump = nullptr;
std::string g_fatal_message;

[[noreturn]] void fatal_hook(const char* message) {
    g_fatal_message = message;
    std::longjmp(*g_fatal_jump, 1);
}

// The module table, a sys dict with the import hooks and an empty search path, and the
// builtins module, as start-up leaves them.
void start_import(ZvInterpreterState* interp) {
    interp->modules = ZvDict_New();
    interp->reloading = ZvDict_New();
    if (!interp->sys_dict) interp->sys_dict = ZvDict_New();
    ZvObject* path = ZvList_New(0);
    ZvDict_SetItemString(interp->sys_dict, "path", path);
    Zv_DECREF(path);
    ZvDict_SetItemString(interp->sys_dict, "modules", interp->modules);
    _ZvImport_Init();
    if (!g_exceptions) return;
    ZvObject* builtins = _ZvBuiltin_Init();
    if (!builtins || _ZvImport_FixupExtension(builtins, "builtins", "builtins") < 0) {
        Zv_XDECREF(builtins);
        ZvErr_Clear();
        return;
    }
    interp->builtins = ZvModule_GetDict(builtins);
    Zv_INCREF(interp->builtins);
    Zv_DECREF(builtins);
    _ZvExc_Init();
    _ZvImportHooks_Init();
}

}  // namespace

void start_runtime() {
    if (g_tstate) return;
    zv::mark_initialized(true);   // modules are created without a full start-up
    // Named as the build tree's executable, the runtime finds the tree's landmark and does
    // not print the missing-prefix lines into every discovery and run of these tests.
    static wchar_t program_name[] = L"" ZV_TEST_PROGRAM;
    Zv_SetProgramName(program_name);
    ZvInterpreterState* interp = ZvInterpreterState_New();
    g_tstate = ZvThreadState_New(interp);
    ZvThreadState_Swap(g_tstate);
    _ZvGILState_Init(interp, g_tstate);   // as initialisation ends: foreign threads may enter
    TextRuntime text;   // the str core, shared with the text tests
    g_exceptions = zv::exceptions_bootstrap() == nullptr;
    ZvErr_Clear();
    if (g_exceptions) _Zv_ReadyTypes();   // the core types in their fixed order, as start-up readies them
    // The sys module, with the minimal printer as sys.stderr as start-up installs it.
    if (g_exceptions) {
        _ZvLong_Init();   // sys.int_info and sys.float_info need their types readied
        _ZvFloat_Init();
        if (ZvObject* sys = _ZvSys_Init()) {
            g_sys = sys;   // kept for the whole run, as the interpreter keeps it
            interp->sys_dict = ZvModule_GetDict(sys);
            Zv_INCREF(interp->sys_dict);
            if (ZvObject* printer = ZvFile_NewStdPrinter(2)) {
                ZvSys_SetObject("stderr", printer);
                ZvSys_SetObject("__stderr__", printer);
                Zv_DECREF(printer);
            }
        }
        ZvErr_Clear();
    }
    start_import(interp);
}

ZvThreadState* thread_state() { return g_tstate; }

ZvObject* sys_module() { return g_sys; }

bool exceptions_ready() { return g_exceptions; }

StderrCapture::StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_fd_ = dup(2);
    dup2(fileno(file_), 2);
}

StderrCapture::~StderrCapture() { (void)text(); }

std::string StderrCapture::text() {
    if (saved_fd_ < 0) return text_;
    std::fflush(stderr);
    dup2(saved_fd_, 2);
    close(saved_fd_);
    saved_fd_ = -1;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
    std::fclose(file_);
    return text_;
}

bool ends_fatally(const std::function<void()>& body, std::string* message) {
    std::jmp_buf jump;
    std::jmp_buf* outer = g_fatal_jump;
    g_fatal_jump = &jump;
    ZvFatalErrorHook old = _Zv_SetFatalErrorHook(fatal_hook);
    bool fatal = false;
    if (setjmp(jump) == 0) {
        body();
    } else {
        fatal = true;
        if (message) *message = g_fatal_message;
    }
    _Zv_SetFatalErrorHook(old);
    g_fatal_jump = outer;
    return fatal;
}

ErrorGuard::~ErrorGuard() {
    if (ZvErr_Occurred()) {
        ADD_FAILURE() << "an error was left set";
        ZvErr_Clear();
    }
}

std::string text_of(ZvObject* s) {
    if (!s || !ZvUnicode_Check(s)) return "<not a str>";
    const char* t = _ZvUnicode_AsString(s);
    if (!t) {
        ZvErr_Clear();
        return "<unencodable>";
    }
    return t;
}

}  // namespace zvtest
