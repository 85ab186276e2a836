// _io.StringIO: a text stream over a growable buffer of code units, with the newline
// handling of the text streams applied to everything written.
#include <cstring>

#include "text_common.hpp"

using zv::Ref;
using namespace zv::io;

namespace {

// The text is buf[0] up to string_size, and buf_size is the room allocated, both counted in units.
// pos may lie beyond string_size after a seek or a truncate. decoder exists just for the newline
// values None and "", write_newline just for "\r" and "\r\n", so the two are not set together.
struct StringIO {
    ZvObject ob_base;
    ZvCodeUnit* buf;
    Zv_ssize_t pos;
    Zv_ssize_t string_size;
    size_t buf_size;
    unsigned char initialized;
    unsigned char closed;
    unsigned char read_universal;
    unsigned char read_translate;
    ZvObject* decoder;
    ZvObject* read_newline;
    ZvObject* write_newline;
    ZvObject* dict;
    ZvObject* weakreflist;
};

inline StringIO* as_sio(ZvObject* o) { return reinterpret_cast<StringIO*>(o); }

constexpr Zv_ssize_t kSsizeMax = ZV_SSIZE_T_MAX;

// Guards against an object whose init has not run or has failed halfway; at that point the newline
// fields may not fit together.
bool check_initialized(StringIO* s) {
    if (s->initialized > 0) return true;
    ZvErr_SetString(ZvExc_ValueError, "I/O operation on uninitialized object");
    return false;
}

bool check_closed(StringIO* s) {
    if (!s->closed) return true;
    ZvErr_SetString(ZvExc_ValueError, "I/O operation on closed file");
    return false;
}

// The order decides the message: an object that is not initialized is reported as such, whatever
// its closed flag says.
bool check_both(StringIO* s) { return check_initialized(s) && check_closed(s); }

// Makes room for size units and the spare unit after them; large shrinks give memory
// back, moderate growth over-allocates by about an eighth.
int resize_buffer(StringIO* s, size_t size) {
    size_t alloc = s->buf_size;
    if (size > static_cast<size_t>(kSsizeMax) - 1) {
        ZvErr_SetString(ZvExc_OverflowError, "new buffer size too large");
        return -1;
    }
    size_t n = size + 1;
    // Numbers for a buffer of 100 units: size 40 needs 41, less than half, so it shrinks to 42.
    // Size 60 needs 61 and changes nothing. Size 104 needs 105, within an eighth, and gets 105 +
    // 13 + 6 = 124. Size 300 is a big jump and gets 302.
    if (n < alloc / 2) {
        alloc = n + 1;
    } else if (n < alloc) {
        return 0;
    } else if (static_cast<double>(n) <= static_cast<double>(alloc) * 1.125) {
        alloc = n + (n >> 3) + (n < 9 ? 3 : 6);
    } else {
        alloc = n + 1;
    }
    // The limit above counts units; this one ensures that the size in bytes does not overflow in
    // the multiplication below.
    if (alloc > static_cast<size_t>(kSsizeMax) / sizeof(ZvCodeUnit)) {
        ZvErr_SetString(ZvExc_OverflowError, "new buffer size too large");
        return -1;
    }
    void* fresh = ZvMem_Realloc(s->buf, alloc * sizeof(ZvCodeUnit));
    if (!fresh) {
        ZvErr_NoMemory();
        return -1;
    }
    s->buf_size = alloc;
    s->buf = static_cast<ZvCodeUnit*>(fresh);
    return 0;
}

// The write step: newline decoding and translation, then the copy at pos (filling any gap
// after the end with 0 units).
int write_str(StringIO* s, ZvObject* obj) {
    Ref text;
    if (s->decoder) {
        // Each write is decoded as final, so a "\r" at its end is not held back. Writing "a\r" and
        // then "\n" therefore yields two line endings, not one pair.
        text = Ref::steal(_ZvIncrementalNewlineDecoder_decode(s->decoder, obj, 1));
        if (!text) return -1;
    } else {
        text = Ref::borrow(obj);
    }
    if (s->write_newline) {
        Ref nl = Ref::steal(ZvUnicode_FromString("\n"));
        if (!nl) return -1;
        Ref replaced = Ref::steal(ZvUnicode_Replace(text.get(), nl.get(), s->write_newline, -1));
        if (!replaced) return -1;
        text = std::move(replaced);
    }
    Zv_ssize_t len = ZvUnicode_GET_SIZE(text.get());
    // The comparison is turned round so that pos + len is not computed before it is known to fit.
    // A seek may have set pos to a huge value.
    if (s->pos > kSsizeMax - len) {
        ZvErr_SetString(ZvExc_OverflowError, "new position too large");
        return -1;
    }
    // Overwriting within the present text needs no room. Otherwise the buffer grows before
    // anything is changed, so a failed allocation leaves text and position as they were.
    if (s->pos + len > s->string_size && resize_buffer(s, static_cast<size_t>(s->pos + len)) < 0)
        return -1;
    // With five units of text and pos at 9, the units 5 to 8 are set to 0 here. Without this they
    // would show whatever the allocation held.
    if (s->pos > s->string_size)
        std::memset(s->buf + s->string_size, 0,
                    static_cast<size_t>(s->pos - s->string_size) * sizeof(ZvCodeUnit));
    std::memcpy(s->buf + s->pos, ZvUnicode_AS_UNICODE(text.get()), static_cast<size_t>(len) * sizeof(ZvCodeUnit));
    s->pos += len;
    if (s->string_size < s->pos) s->string_size = s->pos;
    return 0;
}

// A size or limit argument: None is -1, a number its value, anything else TypeError.
bool size_argument(ZvObject* arg, Zv_ssize_t* out) {
    if (arg == Zv_None) {
        *out = -1;
        return true;
    }
    if (!ZvNumber_Check(arg)) {
        ZvErr_Format(ZvExc_TypeError, "integer argument expected, got '%s'", Zv_TYPE(arg)->tp_name);
        return false;
    }
    *out = ZvNumber_AsSsize_t(arg, ZvExc_OverflowError);
    // -1 is also a valid argument, so it counts as a failure only if an exception is set.
    return !(*out == -1 && ZvErr_Occurred());
}

// Returns the line at pos including its ending, cut at limit units if that is not negative, and
// moves pos past it. At or beyond the end the result is an empty string.
ZvObject* stringio_readline_impl(StringIO* s, Zv_ssize_t limit) {
    if (s->pos >= s->string_size) return ZvUnicode_FromUnicode(nullptr, 0);
    Zv_ssize_t available = s->string_size - s->pos;
    if (limit < 0 || limit > available) limit = available;
    ZvCodeUnit* start = s->buf + s->pos;
    ZvCodeUnit* end = start + limit;
    // Puts a 0 unit at end for the search, which relies on it, and takes it away afterwards. Even
    // if end is the end of the text the place exists, because resize_buffer reserves one unit more
    // than asked. It also hides what follows the limit: "ab\ncd" with limit 2 gives "ab".
    ZvCodeUnit saved = *end;
    *end = 0;
    Zv_ssize_t consumed = 0;
    Zv_ssize_t len = _ZvIO_find_line_ending(s->read_translate, s->read_universal, s->read_newline,
                                            start, end, &consumed);
    *end = saved;
    // Without an ending, everything up to the limit is the line. The consumed count is of no use
    // here, since no more text will be fetched.
    if (len < 0) len = limit;
    s->pos += len;
    return ZvUnicode_FromUnicode(start, len);
}

// Gives the object an empty buffer with buf_size 0, so the first resize_buffer call reallocates
// it. The initialized flag is left for init to set, and the methods refuse to work until then.
ZvObject* stringio_new(ZvTypeInstance* type, ZvObject*, ZvObject*) {
    ZvObject* self = type->tp_allocate(type, 0);
    if (!self) return nullptr;
    StringIO* s = as_sio(self);
    s->pos = s->string_size = 0;
    s->buf_size = 0;
    s->buf = static_cast<ZvCodeUnit*>(ZvMem_Malloc(0));
    if (!s->buf) {
        Zv_DECREF(self);
        return ZvErr_NoMemory();
    }
    return self;
}

// All arguments are checked before the object is touched, so a wrong newline or initial value in a
// repeated init leaves the stream as it was. After that, initialized is 0 until the last step, and
// a failure in between leaves an object that refuses further use.
int stringio_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"initial_value", "newline", nullptr};
    StringIO* s = as_sio(self);
    ZvObject* value = nullptr;
    ZvObject* newline_obj = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "|OO:__init__", const_cast<char**>(kwlist), &value,
                                     &newline_obj))
        return -1;
    // Leaving newline out is not the same as passing None: the first means "\n" with no
    // translation, the second gives a null pointer here and turns on universal reading with
    // translation.
    const char* newline = "\n";
    if (newline_obj == Zv_None) {
        newline = nullptr;
    } else if (newline_obj) {
        if (!ZvUnicode_Check(newline_obj)) {
            ZvErr_Format(ZvExc_TypeError, "newline must be str or None, not %.200s",
                         Zv_TYPE(newline_obj)->tp_name);
            return -1;
        }
        newline = _ZvUnicode_AsString(newline_obj);
        if (!newline) return -1;
    }
    if (newline && newline[0] != '\0' && std::strcmp(newline, "\n") != 0 &&
        std::strcmp(newline, "\r") != 0 && std::strcmp(newline, "\r\n") != 0) {
        ZvErr_Format(ZvExc_ValueError, "illegal newline value: %R", newline_obj);
        return -1;
    }
    // A str holding a 0 unit passes the text tests above but is not a newline value.
    if (newline && newline_obj && ZvUnicode_GET_SIZE(newline_obj) != (Zv_ssize_t)std::strlen(newline)) {
        ZvErr_Format(ZvExc_ValueError, "illegal newline value: %R", newline_obj);
        return -1;
    }
    if (value && value != Zv_None && !ZvUnicode_Check(value)) {
        ZvErr_Format(ZvExc_TypeError, "initial_value must be str or None, not %.200s",
                     Zv_TYPE(value)->tp_name);
        return -1;
    }
    s->initialized = 0;
    Zv_CLEAR(s->read_newline);
    Zv_CLEAR(s->write_newline);
    Zv_CLEAR(s->decoder);
    if (newline) {
        s->read_newline = ZvUnicode_FromString(newline);
        if (!s->read_newline) return -1;
    }
    // None gives universal and translate, "" gives universal alone, and "\n", "\r" and "\r\n" give
    // neither. For None read_newline stays null, which the line search allows because it tests
    // translate first.
    s->read_universal = !newline || newline[0] == '\0';
    s->read_translate = !newline;
    // For "\r" and "\r\n" each "\n" written is replaced by that ending. Both fields share one
    // string and are cleared separately, hence the extra reference.
    if (newline && newline[0] == '\r') {
        Zv_INCREF(s->read_newline);
        s->write_newline = s->read_newline;
    }
    if (s->read_universal) {
        // The decoder gets None as its inner decoder, since the input is already text and just the
        // line endings need handling.
        s->decoder = ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&ZvIncrementalNewlineDecoder_Type),
                                           "Oi", Zv_None, (int)s->read_translate);
        if (!s->decoder) return -1;
    }
    s->string_size = 0;
    if (value && value != Zv_None) {
        // Reserves room by the length before translation; write_str enlarges the buffer itself if
        // replacing "\n" by "\r\n" makes the text longer.
        if (resize_buffer(s, static_cast<size_t>(ZvUnicode_GET_SIZE(value))) < 0) return -1;
        s->pos = 0;
        if (write_str(s, value) < 0) return -1;
    } else {
        if (resize_buffer(s, 0) < 0) return -1;
    }
    // Back to the start, so the initial value is read first and a write at this point overwrites
    // it.
    s->pos = 0;
    s->closed = 0;
    s->initialized = 1;
    return 0;
}

