// The sys module: the interpreter's state published to programs, the functions that
// change its behaviour, and the native services around it (attribute access by C name,
// sys.path and sys.argv setup, warning options, the formatted writers).
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

// The version-control keyword texts; a build from a checkout that expands them passes
// the expanded forms.
#ifndef ZV_HEADURL
#define ZV_HEADURL "$HeadURL$"
#endif
#ifndef ZV_REVISION
#define ZV_REVISION "$Revision$"
#endif

namespace {

// Counted in characters. Path buffers are declared with one more element than this, so that a path
// of exactly 1024 characters still has room for its terminator.
constexpr int kMaxPath = 1024;
constexpr wchar_t kSep = L'/';
constexpr wchar_t kDelim = L':';

// Gives null when the calling thread has no thread state. ZvSys_GetObject and ZvSys_SetObject
// depend on that null to cope with being called outside a running interpreter.
ZvInterpreterState* current_interp() {
    ZvThreadState* ts = _ZvThreadState_GET();
    return ts ? ts->interpreter : nullptr;
}

// Returns a new reference to None, so a module function can hand the result straight to its
// caller.
ZvObject* none() {
    Zv_INCREF(Zv_None);
    return Zv_None;
}

// Fn takes three arguments but the method table stores a two-argument pointer type, so the cast
// goes through a plain void (*)(). The table row must carry METH_WITH_KEYWORDS, because that flag
// is what makes the call pass the third argument.
template <ZvObject* (*Fn)(ZvObject*, ZvObject*, ZvObject*)>
ZvCFunctionFn kw() {
    return reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(Fn));
}

// ---- Warning options ------------------------------------------------------------------

// Survives interpreter creation: -W options are recorded before the first sys module.
ZvObject* warnoptions = nullptr;

// Creates the list on first use and also replaces a value that is not a list. The caller gets a
// borrowed reference, since the static keeps the owned one, and null if the list could not be
// made.
ZvObject* get_warnoptions() {
    if (!warnoptions || !ZvList_Check(warnoptions)) {
        Zv_XDECREF(warnoptions);
        warnoptions = ZvList_New(0);
    }
    return warnoptions;
}

// ---- Version-control record -----------------------------------------------------------

char branch[50];
// For a branch or tag, branch keeps the directory as well ("branches/rel31") while this keeps the
// last name alone ("rel31"). Both sizes must stay at 50, the limit that copy_bounded has built in.
char shortbranch[50];
// Points to a literal, to the text from _Zv_svnversion, or to the static tag_revision buffer
// inside svnversion_init, so it must not be freed.
const char* svn_revision = "";
bool svn_initialized = false;

