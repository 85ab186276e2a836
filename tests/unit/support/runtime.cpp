// The shared runtime of the unit tests (see runtime.hpp for how tests use it).
#include "support/runtime.hpp"

#include <unistd.h>

#include <csetjmp>
#include <cstdio>

#include "text/text_test_util.hpp"

namespace zv {
const char* exceptions_bootstrap();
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

}  // namespace

void start_runtime() {
    if (g_tstate) return;
    ZvInterpreterState* interp = ZvInterpreterState_New();
    g_tstate = ZvThreadState_New(interp);
    ZvThreadState_Swap(g_tstate);
    _ZvGILState_Init(interp, g_tstate);   // as initialisation ends: foreign threads may enter
    TextRuntime text;   // the str core, shared with the text tests
    g_exceptions = zv::exceptions_bootstrap() == nullptr;
    ZvErr_Clear();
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
