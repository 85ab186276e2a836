// The error indicator of the running thread: setting, fetching, matching and
// normalising the current exception, implicit chaining, the canned errors, unraisable
// reports, syntax-error locations, and the fatal error.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

// May be null: Zv_FatalError tests the result before reading the indicator. The functions that
// set, fetch or clear an error dereference it at once, so they need a thread state in place.
inline ZvThreadState* tstate() { return _ZvThreadState_Current; }

// Both tests answer false for null, so callers can pass an optional value without checking it
// first.
inline bool is_exception_class(ZvObject* o) { return o && ZvExceptionClass_Check(o); }
inline bool is_exception_instance(ZvObject* o) { return o && ZvExceptionInstance_Check(o); }

inline ZvBaseExceptionInstance* as_exc(ZvObject* o) { return reinterpret_cast<ZvBaseExceptionInstance*>(o); }

// The constructor arguments for a raw value: () for NULL or None, a tuple as it
// stands, anything else as a 1-tuple.
Ref args_for_value(ZvObject* value) {
    if (!value || value == Zv_None) return Ref::steal(ZvTuple_New(0));
    if (ZvTuple_Check(value)) return Ref::borrow(value);
    return Ref::steal(ZvTuple_Pack(1, value));
}

// Calls the class with the arguments from args_for_value: the value ("a", 2) gives cls("a", 2), 5
// gives cls(5) and None gives cls(). An empty Ref means that the arguments or the call failed.
Ref instantiate(ZvObject* cls, ZvObject* value) {
    Ref args = args_for_value(value);
    if (!args) return {};
    return Ref::steal(ZvEval_CallObjectWithKeywords(cls, args.get(), nullptr));
}

// Before the instance takes the handled exception as its context, cut the link that
// already leads from the context chain back to the instance: the chain stays acyclic.
// A chain that a program made circular without passing through the instance would loop
// forever; a second cursor at half speed notices the loop and ends the walk.
void break_context_cycle(ZvObject* context, ZvObject* instance) {
    ZvObject* o = context;
    ZvObject* slow = context;
    bool step_slow = false;
    for (;;) {
        ZvObject* next = as_exc(o)->context;
        if (!next || !is_exception_instance(next)) return;
        if (next == instance) {
            // The link out of o is cut, not the one out of the instance, which the caller replaces
            // right after this.
            ZvException_SetContext(o, nullptr);
            return;
        }
        o = next;
        // slow moves on every second pass, so within a loop o gains one node on it in two passes
        // and must meet it. It follows links that o has already tested, so it does not step to
        // null.
        if (step_slow) slow = as_exc(slow)->context;
        step_slow = !step_slow;
        if (o == slow) return;
    }
}

// Null until _Zv_SetFatalErrorHook installs a function; Zv_FatalError calls it as its last step
// before the abort.
ZvFatalErrorHook fatal_hook = nullptr;

// The UTF-8 text of a str, or null with no error left behind.
const char* utf8_or_null(ZvObject* s) {
    if (!s || !ZvUnicode_Check(s)) return nullptr;
    const char* text = _ZvUnicode_AsString(s);
    if (!text) ZvErr_Clear();
    return text;
}

}  // namespace

