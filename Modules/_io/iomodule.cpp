// The _io module: its definition and state, the shared names and checks of the stream
// layers, BlockingIOError, UnsupportedOperation and open(), which stacks the layers.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "io_internal.hpp"

using zv::Ref;

extern "C" {
// Shared names for attribute and method lookups. They stay null until _ZvIO_InitNames has run, so
// that call has to succeed before code looks anything up through them. Nothing here releases them
// again.
ZvObject* _ZvIO_str_close;
ZvObject* _ZvIO_str_closed;
ZvObject* _ZvIO_str_decode;
ZvObject* _ZvIO_str_encode;
ZvObject* _ZvIO_str_fileno;
ZvObject* _ZvIO_str_flush;
ZvObject* _ZvIO_str_getstate;
ZvObject* _ZvIO_str_isatty;
ZvObject* _ZvIO_str_newlines;
ZvObject* _ZvIO_str_nl;
ZvObject* _ZvIO_str_read;
ZvObject* _ZvIO_str_read1;
ZvObject* _ZvIO_str_readable;
ZvObject* _ZvIO_str_readinto;
ZvObject* _ZvIO_str_readline;
ZvObject* _ZvIO_str_reset;
ZvObject* _ZvIO_str_seek;
ZvObject* _ZvIO_str_seekable;
ZvObject* _ZvIO_str_setstate;
ZvObject* _ZvIO_str_tell;
ZvObject* _ZvIO_str_truncate;
ZvObject* _ZvIO_str_write;
ZvObject* _ZvIO_str_writable;
ZvObject* _ZvIO_empty_str;
ZvObject* _ZvIO_empty_bytes;
ZvObject* _ZvIO_zero;
}

namespace zv::io {
// Holds the interned "__IOBase_closed", filled by _ZvIO_InitNames together with the names above.
ZvObject* closed_marker_name;
}

