// _io.BytesIO: a binary stream over a growable byte buffer in memory. Writing past the end
// fills the gap with zero bytes.
#include <cstring>

#include "io_internal.hpp"

using zv::Ref;
using namespace zv::io;

namespace {

// Keeps a byte stream in one heap block and serves reads, writes, seeks and line iteration from
// it. Three numbers describe the state: buf_size is the room allocated, string_size the part that
// counts as contents, and pos the next offset, which may lie past the contents. Writes go through
// write_bytes, which calls resize_buffer when room runs out, while readline, readlines and
// iteration share get_line. A null buf marks a closed stream, so the methods that touch the data
// test for it first.
ZvBytesIOInstance* as_bio(ZvObject* o) { return reinterpret_cast<ZvBytesIOInstance*>(o); }

// There is no separate flag for closed: buf alone decides, so it must stay non-null while the
// stream is open, even when the stream is empty.
bool closed_check(ZvBytesIOInstance* self) {
    if (self->buf) return false;
    ZvErr_SetString(ZvExc_ValueError, "I/O operation on closed file.");
    return true;
}

#define CHECK_CLOSED(self)                      \
    do {                                        \
        if (closed_check(self)) return nullptr; \
    } while (0)

// Makes room for size bytes, or shrinks the storage when size is below half of it.
int resize_buffer(ZvBytesIOInstance* self, size_t size) {
    size_t alloc = self->buf_size;
    if (size > static_cast<size_t>(ZV_SSIZE_T_MAX)) {
        ZvErr_SetString(ZvExc_OverflowError, "new buffer size too large");
        return -1;
    }
    // With 100 bytes allocated, size 40 moves to a block of 41 bytes, while size 60 takes the next
    // branch and changes nothing.
    if (size < alloc / 2) {
        alloc = size + 1;
    } else if (size < alloc) {
        return 0;
    } else if (static_cast<double>(size) <= static_cast<double>(alloc) * 1.125) {
        // A request slightly above the present room gets about an eighth extra, so a run of small
        // appends does not reallocate each time. With 100 bytes allocated and 101 wanted, the
        // block becomes 101 + 12 + 6 = 119 bytes. A bigger jump gets just size + 1.
        alloc = size + (size >> 3) + (size < 9 ? 3 : 6);
    } else {
        alloc = size + 1;
    }
    char* grown = static_cast<char*>(ZvMem_Realloc(self->buf, alloc));
    // buf and buf_size change only once the new block is there, so a failed request leaves both as
    // they were.
    if (!grown) {
        ZvErr_NoMemory();
        return -1;
    }
    self->buf = grown;
    self->buf_size = alloc;
    return 0;
}

Zv_ssize_t write_bytes(ZvBytesIOInstance* self, const char* data, Zv_ssize_t len) {
    // Both operands are cast before the addition: after a seek, pos can be close to the signed
    // maximum, where a signed sum would overflow. The unsigned sum fits, and resize_buffer refuses
    // it if it is too large.
    if (static_cast<size_t>(self->pos) + static_cast<size_t>(len) > self->buf_size) {
        if (resize_buffer(self, static_cast<size_t>(self->pos) + static_cast<size_t>(len)) < 0) return -1;
    }
    // The bytes between the old end and pos hold whatever the block contained, possibly data cut
    // off by truncate, so they are cleared. With string_size 3, pos 10 and len 2, offsets 3 to 9
    // become zero and string_size ends at 12.
    if (self->pos > self->string_size) {
        std::memset(self->buf + self->string_size, 0, static_cast<size_t>(self->pos - self->string_size));
    }
    std::memcpy(self->buf + self->pos, data, static_cast<size_t>(len));
    self->pos += len;
    if (self->string_size < self->pos) self->string_size = self->pos;
    return len;
}

// The line at pos: its start and length (line feed included); advances pos.
Zv_ssize_t get_line(ZvBytesIOInstance* self, char** start) {
    // Past the end, avail would be negative and turn into a huge count for memchr. This is the one
    // case that returns 0, which callers use as the end mark.
    if (self->pos >= self->string_size) {
        *start = self->buf + self->string_size;
        return 0;
    }
    char* s = self->buf + self->pos;
    Zv_ssize_t avail = self->string_size - self->pos;
    const void* nl = std::memchr(s, '\n', static_cast<size_t>(avail));
    // The + 1 takes in the line feed. If the contents are ab, a line feed and cd, successive calls
    // return 3, 2 and 0.
    Zv_ssize_t n = nl ? static_cast<const char*>(nl) - s + 1 : avail;
    *start = s;
    self->pos += n;
    return n;
}

// Size arguments: an int, or None (not given: -1 with *given false).
bool parse_size(ZvObject* arg, Zv_ssize_t* size) {
    if (!arg || arg == Zv_None) {
        *size = -1;
        return true;
    }
    if (ZvLong_Check(arg)) {
        *size = ZvLong_AsSsize_t(arg);
        // -1 is a valid argument as well as the conversion's error value, so only a pending
        // exception tells them apart.
        return !(*size == -1 && ZvErr_Occurred());
    }
    ZvErr_Format(ZvExc_TypeError, "integer argument expected, got '%s'", Zv_TYPE(arg)->tp_name);
    return false;
}

ZvObject* bytesio_true(ZvObject*, ZvObject*) {
    Zv_INCREF(Zv_True);
    return Zv_True;
}

ZvObject* bytesio_flush(ZvObject*, ZvObject*) { Zv_RETURN_NONE; }

ZvObject* bytesio_isatty(ZvObject* obj, ZvObject*) {
    CHECK_CLOSED(as_bio(obj));
    Zv_INCREF(Zv_False);
    return Zv_False;
}

ZvObject* bytesio_tell(ZvObject* obj, ZvObject*) {
    CHECK_CLOSED(as_bio(obj));
    return ZvLong_FromSsize_t(as_bio(obj)->pos);
}

// Takes the contents from offset 0 whatever pos is, and leaves pos alone. The bytes from
// string_size up to buf_size are spare room and stay out.
ZvObject* bytesio_getvalue(ZvObject* obj, ZvObject*) {
    ZvBytesIOInstance* self = as_bio(obj);
    CHECK_CLOSED(self);
    return ZvBytes_FromStringAndSize(self->buf, self->string_size);
}

ZvObject* bytesio_read(ZvObject* obj, ZvObject* args) {
    ZvBytesIOInstance* self = as_bio(obj);
    CHECK_CLOSED(self);
    ZvObject* arg = Zv_None;
    if (!ZvArg_ParseTuple(args, "|O:read", &arg)) return nullptr;
    Zv_ssize_t size;
    if (!parse_size(arg, &size)) return nullptr;
    Zv_ssize_t avail = self->string_size - self->pos;
    // With 10 bytes of contents and pos 7, read(5) returns 3 bytes. With pos 12, avail is -2 and
    // becomes 0, otherwise the addition below would move pos backwards.
    if (size < 0 || size > avail) {
        size = avail;
        if (size < 0) size = 0;
    }
    // pos may lie beyond the end; nothing is read from there.
    char* start = size > 0 ? self->buf + self->pos : self->buf;
    self->pos += size;
    return ZvBytes_FromStringAndSize(start, size);
}

ZvObject* bytesio_read1(ZvObject* obj, ZvObject* n) {
    Ref args = Ref::steal(ZvTuple_Pack(1, n));
    if (!args) return nullptr;
    return bytesio_read(obj, args.get());
}

ZvObject* bytesio_readline(ZvObject* obj, ZvObject* args) {
    ZvBytesIOInstance* self = as_bio(obj);
    CHECK_CLOSED(self);
    ZvObject* arg = Zv_None;
    if (!ZvArg_ParseTuple(args, "|O:readline", &arg)) return nullptr;
    Zv_ssize_t size;
    if (!parse_size(arg, &size)) return nullptr;
    char* start;
    Zv_ssize_t n = get_line(self, &start);
    // get_line has already moved pos past the whole line, so the part not returned is given back.
    // For a line of 5 bytes and size 2, pos goes back by 3 and the next call continues inside that
    // line.
    if (size >= 0 && size < n) {
        self->pos -= n - size;
        n = size;
    }
    return ZvBytes_FromStringAndSize(start, n);
}

ZvObject* bytesio_readlines(ZvObject* obj, ZvObject* args) {
    ZvBytesIOInstance* self = as_bio(obj);
    CHECK_CLOSED(self);
    ZvObject* arg = Zv_None;
    if (!ZvArg_ParseTuple(args, "|O:readlines", &arg)) return nullptr;
    Zv_ssize_t maxsize;
    if (!parse_size(arg, &maxsize)) return nullptr;
    Ref list = Ref::steal(ZvList_New(0));
    if (!list) return nullptr;
    Zv_ssize_t total = 0;
    char* start;
    for (Zv_ssize_t n; (n = get_line(self, &start)) != 0;) {
        Ref line = Ref::steal(ZvBytes_FromStringAndSize(start, n));
        if (!line || ZvList_Append(list.get(), line.get()) < 0) return nullptr;
        total += n;
        // The limit is tested after a line has been added, so lines are not cut and the total may
        // exceed it: with lines of 3 bytes and a limit of 4, two lines come back. Zero or less
        // sets no limit.
        if (maxsize > 0 && total >= maxsize) break;
    }
    return list.release();
}

ZvObject* bytesio_readinto(ZvObject* obj, ZvObject* buffer) {
    ZvBytesIOInstance* self = as_bio(obj);
    CHECK_CLOSED(self);
    void* raw;
    Zv_ssize_t len;
    if (ZvObject_AsWriteBuffer(buffer, &raw, &len) < 0) return nullptr;
    // Compared as what is left: pos may lie far beyond the end, where pos + len overflows.
    Zv_ssize_t avail = self->string_size - self->pos;
    if (len > avail) len = avail < 0 ? 0 : avail;
    std::memcpy(raw, self->buf + self->pos, static_cast<size_t>(len));
    self->pos += len;
    return ZvLong_FromSsize_t(len);
}

ZvObject* bytesio_truncate(ZvObject* obj, ZvObject* args) {
    ZvBytesIOInstance* self = as_bio(obj);
    CHECK_CLOSED(self);
    ZvObject* arg = Zv_None;
    if (!ZvArg_ParseTuple(args, "|O:truncate", &arg)) return nullptr;
    Zv_ssize_t size;
    if (arg == Zv_None) {
        size = self->pos;
    } else {
        if (!parse_size(arg, &size)) return nullptr;
        if (size < 0) {
            ZvErr_Format(ZvExc_ValueError, "negative size value %zd", size);
            return nullptr;
        }
    }
    // Truncating does not extend: a size at or above string_size changes nothing and is still
    // returned. pos stays where it is, so a later write may have a gap to fill.
    if (size < self->string_size) {
        self->string_size = size;
        if (resize_buffer(self, static_cast<size_t>(size)) < 0) return nullptr;
    }
    return ZvLong_FromSsize_t(size);
}

ZvObject* bytesio_seek(ZvObject* obj, ZvObject* args) {
    ZvBytesIOInstance* self = as_bio(obj);
    CHECK_CLOSED(self);
    Zv_ssize_t pos;
    int mode = 0;
    if (!ZvArg_ParseTuple(args, "n|i:seek", &pos, &mode)) return nullptr;
    if (pos < 0 && mode == 0) {
        ZvErr_Format(ZvExc_ValueError, "negative seek value %zd", pos);
        return nullptr;
    }
    if (mode == 1) {
        // Written as a subtraction because the sum itself could overflow. self->pos is not
        // negative, so the right side is in range, and a negative pos passes the test.
        if (pos > ZV_SSIZE_T_MAX - self->pos) {
            ZvErr_SetString(ZvExc_OverflowError, "new position too large");
            return nullptr;
        }
        pos += self->pos;
    } else if (mode == 2) {
        if (pos > ZV_SSIZE_T_MAX - self->string_size) {
            ZvErr_SetString(ZvExc_OverflowError, "new position too large");
            return nullptr;
        }
        pos += self->string_size;
    } else if (mode != 0) {
        ZvErr_Format(ZvExc_ValueError, "invalid whence (%i, should be 0, 1 or 2)", mode);
        return nullptr;
    }
    // Relative moves stop at the start: from position 5, seek(-8, 1) gives 0. A position past the
    // end is kept as it is, and storage grows only when something is written there.
    if (pos < 0) pos = 0;
    self->pos = pos;
    return ZvLong_FromSsize_t(pos);
}

ZvObject* bytesio_write(ZvObject* obj, ZvObject* b) {
    ZvBytesIOInstance* self = as_bio(obj);
    CHECK_CLOSED(self);
    ZvBufferView view;
    if (ZvObject_GetBuffer(b, &view, ZV_BUF_SIMPLE) < 0) return nullptr;
    Zv_ssize_t n = 0;
    // An empty write skips write_bytes, so after a seek past the end it neither fills the gap nor
    // lengthens the contents.
    if (view.length != 0) n = write_bytes(self, static_cast<const char*>(view.data), view.length);
    ZvBuffer_Release(&view);
    if (n < 0) return nullptr;
    return ZvLong_FromSsize_t(n);
}

ZvObject* bytesio_writelines(ZvObject* obj, ZvObject* lines) {
    CHECK_CLOSED(as_bio(obj));
    Ref it = Ref::steal(ZvObject_GetIter(lines));
    if (!it) return nullptr;
    for (;;) {
        Ref item = Ref::steal(ZvIter_Next(it.get()));
        if (!item) break;
        // bytesio_write repeats the closed check for each item, which matters because the iterator
        // can run code that closes the stream. If an item fails, those before it stay written.
        Ref res = Ref::steal(bytesio_write(obj, item.get()));
        if (!res) return nullptr;
    }
    // A null item means either the end or an exception from the iterator, and only the error state
    // tells which.
    if (ZvErr_Occurred()) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* bytesio_close(ZvObject* obj, ZvObject*) {
    ZvBytesIOInstance* self = as_bio(obj);
    if (self->buf) {
        ZvMem_Free(self->buf);
        self->buf = nullptr;
    }
    Zv_RETURN_NONE;
}

ZvObject* bytesio_iternext(ZvObject* obj) {
    ZvBytesIOInstance* self = as_bio(obj);
    CHECK_CLOSED(self);
    char* start;
    Zv_ssize_t n = get_line(self, &start);
    // No exception is set, and a bare nullptr from tp_next ends the iteration.
    if (n == 0) return nullptr;
    return ZvBytes_FromStringAndSize(start, n);
}

ZvObject* bytesio_closed_get(ZvObject* obj, void*) { return ZvBool_FromLong(as_bio(obj)->buf == nullptr); }

ZvObject* bytesio_new(ZvTypeInstance* type, ZvObject*, ZvObject*) {
    ZvObject* obj = type->tp_allocate(type, 0);
    if (!obj) return nullptr;
    ZvBytesIOInstance* self = as_bio(obj);
    // Even an empty stream needs a non-null buf, since null means closed. buf_size stays 0, so the
    // first write with data allocates the real room.
    self->buf = static_cast<char*>(ZvMem_Malloc(0));
    if (!self->buf) {
        Zv_DECREF(obj);
        return ZvErr_NoMemory();
    }
    self->pos = 0;
    self->string_size = 0;
    self->buf_size = 0;
    return obj;
}

int bytesio_init(ZvObject* obj, ZvObject* args, ZvObject* kwds) {
    static const char* kwlist[] = {"initial_bytes", nullptr};
    ZvObject* initial = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "|O:BytesIO", const_cast<char**>(kwlist), &initial)) return -1;
    ZvBytesIOInstance* self = as_bio(obj);
    self->string_size = 0;
    self->pos = 0;
    if (initial && initial != Zv_None) {
        Ref res = Ref::steal(bytesio_write(obj, initial));
        if (!res) return -1;
        // The write left pos at the end of the initial bytes; it goes back to 0 so that reading
        // starts with them. A write at this point overwrites: abc followed by a write of X becomes
        // Xbc.
        self->pos = 0;
    }
    return 0;
}

