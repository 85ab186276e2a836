// The module search path: the full path of the running executable (from argv[0] or
// PATH, symbolic links followed), the prefix and exec prefix found from landmark files
// in the ancestors of its directory, ZELVANHOME and ZELVANPATH, and the default search
// path that start-up turns into sys.path.
#include <sys/stat.h>
#include <unistd.h>
#include <climits>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "zelvan.h"

#ifndef ZV_PREFIX
#define ZV_PREFIX "/usr/local"
#endif
#ifndef ZV_EXEC_PREFIX
#define ZV_EXEC_PREFIX ZV_PREFIX
#endif

namespace {

// Two steps are needed: WIDEN expands its argument first, so WIDEN(ZV_PREFIX) pastes L onto
// "/usr/local" and not onto the name ZV_PREFIX.
#define WIDEN2(x) L##x
#define WIDEN(x) WIDEN2(x)

constexpr size_t kMaxPath = PATH_MAX;   // wide characters, plus a terminator
constexpr wchar_t kSep = L'/';
constexpr wchar_t kDelim = L':';
// Two path components. calculate_path takes them off again with two reduce calls, so a change in
// their number must be matched there.
const wchar_t kLibZelvan[] = L"lib/zelvan3.1";
const wchar_t kLandmark[] = L"os.zv";
const wchar_t kPrefix[] = WIDEN(ZV_PREFIX);
const wchar_t kExecPrefix[] = WIDEN(ZV_EXEC_PREFIX);
// Entries relative to the found library directory. The leading delimiter makes the first entry
// empty, which stands for the library directory itself; the second is its plat-linux subdirectory.
const wchar_t kPlatRelative[] = L":plat-linux";

wchar_t progpath[kMaxPath + 1];
wchar_t prefix[kMaxPath + 1];
wchar_t exec_prefix[kMaxPath + 1];
wchar_t* module_search_path = nullptr;
bool computed = false;

wchar_t default_progname[] = L"zelvan";
wchar_t* progname = default_progname;
wchar_t* default_home = nullptr;
wchar_t env_home[kMaxPath + 1];

// The bytes of a path for the C library; false when it does not convert or is too long.
bool to_bytes(const wchar_t* path, char* out, size_t size) {
    // wcstombs writes no terminator when the result fills the whole buffer, and then returns size;
    // n < size rejects that case along with a path that is too long.
    size_t n = std::wcstombs(out, path, size);
    return n != static_cast<size_t>(-1) && n < size;
}

// A heap wide string of a byte string, or nullptr.
wchar_t* to_wide(const char* s, size_t max_chars) {
    size_t n = std::mbstowcs(nullptr, s, 0);
    if (n == static_cast<size_t>(-1) || n > max_chars) return nullptr;
    auto* w = static_cast<wchar_t*>(ZvMem_Malloc((n + 1) * sizeof(wchar_t)));
    if (!w) return nullptr;
    std::mbstowcs(w, s, n + 1);
    return w;
}

// Copies at most kMaxPath characters of src and ends them. Unlike wcsncpy it writes no
// padding: the path buffers are 16 KiB each, and padding would touch all their pages.
void copy_path(wchar_t* dst, const wchar_t* src) {
    size_t n = 0;
    while (n < kMaxPath && src[n]) n++;
    std::wmemcpy(dst, src, n);
    dst[n] = L'\0';
}

// Cuts the last component with its separator, in place: "/usr/bin" becomes "/usr", and "/usr" or a
// name without a separator becomes empty. The search loops take the empty result as their end.
void reduce(wchar_t* dir) {
    size_t i = std::wcslen(dir);
    while (i > 0 && dir[i] != kSep) --i;
    dir[i] = L'\0';
}

bool stat_path(const wchar_t* path, struct stat* st) {
    char buf[kMaxPath + 1];
    if (!to_bytes(path, buf, sizeof buf)) return false;
    return ::stat(buf, st) == 0;
}

bool isfile(const wchar_t* path) {
    struct stat st;
    return stat_path(path, &st) && S_ISREG(st.st_mode);
}

bool isxfile(const wchar_t* path) {
    struct stat st;
    return stat_path(path, &st) && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

bool isdir(const wchar_t* path) {
    struct stat st;
    return stat_path(path, &st) && S_ISDIR(st.st_mode);
}

// Tests the path and then the same path with one more letter, so that "os.zv" is also found as
// "os.zvc", or "os.zvo" when optimising. The letter is written into the caller's buffer and taken
// off again, so the path comes back unchanged.
bool ismodule(wchar_t* path) {
    if (isfile(path)) return true;
    size_t n = std::wcslen(path);
    if (n + 1 < kMaxPath) {
        path[n] = Zv_OptimizeFlag ? L'o' : L'c';
        path[n + 1] = L'\0';
        bool found = isfile(path);
        path[n] = L'\0';
        return found;
    }
    return false;
}

// Appends stuff with one separator between, or replaces the buffer when stuff is absolute. The
// buffer must hold kMaxPath + 1 characters; a result longer than kMaxPath is cut, not reported. An
// empty buffer gets no separator, so the result stays relative.
void joinpath(wchar_t* buffer, const wchar_t* stuff) {
    size_t n;
    if (stuff[0] == kSep) {
        n = 0;
    } else {
        n = std::wcslen(buffer);
        if (n > 0 && buffer[n - 1] != kSep && n < kMaxPath) buffer[n++] = kSep;
    }
    if (n > kMaxPath) Zv_FatalError("buffer overflow in getpath's joinpath()");
    size_t k = std::wcslen(stuff);
    if (n + k > kMaxPath) k = kMaxPath - n;
    std::wmemcpy(buffer + n, stuff, k);
    buffer[n + k] = L'\0';
}

// Puts the current directory before a relative path and drops one leading "./": with "/home/u"
// current, "./bin/zv" gives "/home/u/bin/zv". When the directory cannot be had or converted, path
// receives p as it is.
void copy_absolute(wchar_t* path, const wchar_t* p) {
    if (p[0] == kSep) {
        copy_path(path, p);
        return;
    }
    char cwd[kMaxPath + 1];
    if (!getcwd(cwd, sizeof cwd)) {
        // Without a current directory the relative path is kept as it is.
        copy_path(path, p);
        return;
    }
    size_t n = std::mbstowcs(path, cwd, kMaxPath);
    if (n == static_cast<size_t>(-1) || n >= kMaxPath) {
        copy_path(path, p);
        return;
    }
    if (p[0] == L'.' && p[1] == kSep) p += 2;
    joinpath(path, p);
}

// Makes path absolute, building it in scratch (kMaxPath + 1 characters).
void absolutize(wchar_t* path, wchar_t* scratch) {
    if (path[0] == kSep) return;
    copy_absolute(scratch, path);
    std::wcscpy(path, scratch);
}

// The target of a symbolic link into out; false when path is no link (or unreadable).
bool read_link(const wchar_t* path, wchar_t* out) {
    char cpath[kMaxPath + 1];
    if (!to_bytes(path, cpath, sizeof cpath)) return false;
    char target[kMaxPath + 1];
    ssize_t n = ::readlink(cpath, target, kMaxPath);
    // readlink neither terminates its result nor reports a cut, so a target that fills the whole
    // limit is refused as possibly incomplete.
    if (n < 0 || static_cast<size_t>(n) >= kMaxPath) return false;
    target[n] = '\0';
    size_t w = std::mbstowcs(out, target, kMaxPath);
    return w != static_cast<size_t>(-1) && w < kMaxPath;
}

// 1 found (prefix holds the landmark path), -1 build directory, 0 not found.
int search_for_prefix(const wchar_t* argv0_path, const wchar_t* home, bool build_dir) {
    // A given home is taken without looking at the disk: from "/a:/b" the part before the
    // delimiter gives "/a/lib/zelvan3.1/os.zv". The landmark is joined even here because the
    // caller strips one component from a found result.
    if (home) {
        copy_path(prefix, home);
        if (wchar_t* delim = std::wcschr(prefix, kDelim)) *delim = L'\0';
        joinpath(prefix, kLibZelvan);
        joinpath(prefix, kLandmark);
        return 1;
    }
    if (build_dir) {
        std::wcscpy(prefix, argv0_path);
        joinpath(prefix, L"Lib");
        joinpath(prefix, kLandmark);
        if (ismodule(prefix)) return -1;
    }
    copy_absolute(prefix, argv0_path);
    // Tries each directory from the executable's upwards: for "/usr/local/bin" these are that
    // directory, "/usr/local" and "/usr". The length n lets the joined landmark be cut off before
    // reduce takes away one directory.
    do {
        size_t n = std::wcslen(prefix);
        joinpath(prefix, kLibZelvan);
        joinpath(prefix, kLandmark);
        if (ismodule(prefix)) return 1;
        prefix[n] = L'\0';
        reduce(prefix);
    } while (prefix[0]);
    copy_path(prefix, kPrefix);
    joinpath(prefix, kLibZelvan);
    joinpath(prefix, kLandmark);
    if (ismodule(prefix)) return 1;
    return 0;
}

// The counterpart of search_for_prefix with the same return values, looking for the lib-dynload
// directory. From a home "/a:/b" it takes the part after the delimiter, and the whole home when
// there is none. A build directory is accepted without a test on disk.
int search_for_exec_prefix(const wchar_t* argv0_path, const wchar_t* home, bool build_dir) {
    if (home) {
        const wchar_t* delim = std::wcschr(home, kDelim);
        copy_path(exec_prefix, delim ? delim + 1 : home);
        joinpath(exec_prefix, kLibZelvan);
        joinpath(exec_prefix, L"lib-dynload");
        return 1;
    }
    if (build_dir) {
        std::wcscpy(exec_prefix, argv0_path);
        joinpath(exec_prefix, L"Modules");
        return -1;
    }
    copy_absolute(exec_prefix, argv0_path);
    do {
        size_t n = std::wcslen(exec_prefix);
        joinpath(exec_prefix, kLibZelvan);
        joinpath(exec_prefix, L"lib-dynload");
        if (isdir(exec_prefix)) return 1;
        exec_prefix[n] = L'\0';
        reduce(exec_prefix);
    } while (exec_prefix[0]);
    copy_path(exec_prefix, kExecPrefix);
    joinpath(exec_prefix, kLibZelvan);
    joinpath(exec_prefix, L"lib-dynload");
    if (isdir(exec_prefix)) return 1;
    return 0;
}

// The search's working paths, 16 KiB each: in one heap block, so that a process started
// with a small stack limit still finds its library.
struct PathScratch {
    wchar_t argv0_path[kMaxPath + 1];
    wchar_t zip_path[kMaxPath + 1];
    wchar_t link[kMaxPath + 1];
    wchar_t landmark[kMaxPath + 1];
};

// Fills progpath, module_search_path, prefix and exec_prefix. The executable's directory starts
// both searches, and their results are joined into the search path before prefix and exec_prefix
// are shortened to the form the getters return.
void calculate_path() {
    const char* rtpypath = Zv_IgnoreEnvironmentFlag ? nullptr : std::getenv("ZELVANPATH");
    wchar_t* home = Zv_GetZelvanHome();
    const char* path_env = std::getenv("PATH");
    wchar_t* path = path_env ? to_wide(path_env, kMaxPath) : nullptr;
    auto* scratch = static_cast<PathScratch*>(ZvMem_Malloc(sizeof(PathScratch)));
    if (!scratch) Zv_FatalError("not enough memory to compute the module search path");
    wchar_t* argv0_path = scratch->argv0_path;
    wchar_t* zip_path = scratch->zip_path;

    if (std::wcschr(progname, kSep)) {
        copy_path(progpath, progname);
    } else if (path) {
        // The entries of PATH are tried from left to right, and the first with an executable file
        // wins. An empty entry leaves the bare program name, which is later made absolute from the
        // current directory.
        const wchar_t* p = path;
        for (;;) {
            const wchar_t* delim = std::wcschr(p, kDelim);
            size_t len = delim ? static_cast<size_t>(delim - p) : std::wcslen(p);
            if (len > kMaxPath) len = kMaxPath;
            std::wmemcpy(progpath, p, len);
            progpath[len] = L'\0';
            joinpath(progpath, progname);
            if (isxfile(progpath)) break;
            if (!delim) {
                progpath[0] = L'\0';
                break;
            }
            p = delim + 1;
        }
    } else {
        progpath[0] = L'\0';
    }
    if (progpath[0] != kSep) absolutize(progpath, scratch->link);

    // progpath keeps the name by which the program was found; links are followed in this copy
    // alone, and the library is searched from it.
    std::wcscpy(argv0_path, progpath);
    {
        wchar_t* tmp = scratch->link;
        int hops = 0;
        // At most 64 links are followed, which ends a cycle. A relative target is taken from the
        // link's directory: "/usr/bin/zelvan" pointing to "zelvan3.1" becomes
        // "/usr/bin/zelvan3.1".
        while (read_link(argv0_path, tmp) && hops++ < 64) {
            if (tmp[0] == kSep) {
                std::wcscpy(argv0_path, tmp);
            } else {
                reduce(argv0_path);
                joinpath(argv0_path, tmp);
            }
        }
    }
    reduce(argv0_path);
    // A build directory holds Modules/Setup beside the executable; both searches ask, and
    // the file is looked at once.
    bool build_dir = false;
    if (!home) {
        wchar_t* landmark = scratch->landmark;
        std::wcscpy(landmark, argv0_path);
        joinpath(landmark, L"Modules/Setup");
        build_dir = isfile(landmark);
    }

    int pfound = search_for_prefix(argv0_path, home, build_dir);
    if (pfound == 0) {
        if (!Zv_FrozenFlag) std::fprintf(stderr, "Could not find platform independent libraries <prefix>\n");
        copy_path(prefix, kPrefix);
        joinpath(prefix, kLibZelvan);
    } else {
        reduce(prefix);
    }

    // From "/opt/z/lib/zelvan3.1" two cuts give "/opt/z", and the archive becomes
    // "/opt/z/lib/zelvan31.zip". A build directory has no such layout and uses the compiled-in
    // prefix.
    if (pfound > 0) {
        std::wcscpy(zip_path, prefix);
        reduce(zip_path);
        reduce(zip_path);
    } else {
        copy_path(zip_path, kPrefix);
    }
    joinpath(zip_path, L"lib/zelvan31.zip");

    int efound = search_for_exec_prefix(argv0_path, home, build_dir);
    if (efound == 0) {
        if (!Zv_FrozenFlag) std::fprintf(stderr, "Could not find platform dependent libraries <exec_prefix>\n");
        copy_path(exec_prefix, kExecPrefix);
        joinpath(exec_prefix, L"lib/lib-dynload");
    }
    if ((pfound == 0 || efound == 0) && !Zv_FrozenFlag)
        std::fprintf(stderr, "Consider setting $ZELVANHOME to <prefix>[:<exec_prefix>]\n");

    wchar_t* envpath = rtpypath ? to_wide(rtpypath, kMaxPath) : nullptr;

    // Must count exactly what the code below appends: one extra character per entry for its
    // delimiter, one for the slash after prefix, and for exec_prefix the terminator in place of a
    // delimiter.
    size_t bufsz = 0;
    if (envpath) bufsz += std::wcslen(envpath) + 1;
    bufsz += std::wcslen(zip_path) + 1;
    {
        const wchar_t* defpath = kPlatRelative;
        for (;;) {
            const wchar_t* delim = std::wcschr(defpath, kDelim);
            if (defpath[0] != kSep) bufsz += std::wcslen(prefix) + 1;
            bufsz += delim ? static_cast<size_t>(delim - defpath) + 1 : std::wcslen(defpath) + 1;
            if (!delim) break;
            defpath = delim + 1;
        }
    }
    bufsz += std::wcslen(exec_prefix) + 1;

    auto* buf = static_cast<wchar_t*>(ZvMem_Malloc(bufsz * sizeof(wchar_t)));
    if (!buf) {
        std::fprintf(stderr, "Not enough memory for dynamic ZELVANPATH.\n");
        std::fprintf(stderr, "Using default static ZELVANPATH.\n");
        module_search_path = const_cast<wchar_t*>(kPlatRelative);
    } else {
        buf[0] = L'\0';
        auto append = [buf](const wchar_t* s, size_t n) { std::wcsncat(buf, s, n); };
        auto delim_out = [buf]() {
            size_t n = std::wcslen(buf);
            buf[n] = kDelim;
            buf[n + 1] = L'\0';
        };
        if (envpath) {
            append(envpath, std::wcslen(envpath));
            delim_out();
        }
        append(zip_path, std::wcslen(zip_path));
        delim_out();
        const wchar_t* defpath = kPlatRelative;
        for (;;) {
            const wchar_t* delim = std::wcschr(defpath, kDelim);
            if (defpath[0] != kSep) {
                append(prefix, std::wcslen(prefix));
                append(L"/", 1);
            }
            size_t len = delim ? static_cast<size_t>(delim - defpath) : std::wcslen(defpath);
            append(defpath, len);
            delim_out();
            if (!delim) break;
            defpath = delim + 1;
        }
        append(exec_prefix, std::wcslen(exec_prefix));
        module_search_path = buf;
    }

    // The "lib/zelvan3.1" part can go at this point and no earlier, since the search path above
    // needed it. "/lib/zelvan3.1" is reduced to nothing and is written as "/".
    if (pfound > 0) {
        reduce(prefix);
        reduce(prefix);
        if (!prefix[0]) std::wcscpy(prefix, L"/");
    } else {
        copy_path(prefix, kPrefix);
    }
    // Three components go here, because lib-dynload follows the two of kLibZelvan.
    if (efound > 0) {
        reduce(exec_prefix);
        reduce(exec_prefix);
        reduce(exec_prefix);
        if (!exec_prefix[0]) std::wcscpy(exec_prefix, L"/");
    } else {
        copy_path(exec_prefix, kExecPrefix);
    }
    if (path) ZvMem_Free(path);
    if (envpath) ZvMem_Free(envpath);
    ZvMem_Free(scratch);
}

// The paths are computed once, at the first getter call that needs them; a program name or home
// set after that no longer changes them.
void ensure_computed() {
    if (computed) return;
    computed = true;
    calculate_path();
}

}  // namespace

extern "C" {

// Keeps the pointer, not a copy, so the string must live as long as it may be read. Null or an
// empty name leaves the current one.
void Zv_SetProgramName(wchar_t* name) {
    if (name && name[0]) progname = name;
}

wchar_t* Zv_GetProgramName(void) { return progname; }

void Zv_SetZelvanHome(wchar_t* home) { default_home = home; }

// A home set by the program comes before ZELVANHOME, which is skipped when the environment is
// ignored. An empty, unconvertible or too long value counts as unset.
wchar_t* Zv_GetZelvanHome(void) {
    if (default_home) return default_home;
    if (Zv_IgnoreEnvironmentFlag) return nullptr;
    const char* env = std::getenv("ZELVANHOME");
    if (!env || !*env) return nullptr;
    size_t n = std::mbstowcs(env_home, env, kMaxPath + 1);
    if (n == static_cast<size_t>(-1) || n > kMaxPath) return nullptr;
    return env_home;
}

wchar_t* Zv_GetPath(void) {
    ensure_computed();
    return module_search_path;
}

wchar_t* Zv_GetPrefix(void) {
    ensure_computed();
    return prefix;
}

wchar_t* Zv_GetExecPrefix(void) {
    ensure_computed();
    return exec_prefix;
}

wchar_t* Zv_GetProgramFullPath(void) {
    ensure_computed();
    return progpath;
}

}  // extern "C"
