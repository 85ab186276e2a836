// The native file API: streams over descriptors through the library io module, line
// reading and text writing on any object with readline/write, descriptors from ints or
// fileno(), and stderrprinter, the writer that serves as sys.stderr during start-up.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

// fd is the raw descriptor that writes go to; a negative value means there is none, and then write
// drops its text and isatty answers False. The object does not own the descriptor: neither close
// nor destruction closes it.
struct StdPrinter {
    ZvObject ob_base;
    int fd;
};

StdPrinter* as_printer(ZvObject* o) { return reinterpret_cast<StdPrinter*>(o); }

// Sets fd to -1 so that it holds a defined value. Calling the type then fails in stdprinter_init;
// working printers come from ZvFile_NewStdPrinter, which goes through neither function.
ZvObject* stdprinter_new(ZvTypeInstance* type, ZvObject*, ZvObject*) {
    ZvObject* self = type->tp_allocate(type, 0);
    if (self) as_printer(self)->fd = -1;
    return self;
}

int stdprinter_init(ZvObject*, ZvObject*, ZvObject*) {
    ZvErr_SetString(ZvExc_TypeError, "cannot create 'stderrprinter' instances");
    return -1;
}

// Makes a single write call and returns the number of bytes it took, which can be less than the
// length of the text; the rest is not retried. Returns None when there is no descriptor or the
// descriptor would block.
ZvObject* stdprinter_write(ZvObject* obj, ZvObject* args) {
    StdPrinter* self = as_printer(obj);
    // Without a descriptor the text goes nowhere, so that reporting an error cannot fail
    // again and again.
    if (self->fd < 0) Zv_RETURN_NONE;
    char* text;
    if (!ZvArg_ParseTuple(args, "s", &text)) return nullptr;
    size_t len = std::strlen(text);
    int fd = self->fd;
    // The thread state is given up so that other threads can run while the call blocks; until it
    // is restored the code touches no object.
    ZvThreadState* saved = ZvEval_SaveThread();
    errno = 0;
    ssize_t n = write(fd, text, len);
    // errno has to be copied before the thread state is restored, since that call may itself
    // change errno; it is put back below for ZvErr_SetFromErrno.
    int saved_errno = errno;
    ZvEval_RestoreThread(saved);
    if (n < 0) {
        if (saved_errno == EAGAIN) Zv_RETURN_NONE;
        errno = saved_errno;
        return ZvErr_SetFromErrno(ZvExc_IOError);
    }
    return ZvLong_FromSsize_t(n);
}

ZvObject* stdprinter_fileno(ZvObject* obj, ZvObject*) { return ZvLong_FromLong(as_printer(obj)->fd); }

// Serves both close and flush. Each write goes straight to the descriptor, so there is nothing to
// flush, and since close has no effect the closed attribute can stay False.
ZvObject* stdprinter_noop(ZvObject*, ZvObject*) { Zv_RETURN_NONE; }

ZvObject* stdprinter_isatty(ZvObject* obj, ZvObject*) {
    int fd = as_printer(obj)->fd;
    if (fd < 0) Zv_RETURN_FALSE;
    ZvThreadState* saved = ZvEval_SaveThread();
    int res = isatty(fd);
    ZvEval_RestoreThread(saved);
    return ZvBool_FromLong(res);
}

ZvObject* stdprinter_repr(ZvObject* obj) {
    char text[64];
    // With a 64-bit address the text takes at most 15 + 11 + 14 + 16 + 1 characters, or 58 bytes
    // with the NUL, so it fits.
    std::snprintf(text, sizeof text, "<stdprinter(fd=%d) object at 0x%zx>", as_printer(obj)->fd,
                  reinterpret_cast<size_t>(obj));
    return ZvUnicode_FromString(text);
}

ZvObject* stdprinter_closed_get(ZvObject*, void*) { Zv_RETURN_FALSE; }
ZvObject* stdprinter_encoding_get(ZvObject*, void*) { Zv_RETURN_NONE; }
ZvObject* stdprinter_mode_get(ZvObject*, void*) { return ZvUnicode_FromString("w"); }

void stdprinter_destroy(ZvObject* obj) { Zv_TYPE(obj)->tp_free(obj); }