void bytesio_destroy(ZvObject* obj) {
    ZvBytesIOInstance* self = as_bio(obj);
    // Untracked first, so that the collector does not visit an object whose fields are being torn
    // down.
    ZvObject_GC_UnTrack(obj);
    if (self->buf) {
        ZvMem_Free(self->buf);
        self->buf = nullptr;
    }
    Zv_CLEAR(self->dict);
    if (self->weak_refs) ZvObject_ClearWeakRefs(obj);
    Zv_TYPE(obj)->tp_free(obj);
}

int bytesio_traverse(ZvObject* obj, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_bio(obj)->dict);
    return 0;
}

int bytesio_clear(ZvObject* obj) {
    Zv_CLEAR(as_bio(obj)->dict);
    return 0;
}

// The flag in each row must match how the function uses its second parameter: METH_ONE_ARG passes
// the object itself, as write and readinto expect, and METH_POSITIONAL passes a tuple, which read,
// seek and truncate parse.
ZvMethodEntry bytesio_methods[] = {
    {"readable", bytesio_true, METH_NO_ARGS, nullptr},
    {"seekable", bytesio_true, METH_NO_ARGS, nullptr},
    {"writable", bytesio_true, METH_NO_ARGS, nullptr},
    {"close", bytesio_close, METH_NO_ARGS, "close() -> None.  Disable all I/O operations."},
    {"flush", bytesio_flush, METH_NO_ARGS, "flush() -> None.  Does nothing."},
    {"isatty", bytesio_isatty, METH_NO_ARGS, "isatty() -> False.\n\nAlways returns False since BytesIO objects are not connected\nto a tty-like device."},
    {"tell", bytesio_tell, METH_NO_ARGS, "tell() -> current file position, an integer\n"},
    {"write", bytesio_write, METH_ONE_ARG, "write(bytes) -> int.  Write bytes to file.\n\nReturn the number of bytes written."},
    {"writelines", bytesio_writelines, METH_ONE_ARG, "writelines(sequence_of_strings) -> None.  Write strings to the file."},
    {"read1", bytesio_read1, METH_ONE_ARG, "read1(size) -> read at most size bytes, returned as a string."},
    {"readinto", bytesio_readinto, METH_ONE_ARG, "readinto(bytearray) -> int.  Read up to len(b) bytes into b."},
    {"readline", bytesio_readline, METH_POSITIONAL, "readline([size]) -> next line from the file, as a string."},
    {"readlines", bytesio_readlines, METH_POSITIONAL, "readlines([size]) -> list of strings, each a line from the file."},
    {"read", bytesio_read, METH_POSITIONAL, "read([size]) -> read at most size bytes, returned as a string."},
    {"getvalue", bytesio_getvalue, METH_POSITIONAL, "getvalue() -> bytes.\n\nRetrieve the entire contents of the BytesIO object."},
    {"seek", bytesio_seek, METH_POSITIONAL, "seek(pos, whence=0) -> int.  Change stream position."},
    {"truncate", bytesio_truncate, METH_POSITIONAL, "truncate([size]) -> int.  Truncate the file to at most size bytes."},
    {nullptr, nullptr, 0, nullptr},
};

ZvGetSetEntry bytesio_getsets[] = {
    {"closed", bytesio_closed_get, nullptr, "True if the file is closed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

extern "C" {

ZvTypeInstance ZvBytesIO_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_io.BytesIO",
    .tp_basicsize = sizeof(ZvBytesIOInstance),
    .tp_destroy = bytesio_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "BytesIO([buffer]) -> object\n\nCreate a buffered I/O implementation using an in-memory bytes\n"
              "buffer, ready for reading and writing.",
    .tp_visit_refs = bytesio_traverse,
    .tp_clear_refs = bytesio_clear,
    .tp_weakrefoffset = offsetof(ZvBytesIOInstance, weak_refs),
    .tp_iter = ZvObject_SelfIter,
    .tp_next = bytesio_iternext,
    .tp_method_entries = bytesio_methods,
    .tp_getset_entries = bytesio_getsets,
    .tp_dictoffset = offsetof(ZvBytesIOInstance, dict),
    .tp_init = bytesio_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = bytesio_new,
    .tp_free = ZvObject_GC_Del,
};

}  // extern "C"