// dst must hold 50 bytes. A longer source is cut: with len 60, 49 bytes are copied and dst[49]
// becomes the terminator. src need not be terminated at len, which lets callers pass a slice of a
// longer string.
void copy_bounded(char* dst, const char* src, size_t len) {
    if (len >= 50) len = 49;
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

// Fills branch, shortbranch and svn_revision once; later calls return at the flag. Everything that
// reads those three has to call this first, as _ZvSys_Init and the two Zv_Subversion functions do.
void svnversion_init() {
    if (svn_initialized) return;
    svn_initialized = true;
    static const char headurl[] = ZV_HEADURL;
    static const char revision[] = ZV_REVISION;
    static char tag_revision[50];

    bool istag = false;
    // An unexpanded "$HeadURL$" has no "/zelvan/" in it and ends up as "unknown branch". In an
    // expanded URL, the path component after "/zelvan/" decides between trunk, tags and branches.
    const char* start = std::strstr(headurl, "/zelvan/");
    if (!start) {
        std::strcpy(branch, "unknown branch");
        std::strcpy(shortbranch, "unknown");
    } else {
        start += std::strlen("/zelvan/");
        // Measures one path component: it stops at the next slash, or at the space or dollar sign
        // that closes the keyword.
        size_t len = std::strcspn(start, "/ $");
        if (len == 5 && std::strncmp(start, "trunk", 5) == 0) {
            std::strcpy(branch, "trunk");
            std::strcpy(shortbranch, "trunk");
        } else if ((len == 4 && std::strncmp(start, "tags", 4) == 0) ||
                   (len == 8 && std::strncmp(start, "branches", 8) == 0)) {
            // The two accepted names differ in length, so a length of 4 is enough here to tell
            // "tags" from "branches".
            istag = len == 4;
            const char* name = start + len;
            if (*name == '/') name++;
            size_t name_len = std::strcspn(name, "/ $");
            // For ".../zelvan/branches/rel31/..." len is 8 and name_len is 5, so 8 + 1 + 5 = 14
            // bytes give "branches/rel31", and shortbranch gets "rel31". Without a name after the
            // directory the extra 1 for the slash is left out too, and shortbranch becomes empty.
            copy_bounded(branch, start, len + (name_len ? 1 + name_len : 0));
            copy_bounded(shortbranch, name, name_len);
        } else {
            // A URL that contains "/zelvan/" but continues with anything other than trunk, tags or
            // branches is treated as a broken build, not as an unknown branch.
            Zv_FatalError("bad HeadURL");
        }
    }

    // A revision reported for the working copy wins. The two compared texts mean that there is
    // none; then only a tag falls back to the revision keyword, and trunk, branches and unknown
    // locations get an empty string.
    const char* svnversion = _Zv_svnversion();
    if (std::strcmp(svnversion, "Unversioned directory") != 0 && std::strcmp(svnversion, "exported") != 0) {
        svn_revision = svnversion;
    } else if (istag) {
        const char* p = std::strstr(revision, "$Revision: ");
        // "$Revision: " is 11 characters long, so p + 11 is where the number starts. "$Revision:
        // 1234 $" yields the 4 bytes "1234". An unexpanded "$Revision$" has no colon, so p is null
        // and the revision stays empty.
        const char* end = p ? std::strstr(p + 11, " $") : nullptr;
        if (p && end) {
            copy_bounded(tag_revision, p + 11, static_cast<size_t>(end - (p + 11)));
            svn_revision = tag_revision;
        } else {
            svn_revision = "";
        }
    } else {
        svn_revision = "";
    }
}

// ---- Tracing and profiling -------------------------------------------------------------

constexpr const char* kEventNames[7] = {"call", "exception", "line", "return", "c_call", "c_exception", "c_return"};
// Indexed by the event code that the evaluator passes as what, so the order of kEventNames has to
// follow the numbering of those codes. The references are kept for the rest of the process.
ZvObject* whatstrings[7] = {};

// Has to succeed before a trampoline is installed, because call_trampoline uses the entries
// without checking them. sys_settrace and sys_setprofile therefore call it first.
int make_whatstrings() {
    if (whatstrings[0]) return 0;
    for (int i = 0; i < 7; i++) {
        ZvObject* s = ZvUnicode_InternFromString(kEventNames[i]);
        if (!s) return -1;
        whatstrings[i] = s;
    }
    return 0;
}

// Calls callback(frame, event name, arg or None) with the frame's locals visible to
// the callback as a dict, and any changes it makes written back to the fast slots.
ZvObject* call_trampoline(ZvObject* callback, ZvFrameInstance* frame, int what, ZvObject* arg) {
    Ref args = Ref::steal(ZvTuple_New(3));
    if (!args) return nullptr;
    // The tuple takes over one reference for each item, so the borrowed frame, name and argument
    // each get an extra one before they are stored.
    Zv_INCREF(frame);
    ZvTuple_SET_ITEM(args.get(), 0, reinterpret_cast<ZvObject*>(frame));
    Zv_INCREF(whatstrings[what]);
    ZvTuple_SET_ITEM(args.get(), 1, whatstrings[what]);
    if (!arg) arg = Zv_None;
    Zv_INCREF(arg);
    ZvTuple_SET_ITEM(args.get(), 2, arg);

    // The dict has to be filled before the callback looks at it, and the write-back has to follow
    // the call. The write-back runs even when the callback raised, so changes made before the
    // error are kept.
    ZvFrame_FastToLocals(frame);
    ZvObject* result = ZvObject_Call(callback, args.get(), nullptr);
    ZvFrame_LocalsToFast(frame, 1);
    // Adds the traced frame to the traceback of the callback's error, which shows where the
    // program was when the hook failed.
    if (!result) ZvTraceBack_Here(frame);
    return result;
}

// The callback's return value is dropped, unlike in trace_trampoline. If the callback raises, the
// profiler is uninstalled before the error is passed on with -1, so a broken hook does not fail
// again at the next event.
int profile_trampoline(ZvObject* self, ZvFrameInstance* frame, int what, ZvObject* arg) {
    ZvObject* result = call_trampoline(self, frame, what, arg);
    if (!result) {
        ZvEval_SetProfile(nullptr, nullptr);
        return -1;
    }
    Zv_DECREF(result);
    return 0;
}

// Events for a frame go to its own f_trace, which starts out as whatever the global function
// returned for "call". Any later non-None result replaces it, so a local function can hand over to
// another one.
int trace_trampoline(ZvObject* self, ZvFrameInstance* frame, int what, ZvObject* arg) {
    // The global function only sees "call"; what it answers traces the frame from then on.
    ZvObject* callback = what == TRACE_EVENT_CALL ? self : frame->f_trace;
    // The frame has no local trace function, so its line, return and exception events are skipped
    // without an error.
    if (!callback) return 0;
    ZvObject* result = call_trampoline(callback, frame, what, arg);
    if (!result) {
        // An error turns tracing off altogether and also clears the frame's local function, so
        // neither is called again for this frame.
        ZvEval_SetTrace(nullptr, nullptr);
        Zv_CLEAR(frame->f_trace);
        return -1;
    }
    // The new reference in result moves into the frame. The old function is released only after
    // f_trace points to the new one, since releasing it may run code that looks at the frame. A
    // None result leaves the current f_trace in place.
    if (result != Zv_None) {
        ZvObject* old = frame->f_trace;
        frame->f_trace = result;
        Zv_XDECREF(old);
    } else {
        Zv_DECREF(result);
    }
    return 0;
}

// ---- Module functions ------------------------------------------------------------------

ZvObject* sys_callstats(ZvObject*, ZvObject*) { return none(); }

ZvObject* sys_clear_type_cache(ZvObject*, ZvObject*) {
    ZvType_ClearCache();
    return none();
}

ZvObject* sys_current_frames(ZvObject*, ZvObject*) { return _ZvThread_CurrentFrames(); }

// Writes the value's repr and a newline to sys.stdout, then stores the value in builtins._. The
// order matters: if a write fails, _ stays None instead of naming a value that was not shown.
ZvObject* sys_displayhook(ZvObject*, ZvObject* o) {
    ZvInterpreterState* interp = current_interp();
    ZvObject* builtins = interp && interp->modules ? ZvDict_GetItemString(interp->modules, "builtins") : nullptr;
    if (!builtins) {
        if (!ZvErr_Occurred()) ZvErr_SetString(ZvExc_RuntimeError, "lost builtins module");
        return nullptr;
    }
    // None prints nothing and leaves builtins._ with its previous value, so a statement without a
    // result does not wipe out the last one.
    if (o == Zv_None) return none();
    // builtins._ is cleared first so that repr() cannot see the value it is printing.
    if (ZvObject_SetAttrString(builtins, "_", Zv_None) != 0) return nullptr;
    ZvObject* out = ZvSys_GetObject("stdout");
    // None is a legal setting for sys.stdout but cannot be written to, so it is reported like a
    // missing stream.
    if (!out || out == Zv_None) {
        ZvErr_SetString(ZvExc_RuntimeError, "lost sys.stdout");
        return nullptr;
    }
    if (ZvFile_WriteObject(o, out, 0) != 0) return nullptr;
    if (ZvFile_WriteString("\n", out) != 0) return nullptr;
    if (ZvObject_SetAttrString(builtins, "_", o) != 0) return nullptr;
    return none();
}

ZvObject* sys_exc_info(ZvObject*, ZvObject*) {
    ZvThreadState* ts = _ZvThreadState_GET();
    // Each empty slot is replaced by None, so a caller gets a tuple of three even when no
    // exception is being handled.
    return Zv_BuildValue("(OOO)", ts->handled_type ? ts->handled_type : Zv_None,
                         ts->handled_value ? ts->handled_value : Zv_None,
                         ts->handled_traceback ? ts->handled_traceback : Zv_None);
}

ZvObject* sys_excepthook(ZvObject*, ZvObject* args) {
    ZvObject *exc, *value, *tb;
    if (!ZvArg_UnpackTuple(args, "excepthook", 3, 3, &exc, &value, &tb)) return nullptr;
    ZvErr_Display(exc, value, tb);
    return none();
}

// Never returns a value: the exit is an ordinary exception that unwinds through the program and
// can be caught on the way. Without an argument, code is still null when it is passed on.
ZvObject* sys_exit(ZvObject*, ZvObject* args) {
    ZvObject* code = nullptr;
    if (!ZvArg_UnpackTuple(args, "exit", 0, 1, &code)) return nullptr;
    ZvErr_SetObject(ZvExc_SystemExit, code);
    return nullptr;
}

ZvObject* sys_getdefaultencoding(ZvObject*, ZvObject*) {
    return ZvUnicode_FromString(ZvUnicodeUCS2_GetDefaultEncoding());
}

ZvObject* sys_setdefaultencoding(ZvObject*, ZvObject* args) {
    char* encoding;
    if (!ZvArg_ParseTuple(args, "s:setdefaultencoding", &encoding)) return nullptr;
    if (ZvUnicodeUCS2_SetDefaultEncoding(encoding) != 0) return nullptr;
    return none();
}

ZvObject* sys_getfilesystemencoding(ZvObject*, ZvObject*) {
    // Before an encoding has been set the pointer is null, and programs see None.
    if (Zv_FileSystemDefaultEncoding) return ZvUnicode_FromString(Zv_FileSystemDefaultEncoding);
    return none();
}

ZvObject* sys_setfilesystemencoding(ZvObject*, ZvObject* args) {
    ZvObject* name;
    if (!ZvArg_ParseTuple(args, "U:setfilesystemencoding", &name)) return nullptr;
    if (_Zv_SetFileSystemEncoding(name) != 0) return nullptr;
    return none();
}

ZvObject* sys_intern(ZvObject*, ZvObject* args) {
    ZvObject* s;
    if (!ZvArg_ParseTuple(args, "U:intern", &s)) return nullptr;
    // The "U" format lets instances of string subclasses through, so the exact type is tested
    // separately. Interning one would hand out an object with its own behaviour wherever the plain
    // text is wanted.
    if (!ZvUnicode_CheckExact(s)) {
        ZvErr_Format(ZvExc_TypeError, "can't intern %.400s", Zv_TYPE(s)->tp_name);
        return nullptr;
    }
    // ZvUnicode_InternInPlace may exchange s for an equal string interned earlier, and it settles
    // the reference counts when it does. It needs a reference of our own for that, as the one in
    // args is only borrowed; the reference left in s goes to the caller.
    Zv_INCREF(s);
    ZvUnicode_InternInPlace(&s);
    return s;
}

ZvObject* sys_getrefcount(ZvObject*, ZvObject* arg) { return ZvLong_FromSsize_t(Zv_REFCNT(arg)); }

ZvObject* sys_getrecursionlimit(ZvObject*, ZvObject*) { return ZvLong_FromLong(Zv_GetRecursionLimit()); }

ZvObject* sys_setrecursionlimit(ZvObject*, ZvObject* args) {
    int limit;
    if (!ZvArg_ParseTuple(args, "i:setrecursionlimit", &limit)) return nullptr;
    // Zero and negative limits are refused with ValueError before the interpreter's setting is
    // touched.
    if (limit <= 0) {
        ZvErr_SetString(ZvExc_ValueError, "recursion limit must be positive");
        return nullptr;
    }
    Zv_SetRecursionLimit(limit);
    return none();
}

ZvObject* sys_getcheckinterval(ZvObject*, ZvObject*) { return ZvLong_FromLong(_Zv_CheckInterval); }

ZvObject* sys_setcheckinterval(ZvObject*, ZvObject* args) {
    // The parser stores straight into the interpreter-wide variable that sys_getcheckinterval
    // reads, so nothing is left to copy afterwards.
    if (!ZvArg_ParseTuple(args, "i:setcheckinterval", &_Zv_CheckInterval)) return nullptr;
    return none();
}

ZvObject* sys_getdlopenflags(ZvObject*, ZvObject*) { return ZvLong_FromLong(current_interp()->dlopen_flags); }

ZvObject* sys_setdlopenflags(ZvObject*, ZvObject* args) {
    int flags;
    if (!ZvArg_ParseTuple(args, "i:setdlopenflags", &flags)) return nullptr;
    // These flags belong to one interpreter, unlike the check interval, which is a single global.
    current_interp()->dlopen_flags = flags;
    return none();
}

// Calls the object's own __sizeof__ and, for an object under the collector, adds the 32 bytes of
// the collector's header. A container that reports 56 therefore gives 88.
ZvObject* sys_getsizeof(ZvObject*, ZvObject* args, ZvObject* kwds) {
    // What the collector adds in front of every object of a collected type.
    static ZvObject* gc_head_size = nullptr;
    static ZvObject* sizeof_name = nullptr;
    static char kw_object[] = "object";
    static char kw_default[] = "default";
    static char* kwlist[] = {kw_object, kw_default, nullptr};
    ZvObject* o;
    ZvObject* dflt = nullptr;
    if (!gc_head_size) {
        gc_head_size = ZvLong_FromSsize_t(32);
        if (!gc_head_size) return nullptr;
    }
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "O|O:getsizeof", kwlist, &o, &dflt)) return nullptr;
    ZvTypeInstance* type = Zv_TYPE(o);
    // A type that has not been readied has no tp_dict yet, and the lookup of __sizeof__ needs it
    // filled.
    if (!type->tp_dict && ZvType_Ready(type) < 0) return nullptr;
    Ref method = Ref::steal(_ZvObject_LookupSpecial(o, "__sizeof__", &sizeof_name));
    if (!method) {
        if (!ZvErr_Occurred())
            ZvErr_Format(ZvExc_TypeError, "Type %.100s doesn't define __sizeof__", type->tp_name);
        return nullptr;
    }
    Ref res = Ref::steal(ZvObject_CallObject(method.get(), nullptr));
    if (!res) {
        // The caller's default replaces a TypeError raised by the __sizeof__ call. Other
        // exceptions pass through even when a default was given. The default is borrowed from the
        // arguments, so it gets a reference before it is returned.
        if (dflt && ZvErr_ExceptionMatches(ZvExc_TypeError)) {
            ZvErr_Clear();
            Zv_INCREF(dflt);
            return dflt;
        }
        return nullptr;
    }
    // Being of a collected type is not enough: when the type supplies tp_is_collected, that
    // function decides for each object whether the header is there.
    if (ZvType_IS_COLLECTED(type) && (!type->tp_is_collected || type->tp_is_collected(o)))
        return ZvNumber_Add(res.get(), gc_head_size);
    return res.release();
}

