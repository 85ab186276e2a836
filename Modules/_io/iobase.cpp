// _io._IOBase and _io._RawIOBase: the closed marker, line reading, iteration, context
// management and the finaliser that closes a dying stream; read and readall over readinto.
#include <cstring>

#include "io_internal.hpp"

using zv::Ref;

namespace zv::io {

// Presence alone counts: the marker's value is not looked at, so an attribute set to anything
// means closed. An AttributeError is the normal "still open" answer and is cleared; any other
// error stays set for the caller, who must test for -1 before using the result as a flag.
int iobase_is_closed(ZvObject* self) {
    Ref res = Ref::steal(ZvObject_GetAttr(self, closed_marker_name));
    if (res) return 1;
    if (!ZvErr_ExceptionMatches(ZvExc_AttributeError)) return -1;
    ZvErr_Clear();
    return 0;
}

// Visits the dict alone, the one owned reference through which a stream of this layout can be part
// of a cycle.
int iobase_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    Zv_VISIT(reinterpret_cast<ZvIOBaseInstance*>(self)->dict);
    return 0;
}

// Closes before dropping the dict, because close may need attributes kept there and the closed
// marker itself is set as an instance attribute.
int iobase_clear(ZvObject* self) {
    if (_ZvIOBase_finalize(self) < 0) return -1;
    Zv_CLEAR(reinterpret_cast<ZvIOBaseInstance*>(self)->dict);
    return 0;
}

// A growing byte string for line reading.
struct ByteSink {
    // Owned block, freed by the destructor on each return path of the reader. Copying is deleted
    // because two sinks would free the same block.
    char* data = nullptr;
    Zv_ssize_t size = 0;
    Zv_ssize_t cap = 0;
    ByteSink() = default;
    ByteSink(const ByteSink&) = delete;
    ~ByteSink() { ZvMem_Free(data); }
    // Makes room for n more bytes by doubling from 64. With 10 bytes held in a block of 64,
    // appending 100 needs 110, so the capacity goes to 128. When the realloc fails, data still
    // points to the old block, which the destructor frees, and MemoryError is set.
    bool append(const char* p, Zv_ssize_t n) {
        if (size + n > cap) {
            Zv_ssize_t want = cap ? cap : 64;
            while (want < size + n) want *= 2;
            char* grown = static_cast<char*>(ZvMem_Realloc(data, static_cast<size_t>(want)));
            if (!grown) {
                ZvErr_NoMemory();
                return false;
            }
            data = grown;
            cap = want;
        }
        std::memcpy(data + size, p, static_cast<size_t>(n));
        size += n;
        return true;
    }
};

// Yields an empty Ref with an error set on failure. The nullptr owner means the view keeps nothing
// alive, hence the need for release_view once the call is over. The readonly mark and the request
// flags are picked together, so a read-only region is not requested as writable.
Ref region_view(char* data, Zv_ssize_t len, bool readonly) {
    ZvBufferView view;
    if (ZvBuffer_FillInfo(&view, nullptr, data, len, readonly ? 1 : 0, readonly ? ZV_BUF_FULL_RO : ZV_BUF_FULL) < 0)
        return {};
    return Ref::steal(ZvMemoryView_FromBuffer(&view));
}

// The region goes away after the call: whoever kept the view can no longer reach it.
void release_view(ZvObject* view) { _ZvMemoryView_Release(view); }