ZvMethodEntry stdprinter_methods[] = {
    {"close", stdprinter_noop, METH_NO_ARGS, ""},
    {"flush", stdprinter_noop, METH_NO_ARGS, ""},
    {"fileno", stdprinter_fileno, METH_NO_ARGS, ""},
    {"isatty", stdprinter_isatty, METH_NO_ARGS, ""},
    {"write", stdprinter_write, METH_POSITIONAL, ""},
    {nullptr, nullptr, 0, nullptr},
};

ZvGetSetEntry stdprinter_getsets[] = {
    {"closed", stdprinter_closed_get, nullptr, "True if the file is closed", nullptr},
    {"encoding", stdprinter_encoding_get, nullptr, "Encoding of the file", nullptr},
    {"mode", stdprinter_mode_get, nullptr, "String giving the file mode", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

extern "C" {

ZvTypeInstance ZvStdPrinter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "stderrprinter",
    .tp_basicsize = sizeof(StdPrinter),
    .tp_destroy = stdprinter_destroy,
    .tp_repr = stdprinter_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = stdprinter_methods,
    .tp_getset_entries = stdprinter_getsets,
    .tp_init = stdprinter_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = stdprinter_new,
    .tp_free = ZvObject_Free,
};

// Accepts the descriptors of stdout and stderr; for others it returns NULL without setting an
// exception. The type is readied on demand, so the first printer can be made before anything else
// has readied it.
ZvObject* ZvFile_NewStdPrinter(int fd) {
    if (fd != fileno(stdout) && fd != fileno(stderr)) return nullptr;
    if (!ZvType_HasFeature(&ZvStdPrinter_Type, ZV_TYPE_READY) && ZvType_Ready(&ZvStdPrinter_Type) < 0) return nullptr;
    auto* self = reinterpret_cast<StdPrinter*>(ZvObject_Malloc(sizeof(StdPrinter)));
    if (!self) return ZvErr_NoMemory();
    ZvObject_Init(reinterpret_cast<ZvObject*>(self), &ZvStdPrinter_Type);
    self->fd = fd;
    return reinterpret_cast<ZvObject*>(self);
}

// Calls io.open with the descriptor and returns the stream as a new reference. A failure to import
// or open gives NULL with the error set, while trouble with the name is cleared and does not cost
// the caller the stream.
ZvObject* ZvFile_FromFd(int fd, const char* name, const char* mode, int buffering, const char* encoding,
                        const char* errors, const char* newline, int closefd) {
    Ref io = Ref::steal(ZvImport_ImportModule("io"));
    if (!io) return nullptr;
    Ref stream = Ref::steal(
        ZvObject_CallMethod(io.get(), "open", "isisssi", fd, mode, buffering, encoding, errors, newline, closefd));
    if (!stream) return nullptr;
    io.reset();
    if (name) {
        Ref text = Ref::steal(ZvUnicode_DecodeUTF8(name, static_cast<Zv_ssize_t>(std::strlen(name)), nullptr));
        if (!text) {
            ZvErr_Clear();
            return stream.release();
        }
        if (ZvObject_SetAttrString(stream.get(), "name", text.get()) < 0) ZvErr_Clear();
    }
    return stream.release();
}

// n picks the mode: above 0 it is passed to readline as the size, 0 calls readline without
// arguments, and below 0 does the same but strips the line feed and turns an empty result into
// EOFError. With n >= 0 an empty result is returned as it is.
ZvObject* ZvFile_GetLine(ZvObject* f, int n) {
    if (!f) {
        ZvErr_BadInternalCall();
        return nullptr;
    }
    Ref reader = Ref::steal(ZvObject_GetAttrString(f, "readline"));
    if (!reader) return nullptr;
    Ref args = Ref::steal(n > 0 ? Zv_BuildValue("(i)", n) : ZvTuple_New(0));
    if (!args) return nullptr;
    ZvObject* result = ZvObject_Call(reader.get(), args.get(), nullptr);
    if (!result) return nullptr;
    if (!ZvBytes_Check(result) && !ZvUnicode_Check(result)) {
        Zv_DECREF(result);
        ZvErr_SetString(ZvExc_TypeError, "object.readline() returned non-string");
        return nullptr;
    }
    if (n >= 0) return result;

    // A negative n asks for the line without its line feed; nothing at all is EOF.
    if (ZvBytes_Check(result)) {
        Zv_ssize_t len = ZvBytes_GET_SIZE(result);
        if (len == 0) {
            Zv_DECREF(result);
            ZvErr_SetString(ZvExc_EOFError, "EOF when reading a line");
            return nullptr;
        }
        if (ZvBytes_AS_STRING(result)[len - 1] == '\n') {
            // Resizing in place is allowed while this is the single reference; a shared bytes
            // object must keep its contents, so a shorter copy is made instead.
            if (Zv_REFCNT(result) == 1) {
                if (_ZvBytes_Resize(&result, len - 1) < 0) return nullptr;
            } else {
                ZvObject* shorter = ZvBytes_FromStringAndSize(ZvBytes_AS_STRING(result), len - 1);
                Zv_DECREF(result);
                result = shorter;
            }
        }
        return result;
    }
    Zv_ssize_t len = ZvUnicode_GET_SIZE(result);
    if (len == 0) {
        Zv_DECREF(result);
        ZvErr_SetString(ZvExc_EOFError, "EOF when reading a line");
        return nullptr;
    }
    if (ZvUnicode_AS_UNICODE(result)[len - 1] == '\n') {
        // For a line holding just a line feed the length passed is 0, so a blank line gives an
        // empty string and stays distinct from EOF.
        ZvObject* shorter = ZvUnicode_FromUnicode(ZvUnicode_AS_UNICODE(result), len - 1);
        Zv_DECREF(result);
        result = shorter;
    }
    return result;
}

// ZV_PRINT_RAW selects str(v), otherwise repr(v) is written. What write returns is discarded; 0
// means that nothing was raised, and -1 leaves the exception set.
int ZvFile_WriteObject(ZvObject* v, ZvObject* f, int flags) {
    if (!f) {
        ZvErr_SetString(ZvExc_TypeError, "writeobject with NULL file");
        return -1;
    }
    Ref writer = Ref::steal(ZvObject_GetAttrString(f, "write"));
    if (!writer) return -1;
    Ref value = Ref::steal((flags & ZV_PRINT_RAW) ? ZvObject_Str(v) : ZvObject_Repr(v));
    if (!value) return -1;
    Ref args = Ref::steal(ZvTuple_Pack(1, value.get()));
    if (!args) return -1;
    Ref result = Ref::steal(ZvObject_Call(writer.get(), args.get(), nullptr));
    return result ? 0 : -1;
}

int ZvFile_WriteString(const char* s, ZvObject* f) {
    if (!f) {
        // An exception already pending is kept, as it may explain why f is NULL.
        if (!ZvErr_Occurred()) ZvErr_SetString(ZvExc_SystemError, "null file for ZvFile_WriteString");
        return -1;
    }
    // With an exception pending nothing is written, because the calls below could replace or clear
    // it.
    if (ZvErr_Occurred()) return -1;
    Ref v = Ref::steal(ZvUnicode_DecodeUTF8(s, static_cast<Zv_ssize_t>(std::strlen(s)), nullptr));
    if (!v) return -1;
    return ZvFile_WriteObject(v.get(), f, ZV_PRINT_RAW);
}

int ZvObject_AsFileDescriptor(ZvObject* o) {
    int fd;
    if (ZvLong_Check(o)) {
        fd = static_cast<int>(ZvLong_AsLong(o));
    } else {
        Ref meth = Ref::steal(ZvObject_GetAttrString(o, "fileno"));
        if (!meth) {
            ZvErr_Clear();
            ZvErr_SetString(ZvExc_TypeError, "argument must be an int, or have a fileno() method.");
            return -1;
        }
        Ref res = Ref::steal(ZvObject_CallObject(meth.get(), nullptr));
        if (!res) return -1;
        if (!ZvLong_Check(res.get())) {
            ZvErr_SetString(ZvExc_TypeError, "fileno() returned a non-integer");
            return -1;
        }
        fd = static_cast<int>(ZvLong_AsLong(res.get()));
    }
    // -1 is ambiguous: with an exception set the conversion failed, without one the value really
    // was -1 and gets the ValueError below.
    if (fd == -1 && ZvErr_Occurred()) return -1;
    if (fd < 0) {
        ZvErr_Format(ZvExc_ValueError, "file descriptor cannot be a negative integer (%i)", fd);
        return -1;
    }
    return fd;
}

}  // extern "C"