ZvObject* stringio_getvalue(ZvObject* self, ZvObject*) {
    StringIO* s = as_sio(self);
    if (!check_both(s)) return nullptr;
    // Returns the text as stored, that is after translation, from the beginning and regardless of
    // the position.
    return ZvUnicode_FromUnicode(s->buf, s->string_size);
}

ZvObject* stringio_tell(ZvObject* self, ZvObject*) {
    StringIO* s = as_sio(self);
    if (!check_both(s)) return nullptr;
    return ZvLong_FromSsize_t(s->pos);
}

// Takes units straight from the buffer; line endings were already dealt with when the text was
// written.
ZvObject* stringio_read(ZvObject* self, ZvObject* args) {
    StringIO* s = as_sio(self);
    if (!check_initialized(s)) return nullptr;
    ZvObject* arg = Zv_None;
    if (!ZvArg_ParseTuple(args, "|O:read", &arg)) return nullptr;
    if (!check_closed(s)) return nullptr;
    Zv_ssize_t n;
    if (!size_argument(arg, &n)) return nullptr;
    Zv_ssize_t available = s->string_size - s->pos;
    // A position beyond the end leaves nothing to read. The result is then empty and the position
    // stays where it is.
    if (available < 0) available = 0;
    if (n < 0 || n > available) n = available;
    // With nothing to read, buf itself is used, so no pointer is formed from a position that may
    // lie far outside the buffer.
    ZvCodeUnit* start = s->buf + (n > 0 ? s->pos : 0);
    s->pos += n;
    return ZvUnicode_FromUnicode(start, n);
}