namespace {

using namespace zv::io;

// The live module (borrowed: sys.modules owns it); its state is reached from here until
// the state can be found through the interpreter.
ZvObject* live_module = nullptr;
// The class when the module is not live (the streams are usable without the module).
ZvObject* fallback_unsupported = nullptr;

// Reaches the per-module block whose size _ZvIO_Module declares. The traverse and clear hooks test
// the result for null before using it.
ZvIOModuleState* state_of(ZvObject* m) { return static_cast<ZvIOModuleState*>(ZvModule_GetState(m)); }

// ---- open -------------------------------------------------------------------------------

ZvObject* io_open(ZvObject*, ZvObject* args, ZvObject* kwds) {
    static const char* kwlist[] = {"file", "mode", "buffering", "encoding", "errors", "newline", "closefd",
                                   nullptr};
    ZvObject* file;
    const char* mode = "r";
    int buffering = -1, closefd = 1;
    const char *encoding = nullptr, *errors = nullptr, *newline = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "O|sizzzi:open", const_cast<char**>(kwlist), &file, &mode,
                                     &buffering, &encoding, &errors, &newline, &closefd))
        return nullptr;

    // A number is accepted beside str and bytes because a file can also be given as a descriptor.
    // Testing here refuses other types before any stream object exists.
    if (!ZvUnicode_Check(file) && !ZvBytes_Check(file) && !ZvNumber_Check(file)) {
        ZvErr_Format(ZvExc_TypeError, "invalid file: %R", file);
        return nullptr;
    }

    bool reading = false, writing = false, appending = false, updating = false;
    bool text = false, binary = false, universal = false;
    // Each character sets one flag, so the order of characters in the mode does not matter: "rb"
    // and "br" give the same flags.
    for (size_t i = 0; mode[i]; i++) {
        char c = mode[i];
        switch (c) {
        case 'r': reading = true; break;
        case 'w': writing = true; break;
        case 'a': appending = true; break;
        case '+': updating = true; break;
        case 't': text = true; break;
        case 'b': binary = true; break;
        // 'U' implies reading, so a plain "U" opens for reading, and "rU" sets the reading flag
        // twice without counting as two modes further down.
        case 'U': universal = true; reading = true; break;
        default: goto invalid_mode;
        }
        // A character given twice is refused like an unknown one.
        if (std::strchr(mode + i + 1, c)) goto invalid_mode;
        continue;
    invalid_mode:
        ZvErr_Format(ZvExc_ValueError, "invalid mode: '%s'", mode);
        return nullptr;
    }

    // The raw layer gets a mode without 't', 'b' and 'U'. At most four letters are written here,
    // because the exclusive modes are not checked until later, and the closing 0 makes five, which
    // fits in the six places.
    char rawmode[6];
    char* m = rawmode;
    if (reading) *m++ = 'r';
    if (writing) *m++ = 'w';
    if (appending) *m++ = 'a';
    if (updating) *m++ = '+';
    *m = '\0';

    if (universal && (writing || appending)) {
        ZvErr_SetString(ZvExc_ValueError, "can't use U and writing mode at once");
        return nullptr;
    }
    if (text && binary) {
        ZvErr_SetString(ZvExc_ValueError, "can't have text and binary mode at once");
        return nullptr;
    }
    // Adding the flags up catches every combination of two or three, such as "rw" or "wa". The '+'
    // is not counted, so "r+" has a sum of 1 and passes.
    if (int(reading) + int(writing) + int(appending) > 1) {
        ZvErr_SetString(ZvExc_ValueError, "must have exactly one of read/write/append mode");
        return nullptr;
    }
    // Encoding, errors and newline matter to the text wrapper alone, which binary mode does not
    // build. Giving one of them is therefore reported instead of being ignored.
    if (binary && encoding) {
        ZvErr_SetString(ZvExc_ValueError, "binary mode doesn't take an encoding argument");
        return nullptr;
    }
    if (binary && errors) {
        ZvErr_SetString(ZvExc_ValueError, "binary mode doesn't take an errors argument");
        return nullptr;
    }
    if (binary && newline) {
        ZvErr_SetString(ZvExc_ValueError, "binary mode doesn't take a newline argument");
        return nullptr;
    }

    Ref raw = Ref::steal(ZvObject_CallFunction(as_obj(&ZvFileIO_Type), "Osi", file, rawmode, closefd));
    if (!raw) return nullptr;
    // Keeps the mode as the caller wrote it, for the attribute set on the text wrapper at the end.
    // It is made before rawmode's shortened form is all that the layers know.
    Ref modeobj = Ref::steal(ZvUnicode_FromString(mode));
    if (!modeobj) return nullptr;

    long isatty;
    {
        Ref res = Ref::steal(ZvObject_CallMethodObjArgs(raw.get(), _ZvIO_str_isatty, nullptr));
        if (!res) return nullptr;
        // The answer is read as a number, so -1 is an error only when an exception is also set.
        isatty = ZvLong_AsLong(res.get());
        if (isatty == -1 && ZvErr_Occurred()) return nullptr;
    }

    // Has to be worked out before the next block, which overwrites buffering and with it the
    // difference between 1, a negative value and a real size. Line buffering is on for an explicit
    // 1, or for a terminal when no size was chosen.
    bool line_buffering = buffering == 1 || (buffering < 0 && isatty);
    // Neither 1 nor a negative value is a buffer size, so both are replaced. The default is put in
    // first and the file's preferred block size takes over if fstat succeeds; a failing fstat is
    // no error and leaves the default in place.
    if (buffering == 1 || buffering < 0) {
        buffering = ZV_IO_DEFAULT_BUFFER_SIZE;
        Ref res = Ref::steal(ZvObject_CallMethodObjArgs(raw.get(), _ZvIO_str_fileno, nullptr));
        if (!res) return nullptr;
        long fd = ZvLong_AsLong(res.get());
        if (fd == -1 && ZvErr_Occurred()) return nullptr;
        struct stat st;
        if (fstat(static_cast<int>(fd), &st) == 0) buffering = static_cast<int>(st.st_blksize);
    }
    if (buffering < 0) {
        ZvErr_SetString(ZvExc_ValueError, "invalid buffering size");
        return nullptr;
    }

    // Zero means no buffer. In binary mode the raw stream itself is the result, while text needs a
    // buffered object beneath it and is refused.
    if (buffering == 0) {
        if (binary) return raw.release();
        ZvErr_SetString(ZvExc_ValueError, "can't have unbuffered text I/O");
        return nullptr;
    }

    // Updating is tested first because "r+", "w+" and "a+" all need a buffer that both reads and
    // writes. After that, "w" and "a" share the writer, and what remains is a reader.
    ZvTypeInstance* cls = updating                ? &ZvBufferedRandom_Type
                          : (writing || appending) ? &ZvBufferedWriter_Type
                                                   : &ZvBufferedReader_Type;
    Ref buffer = Ref::steal(ZvObject_CallFunction(as_obj(cls), "Oi", raw.get(), buffering));
    if (!buffer) return nullptr;
    // From here the buffer stands for the whole stack, so the local hold on the raw stream is
    // given up.
    raw.reset();
    if (binary) return buffer.release();

    // Null encoding, errors or newline are passed through the "s" codes as they are, which leaves
    // the choice of defaults to the wrapper.
    Ref wrapper = Ref::steal(ZvObject_CallFunction(as_obj(&ZvTextIOWrapper_Type), "Osssi", buffer.get(),
                                                   encoding, errors, newline, line_buffering ? 1 : 0));
    if (!wrapper) return nullptr;
    buffer.reset();
    // Stores the caller's mode text, so a file opened with "rU" shows "rU" and not the "r" given
    // to the raw layer.
    if (ZvObject_SetAttrString(wrapper.get(), "mode", modeobj.get()) < 0) return nullptr;
    return wrapper.release();
}