// Collects a line through the object's own peek and read, looked up by name so that a subclass's
// versions are used. A negative limit means no limit, and a limit of 0 returns empty bytes without
// reading. At end of stream it returns what has been gathered, possibly nothing.
ZvObject* iobase_readline(ZvObject* self, ZvObject* args) {
    Zv_ssize_t limit = -1;
    if (!ZvArg_ParseTuple(args, "|O&:readline", &_ZvIO_ConvertSsize_t, &limit)) return nullptr;
    int has_peek = ZvObject_HasAttrString(self, "peek");
    ByteSink line;
    while (limit < 0 || line.size < limit) {
        // Without peek the line is read byte by byte, since bytes read past the newline could not
        // be given back.
        Zv_ssize_t n = 1;
        if (has_peek) {
            Ref ahead = Ref::steal(ZvObject_CallMethod(self, "peek", "i", 1));
            if (!ahead) return nullptr;
            if (!ZvBytes_Check(ahead.get())) {
                ZvErr_Format(ZvExc_IOError, "peek() should have returned a bytes object, not '%.200s'",
                             Zv_TYPE(ahead.get())->tp_name);
                return nullptr;
            }
            Zv_ssize_t have = ZvBytes_GET_SIZE(ahead.get());
            // An empty peek does not end the line: n stays 1 and the read below decides whether
            // the stream is at its end.
            if (have > 0) {
                const char* p = ZvBytes_AS_STRING(ahead.get());
                const void* nl = std::memchr(p, '\n', static_cast<size_t>(have));
                // Takes the bytes up to and including the newline, or the whole peeked block when
                // it has none. If peek shows "ab\ncd", the newline is at offset 2 and n becomes 3,
                // which leaves "cd" in the stream.
                n = nl ? static_cast<const char*>(nl) - p + 1 : have;
                if (limit >= 0 && n > limit) n = limit;
            }
        }
        Ref b = Ref::steal(ZvObject_CallMethod(self, "read", "n", n));
        if (!b) return nullptr;
        if (!ZvBytes_Check(b.get())) {
            ZvErr_Format(ZvExc_IOError, "read() should have returned a bytes object, not '%.200s'",
                         Zv_TYPE(b.get())->tp_name);
            return nullptr;
        }
        Zv_ssize_t got = ZvBytes_GET_SIZE(b.get());
        if (got == 0) break;
        if (!line.append(ZvBytes_AS_STRING(b.get()), got)) return nullptr;
        // Looking at the last byte is enough, because each request stops at the first newline seen
        // or is a single byte. A read shorter than asked just sends the loop round again.
        if (line.data[line.size - 1] == '\n') break;
    }
    return ZvBytes_FromStringAndSize(line.data, line.size);
}

}  // namespace zv::io

using namespace zv::io;

// Closes the stream if its "closed" attribute says it is open, going through attribute lookup so
// that subclass overrides take part. Returns -1 when an object that came in with count 0 gained a
// new reference during close; the caller must then stop tearing it down. Errors raised here are
// swallowed, as a destructor has no caller to report them to.
extern "C" int _ZvIOBase_finalize(ZvObject* self) {
    // From destruction the count is 0: close may run any code, so the object must be live.
    bool revived = Zv_REFCNT(self) == 0;
    if (revived) Zv_REFCNT(self) = 1;
    ZvObject *type, *value, *tb;
    // Destruction can happen while an exception is on its way up, so that exception is put aside
    // and restored after close has run.
    ZvErr_Fetch(&type, &value, &tb);
    // Starts as closed so that a failed lookup, or a value whose truth cannot be determined, leads
    // to no close call on an object in an unknown state.
    int closed = 1;
    if (ZvObject* res = ZvObject_GetAttr(self, _ZvIO_str_closed)) {
        closed = ZvObject_IsTrue(res);
        Zv_DECREF(res);
        if (closed < 0) closed = 1;
    }
    ZvErr_Clear();
    if (!closed) {
        ZvObject* res = ZvObject_CallMethodObjArgs(self, _ZvIO_str_close, nullptr);
        if (res) Zv_DECREF(res);
        else ZvErr_Clear();
    }
    ZvErr_Restore(type, value, tb);
    if (revived) {
        // Gives back the temporary reference. Anything above 0 now means that close stored the
        // object somewhere.
        if (--Zv_REFCNT(self) != 0) return -1;
    }
    return 0;
}