ZvObject* stringio_readline(ZvObject* self, ZvObject* args) {
    StringIO* s = as_sio(self);
    if (!check_initialized(s)) return nullptr;
    ZvObject* arg = Zv_None;
    if (!ZvArg_ParseTuple(args, "|O:readline", &arg)) return nullptr;
    if (!check_closed(s)) return nullptr;
    Zv_ssize_t limit;
    if (!size_argument(arg, &limit)) return nullptr;
    return stringio_readline_impl(s, limit);
}

ZvObject* stringio_truncate(ZvObject* self, ZvObject* args) {
    StringIO* s = as_sio(self);
    if (!check_initialized(s)) return nullptr;
    ZvObject* arg = Zv_None;
    if (!ZvArg_ParseTuple(args, "|O:truncate", &arg)) return nullptr;
    if (!check_closed(s)) return nullptr;
    Zv_ssize_t size;
    // None has to be handled before size_argument, which would turn it into -1 and so into the
    // error below.
    if (arg == Zv_None) {
        size = s->pos;
    } else if (!size_argument(arg, &size)) {
        return nullptr;
    }
    if (size < 0) {
        ZvErr_Format(ZvExc_ValueError, "Negative size value %zd", size);
        return nullptr;
    }
    // Cuts but does not extend: a size beyond the end changes nothing and is still returned.
    // string_size is set after the resize, so it still matches the buffer if that fails.
    if (size < s->string_size) {
        if (resize_buffer(s, static_cast<size_t>(size)) < 0) return nullptr;
        s->string_size = size;
    }
    return ZvLong_FromSsize_t(size);
}