ZvMethodEntry module_methods[] = {
    {"open", reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(io_open)), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "open(file, mode='r', buffering=-1, encoding=None, errors=None, newline=None, closefd=True)"
     " -> file object\n\nOpen file and return a stream. Raise IOError upon failure."},
    {nullptr, nullptr, 0, nullptr},
};

// Reports the objects owned by the module state to the garbage collector. Until the init function
// has set initialized, the fields may be only partly filled, so nothing is visited. A nonzero
// result from visit ends the walk and is handed back.
int module_traverse(ZvObject* m, ZvVisitFn visit, void* arg) {
    ZvIOModuleState* st = state_of(m);
    if (!st || !st->initialized) return 0;
    for (ZvObject* o : {st->os_module, st->locale_module, st->unsupported_operation}) {
        if (o) {
            if (int r = visit(o, arg)) return r;
        }
    }
    return 0;
}

// Drops the same three references that module_traverse reports; a field added to the state has to
// appear in both. Zv_CLEAR nulls each field, so a second call, such as the one from module_free,
// finds nothing left to release.
int module_clear(ZvObject* m) {
    ZvIOModuleState* st = state_of(m);
    if (!st || !st->initialized) return 0;
    Zv_CLEAR(st->os_module);
    Zv_CLEAR(st->locale_module);
    Zv_CLEAR(st->unsupported_operation);
    return 0;
}

// live_module holds no reference of its own, so it has to be reset here, or _ZvIO_GetState would
// follow a pointer to a freed module. The comparison keeps a newer module's pointer intact when an
// older one is freed.
void module_free(void* m) {
    module_clear(static_cast<ZvObject*>(m));
    if (live_module == m) live_module = nullptr;
}

// ---- BlockingIOError ----------------------------------------------------------------------

int blockingioerror_init(ZvObject* self, ZvObject* args, ZvObject* kwds) {
    auto* e = reinterpret_cast<ZvBlockingIOErrorInstance*>(self);
    e->written = 0;
    ZvObject *myerrno = nullptr, *strerror = nullptr;
    Zv_ssize_t written = 0;
    if (!ZvArg_ParseTuple(args, "OO|n:BlockingIOError", &myerrno, &strerror, &written)) return -1;
    // IOError's initializer gets just the first two arguments. With the count included it would
    // see three values and could take the third for something else.
    Ref baseargs = Ref::steal(ZvTuple_Pack(2, myerrno, strerror));
    if (!baseargs) return -1;
    if (reinterpret_cast<ZvTypeInstance*>(ZvExc_IOError)->tp_init(self, baseargs.get(), kwds) < 0) return -1;
    e->written = written;
    return 0;
}