extern "C" {

// Takes over the caller's references to the three objects and drops those of the error being
// replaced. Three nulls empty the indicator, which is how ZvErr_Clear works.
void ZvErr_Restore(ZvObject* type, ZvObject* value, ZvObject* traceback) {
    ZvThreadState* t = tstate();
    // An object of another type is dropped, not stored, so error_traceback holds a real traceback
    // or null. Its reference was handed over with the call and has to be released here.
    if (traceback && Zv_TYPE(traceback) != &ZvTraceBack_Type) {
        Zv_DECREF(traceback);
        traceback = nullptr;
    }
    ZvObject* old_type = t->error_type;
    ZvObject* old_value = t->error_value;
    ZvObject* old_tb = t->error_traceback;
    t->error_type = type;
    t->error_value = value;
    t->error_traceback = traceback;
    // Released last: a destructor run here already sees the new triple.
    Zv_XDECREF(old_type);
    Zv_XDECREF(old_value);
    Zv_XDECREF(old_tb);
}

// Moves the three references out to the caller and leaves the indicator empty. The caller must
// pass them to ZvErr_Restore or release them.
void ZvErr_Fetch(ZvObject** type, ZvObject** value, ZvObject** traceback) {
    ZvThreadState* t = tstate();
    *type = t->error_type;
    *value = t->error_value;
    *traceback = t->error_traceback;
    t->error_type = t->error_value = t->error_traceback = nullptr;
}

void ZvErr_Clear(void) { ZvErr_Restore(nullptr, nullptr, nullptr); }

// The result is borrowed from the thread state: a later clear or restore drops the reference that
// keeps it alive.
ZvObject* ZvErr_Occurred(void) { return tstate()->error_type; }

// Raises exc with a value that may be null, plain or already an instance; the caller keeps its own
// references. A handled exception becomes the context of the new one. Without one, a plain value
// is stored as it stands and becomes an instance only when ZvErr_NormalizeException runs.
void ZvErr_SetObject(ZvObject* exc, ZvObject* value) {
    if (!is_exception_class(exc)) {
        ZvErr_Format(ZvExc_SystemError, "exception %R not a BaseException subclass", exc);
        return;
    }
    Ref val = Ref::borrow(value);
    ZvObject* context = tstate()->handled_value;
    if (context && context != Zv_None) {
        // Keeps the context alive while the constructor runs, since that code could change
        // handled_value. The reference is later passed on to ZvException_SetContext.
        Ref ctx = Ref::borrow(context);
        // The context hangs on an instance, so a plain value has to be built into one now. If that
        // fails, the constructor's error stands in place of exc.
        if (!is_exception_instance(val.get())) {
            Ref inst = instantiate(exc, val.get());
            if (!inst) return;
            val = std::move(inst);
        }
        // Raising the handled exception itself again must not make it its own context.
        if (val.get() != context) {
            break_context_cycle(context, val.get());
            ZvException_SetContext(val.get(), ctx.release());
        }
    }
    // An instance raised again keeps the traceback it already carries.
    ZvObject* tb = is_exception_instance(val.get()) ? ZvException_GetTraceback(val.get()) : nullptr;
    Zv_INCREF(exc);
    ZvErr_Restore(exc, val.release(), tb);
}

void ZvErr_SetNone(ZvObject* exc) { ZvErr_SetObject(exc, nullptr); }

void ZvErr_SetString(ZvObject* exc, const char* message) {
    // If the text cannot be made, exc is still raised, without a message.
    Ref text = Ref::steal(ZvUnicodeUCS2_FromString(message));
    ZvErr_SetObject(exc, text.get());
}

ZvObject* ZvErr_FormatV(ZvObject* exc, const char* format, va_list args) {
    Ref text = Ref::steal(ZvUnicodeUCS2_FromFormatV(format, args));
    ZvErr_SetObject(exc, text.get());
    return nullptr;
}

// The result is null in each case, so a function that returns an object can raise and leave with
// one return statement.
ZvObject* ZvErr_Format(ZvObject* exc, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ZvErr_FormatV(exc, format, args);
    va_end(args);
    return nullptr;
}

// Accepts a class or an instance as err. A tuple matches when one of its items does, and items may
// be tuples too, so (A, (B, C)) is searched in depth. Null on either side gives 0, which lets
// ZvErr_ExceptionMatches be asked when no error is set.
int ZvErr_GivenExceptionMatches(ZvObject* err, ZvObject* exc) {
    if (!err || !exc) return 0;
    if (ZvTuple_Check(exc)) {
        Zv_ssize_t n = ZvTuple_GET_SIZE(exc);
        for (Zv_ssize_t i = 0; i < n; ++i)
            if (ZvErr_GivenExceptionMatches(err, ZvTuple_GET_ITEM(exc, i))) return 1;
        return 0;
    }
    if (is_exception_instance(err)) err = ZvExceptionInstance_Class(err);
    if (is_exception_class(err) && is_exception_class(exc)) {
        // The subtype test may run code; the current exception must survive it.
        ZvObject *t, *v, *tb;
        ZvErr_Fetch(&t, &v, &tb);
        int res = ZvType_IsSubtype(reinterpret_cast<ZvTypeInstance*>(err), reinterpret_cast<ZvTypeInstance*>(exc));
        ZvErr_Restore(t, v, tb);
        return res;
    }
    // Unless both are exception classes, only the identical object matches.
    return err == exc;
}

int ZvErr_ExceptionMatches(ZvObject* exc) { return ZvErr_GivenExceptionMatches(ZvErr_Occurred(), exc); }

// Works on a fetched triple and replaces the caller's references in place: TypeError with the str
// "bad" becomes TypeError with the instance TypeError("bad"). A null type is left alone. If the
// constructor raises, its error takes over the triple and is normalised in turn.
void ZvErr_NormalizeException(ZvObject** ptype, ZvObject** pvalue, ZvObject** ptb) {
    ZvObject* type = *ptype;
    if (!type) return;
    if (!*pvalue) {
        Zv_INCREF(Zv_None);
        *pvalue = Zv_None;
    }
    ZvObject* value = *pvalue;
    if (!is_exception_class(type)) return;
    if (is_exception_instance(value)) {
        ZvObject* cls = ZvExceptionInstance_Class(value);
        if (ZvType_IsSubtype(reinterpret_cast<ZvTypeInstance*>(cls), reinterpret_cast<ZvTypeInstance*>(type))) {
            // The instance may belong to a subclass of the stated type. The type then becomes the
            // instance's own class, so that the two agree.
            if (cls != type) {
                Zv_INCREF(cls);
                *ptype = cls;
                Zv_DECREF(type);
            }
            return;
        }
    }
    // An instance of an unrelated class also gets here and is passed to the constructor as its
    // argument.
    Ref inst = instantiate(type, value);
    if (inst) {
        *pvalue = inst.release();
        Zv_DECREF(value);
        return;
    }
    // Making the instance failed: normalise the new error in its place.
    Zv_DECREF(type);
    Zv_DECREF(value);
    ZvObject* initial_tb = *ptb;
    ZvErr_Fetch(ptype, pvalue, ptb);
    // The new error's own traceback wins; the earlier one fills in only if the new error has none,
    // and is released otherwise.
    if (initial_tb) {
        if (!*ptb) *ptb = initial_tb;
        else Zv_DECREF(initial_tb);
    }
    ZvThreadState* t = tstate();
    // A constructor that raises each time would make this recurse without end, so the depth counts
    // against the recursion limit and the C stack. Past either, the ready-made RuntimeError
    // instance is used, which needs no constructor call.
    if (++t->recursion_level <= Zv_GetRecursionLimit() && !_Zv_CStackLow(t)) {
        ZvErr_NormalizeException(ptype, pvalue, ptb);
        --t->recursion_level;
        return;
    }
    // The test raised the level even though it refused the call, so this path must lower it too.
    --t->recursion_level;
    Zv_XDECREF(*ptype);
    Zv_XDECREF(*pvalue);
    Zv_INCREF(ZvExc_RuntimeError);
    *ptype = ZvExc_RuntimeError;
    Zv_XINCREF(ZvExc_RecursionErrorInst);
    *pvalue = ZvExc_RecursionErrorInst;
}

int ZvErr_BadArgument(void) {
    ZvErr_SetString(ZvExc_TypeError, "bad argument type for built-in operation");
    return 0;
}

// A MemoryError that is already set stays as it is. The ready-made instance spares building a new
// one while memory is short; until it exists, the class is raised without a value.
ZvObject* ZvErr_NoMemory(void) {
    if (ZvErr_ExceptionMatches(ZvExc_MemoryError)) return nullptr;
    if (ZvExc_MemoryErrorInst) {
        // Shared by every thread: a traceback from an earlier use must not show.
        ZvException_SetTraceback(ZvExc_MemoryErrorInst, Zv_None);
        ZvErr_SetObject(ZvExc_MemoryError, ZvExc_MemoryErrorInst);
    } else {
        ZvErr_SetNone(ZvExc_MemoryError);
    }
    return nullptr;
}

// Raises exc with the tuple (errno, message) or (errno, message, filename), which later serves as
// the constructor's arguments, and returns null.
ZvObject* ZvErr_SetFromErrnoWithFilenameObject(ZvObject* exc, ZvObject* filename) {
    // Read first, because the calls below may change errno.
    int err = errno;
    // After an interrupted call, pending signals are looked at first; if that raises, its error is
    // kept and exc is not raised.
    if (err == EINTR && ZvErr_CheckSignals() != 0) return nullptr;
    const char* text = err == 0 ? "Error" : std::strerror(err);
    // The system's message may not be UTF-8 in some locales; "ignore" drops the bytes that do not
    // decode instead of failing.
    Ref message = Ref::steal(ZvUnicodeUCS2_DecodeUTF8(text, static_cast<Zv_ssize_t>(std::strlen(text)), "ignore"));
    if (!message) return nullptr;
    Ref code = Ref::steal(ZvLong_FromLong(err));
    if (!code) return nullptr;
    Ref value = Ref::steal(filename ? ZvTuple_Pack(3, code.get(), message.get(), filename)
                                    : ZvTuple_Pack(2, code.get(), message.get()));
    if (value) ZvErr_SetObject(exc, value.get());
    return nullptr;
}

ZvObject* ZvErr_SetFromErrnoWithFilename(ZvObject* exc, const char* filename) {
    Ref name;
    if (filename) {
        int saved = errno;   // decoding must not disturb the errno being reported
        name = Ref::steal(ZvUnicodeUCS2_FromString(filename));
        // A name that cannot be converted is left out, and the report goes on with two items.
        if (!name) ZvErr_Clear();
        errno = saved;
    }
    return ZvErr_SetFromErrnoWithFilenameObject(exc, name.get());
}

ZvObject* ZvErr_SetFromErrno(ZvObject* exc) { return ZvErr_SetFromErrnoWithFilenameObject(exc, nullptr); }

void _ZvErr_BadInternalCall(const char* filename, int lineno) {
    ZvErr_Format(ZvExc_SystemError, "%s:%d: bad argument to internal function", filename, lineno);
}

void ZvErr_BadInternalCall(void) {
    ZvErr_SetString(ZvExc_SystemError, "bad argument to internal function");
}

// Calls the type object with name, bases and dict. The last dot splits the name: "pkg.mod.Err"
// gives module "pkg.mod" and class "Err". base may be one class or a tuple of them, and null
// stands for ZvExc_Exception.
ZvObject* ZvErr_NewException(const char* name, ZvObject* base, ZvObject* dict) {
    const char* dot = std::strrchr(name, '.');
    if (!dot) {
        ZvErr_SetString(ZvExc_SystemError, "ZvErr_NewException: name must be module.class");
        return nullptr;
    }
    if (!base) base = ZvExc_Exception;
    Ref own_dict;
    if (!dict) {
        own_dict = Ref::steal(ZvDict_New());
        if (!own_dict) return nullptr;
        dict = own_dict.get();
    }
    // An existing __module__ wins. A missing one is stored in the dict in use, so a dict passed by
    // the caller gains the key.
    if (!ZvDict_GetItemString(dict, "__module__")) {
        Ref module = Ref::steal(ZvUnicodeUCS2_FromStringAndSize(name, dot - name));
        if (!module || ZvDict_SetItemString(dict, "__module__", module.get()) < 0) return nullptr;
    }
    Ref bases = ZvTuple_Check(base) ? Ref::borrow(base) : Ref::steal(ZvTuple_Pack(1, base));
    if (!bases) return nullptr;
    Ref class_name = Ref::steal(ZvUnicodeUCS2_FromString(dot + 1));
    if (!class_name) return nullptr;
    Ref args = Ref::steal(ZvTuple_Pack(3, class_name.get(), bases.get(), dict));
    if (!args) return nullptr;
    return ZvEval_CallObjectWithKeywords(reinterpret_cast<ZvObject*>(&ZvType_Type), args.get(), nullptr);
}

// Reports an error that cannot be passed to a caller, then drops it, as in "Exception mod.Err:
// text in obj ignored". Without a usable stderr the error is dropped unreported.
void ZvErr_WriteUnraisable(ZvObject* obj) {
    ZvObject *t, *v, *tb;
    ZvErr_Fetch(&t, &v, &tb);
    ZvObject* f = ZvSys_GetObject("stderr");
    if (f && f != Zv_None) {
        // A failed write leaves its error set: the later text writes then do nothing,
        // while the object writes are still attempted.
        ZvFile_WriteString("Exception ", f);
        if (t) {
            Ref module = Ref::steal(ZvObject_GetAttrString(t, "__module__"));
            if (!module) {
                ZvErr_Clear();
                ZvFile_WriteString("<unknown>", f);
            } else if (const char* modname = utf8_or_null(module.get())) {
                if (std::strcmp(modname, "builtins") != 0) {
                    ZvFile_WriteString(modname, f);
                    ZvFile_WriteString(".", f);
                }
            } else {
                ZvErr_Clear();
            }
            const char* cname = ZvType_Check(t) ? reinterpret_cast<ZvTypeInstance*>(t)->tp_name : nullptr;
            if (cname) {
                // The module has been dealt with above, so a dotted tp_name such as "mod.Err" is
                // cut to "Err".
                const char* last_dot = std::strrchr(cname, '.');
                ZvFile_WriteString(last_dot ? last_dot + 1 : cname, f);
            } else {
                ZvFile_WriteString("<unknown>", f);
            }
            if (v && v != Zv_None) {
                ZvFile_WriteString(": ", f);
                ZvFile_WriteObject(v, f, 0);
            }
        }
        ZvFile_WriteString(" in ", f);
        ZvFile_WriteObject(obj, f, 0);
        ZvFile_WriteString(" ignored\n", f);
        // An error left by a failed write must not escape from the report.
        ZvErr_Clear();
    }
    Zv_XDECREF(t);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
}

// Lines count from 1, and leading blanks are removed. Null means no text: an empty name, a file
// that does not open, or too few lines. ZvErr_SyntaxLocation then leaves the attribute out.
ZvObject* ZvErr_ProgramText(const char* filename, int lineno) {
    if (!filename || !*filename || lineno <= 0) return nullptr;
    FILE* fp = std::fopen(filename, "rb");
    if (!fp) return nullptr;
    constexpr int kBuf = 1000;
    char line[kBuf];
    int seen = 0;
    line[0] = '\0';
    while (seen < lineno) {
        // A marker for a full buffer: a read stores up to 999 characters and a NUL, so index 998
        // holds a character only when the buffer is full. A line of 1500 characters takes two
        // reads but counts once.
        line[kBuf - 2] = '\0';
        if (!Zv_UniversalNewlineFgets(line, kBuf, fp, nullptr)) break;
        // A full buffer whose line has not ended yet: the rest of that line follows.
        if (line[kBuf - 2] != '\0' && line[kBuf - 2] != '\n') continue;
        ++seen;
    }
    std::fclose(fp);
    if (seen < lineno) return nullptr;
    const char* p = line;
    while (*p == ' ' || *p == '\t' || *p == '\f') ++p;
    ZvObject* res = ZvUnicodeUCS2_FromString(p);
    if (!res) ZvErr_Clear();
    return res;
}

// Attaches the place of a syntax error to the current exception. The attributes go on the
// instance, so the triple is normalised first, and it returns to the indicator at the end.
void ZvErr_SyntaxLocation(const char* filename, int lineno) {
    ZvObject *t, *v, *tb;
    ZvErr_Fetch(&t, &v, &tb);
    ZvErr_NormalizeException(&t, &v, &tb);
    // A failed conversion or assignment is cleared, so it cannot replace the error being
    // described.
    auto set = [&](const char* attr, ZvObject* value) {
        if (!value || ZvObject_SetAttrString(v, attr, value) < 0) ZvErr_Clear();
    };
    {
        Ref line = Ref::steal(ZvLong_FromLong(lineno));
        set("lineno", line.get());
    }
    if (filename) {
        Ref name = Ref::steal(ZvUnicodeUCS2_FromString(filename));
        set("filename", name.get());
        Ref text = Ref::steal(ZvErr_ProgramText(filename, lineno));
        if (text) set("text", text.get());
    }
    set("offset", Zv_None);
    // Other types, subclasses of SyntaxError included, may lack these two attributes; only missing
    // ones are added.
    if (t != ZvExc_SyntaxError) {
        if (!ZvObject_HasAttrString(v, "msg")) {
            Ref s = Ref::steal(ZvObject_Str(v));
            set("msg", s.get());
        }
        if (!ZvObject_HasAttrString(v, "print_file_and_line")) set("print_file_and_line", Zv_None);
    }
    ZvErr_Restore(t, v, tb);
}

// Does not return. The message is written and flushed first, so it is out even if printing the
// exception or running the hook goes wrong.
void Zv_FatalError(const char* message) {
    std::fprintf(stderr, "Fatal Zelvan error: %s\n", message);
    std::fflush(stderr);
    ZvThreadState* t = tstate();
    if (t && t->error_type) ZvErr_Print();
    if (fatal_hook) fatal_hook(message);
    std::abort();
}

// Hands back the former hook so that the caller can reinstate it; null removes the hook.
ZvFatalErrorHook _Zv_SetFatalErrorHook(ZvFatalErrorHook hook) {
    ZvFatalErrorHook old = fatal_hook;
    fatal_hook = hook;
    return old;
}

}  // extern "C"