ZvObject* stringio_seek(ZvObject* self, ZvObject* args) {
    StringIO* s = as_sio(self);
    if (!check_initialized(s)) return nullptr;
    Zv_ssize_t pos;
    int whence = 0;
    if (!_ZvArg_ParseTuple_SizeT(args, "n|i:seek", &pos, &whence)) return nullptr;
    if (!check_closed(s)) return nullptr;
    if (whence < 0 || whence > 2) {
        ZvErr_Format(ZvExc_ValueError, "Invalid whence (%i, should be 0, 1 or 2)", whence);
        return nullptr;
    }
    if (pos < 0 && whence == 0) {
        ZvErr_Format(ZvExc_ValueError, "Negative seek position %zd", pos);
        return nullptr;
    }
    // With whence 1 or 2 just an offset of 0 is allowed, so a negative offset ends up here as
    // well. Positions beyond the end are accepted without growing the text; a later write fills
    // the gap.
    if (whence != 0 && pos != 0) {
        ZvErr_SetString(ZvExc_IOError, "Can't do nonzero cur-relative seeks");
        return nullptr;
    }
    if (whence == 1) pos = s->pos;
    else if (whence == 2) pos = s->string_size;
    s->pos = pos;
    return ZvLong_FromSsize_t(pos);
}