namespace {

ZvIOBaseInstance* as_base(ZvObject* o) { return reinterpret_cast<ZvIOBaseInstance*>(o); }

// Finalises first, while the object is still whole, since close may run language-level code on it.
// Only when that leaves it dead are the parts taken down.
void iobase_destroy(ZvObject* self) {
    if (_ZvIOBase_finalize(self) < 0) {
        // The object lives on; the class-destruction path of a heap class drops one
        // reference to the class that this object still needs.
        if (ZvType_HasFeature(Zv_TYPE(self), ZV_TYPE_HEAP)) Zv_INCREF(Zv_TYPE(self));
        return;
    }
    // Untracked before its fields go, so that a collection started by the steps below does not
    // visit a half-destroyed object.
    ZvObject_GC_UnTrack(self);
    if (as_base(self)->weak_refs) ZvObject_ClearWeakRefs(self);
    Zv_CLEAR(as_base(self)->dict);
    // Freed through the actual type's slot, as self may be an instance of a subclass.
    Zv_TYPE(self)->tp_free(self);
}

// These three fail until a subclass overrides them; the base has no position, size or descriptor
// of its own.
ZvObject* iobase_seek(ZvObject*, ZvObject*) { return _ZvIO_RaiseUnsupported("seek"); }
ZvObject* iobase_truncate(ZvObject*, ZvObject*) { return _ZvIO_RaiseUnsupported("truncate"); }
ZvObject* iobase_fileno(ZvObject*, ZvObject*) { return _ZvIO_RaiseUnsupported("fileno"); }

// Asks for a move of 0 bytes relative to the current position (whence 1), so a subclass that
// implements seek gets tell with it.
ZvObject* iobase_tell(ZvObject* self, ZvObject*) { return ZvObject_CallMethod(self, "seek", "ii", 0, 1); }

// Has nothing to write out itself, and only refuses when the marker is set. It tests the marker
// and not the "closed" attribute, so a subclass's override of that attribute has no effect here.
ZvObject* iobase_flush(ZvObject* self, ZvObject*) {
    int closed = iobase_is_closed(self);
    if (closed < 0) return nullptr;
    if (closed) {
        ZvErr_SetString(ZvExc_ValueError, "I/O operation on closed file.");
        return nullptr;
    }
    Zv_RETURN_NONE;
}

// A second close returns None without flushing again. The flush must come before the marker is
// set, because iobase_flush raises ValueError on a marked stream.
ZvObject* iobase_close(ZvObject* self, ZvObject*) {
    int closed = iobase_is_closed(self);
    if (closed < 0) return nullptr;
    if (closed) Zv_RETURN_NONE;
    Ref res = Ref::steal(ZvObject_CallMethodObjArgs(self, _ZvIO_str_flush, nullptr));
    // The marker is set whether flush worked or not, keeping its error across the set.
    ZvObject *type, *value, *tb;
    ZvErr_Fetch(&type, &value, &tb);
    // If the marker cannot be set, that error replaces the flush error, whose saved references are
    // dropped here.
    if (ZvObject_SetAttr(self, closed_marker_name, Zv_True) < 0) {
        Zv_XDECREF(type);
        Zv_XDECREF(value);
        Zv_XDECREF(tb);
        return nullptr;
    }
    ZvErr_Restore(type, value, tb);
    // A failed flush is the close's error: the data it could not write is lost.
    if (!res) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* iobase_false(ZvObject*, ZvObject*) {
    Zv_INCREF(Zv_False);
    return Zv_False;
}

// These wrappers pass nullptr and hand the result on as their own return value. The internal
// checks elsewhere pass Zv_True and only test the result, without releasing it.
ZvObject* iobase_check_closed_method(ZvObject* self, ZvObject*) { return _ZvIOBase_check_closed(self, nullptr); }
ZvObject* iobase_check_seekable_method(ZvObject* self, ZvObject*) { return _ZvIOBase_check_seekable(self, nullptr); }
ZvObject* iobase_check_readable_method(ZvObject* self, ZvObject*) { return _ZvIOBase_check_readable(self, nullptr); }
ZvObject* iobase_check_writable_method(ZvObject* self, ZvObject*) { return _ZvIOBase_check_writable(self, nullptr); }

ZvObject* iobase_isatty(ZvObject* self, ZvObject*) {
    if (!_ZvIOBase_check_closed(self, Zv_True)) return nullptr;
    Zv_INCREF(Zv_False);
    return Zv_False;
}

ZvObject* iobase_enter(ZvObject* self, ZvObject*) {
    if (!_ZvIOBase_check_closed(self, Zv_True)) return nullptr;
    Zv_INCREF(self);
    return self;
}

// Ignores the exception details in its arguments. The None from iobase_close counts as false, so
// an exception raised in the with block goes on to the caller.
ZvObject* iobase_exit(ZvObject* self, ZvObject*) {
    return ZvObject_CallMethodObjArgs(self, _ZvIO_str_close, nullptr);
}

// The hint bounds the total size, not the number of lines, and lines are not cut. With a hint of
// 10 and lines of 6 bytes the total goes 6, 12 and reading stops after two lines; a total of
// exactly 10 would read one more.
ZvObject* iobase_readlines(ZvObject* self, ZvObject* args) {
    Zv_ssize_t hint = -1;
    if (!ZvArg_ParseTuple(args, "|O&:readlines", &_ZvIO_ConvertSsize_t, &hint)) return nullptr;
    Ref list = Ref::steal(ZvList_New(0));
    if (!list) return nullptr;
    // No hint, or one of 0 or less, means read to the end: extend iterates over the stream itself.
    if (hint <= 0) {
        Ref res = Ref::steal(ZvObject_CallMethod(list.get(), "extend", "O", self));
        if (!res) return nullptr;
        return list.release();
    }
    Ref it = Ref::steal(ZvObject_GetIter(self));
    if (!it) return nullptr;
    Zv_ssize_t total = 0;
    for (;;) {
        Ref line = Ref::steal(ZvIter_Next(it.get()));
        if (!line) {
            // The iterator gives null both at its end and on failure; only a pending error tells
            // them apart.
            if (ZvErr_Occurred()) return nullptr;
            break;
        }
        if (ZvList_Append(list.get(), line.get()) < 0) return nullptr;
        Zv_ssize_t n = ZvObject_Size(line.get());
        if (n < 0) return nullptr;
        total += n;
        if (total > hint) break;
    }
    return list.release();
}

// Items go to write as they are, with no line ending added. An error stops the loop, and the items
// before it have already been passed to write.
ZvObject* iobase_writelines(ZvObject* self, ZvObject* args) {
    ZvObject* lines;
    if (!ZvArg_ParseTuple(args, "O:writelines", &lines)) return nullptr;
    if (!_ZvIOBase_check_closed(self, Zv_True)) return nullptr;
    Ref it = Ref::steal(ZvObject_GetIter(lines));
    if (!it) return nullptr;
    for (;;) {
        Ref line = Ref::steal(ZvIter_Next(it.get()));
        if (!line) {
            if (ZvErr_Occurred()) return nullptr;
            break;
        }
        Ref res = Ref::steal(ZvObject_CallMethodObjArgs(self, _ZvIO_str_write, line.get(), nullptr));
        if (!res) return nullptr;
    }
    Zv_RETURN_NONE;
}

ZvObject* iobase_closed_get(ZvObject* self, void*) {
    int closed = iobase_is_closed(self);
    if (closed < 0) return nullptr;
    return ZvBool_FromLong(closed);
}

// The stream is its own iterator, so separate loops over it share one position.
ZvObject* iobase_iter(ZvObject* self) {
    if (!_ZvIOBase_check_closed(self, Zv_True)) return nullptr;
    Zv_INCREF(self);
    return self;
}

// Null with no error set ends the iteration, and that is what an empty line from readline gives. A
// blank line still holds its "\n", has size 1 and does not stop the loop.
ZvObject* iobase_iternext(ZvObject* self) {
    Ref line = Ref::steal(ZvObject_CallMethodObjArgs(self, _ZvIO_str_readline, nullptr));
    if (!line) return nullptr;
    Zv_ssize_t n = ZvObject_Size(line.get());
    if (n < 0) return nullptr;
    if (n == 0) return nullptr;
    return line.release();
}

// The three capability queries share one function that answers False, so a subclass has to
// override those it supports.
ZvMethodEntry iobase_methods[] = {
    {"seek", iobase_seek, METH_POSITIONAL, "Change stream position."},
    {"tell", iobase_tell, METH_NO_ARGS, "Return current stream position."},
    {"truncate", iobase_truncate, METH_POSITIONAL, "Truncate file to size bytes."},
    {"flush", iobase_flush, METH_NO_ARGS, "Flush write buffers, if applicable."},
    {"close", iobase_close, METH_NO_ARGS, "Flush and close the IO object."},
    {"seekable", iobase_false, METH_NO_ARGS, "Return whether object supports random access."},
    {"readable", iobase_false, METH_NO_ARGS, "Return whether object was opened for reading."},
    {"writable", iobase_false, METH_NO_ARGS, "Return whether object was opened for writing."},
    {"_checkClosed", iobase_check_closed_method, METH_NO_ARGS, nullptr},
    {"_checkSeekable", iobase_check_seekable_method, METH_NO_ARGS, nullptr},
    {"_checkReadable", iobase_check_readable_method, METH_NO_ARGS, nullptr},
    {"_checkWritable", iobase_check_writable_method, METH_NO_ARGS, nullptr},
    {"fileno", iobase_fileno, METH_NO_ARGS, "Returns underlying file descriptor if one exists."},
    {"isatty", iobase_isatty, METH_NO_ARGS, "Return whether this is an 'interactive' stream."},
    {"__enter__", iobase_enter, METH_NO_ARGS, nullptr},
    {"__exit__", iobase_exit, METH_POSITIONAL, nullptr},
    {"readline", iobase_readline, METH_POSITIONAL, "Read and return a line from the stream."},
    {"readlines", iobase_readlines, METH_POSITIONAL, "Return a list of lines from the stream."},
    {"writelines", iobase_writelines, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// There is no setter, so "closed" is read-only from the language level; close is what changes it.
ZvGetSetEntry iobase_getsets[] = {
    {"closed", iobase_closed_get, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- _RawIOBase ---------------------------------------------------------------------------

ZvObject* rawiobase_read(ZvObject* self, ZvObject* args) {
    Zv_ssize_t n = -1;
    if (!ZvArg_ParseTuple(args, "|n:read", &n)) return nullptr;
    // A negative size goes to readall, which calls read again with the default buffer size, and
    // that ends in readinto. A subclass that supplies readinto therefore gets both methods.
    if (n < 0) return ZvObject_CallMethod(self, "readall", nullptr);
    Ref b = Ref::steal(ZvByteArray_FromStringAndSize(nullptr, n));
    if (!b) return nullptr;
    Ref res = Ref::steal(ZvObject_CallMethodObjArgs(self, _ZvIO_str_readinto, b.get(), nullptr));
    if (!res) return nullptr;
    Zv_ssize_t count = ZvNumber_AsSsize_t(res.get(), ZvExc_ValueError);
    // -1 is also a value readinto could return, so the pending error is checked; a plain -1 falls
    // to the range test below.
    if (count == -1 && ZvErr_Occurred()) return nullptr;
    // A count outside the bytearray (which readinto may even have resized) would expose
    // memory that was never filled.
    if (count < 0 || count > n || count > ZvByteArray_Size(b.get())) {
        ZvErr_Format(ZvExc_IOError, "readinto() returned invalid length %zd (should have been between 0 and %zd)",
                     count, n);
        return nullptr;
    }
    // Copies just the filled part: a request for 10 bytes where readinto reports 4 gives a 4-byte
    // result.
    return ZvBytes_FromStringAndSize(ZvByteArray_AsString(b.get()), count);
}

// Gathers blocks in a list and joins them once at the end, which avoids recopying the data for
// each block. Empty bytes mark the end of the stream; an error from read discards the blocks
// gathered so far.
ZvObject* rawiobase_readall(ZvObject* self, ZvObject*) {
    Ref chunks = Ref::steal(ZvList_New(0));
    if (!chunks) return nullptr;
    for (;;) {
        Ref data = Ref::steal(ZvObject_CallMethod(self, "read", "i", ZV_IO_DEFAULT_BUFFER_SIZE));
        if (!data) return nullptr;
        if (!ZvBytes_Check(data.get())) {
            ZvErr_SetString(ZvExc_TypeError, "read() should return bytes");
            return nullptr;
        }
        if (ZvBytes_GET_SIZE(data.get()) == 0) break;
        if (ZvList_Append(chunks.get(), data.get()) < 0) return nullptr;
    }
    return _ZvBytes_Join(_ZvIO_empty_bytes, chunks.get());
}

ZvMethodEntry rawiobase_methods[] = {
    {"read", rawiobase_read, METH_POSITIONAL, nullptr},
    {"readall", rawiobase_readall, METH_NO_ARGS, "Read until EOF, using multiple read() call."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

extern "C" {

// The dict offset gives instances room for attributes, which iobase_close relies on to set its
// marker, and the weak reference offset matches the field that iobase_destroy clears.
ZvTypeInstance ZvIOBase_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_io._IOBase",
    .tp_basicsize = sizeof(ZvIOBaseInstance),
    .tp_destroy = iobase_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "The abstract base class for all I/O classes, acting on streams of\nbytes.",
    .tp_visit_refs = iobase_traverse,
    .tp_clear_refs = iobase_clear,
    .tp_weakrefoffset = offsetof(ZvIOBaseInstance, weak_refs),
    .tp_iter = iobase_iter,
    .tp_next = iobase_iternext,
    .tp_method_entries = iobase_methods,
    .tp_getset_entries = iobase_getsets,
    .tp_dictoffset = offsetof(ZvIOBaseInstance, dict),
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_GC_Del,
};

// Uses the same instance struct as its base and adds no fields, so the base's visit and clear
// hooks fit unchanged.
ZvTypeInstance ZvRawIOBase_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_io._RawIOBase",
    .tp_basicsize = sizeof(ZvIOBaseInstance),
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "Base class for raw binary I/O.",
    .tp_visit_refs = iobase_traverse,
    .tp_clear_refs = iobase_clear,
    .tp_method_entries = rawiobase_methods,
    .tp_base = &ZvIOBase_Type,
    .tp_free = ZvObject_GC_Del,
};

}  // extern "C"