// Exposes the count as a plain writable member read straight from the struct, with no getter in
// between.
ZvMemberEntry blockingioerror_members[] = {
    {"characters_written", ZV_MEMBER_SSIZE, offsetof(ZvBlockingIOErrorInstance, written), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// One class to ready and publish: the attribute name in the module, the static type, and the base
// to set before readying. A null base leaves the type's own tp_base as it is.
struct TypeRow {
    const char* name;
    ZvTypeInstance* type;
    ZvTypeInstance* base;
};

// The classes in the order they are readied; each concrete class gets its base first.
const TypeRow type_rows[] = {
    {"_IOBase", &ZvIOBase_Type, nullptr},
    {"_RawIOBase", &ZvRawIOBase_Type, nullptr},
    {"_BufferedIOBase", &ZvBufferedIOBase_Type, nullptr},
    {"_TextIOBase", &ZvTextIOBase_Type, nullptr},
    {"FileIO", &ZvFileIO_Type, &ZvRawIOBase_Type},
    {"BytesIO", &ZvBytesIO_Type, &ZvBufferedIOBase_Type},
    {"StringIO", &ZvStringIO_Type, &ZvTextIOBase_Type},
    {"BufferedReader", &ZvBufferedReader_Type, &ZvBufferedIOBase_Type},
    {"BufferedWriter", &ZvBufferedWriter_Type, &ZvBufferedIOBase_Type},
    {"BufferedRWPair", &ZvBufferedRWPair_Type, &ZvBufferedIOBase_Type},
    {"BufferedRandom", &ZvBufferedRandom_Type, &ZvBufferedIOBase_Type},
    {"TextIOWrapper", &ZvTextIOWrapper_Type, &ZvTextIOBase_Type},
    {"IncrementalNewlineDecoder", &ZvIncrementalNewlineDecoder_Type, nullptr},
};

// The base has to be in place before ZvType_Ready, which inherits slots from it. Both the module
// init and prepare_standalone come through here, so a row can be readied more than once with the
// same base.
int ready_row(const TypeRow& r) {
    if (r.base) r.type->tp_base = r.base;
    return ZvType_Ready(r.type);
}

// Makes the class as type(name, (ValueError, IOError), {}) does.
Ref make_unsupported_operation() {
    return Ref::steal(ZvObject_CallFunction(as_obj(&ZvType_Type), "s(OO){}", "UnsupportedOperation",
                                            ZvExc_ValueError, ZvExc_IOError));
}

}  // namespace

extern "C" {

// tp_base is absent because ZvExc_IOError is a pointer read at run time; ZvInit__io and
// prepare_standalone set it before readying the type.
ZvTypeInstance _ZvExc_BlockingIOError = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "BlockingIOError",
    .tp_basicsize = sizeof(ZvBlockingIOErrorInstance),
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "Exception raised when I/O would block on a non-blocking I/O stream",
    .tp_member_entries = blockingioerror_members,
    .tp_init = blockingioerror_init,
};
ZvObject* ZvExc_BlockingIOError = reinterpret_cast<ZvObject*>(&_ZvExc_BlockingIOError);

ZvModuleDef _ZvIO_Module = {
    ZvModuleDefHead_INIT,
    "io",
    "The io module provides the Zelvan interfaces to stream handling. The\n"
    "builtin open function is defined in this module.\n",
    sizeof(ZvIOModuleState),
    module_methods,
    nullptr,
    module_traverse,
    module_clear,
    module_free,
};

ZvIOModuleState* _ZvIO_GetState(void) { return live_module ? state_of(live_module) : nullptr; }

// Sets the exception and returns null, so a caller can end with it in one return statement. The
// class comes from the live module if there is one, then from prepare_standalone's copy, and as a
// last resort is plain IOError, which UnsupportedOperation also derives from.
ZvObject* _ZvIO_RaiseUnsupported(const char* name) {
    ZvIOModuleState* st = _ZvIO_GetState();
    ZvObject* cls = st && st->unsupported_operation ? st->unsupported_operation : fallback_unsupported;
    ZvErr_SetString(cls ? cls : ZvExc_IOError, name);
    return nullptr;
}

// Fills the shared objects once. _ZvIO_zero is created last and serves as the mark that all is
// done, so anything added here belongs before it. After a failure the next call skips slots
// already filled and goes on with the rest.
int _ZvIO_InitNames(void) {
    if (_ZvIO_zero) return 0;
    struct Name {
        ZvObject** slot;
        const char* text;
    };
    const Name names[] = {
        {&_ZvIO_str_close, "close"},       {&_ZvIO_str_closed, "closed"},
        {&_ZvIO_str_decode, "decode"},     {&_ZvIO_str_encode, "encode"},
        {&_ZvIO_str_fileno, "fileno"},     {&_ZvIO_str_flush, "flush"},
        {&_ZvIO_str_getstate, "getstate"}, {&_ZvIO_str_isatty, "isatty"},
        {&_ZvIO_str_newlines, "newlines"}, {&_ZvIO_str_nl, "\n"},
        {&_ZvIO_str_read, "read"},         {&_ZvIO_str_read1, "read1"},
        {&_ZvIO_str_readable, "readable"}, {&_ZvIO_str_readinto, "readinto"},
        {&_ZvIO_str_readline, "readline"}, {&_ZvIO_str_reset, "reset"},
        {&_ZvIO_str_seek, "seek"},         {&_ZvIO_str_seekable, "seekable"},
        {&_ZvIO_str_setstate, "setstate"}, {&_ZvIO_str_tell, "tell"},
        {&_ZvIO_str_truncate, "truncate"}, {&_ZvIO_str_write, "write"},
        {&_ZvIO_str_writable, "writable"}, {&zv::io::closed_marker_name, "__IOBase_closed"},
    };
    for (const Name& n : names) {
        if (*n.slot) continue;
        if (!(*n.slot = ZvUnicode_InternFromString(n.text))) return -1;
    }
    if (!_ZvIO_empty_str && !(_ZvIO_empty_str = ZvUnicode_FromStringAndSize(nullptr, 0))) return -1;
    if (!_ZvIO_empty_bytes && !(_ZvIO_empty_bytes = ZvBytes_FromStringAndSize(nullptr, 0))) return -1;
    if (!(_ZvIO_zero = ZvLong_FromLong(0))) return -1;
    return 0;
}

// Builds the module and sets initialized and live_module as the very last steps. Until then the
// collector hooks skip the state and _ZvIO_GetState does not hand this module out.
ZvObject* ZvInit__io(void) {
    Ref m = Ref::steal(ZvModule_Create2(&_ZvIO_Module, ZV_API_VERSION));
    if (!m) return nullptr;
    ZvIOModuleState* st = state_of(m.get());
    st->initialized = 0;

    st->os_module = ZvImport_ImportModule("os");
    if (!st->os_module) return nullptr;
    if (ZvModule_AddIntConstant(m.get(), "DEFAULT_BUFFER_SIZE", ZV_IO_DEFAULT_BUFFER_SIZE) < 0) return nullptr;

    Ref unsupported = make_unsupported_operation();
    if (!unsupported) return nullptr;
    // Two owners need two references: this one goes to the state, and the one released on the next
    // line goes to the module's dictionary.
    st->unsupported_operation = Ref::borrow(unsupported.get()).release();
    if (ZvModule_AddObject(m.get(), "UnsupportedOperation", unsupported.release()) < 0) return nullptr;

    _ZvExc_BlockingIOError.tp_base = reinterpret_cast<ZvTypeInstance*>(ZvExc_IOError);
    if (ZvType_Ready(&_ZvExc_BlockingIOError) < 0) return nullptr;
    // ZvModule_AddObject takes over a reference. The type is static, so it gets an extra one here
    // that the module can give up later.
    Zv_INCREF(ZvExc_BlockingIOError);
    if (ZvModule_AddObject(m.get(), "BlockingIOError", ZvExc_BlockingIOError) < 0) return nullptr;

    for (const TypeRow& r : type_rows) {
        if (ready_row(r) < 0) return nullptr;
        Zv_INCREF(r.type);
        if (ZvModule_AddObject(m.get(), r.name, as_obj(r.type)) < 0) return nullptr;
    }

    if (_ZvIO_InitNames() < 0) return nullptr;
    st->initialized = 1;
    live_module = m.get();
    return m.release();
}

// Looks up "closed" as an attribute, so a subclass that overrides it is respected. If its truth
// value cannot be determined, that error is replaced and the stream counts as closed. Passing
// Zv_True as arg marks an internal call, which gets None without a new reference and must not
// release it.
ZvObject* _ZvIOBase_check_closed(ZvObject* self, ZvObject* arg) {
    Ref res = Ref::steal(ZvObject_GetAttr(self, _ZvIO_str_closed));
    if (!res) return nullptr;
    int closed = ZvObject_IsTrue(res.get());
    if (closed != 0) {
        if (closed < 0) ZvErr_Clear();
        ZvErr_SetString(ZvExc_ValueError, "I/O operation on closed file.");
        return nullptr;
    }
    if (arg == Zv_True) return Zv_None;
    Zv_RETURN_NONE;
}

}  // extern "C"