ZvObject* stringio_write(ZvObject* self, ZvObject* obj) {
    StringIO* s = as_sio(self);
    if (!check_initialized(s)) return nullptr;
    if (!ZvUnicode_Check(obj)) {
        ZvErr_Format(ZvExc_TypeError, "string argument expected, got '%s'", Zv_TYPE(obj)->tp_name);
        return nullptr;
    }
    if (!check_closed(s)) return nullptr;
    // The result counts the units of the argument, not those stored: with newline "\r\n", writing
    // "a\n" returns 2 while the position moves by 3.
    Zv_ssize_t size = ZvUnicode_GET_SIZE(obj);
    if (size > 0 && write_str(s, obj) < 0) return nullptr;
    return ZvLong_FromSsize_t(size);
}

// Sets closed first, so the stream counts as closed even if the resize fails. A minimal buffer
// remains until the object is destroyed. string_size keeps its old value, which is why methods
// that touch the text have to check closed beforehand.
ZvObject* stringio_close(ZvObject* self, ZvObject*) {
    StringIO* s = as_sio(self);
    s->closed = 1;
    if (resize_buffer(s, 0) < 0) return nullptr;
    Zv_CLEAR(s->read_newline);
    Zv_CLEAR(s->write_newline);
    Zv_CLEAR(s->decoder);
    Zv_RETURN_NONE;
}

// Shared by seekable, readable and writable. It does not look at closed, so the answer is still
// True after close().
ZvObject* stringio_true(ZvObject* self, ZvObject*) {
    if (!check_initialized(as_sio(self))) return nullptr;
    Zv_RETURN_TRUE;
}

// Checks initialization alone, because it has to be able to answer on a closed stream.
ZvObject* stringio_closed_get(ZvObject* self, void*) {
    StringIO* s = as_sio(self);
    if (!check_initialized(s)) return nullptr;
    return ZvBool_FromLong(s->closed);
}

ZvObject* stringio_line_buffering_get(ZvObject* self, void*) {
    if (!check_both(as_sio(self))) return nullptr;
    Zv_RETURN_FALSE;
}

ZvObject* stringio_newlines_get(ZvObject* self, void*) {
    StringIO* s = as_sio(self);
    if (!check_both(s)) return nullptr;
    // Without a decoder, that is for the newline values "\n", "\r" and "\r\n", no kinds are
    // recorded and the answer is None.
    if (!s->decoder) Zv_RETURN_NONE;
    return ZvObject_GetAttr(s->decoder, name_newlines());
}

ZvObject* stringio_iternext(ZvObject* self) {
    StringIO* s = as_sio(self);
    if (!check_both(s)) return nullptr;
    Ref line;
    // The exact type can take the direct way. A subclass may have its own readline, so it is
    // called by name and its result checked.
    if (Zv_TYPE(self) == &ZvStringIO_Type) {
        line = Ref::steal(stringio_readline_impl(s, -1));
    } else {
        line = Ref::steal(ZvObject_CallMethodObjArgs(self, name_readline(), nullptr));
        if (line && !ZvUnicode_Check(line.get())) {
            ZvErr_Format(ZvExc_IOError, "readline() should have returned an str object, not '%.200s'",
                         Zv_TYPE(line.get())->tp_name);
            return nullptr;
        }
    }
    // An empty line means the end. Returning null without an exception set is how an iterator
    // signals that; if readline failed, its exception is still set and goes to the caller.
    if (!line || ZvUnicode_GET_SIZE(line.get()) == 0) return nullptr;
    return line.release();
}

