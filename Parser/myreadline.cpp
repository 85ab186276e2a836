// Interactive line input: one reader at a time, the interpreter lock released while the
// user types, and a replaceable line reader (the line-editing module installs its own).
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "zv_parser.h"
#include "services.hpp"
#include "tokenizer.hpp"

extern "C" {
ZV_API ZvReadlineFn ZvOS_ReadlineFunctionPointer = nullptr;
ZV_API int (*ZvOS_InputHook)(void) = nullptr;
ZV_API struct ZvThreadState* _ZvOS_ReadlineTState = nullptr;
}

namespace {

void* reader_lock = nullptr;

// Set by the plain reader, which runs without the interpreter lock and so cannot raise;
// the caller raises once it holds the lock again.
thread_local bool line_too_long = false;

// Set by the plain reader when the line it read holds a NUL byte: the line handed over ends
// there, so the caller that parses it can tell a cut line (or "\0\n") from end of input.
thread_local bool line_had_nul = false;

// 0 line read, -1 end of file, -2 error, 1 interrupted.
int my_fgets(char* buf, int len, FILE* fp) {
    for (;;) {
        if (ZvOS_InputHook != nullptr) (void)ZvOS_InputHook();
        errno = 0;
        clearerr(fp);
        // fgets reports no length: the bytes it does not write keep this filling, so its
        // terminator is the last NUL in the buffer, and a NUL before it came from the input.
        std::memset(buf, 0x7f, static_cast<size_t>(len));
        if (std::fgets(buf, len, fp) != nullptr) {
            const void* last = memrchr(buf, '\0', static_cast<size_t>(len));
            if (last != nullptr && static_cast<const char*>(last) != buf + std::strlen(buf)) line_had_nul = true;
            return 0;
        }
        buf[0] = '\0';   // nothing was read: the text before buf stays terminated
        if (std::feof(fp)) return -1;
        if (errno == EINTR) {
            ZvEval_RestoreThread(_ZvOS_ReadlineTState);
            int s = ZvErr_CheckSignals();
            (void)ZvEval_SaveThread();
            if (s < 0) return 1;
        }
        if (ZvOS_InterruptOccurred()) return 1;
        return -2;
    }
}

}  // namespace

extern "C" {

ZV_API char* ZvOS_StdioReadline(FILE* in, FILE* out, const char* prompt) {
    size_t n = 100;
    char* p = static_cast<char*>(std::malloc(n));
    if (!p) return nullptr;
    std::fflush(out);
    if (prompt) std::fputs(prompt, stderr);
    line_had_nul = false;
    std::fflush(stderr);
    switch (my_fgets(p, static_cast<int>(n), in)) {
    case 0: break;
    case 1:
        std::free(p);
        return nullptr;
    default:
        *p = '\0';
        break;
    }
    n = std::strlen(p);
    while (n > 0 && p[n - 1] != '\n' && !line_had_nul) {
        size_t incr = n + 2;
        // Checked before growing: a line this long must not cost another allocation.
        if (incr > INT_MAX) {
            std::free(p);
            line_too_long = true;
            return nullptr;
        }
        char* grown = static_cast<char*>(std::realloc(p, n + incr));
        if (!grown) {
            std::free(p);
            return nullptr;
        }
        p = grown;
        if (my_fgets(p + n, static_cast<int>(incr), in) != 0) break;
        n += std::strlen(p + n);
    }
    char* shrunk = static_cast<char*>(std::realloc(p, n + 1));
    return shrunk ? shrunk : p;
}

ZV_API char* ZvOS_Readline(FILE* in, FILE* out, const char* prompt) {
    if (_ZvThreadState_Current != nullptr && _ZvThreadState_Current == _ZvOS_ReadlineTState) {
        ZvErr_SetString(ZvExc_RuntimeError, "can't re-enter readline");
        return nullptr;
    }
    if (ZvOS_ReadlineFunctionPointer == nullptr) ZvOS_ReadlineFunctionPointer = ZvOS_StdioReadline;
    if (reader_lock == nullptr) {
        reader_lock = ZvThread_allocate_lock();
        if (reader_lock == nullptr) {
            ZvErr_NoMemory();
            return nullptr;
        }
    }
    _ZvOS_ReadlineTState = _ZvThreadState_Current;
    ZvThreadState* saved = ZvEval_SaveThread();
    ZvThread_acquire_lock(reader_lock, 1);
    line_too_long = false;
    char* rv;
    // Redirected input never goes through the line editor.
    if (!isatty(fileno(in)) || !isatty(fileno(out)))
        rv = ZvOS_StdioReadline(in, out, prompt);
    else
        rv = ZvOS_ReadlineFunctionPointer(in, out, prompt);
    bool too_long = line_too_long;
    ZvEval_RestoreThread(saved);
    ZvThread_release_lock(reader_lock);
    _ZvOS_ReadlineTState = nullptr;
    if (too_long) ZvErr_SetString(ZvExc_OverflowError, "input line too long");
    return rv;
}

}  // extern "C"

bool zv::readline_had_nul() { return line_had_nul; }

extern "C" {

ZV_API char* Zv_UniversalNewlineFgets(char* buf, int n, FILE* stream, ZvObject* fobj) {
    if (fobj != nullptr) {
        errno = ENXIO;
        return nullptr;
    }
    size_t len = 0;
    return zv::universal_fgets(buf, n, stream, &len);
}

}  // extern "C"

char* zv::universal_fgets(char* buf, int n, FILE* stream, size_t* len) {
    *len = 0;
    if (n <= 0) {
        errno = ENXIO;
        return nullptr;
    }
    char* p = buf;
    flockfile(stream);
    while (--n > 0) {
        int c = getc_unlocked(stream);
        if (c == EOF) break;
        if (c == '\r') {
            // Peek for the '\n' of "\r\n" so that the line ends here in either case.
            int next = getc_unlocked(stream);
            if (next != '\n' && next != EOF) ungetc(next, stream);
            *p++ = '\n';
            break;
        }
        *p++ = static_cast<char>(c);
        if (c == '\n') break;
    }
    funlockfile(stream);
    *p = '\0';
    *len = static_cast<size_t>(p - buf);
    return p == buf ? nullptr : buf;
}