namespace {

// Shared body of the three checks below: calls the named method and accepts only the True object
// itself, so a result of 1 fails with IOError. When arg is Zv_True the reference is dropped before
// returning, so internal callers just test for null; the returned pointer stays valid because True
// is a lasting singleton.
ZvObject* check_method(ZvObject* self, ZvObject* arg, ZvObject* name, const char* message) {
    ZvObject* res = ZvObject_CallMethodObjArgs(self, name, nullptr);
    if (!res) return nullptr;
    if (res != Zv_True) {
        Zv_DECREF(res);
        ZvErr_SetString(ZvExc_IOError, message);
        return nullptr;
    }
    if (arg == Zv_True) Zv_DECREF(res);
    return res;
}

}  // namespace

extern "C" {

ZvObject* _ZvIOBase_check_seekable(ZvObject* self, ZvObject* arg) {
    return check_method(self, arg, _ZvIO_str_seekable, "File or stream is not seekable.");
}
ZvObject* _ZvIOBase_check_readable(ZvObject* self, ZvObject* arg) {
    return check_method(self, arg, _ZvIO_str_readable, "File or stream is not readable.");
}
ZvObject* _ZvIOBase_check_writable(ZvObject* self, ZvObject* arg) {
    return check_method(self, arg, _ZvIO_str_writable, "File or stream is not writable.");
}

// A converter for argument parsing: 1 means success, 0 means an exception is set. None becomes -1,
// the value for "no limit", and result is written only on success, so the caller's default
// survives a failure.
int _ZvIO_ConvertSsize_t(ZvObject* obj, void* result) {
    Zv_ssize_t limit;
    if (obj == Zv_None) {
        limit = -1;
    } else if (ZvNumber_Check(obj)) {
        limit = ZvNumber_AsSsize_t(obj, ZvExc_OverflowError);
        if (limit == -1 && ZvErr_Occurred()) return 0;
    } else {
        ZvErr_Format(ZvExc_TypeError, "integer argument expected, got '%.200s'", Zv_TYPE(obj)->tp_name);
        return 0;
    }
    *static_cast<Zv_ssize_t*>(result) = limit;
    return 1;
}

// Converts to a file offset. A value that does not fit raises exc if one is given; with a null exc
// it is clamped instead, so 2**70 gives INT64_MAX and -2**70 gives INT64_MIN. A return of -1 may
// be a real value, so callers have to check for a pending exception.
Zv_off_t ZvNumber_AsOff_t(ZvObject* obj, ZvObject* exc) {
    Ref value = Ref::steal(ZvNumber_Index(obj));
    if (!value) return -1;
    int overflow = 0;
    long long result = ZvLong_AsLongAndOverflow(value.get(), &overflow);
    if (result == -1 && ZvErr_Occurred()) return -1;
    if (overflow == 0) return result;
    if (exc) {
        ZvErr_Format(exc, "cannot fit '%.200s' into an offset-sized integer", Zv_TYPE(obj)->tp_name);
        return -1;
    }
    return overflow < 0 ? INT64_MIN : INT64_MAX;
}

}  // extern "C"

namespace zv::io {

// The streams work before (and without) the module: the types are readied and the class
// made on first need.
int prepare_standalone() {
    if (_ZvIO_InitNames() < 0) return -1;
    if (!fallback_unsupported) {
        Ref cls = make_unsupported_operation();
        if (!cls) return -1;
        fallback_unsupported = cls.release();
    }
    if (!_ZvExc_BlockingIOError.tp_base) _ZvExc_BlockingIOError.tp_base = reinterpret_cast<ZvTypeInstance*>(ZvExc_IOError);
    if (ZvType_Ready(&_ZvExc_BlockingIOError) < 0) return -1;
    for (const TypeRow& r : type_rows) {
        if (ready_row(r) < 0) return -1;
    }
    return 0;
}

}  // namespace zv::io