// The instance dictionary is the one field that can lead back to the stream. The newline strings
// cannot, and the decoder was built here around None.
int stringio_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    if (ZvObject* d = as_sio(self)->dict) return visit(d, arg);
    return 0;
}

int stringio_clear(ZvObject* self) {
    Zv_CLEAR(as_sio(self)->dict);
    return 0;
}

void stringio_destroy(ZvObject* self) {
    StringIO* s = as_sio(self);
    // Has to come first, so the collector does not visit the object while its fields are being
    // taken apart.
    ZvObject_GC_UnTrack(self);
    s->initialized = 0;
    if (s->buf) ZvMem_Free(s->buf);
    s->buf = nullptr;
    Zv_CLEAR(s->read_newline);
    Zv_CLEAR(s->write_newline);
    Zv_CLEAR(s->decoder);
    Zv_CLEAR(s->dict);
    if (s->weakreflist) ZvObject_ClearWeakRefs(self);
    Zv_TYPE(self)->tp_free(self);
}

ZvMethodEntry stringio_methods[] = {
    {"close", stringio_close, METH_NO_ARGS, "close() -> None; frees the text. Closing twice is harmless."},
    {"getvalue", stringio_getvalue, METH_POSITIONAL, "getvalue() -> the whole text."},
    {"read", stringio_read, METH_POSITIONAL,
     "read(n=None) -> at most n characters from the position; the rest when n is None or < 0."},
    {"readline", stringio_readline, METH_POSITIONAL,
     "readline(limit=None) -> the next line with its line ending, at most limit characters."},
    {"tell", stringio_tell, METH_NO_ARGS, "tell() -> the position in characters."},
    {"truncate", stringio_truncate, METH_POSITIONAL,
     "truncate(size=None) -> size; cuts the text to size characters (the position when None)\n"
     "and leaves the position where it is."},
    {"seek", stringio_seek, METH_POSITIONAL,
     "seek(pos, whence=0) -> the new position: pos from the start (whence 0), the current\n"
     "position (whence 1) or the end (whence 2); pos must be 0 for whence 1 and 2."},
    {"write", stringio_write, METH_ONE_ARG,
     "write(s) -> len(s); writes s at the position, translating line endings."},
    {"seekable", stringio_true, METH_NO_ARGS, nullptr},
    {"readable", stringio_true, METH_NO_ARGS, nullptr},
    {"writable", stringio_true, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvGetSetEntry stringio_getset[] = {
    {"closed", stringio_closed_get, nullptr, nullptr, nullptr},
    {"newlines", stringio_newlines_get, nullptr, nullptr, nullptr},
    {"line_buffering", stringio_line_buffering_get, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

extern "C" {

// Because the type is marked as collected, the visit and clear hooks, the untracking in
// stringio_destroy and ZvObject_GC_Del belong together and have to be changed together.
ZvTypeInstance ZvStringIO_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_io.StringIO",
    .tp_basicsize = sizeof(StringIO),
    .tp_destroy = stringio_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "StringIO(initial_value=None, newline='\\n')\n\n"
              "A text stream held in memory. Line endings are handled as by TextIOWrapper\n"
              "with the same newline argument, on everything written (the initial value too).",
    .tp_visit_refs = stringio_traverse,
    .tp_clear_refs = stringio_clear,
    .tp_weakrefoffset = offsetof(StringIO, weakreflist),
    .tp_next = stringio_iternext,
    .tp_method_entries = stringio_methods,
    .tp_getset_entries = stringio_getset,
    .tp_base = &ZvTextIOBase_Type,
    .tp_dictoffset = offsetof(StringIO, dict),
    .tp_init = stringio_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = stringio_new,
    .tp_free = ZvObject_GC_Del,
};

}  // extern "C"