ZvObject* sys_getframe(ZvObject*, ZvObject* args) {
    int depth = -1;
    if (!ZvArg_ParseTuple(args, "|i:_getframe", &depth)) return nullptr;
    ZvFrameInstance* f = ZvEval_GetFrame();
    // Follows f_back once per level: a depth of 2 ends two callers up. Zero, the default of -1 and
    // other negative values skip the loop and give the current frame. Running out of frames leaves
    // f null, which becomes the ValueError below.
    while (depth > 0 && f) {
        f = f->f_back;
        --depth;
    }
    if (!f) {
        ZvErr_SetString(ZvExc_ValueError, "call stack is not deep enough");
        return nullptr;
    }
    Zv_INCREF(f);
    return reinterpret_cast<ZvObject*>(f);
}

// The program's function is stored as the argument of trace_trampoline, which the evaluator calls
// in its place. That is why sys_gettrace can return it from trace_arg. None uninstalls both.
ZvObject* sys_settrace(ZvObject*, ZvObject* f) {
    if (make_whatstrings() < 0) return nullptr;
    if (f == Zv_None)
        ZvEval_SetTrace(nullptr, nullptr);
    else
        ZvEval_SetTrace(trace_trampoline, f);
    return none();
}

ZvObject* sys_gettrace(ZvObject*, ZvObject*) {
    ZvObject* t = _ZvThreadState_GET()->trace_arg;
    if (!t) t = Zv_None;
    Zv_INCREF(t);
    return t;
}

// Works like sys_settrace but with its own slot, so a profiler and a tracer can be installed side
// by side.
ZvObject* sys_setprofile(ZvObject*, ZvObject* f) {
    if (make_whatstrings() < 0) return nullptr;
    if (f == Zv_None)
        ZvEval_SetProfile(nullptr, nullptr);
    else
        ZvEval_SetProfile(profile_trampoline, f);
    return none();
}

ZvObject* sys_getprofile(ZvObject*, ZvObject*) {
    ZvObject* p = _ZvThreadState_GET()->profile_arg;
    if (!p) p = Zv_None;
    Zv_INCREF(p);
    return p;
}

ZvObject* sys_call_tracing(ZvObject*, ZvObject* args) {
    ZvObject *func, *funcargs;
    // "O!" insists on a real tuple for the arguments, so other sequences are refused with an error
    // here.
    if (!ZvArg_ParseTuple(args, "OO!:call_tracing", &func, &ZvTuple_Type, &funcargs)) return nullptr;
    return _ZvEval_CallTracing(func, funcargs);
}

// The flag in each row must fit its function: METH_ONE_ARG passes the object itself,
// METH_POSITIONAL passes a tuple that the function has to parse, and METH_NO_ARGS functions ignore
// their second parameter. The row of nulls ends the table.
ZvMethodEntry sys_methods[] = {
    {"callstats", sys_callstats, METH_NO_ARGS,
     "callstats() -> None\n\nThis build keeps no call statistics."},
    {"_clear_type_cache", sys_clear_type_cache, METH_NO_ARGS,
     "_clear_type_cache() -> None\nClear the internal type lookup cache."},
    {"_current_frames", sys_current_frames, METH_NO_ARGS,
     "_current_frames() -> dictionary\n\nReturn a dictionary mapping each current thread's "
     "identifier to the topmost frame of that thread."},
    {"displayhook", sys_displayhook, METH_ONE_ARG,
     "displayhook(object) -> None\n\nPrint an object to sys.stdout and also save it in builtins._"},
    {"exc_info", sys_exc_info, METH_NO_ARGS,
     "exc_info() -> (type, value, traceback)\n\nReturn information about the most recent "
     "exception caught by an except clause in the current stack frame or in an older stack frame."},
    {"excepthook", sys_excepthook, METH_POSITIONAL,
     "excepthook(exctype, value, traceback) -> None\n\nHandle an exception by displaying it "
     "with a traceback on sys.stderr."},
    {"exit", sys_exit, METH_POSITIONAL,
     "exit([status])\n\nExit the interpreter by raising SystemExit(status).\nIf the status is "
     "omitted or None, it defaults to zero (i.e., success).\nIf the status is numeric, it will "
     "be used as the system exit status.\nIf it is another kind of object, it will be printed "
     "and the system\nexit status will be one (i.e., failure)."},
    {"getdefaultencoding", sys_getdefaultencoding, METH_NO_ARGS,
     "getdefaultencoding() -> string\n\nReturn the current default string encoding used by the "
     "Unicode implementation."},
    {"getdlopenflags", sys_getdlopenflags, METH_NO_ARGS,
     "getdlopenflags() -> int\n\nReturn the current value of the flags that are used for "
     "dlopen calls."},
    {"getfilesystemencoding", sys_getfilesystemencoding, METH_NO_ARGS,
     "getfilesystemencoding() -> string\n\nReturn the encoding used to convert Unicode "
     "filenames in\noperating system filenames."},
    {"getrefcount", sys_getrefcount, METH_ONE_ARG,
     "getrefcount(object) -> integer\n\nReturn the reference count of object.  The count "
     "returned is generally\none higher than you might expect, because it includes the "
     "(temporary)\nreference as an argument to getrefcount()."},
    {"getrecursionlimit", sys_getrecursionlimit, METH_NO_ARGS,
     "getrecursionlimit()\n\nReturn the current value of the recursion limit, the maximum "
     "depth\nof the interpreter stack."},
    {"getsizeof", kw<sys_getsizeof>(), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "getsizeof(object, default) -> int\n\nReturn the size of object in bytes."},
    {"_getframe", sys_getframe, METH_POSITIONAL,
     "_getframe([depth]) -> frameobject\n\nReturn a frame object from the call stack.  If "
     "optional integer depth is\ngiven, return the frame object that many calls below the top "
     "of the stack.\nIf that is deeper than the call stack, ValueError is raised.  The default\n"
     "for depth is zero, returning the frame at the top of the call stack."},
    {"intern", sys_intern, METH_POSITIONAL,
     "intern(string) -> string\n\nEnter the string in the table of interned strings and "
     "return it, or the earlier string with the same value."},
    {"setdefaultencoding", sys_setdefaultencoding, METH_POSITIONAL,
     "setdefaultencoding(encoding)\n\nSet the current default string encoding used by the "
     "Unicode implementation."},
    {"setfilesystemencoding", sys_setfilesystemencoding, METH_POSITIONAL,
     "setfilesystemencoding(string) -> None\n\nSet the encoding used to convert Unicode "
     "filenames in\noperating system filenames."},
    {"setcheckinterval", sys_setcheckinterval, METH_POSITIONAL,
     "setcheckinterval(n)\n\nTell the interpreter to perform periodic things (thread "
     "switches, signal handlers) every n instructions."},
    {"getcheckinterval", sys_getcheckinterval, METH_NO_ARGS,
     "getcheckinterval() -> current check interval; see setcheckinterval()."},
    {"setdlopenflags", sys_setdlopenflags, METH_POSITIONAL,
     "setdlopenflags(n) -> None\n\nSet the flags used by the interpreter for dlopen calls, "
     "such as when the interpreter loads extension modules."},
    {"setprofile", sys_setprofile, METH_ONE_ARG,
     "setprofile(function)\n\nSet the profiling function.  It will be called on each "
     "function call\nand return."},
    {"getprofile", sys_getprofile, METH_NO_ARGS,
     "getprofile()\n\nReturn the profiling function set with sys.setprofile."},
    {"setrecursionlimit", sys_setrecursionlimit, METH_POSITIONAL,
     "setrecursionlimit(n)\n\nSet the maximum depth of the interpreter stack to n."},
    {"settrace", sys_settrace, METH_ONE_ARG,
     "settrace(function)\n\nSet the global debug tracing function.  It will be called on "
     "each\nfunction call."},
    {"gettrace", sys_gettrace, METH_NO_ARGS,
     "gettrace()\n\nReturn the global debug tracing function set with sys.settrace."},
    {"call_tracing", sys_call_tracing, METH_POSITIONAL,
     "call_tracing(func, args) -> object\n\nCall func(*args), while tracing is enabled."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef sysmodule = {
    ZvModuleDefHead_INIT, "sys",
    "This module provides access to some objects used or maintained by the\ninterpreter and "
    "to functions that interact strongly with the interpreter.",
    -1, sys_methods, nullptr, nullptr, nullptr, nullptr,
};

// ---- Struct-sequence types ---------------------------------------------------------------

ZvTypeInstance FlagsType = {};
ZvTypeInstance VersionInfoType = {};

// The order and number of rows must match the values array in make_flags, which fills the sequence
// by position. The 11 in flags_desc has to change along with them.
ZvStructFieldEntry flags_fields[] = {
    {"debug", "-d"},
    {"division_warning", "-Q"},
    {"inspect", "-i"},
    {"interactive", "-i"},
    {"optimize", "-O or -OO"},
    {"dont_write_bytecode", "-B"},
    {"no_user_site", "-s"},
    {"no_site", "-S"},
    {"ignore_environment", "-E"},
    {"verbose", "-v"},
    {"bytes_warning", "-b"},
    {nullptr, nullptr},
};

ZvStructSequenceSpec flags_desc = {
    "sys.flags", "sys.flags\n\nFlags provided through command line arguments or environment vars.",
    flags_fields, 11,
};

ZvStructFieldEntry version_info_fields[] = {
    {"major", "Major release number"},
    {"minor", "Minor release number"},
    {"micro", "Patch release number"},
    {"releaselevel", "'alpha', 'beta', 'candidate', or 'release'"},
    {"serial", "Serial release number"},
    {nullptr, nullptr},
};

ZvStructSequenceSpec version_info_desc = {
    "sys.version_info", "sys.version_info\n\nVersion information as a named tuple.", version_info_fields, 5,
};

// Readies a struct-sequence type once per process; programs cannot create instances,
// so the creation slots are dropped once it is ready.
int init_locked_type(ZvTypeInstance* type, ZvStructSequenceSpec* spec) {
    if (type->tp_name) return 0;
    ZvStructSequence_InitType(type, spec);
    if (ZvErr_Occurred()) return -1;
    type->tp_init = nullptr;
    type->tp_new = nullptr;
    return 0;
}

// Takes a snapshot of the C flag variables. It runs while the module is being built, so a later
// change to one of those variables does not show in sys.flags.
Ref make_flags() {
    if (init_locked_type(&FlagsType, &flags_desc) < 0) return {};
    Ref seq = Ref::steal(ZvStructSequence_New(&FlagsType));
    if (!seq) return {};
    const int values[] = {
        Zv_DebugFlag,    Zv_DivisionWarningFlag, Zv_InspectFlag, Zv_InteractiveFlag,       Zv_OptimizeFlag,
        Zv_DontWriteBytecodeFlag, Zv_NoUserSiteDirectory, Zv_NoSiteFlag, Zv_IgnoreEnvironmentFlag,
        Zv_VerboseFlag, Zv_BytesWarningFlag,
    };
    // Catches a missing or extra value at compile time. It cannot catch two values in the wrong
    // order, which would publish them under each other's names.
    static_assert(sizeof values / sizeof values[0] == 11);
    // A number that could not be created leaves a null slot and a pending error. One check after
    // the loop covers all of them, and the half-filled sequence is then dropped.
    for (int i = 0; i < 11; i++) ZvStructSequence_SET_ITEM(seq.get(), i, ZvLong_FromLong(values[i]));
    if (ZvErr_Occurred()) return {};
    return seq;
}

Ref make_version_info() {
    if (init_locked_type(&VersionInfoType, &version_info_desc) < 0) return {};
    Ref seq = Ref::steal(ZvStructSequence_New(&VersionInfoType));
    if (!seq) return {};
    // These five values must agree with the hexversion that _ZvSys_Init publishes: the leading
    // bytes of 0x030102F0 are 3, 1 and 2. A version change has to touch both places.
    ZvStructSequence_SET_ITEM(seq.get(), 0, ZvLong_FromLong(3));
    ZvStructSequence_SET_ITEM(seq.get(), 1, ZvLong_FromLong(1));
    ZvStructSequence_SET_ITEM(seq.get(), 2, ZvLong_FromLong(2));
    ZvStructSequence_SET_ITEM(seq.get(), 3, ZvUnicode_FromString("final"));
    ZvStructSequence_SET_ITEM(seq.get(), 4, ZvLong_FromLong(0));
    if (ZvErr_Occurred()) return {};
    return seq;
}

Ref builtin_module_names() {
    Ref list = Ref::steal(ZvList_New(0));
    if (!list) return {};
    // The table ends with a row whose name is null, and a null table gives an empty tuple.
    for (ZvInittabEntry* row = ZvImport_Inittab; row && row->name; row++) {
        Ref name = Ref::steal(ZvUnicode_FromString(row->name));
        if (!name || ZvList_Append(list.get(), name.get()) < 0) return {};
    }
    // Sorting happens while the names are still in a list, because a tuple cannot be changed. The
    // published order thus does not depend on the order of the table.
    if (ZvList_Sort(list.get()) < 0) return {};
    return Ref::steal(ZvList_AsTuple(list.get()));
}

// A null path becomes an empty string; the length of -1 means up to the terminator.
Ref wide_str(const wchar_t* w) { return Ref::steal(ZvUnicode_FromWideChar(w ? w : L"", -1)); }

// ---- The formatted writers ---------------------------------------------------------------

void write_text(const char* name, FILE* fp, const char* text) {
    ZvObject* file = ZvSys_GetObject(name);
    // Falls back to the C stream when the sys stream is missing, is None or raises. The error is
    // cleared because these writers have no way to report one, and so messages still come out
    // before sys exists.
    if (!file || file == Zv_None || ZvFile_WriteString(text, file) != 0) {
        ZvErr_Clear();
        std::fputs(text, fp);
    }
}

void mywrite(const char* name, FILE* fp, const char* format, va_list va) {
    ZvObject *type, *value, *tb;
    // The caller may be reporting in the middle of an error. Writing can run program code and
    // write_text clears errors, so the pending exception is set aside first and put back at the
    // end.
    ZvErr_Fetch(&type, &value, &tb);
    char buffer[1001];
    int written = ZvOS_vsnprintf(buffer, sizeof buffer, format, va);
    write_text(name, fp, buffer);
    // The buffer holds 1000 characters and the terminator. A message of 1000 fits; one of 1001 is
    // cut and followed by the marker.
    if (written < 0 || written >= static_cast<int>(sizeof buffer)) write_text(name, fp, "... truncated");
    ZvErr_Restore(type, value, tb);
}

// ---- sys.argv and the first sys.path entry -------------------------------------------------

Ref make_argv(int argc, wchar_t** argv) {
    // With no arguments the result is a list with one empty string, so programs can read
    // sys.argv[0] in any case.
    if (argc <= 0 || !argv) {
        Ref list = Ref::steal(ZvList_New(1));
        if (!list) return {};
        ZvObject* empty = ZvUnicode_FromString("");
        if (!empty) return {};
        ZvList_SET_ITEM(list.get(), 0, empty);
        return list;
    }
    Ref list = Ref::steal(ZvList_New(argc));
    if (!list) return {};
    for (int i = 0; i < argc; i++) {
        ZvObject* arg = ZvUnicode_FromWideChar(argv[i], -1);
        if (!arg) return {};
        ZvList_SET_ITEM(list.get(), i, arg);
    }
    return list;
}

// readlink on a wide path: the target's length in characters, or -1.
int wreadlink(const wchar_t* path, wchar_t* buf, int bufsize) {
    char cpath[kMaxPath + 1];
    char cbuf[kMaxPath + 1];
    size_t n = std::wcstombs(cpath, path, sizeof cpath);
    // A return of -1 means a character that the locale cannot encode; a return equal to the buffer
    // size means the text filled it with no terminator. Both count as failure.
    if (n == static_cast<size_t>(-1) || n >= sizeof cpath) return -1;
    ssize_t r = readlink(cpath, cbuf, kMaxPath);
    if (r < 0) return -1;
    // readlink does not terminate its result. It was given one byte less than the buffer holds, so
    // this index stays in range.
    cbuf[r] = '\0';
    size_t w = std::mbstowcs(buf, cbuf, static_cast<size_t>(bufsize));
    // bufsize counts the terminator as well, so a target needing all bufsize characters is refused
    // rather than returned unterminated.
    if (w == static_cast<size_t>(-1) || w >= static_cast<size_t>(bufsize)) return -1;
    return static_cast<int>(w);
}

// realpath on a wide path into out (kMaxPath + 1 characters); false keeps the name.
bool wrealpath(const wchar_t* path, wchar_t* out) {
    char cpath[kMaxPath + 1];
    char resolved[PATH_MAX + 1];
    size_t n = std::wcstombs(cpath, path, sizeof cpath);
    if (n == static_cast<size_t>(-1) || n >= sizeof cpath) return false;
    if (!realpath(cpath, resolved)) return false;
    // PATH_MAX may be larger than kMaxPath, so the resolved name is measured before it is
    // converted into the smaller buffer.
    if (std::strlen(resolved) > static_cast<size_t>(kMaxPath)) return false;
    size_t w = std::mbstowcs(out, resolved, kMaxPath + 1);
    return w != static_cast<size_t>(-1) && w <= static_cast<size_t>(kMaxPath);
}

// The directory of the script named by argv0 as a sys.path entry: symbolic links are
// followed once and the name made real first, so a linked script imports its siblings.
Ref script_directory(const wchar_t* argv0) {
    // argv0 may be redirected into any of these buffers below, so they have to outlive the blocks
    // that fill them. Being static, they are shared by all calls.
    static wchar_t link[kMaxPath + 1];
    static wchar_t argv0copy[2 * kMaxPath + 2];
    static wchar_t fullpath[kMaxPath + 1];
    const wchar_t* p = nullptr;
    Zv_ssize_t n = 0;
    if (argv0 && std::wcscmp(argv0, L"-c") != 0) {
        int nr = wreadlink(argv0, link, kMaxPath);
        // A name that is not a symbolic link, or cannot be read as one, gives -1 and is used as it
        // stands.
        if (nr > 0) {
            link[nr] = L'\0';
            if (link[0] == kSep) {
                argv0 = link;
            } else if (std::wcschr(link, kSep)) {
                const wchar_t* last = std::wcsrchr(argv0, kSep);
                if (!last) {
                    argv0 = link;
                } else {
                    size_t keep = static_cast<size_t>(last - argv0) + 1;
                    if (keep > kMaxPath) keep = kMaxPath;
                    std::wmemcpy(argv0copy, argv0, keep);
                    std::wcsncpy(argv0copy + keep, link, kMaxPath + 1);
                    argv0copy[2 * kMaxPath + 1] = L'\0';
                    argv0 = argv0copy;
                }
            }
        }
        // When the name cannot be resolved, for instance because no such file exists, the
        // directory is taken from the unresolved name.
        if (wrealpath(argv0, fullpath)) argv0 = fullpath;
        p = std::wcsrchr(argv0, kSep);
    }
    if (p) {
        // For "/a/b.py" the last slash is at index 2, so n is 3 and drops to 2, giving "/a". For
        // "/x.py" n is 1 and stays, giving "/". A "-c" program, a null argv0 or a name without a
        // slash leaves n at 0, and the entry is an empty string.
        n = p + 1 - argv0;
        if (n > 1) n--;  // no trailing '/', except for the root itself
    }
    return Ref::steal(ZvUnicode_FromWideChar(argv0 ? argv0 : L"", n));
}

}  // namespace

extern "C" {

// Returns a borrowed reference, or null without an exception when the name is missing, the lookup
// failed or there is no sys dictionary yet. The caller's pending exception is put aside so that
// the lookup neither sees nor loses it.
ZvObject* ZvSys_GetObject(const char* name) {
    ZvInterpreterState* interp = current_interp();
    if (!interp || !interp->sys_dict) return nullptr;
    ZvObject *type, *value, *tb;
    ZvErr_Fetch(&type, &value, &tb);
    ZvObject* v = ZvDict_GetItemString(interp->sys_dict, name);
    ZvErr_Clear();
    ZvErr_Restore(type, value, tb);
    return v;
}

int ZvSys_SetObject(const char* name, ZvObject* v) {
    ZvInterpreterState* interp = current_interp();
    ZvObject* sd = interp ? interp->sys_dict : nullptr;
    if (!sd) {
        ZvErr_SetString(ZvExc_RuntimeError, "lost sys module");
        return -1;
    }
    // A null v means delete. Deleting a name that is not there succeeds, so the lookup comes first
    // and only a real lookup error gives -1.
    if (v) return ZvDict_SetItemString(sd, name, v);
    if (!ZvDict_GetItemString(sd, name)) {
        if (ZvErr_Occurred()) return -1;
        return 0;
    }
    return ZvDict_DelItemString(sd, name);
}

void ZvSys_WriteStdout(const char* format, ...) {
    va_list va;
    va_start(va, format);
    mywrite("stdout", stdout, format, va);
    va_end(va);
}

void ZvSys_WriteStderr(const char* format, ...) {
    va_list va;
    va_start(va, format);
    mywrite("stderr", stderr, format, va);
    va_end(va);
}

void ZvSys_SetPath(const wchar_t* path) {
    Ref list = Ref::steal(ZvList_New(0));
    if (list) {
        const wchar_t* start = path ? path : L"";
        // Splits at each colon and keeps empty pieces: "a::b" gives "a", "" and "b", and an empty
        // or null path gives a single empty entry.
        for (;;) {
            const wchar_t* end = std::wcschr(start, kDelim);
            if (!end) end = start + std::wcslen(start);
            Ref item = Ref::steal(ZvUnicode_FromWideChar(start, end - start));
            if (!item || ZvList_Append(list.get(), item.get()) < 0) {
                // Dropping the list sends this failure to the same fatal check as a failure to
                // create it.
                list = Ref();
                break;
            }
            if (*end == L'\0') break;
            start = end + 1;
        }
    }
    if (!list) Zv_FatalError("can't create sys.path");
    if (ZvSys_SetObject("path", list.get()) != 0) Zv_FatalError("can't assign sys.path");
}

// Call ZvSys_SetPath first: the script's directory is put in front of an existing sys.path. If
// there is none, only sys.argv is set. Failures are fatal, since there is no return value to carry
// them.
void ZvSys_SetArgv(int argc, wchar_t** argv) {
    Ref av = make_argv(argc, argv);
    ZvObject* path = ZvSys_GetObject("path");
    if (!av) Zv_FatalError("no mem for sys.argv");
    if (ZvSys_SetObject("argv", av.get()) != 0) Zv_FatalError("can't assign sys.argv");
    if (path) {
        Ref entry = script_directory(argc > 0 && argv ? argv[0] : nullptr);
        if (!entry) Zv_FatalError("no mem for sys.path insertion");
        if (ZvList_Insert(path, 0, entry.get()) < 0) Zv_FatalError("sys.path.insert(0) failed");
    }
}

void ZvSys_ResetWarnOptions(void) {
    if (!warnoptions || !ZvList_Check(warnoptions)) return;
    // Empties the list in place instead of replacing it, so sys.warnoptions, which refers to the
    // same list, is emptied with it.
    ZvList_SetSlice(warnoptions, 0, ZvList_GET_SIZE(warnoptions), nullptr);
}

// May run before the sys module exists; the option waits in the static list until _ZvSys_Init
// publishes it. An option that cannot be converted is left out, and no result tells the caller.
void ZvSys_AddWarnOption(const wchar_t* option) {
    if (!get_warnoptions()) return;
    ZvObject* s = ZvUnicode_FromWideChar(option, -1);
    if (s) {
        ZvList_Append(warnoptions, s);
        Zv_DECREF(s);
    }
}

// Only looks: it does not create the list, so asking has no side effect.
int ZvSys_HasWarnOptions(void) {
    return warnoptions && ZvList_Check(warnoptions) && ZvList_GET_SIZE(warnoptions) > 0 ? 1 : 0;
}

const char* Zv_SubversionRevision(void) {
    svnversion_init();
    return svn_revision;
}

const char* Zv_SubversionShortBranch(void) {
    svnversion_init();
    return shortbranch;
}

// Builds the module and fills its dictionary, returning a new reference, or null with an exception
// set. sys.path and sys.argv are not set here; ZvSys_SetPath and ZvSys_SetArgv add them.
ZvObject* _ZvSys_Init(void) {
    struct stat sb;
    // Reading a program from a directory cannot work, so the process ends here with a message on
    // the C stream, as sys.stderr does not exist yet.
    if (fstat(fileno(stdin), &sb) == 0 && S_ISDIR(sb.st_mode)) {
        std::fputs("Zelvan error: <stdin> is a directory, cannot continue\n", stderr);
        std::exit(1);
    }

    Ref m = Ref::steal(ZvModule_Create2(&sysmodule, ZV_API_VERSION));
    if (!m) return nullptr;
    ZvObject* dict = ZvModule_GetDict(m.get());

    // A failing step does not stop the later ones; the pending error refuses the module.
    auto set = [dict](const char* key, Ref value) {
        // A value that could not be made is skipped, and the exception its maker left is picked up
        // by the check at the end.
        if (value) ZvDict_SetItemString(dict, key, value.get());
    };
    // For objects still owned elsewhere, such as dictionary entries and the warnoptions list.
    // Using Ref::steal on them would give up a reference that this function does not hold.
    auto borrowed = [](ZvObject* o) { return Ref::borrow(o); };

    set("__displayhook__", borrowed(ZvDict_GetItemString(dict, "displayhook")));
    set("__excepthook__", borrowed(ZvDict_GetItemString(dict, "excepthook")));
    set("version", Ref::steal(ZvUnicode_FromString(Zv_GetVersion())));
    set("hexversion", Ref::steal(ZvLong_FromLong(0x030102F0)));
    // Must come before "subversion" is built, which reads branch and svn_revision directly.
    svnversion_init();
    set("subversion", Ref::steal(Zv_BuildValue("(UUU)", "Zelvan", branch, svn_revision)));
    set("dont_write_bytecode", Ref::steal(ZvBool_FromLong(Zv_DontWriteBytecodeFlag)));
    set("api_version", Ref::steal(ZvLong_FromLong(ZV_API_VERSION)));
    set("copyright", Ref::steal(ZvUnicode_FromString(Zv_GetCopyright())));
    set("platform", Ref::steal(ZvUnicode_FromString(Zv_GetPlatform())));
    set("executable", wide_str(Zv_GetProgramFullPath()));
    set("prefix", wide_str(Zv_GetPrefix()));
    set("exec_prefix", wide_str(Zv_GetExecPrefix()));
    set("maxsize", Ref::steal(ZvLong_FromSsize_t(ZV_SSIZE_T_MAX)));
    set("float_info", Ref::steal(ZvFloat_GetInfo()));
    set("int_info", Ref::steal(ZvLong_GetInfo()));
    set("maxunicode", Ref::steal(ZvLong_FromLong(ZvUnicodeUCS2_GetMax())));
    set("builtin_module_names", builtin_module_names());
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    set("byteorder", Ref::steal(ZvUnicode_FromString("big")));
#else
    set("byteorder", Ref::steal(ZvUnicode_FromString("little")));
#endif
    set("warnoptions", borrowed(get_warnoptions()));
    set("version_info", make_version_info());
    set("flags", make_flags());
    set("float_repr_style", Ref::steal(ZvUnicode_FromString("short")));

    // The single check for all the steps above. On failure m goes out of scope and drops the
    // partly filled module.
    if (ZvErr_Occurred()) return nullptr;
    return m.release();
}

}  // extern "C"
