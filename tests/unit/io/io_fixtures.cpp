// Fixtures of the text-stream tests (see io_fixtures.hpp).
#include "io/io_fixtures.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "io/io_support.hpp"
#include "zv_io.h"

namespace zvtest {

namespace {

// ---- Incremental codecs --------------------------------------------------------------

enum Kind { kUtf8, kLatin1, kAscii, kUtf16, kSlowUtf8, kBytesResult };

// One layout serves both directions. A decoder uses pending and byteorder, an encoder uses
// bom_pending, and both kinds of object carry all the fields. The object owns its reference in
// pending.
struct Codec {
    ZvObject ob_base;
    int kind;
    // Decides the shape of the state in getstate and setstate: a plain int for an encoder, a
    // (bytes, flags) pair for a decoder. decode and encode do not look at it.
    int encoder;
    // The handler name is copied in, so the caller's string need not outlive the codec. new_codec
    // cuts it to 31 characters plus the terminator.
    char errors[32];
    ZvObject* pending;  // bytes a decoder holds back, or NULL
    int byteorder;      // UTF-16 decoder: 0 until the mark was read, then -1 or 1
    int bom_pending;    // UTF-16 encoder: the next encode starts with a mark
};

Codec* as_codec(ZvObject* o) { return reinterpret_cast<Codec*>(o); }

void codec_destroy(ZvObject* self) {
    Zv_XDECREF(as_codec(self)->pending);
    ZvObject_Free(self);
}

// Joins the bytes held back by the last call with the new ones, decodes the whole run and keeps
// the unconsumed tail for next time. With UTF-8, the byte C3 alone gives an empty result and stays
// pending; a following A9 then completes one character.
ZvObject* codec_decode(ZvObject* self, ZvObject* args) {
    Codec* c = as_codec(self);
    const char* data;
    Zv_ssize_t size;
    // A borrowed default, so it is not released. A call that passes just the bytes is not final.
    ZvObject* final_obj = Zv_False;
    if (!_ZvArg_ParseTuple_SizeT(args, "y#|O:decode", &data, &size, &final_obj)) return nullptr;
    int final = ZvObject_IsTrue(final_obj);
    if (final < 0) return nullptr;
    std::string all;
    // The held bytes are copied out before Zv_CLEAR below drops the object that stores them.
    if (c->pending) all.assign(ZvBytes_AS_STRING(c->pending), (size_t)ZvBytes_GET_SIZE(c->pending));
    all.append(data, (size_t)size);
    Zv_CLEAR(c->pending);
    // Starting at the full size means that Latin-1 and ASCII, which report no count, leave nothing
    // pending.
    Zv_ssize_t consumed = (Zv_ssize_t)all.size();
    ZvObject* out = nullptr;
    switch (c->kind) {
    case kUtf8:
    case kSlowUtf8:
        // A final call passes no count pointer, so consumed keeps its full-size start value and no
        // tail is stored.
        out = ZvUnicodeUCS2_DecodeUTF8Stateful(all.data(), (Zv_ssize_t)all.size(), c->errors,
                                               final ? nullptr : &consumed);
        break;
    case kLatin1: out = ZvUnicodeUCS2_DecodeLatin1(all.data(), (Zv_ssize_t)all.size(), c->errors); break;
    case kAscii: out = ZvUnicodeUCS2_DecodeASCII(all.data(), (Zv_ssize_t)all.size(), c->errors); break;
    case kUtf16: {
        // The order goes through a local, so a failed decode leaves the field as it was. A result
        // of 0 means no mark has settled the order yet, and the next call starts undecided again.
        int bo = c->byteorder;
        out = ZvUnicodeUCS2_DecodeUTF16Stateful(all.data(), (Zv_ssize_t)all.size(), c->errors, &bo,
                                                final ? nullptr : &consumed);
        if (out && bo != 0) c->byteorder = bo;
        break;
    }
    // Hands back bytes where a decoder should return text, so that tests can see how a wrapping
    // object reacts to a wrong result type. It returns before the tail handling.
    case kBytesResult: return ZvBytes_FromStringAndSize(all.data(), (Zv_ssize_t)all.size());
    }
    if (!out) return nullptr;
    // With 3 bytes joined and 2 consumed, the last byte becomes the new pending object.
    if (consumed < (Zv_ssize_t)all.size())
        c->pending = ZvBytes_FromStringAndSize(all.data() + consumed, (Zv_ssize_t)all.size() - consumed);
    return out;
}

// The final argument is accepted to fit the codec call signature but has no effect, since no
// encoder here holds input back.
ZvObject* codec_encode(ZvObject* self, ZvObject* args) {
    Codec* c = as_codec(self);
    ZvObject* text;
    ZvObject* final_obj = nullptr;
    if (!ZvArg_ParseTuple(args, "U|O:encode", &text, &final_obj)) return nullptr;
    const ZvCodeUnit* u = ZvUnicode_AS_UNICODE(text);
    Zv_ssize_t n = ZvUnicode_GET_SIZE(text);
    switch (c->kind) {
    case kLatin1: return ZvUnicodeUCS2_EncodeLatin1(u, n, c->errors);
    case kAscii: return ZvUnicodeUCS2_EncodeASCII(u, n, c->errors);
    case kUtf16: {
        // Little-endian throughout (the test host's order), the mark first when pending.
        ZvObject* body = ZvUnicodeUCS2_EncodeUTF16(u, n, c->errors, -1);
        // On failure the mark stays due, so it will still precede the first output that succeeds.
        if (!body || !c->bom_pending) return body;
        c->bom_pending = 0;
        // FF FE is the little-endian byte order mark. Encoding "A" twice on a new codec gives FF
        // FE 41 00 and then 41 00.
        std::string out = "\xff\xfe";
        out.append(ZvBytes_AS_STRING(body), (size_t)ZvBytes_GET_SIZE(body));
        Zv_DECREF(body);
        return ZvBytes_FromStringAndSize(out.data(), (Zv_ssize_t)out.size());
    }
    // Serves the utf-8, slow-utf-8 and bytes-result kinds as well as no-name, which shares the
    // UTF-8 kind; on the encoding side they differ in their registry names, not their output.
    default: return ZvUnicodeUCS2_EncodeUTF8(u, n, c->errors);
    }
}

ZvObject* codec_getstate(ZvObject* self, ZvObject*) {
    Codec* c = as_codec(self);
    // The state is 2 while a UTF-16 mark is still due and 0 otherwise. The kind test matters
    // because bom_pending starts at 1 for every kind, so a new Latin-1 encoder still reports 0.
    if (c->encoder) return ZvLong_FromLong(c->kind == kUtf16 && c->bom_pending ? 2 : 0);
    int flags = 0;
    // Maps byteorder 0, 1 and -1 to the flags 2, 1 and 0. setstate holds the inverse mapping, so
    // the two must change together.
    if (c->kind == kUtf16) flags = c->byteorder == 0 ? 2 : c->byteorder == 1 ? 1 : 0;
    if (c->pending) return Zv_BuildValue("(Oi)", c->pending, flags);
    // An empty bytes object stands for "nothing pending", because setstate insists on bytes as the
    // first item.
    return Zv_BuildValue("(y#i)", "", (int)0, flags);
}

ZvObject* codec_setstate(ZvObject* self, ZvObject* state) {
    Codec* c = as_codec(self);
    if (c->encoder) {
        long v = ZvLong_AsLong(state);
        // -1 is also a legal value, so the pending exception is what tells a failed conversion
        // apart.
        if (v == -1 && ZvErr_Occurred()) return nullptr;
        // State 0 suppresses the mark, as needed when writing goes on in the middle of a stream;
        // any other value makes it due again.
        c->bom_pending = v != 0;
        Zv_RETURN_NONE;
    }
    ZvObject* buf;
    int flags;
    if (!ZvArg_ParseTuple(state, "Si:setstate", &buf, &flags)) return nullptr;
    // buf is borrowed from the state tuple, which keeps it alive even when it is the very object
    // being released here.
    Zv_CLEAR(c->pending);
    // Empty bytes are stored as NULL, which keeps the rule that a non-NULL pending holds at least
    // one byte.
    if (ZvBytes_GET_SIZE(buf) > 0) {
        Zv_INCREF(buf);
        c->pending = buf;
    }
    if (c->kind == kUtf16) c->byteorder = flags == 2 ? 0 : flags == 1 ? 1 : -1;
    Zv_RETURN_NONE;
}

// Restores the start values that new_codec sets; the kind, the direction and the error handler
// survive.
ZvObject* codec_reset(ZvObject* self, ZvObject*) {
    Codec* c = as_codec(self);
    Zv_CLEAR(c->pending);
    c->byteorder = 0;
    c->bom_pending = 1;
    Zv_RETURN_NONE;
}

ZvMethodEntry codec_methods[] = {
    {"decode", codec_decode, METH_POSITIONAL, nullptr},
    {"encode", codec_encode, METH_POSITIONAL, nullptr},
    {"getstate", codec_getstate, METH_NO_ARGS, nullptr},
    {"setstate", codec_setstate, METH_ONE_ARG, nullptr},
    {"reset", codec_reset, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvTypeInstance Codec_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "fixture.IncrementalCodec",
    .tp_basicsize = sizeof(Codec),
    .tp_destroy = codec_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = codec_methods,
};

// The lookup key and the reported name are separate so that a test can tell them apart: looking up
// "latin-1" yields an entry named "iso8859-1".
struct KindName {
    const char* lookup;
    const char* name;  // the entry's name attribute, or NULL for none
    int kind;
};
const KindName kKinds[] = {
    {"utf-8", "utf-8", kUtf8},           {"latin-1", "iso8859-1", kLatin1},
    {"ascii", "ascii", kAscii},          {"utf-16", "utf-16", kUtf16},
    {"slow-utf-8", "slowutf8", kSlowUtf8}, {"bytes-result", "bytesresult", kBytesResult},
    {"no-name", nullptr, kUtf8},
};

// The match is exact and case-sensitive. An unknown name gives NULL without setting an exception,
// and make_incremental_decoder and make_incremental_encoder pass that on.
const KindName* kind_of(const char* name) {
    for (const KindName& k : kKinds)
        if (std::strcmp(k.lookup, name) == 0) return &k;
    return nullptr;
}

ZvObject* new_codec(int kind, bool encoder, const char* errors) {
    if (ZvType_Ready(&Codec_Type) < 0) return nullptr;
    // The allocation is raw memory and ZvObject_Init fills just the object header, so a field
    // added to Codec must also be given a value below.
    Codec* c = reinterpret_cast<Codec*>(ZvObject_Malloc(sizeof(Codec)));
    if (!c) return ZvErr_NoMemory();
    ZvObject_Init(&c->ob_base, &Codec_Type);
    c->kind = kind;
    c->encoder = encoder;
    std::snprintf(c->errors, sizeof c->errors, "%s", errors ? errors : "strict");
    c->pending = nullptr;
    c->byteorder = 0;
    c->bom_pending = 1;
    return &c->ob_base;
}

// The factories of a registry entry: self is the kind as an int.
ZvObject* factory(ZvObject* self, ZvObject* args, bool encoder) {
    // After parsing, this points into the argument's own storage, which is enough because
    // new_codec copies the text.
    const char* errors = "strict";
    if (!ZvArg_ParseTuple(args, "|s:factory", &errors)) return nullptr;
    return new_codec((int)ZvLong_AsLong(self), encoder, errors);
}
ZvObject* decoder_factory(ZvObject* self, ZvObject* args) { return factory(self, args, false); }
ZvObject* encoder_factory(ZvObject* self, ZvObject* args) { return factory(self, args, true); }
// The function objects made in search refer to this entry rather than copying it, so it must have
// static storage.
ZvMethodEntry kDecoderFactory = {"incrementaldecoder", decoder_factory, METH_POSITIONAL, nullptr};
ZvMethodEntry kEncoderFactory = {"incrementalencoder", encoder_factory, METH_POSITIONAL, nullptr};

// A registry entry: a 4-tuple whose attributes name, incrementaldecoder and
// incrementalencoder are its items 0, 2 and 3 (item 0 None: no name attribute).
ZvObject* entry_getattr(ZvObject* self, ZvObject* name) {
    std::string n = text_of(name);
    int index = n == "name" ? 0 : n == "incrementaldecoder" ? 2 : n == "incrementalencoder" ? 3 : -1;
    if (index >= 0) {
        ZvObject* v = ZvTuple_GET_ITEM(self, index);
        // None in item 0 falls through to the generic lookup, which finds no such attribute on a
        // tuple and raises AttributeError. That is how the "no-name" entry loses its name.
        if (v != Zv_None) {
            Zv_INCREF(v);
            return v;
        }
    }
    return ZvObject_GenericGetAttr(self, name);
}

// Allocation and item storage come from the tuple base when the type is readied, so search must
// ready it before using tp_allocate.
ZvTypeInstance Entry_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "fixture.CodecInfo",
    .tp_getattr_obj = entry_getattr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_base = &ZvTuple_Type,
};

ZvObject* search(ZvObject*, ZvObject* name) {
    const KindName* k = kind_of(text_of(name).c_str());
    // None tells the registry that this function does not know the encoding; it is not an error.
    if (!k) Zv_RETURN_NONE;
    if (ZvType_Ready(&Entry_Type) < 0) return nullptr;
    ZvObject* kind = ZvLong_FromLong(k->kind);
    // The kind is bound as the function's self, which is how factory learns which codec to build.
    // Each function object holds its own reference, so the local one is released at the end.
    ZvObject* dec = ZvCFunction_NewEx(&kDecoderFactory, kind, nullptr);
    ZvObject* enc = ZvCFunction_NewEx(&kEncoderFactory, kind, nullptr);
    // The comma expression takes a reference to None, so nm is owned in both cases and can be
    // handed over to the tuple.
    ZvObject* nm = k->name ? ZvUnicode_FromString(k->name) : (Zv_INCREF(Zv_None), Zv_None);
    ZvObject* entry = Entry_Type.tp_allocate(&Entry_Type, 4);
    if (entry) {
        // ZvTuple_SET_ITEM takes over the reference it is given, so after these calls the entry
        // owns nm, dec and enc. The other branch has to release them because no tuple took them.
        ZvTuple_SET_ITEM(entry, 0, nm);
        Zv_INCREF(Zv_None);
        ZvTuple_SET_ITEM(entry, 1, Zv_None);
        ZvTuple_SET_ITEM(entry, 2, dec);
        ZvTuple_SET_ITEM(entry, 3, enc);
    } else {
        Zv_XDECREF(nm);
        Zv_XDECREF(dec);
        Zv_XDECREF(enc);
    }
    Zv_DECREF(kind);
    return entry;
}
ZvMethodEntry kSearch = {"search", search, METH_ONE_ARG, nullptr};

// ---- MemBuffer -----------------------------------------------------------------------

struct MemBuffer {
    ZvObject ob_base;
    // Held by pointer because the object comes from ZvObject_Malloc, which runs no C++
    // constructors. make_membuffer creates the string and mb_destroy deletes it.
    std::string* data;
    // May lie past the end of data: a read there returns empty bytes, and a write first fills the
    // gap with zeros.
    Zv_ssize_t pos;
    // Zero means that read1 has no limit of its own.
    Zv_ssize_t read1_max;
    // The first three are what the matching query methods report; read, write and seek themselves
    // check just closed.
    int readable, writable, seekable, closed;
    WriteFault fault;
    int fault_count;
    Zv_ssize_t fault_taken;
    // writes also counts calls that fail through a fault, but not calls with bad arguments or on a
    // closed buffer.
    int flushes, writes;
};

MemBuffer* as_mb(ZvObject* o) { return reinterpret_cast<MemBuffer*>(o); }

void mb_destroy(ZvObject* self) {
    delete as_mb(self)->data;
    ZvObject_Free(self);
}

// Sets the exception itself, so a caller can simply return NULL. Callers test it after parsing, so
// bad arguments are reported ahead of a closed buffer.
bool mb_open(MemBuffer* b) {
    if (b->closed) ZvErr_SetString(ZvExc_ValueError, "I/O operation on closed file.");
    return !b->closed;
}

// Returns up to n bytes from pos and moves pos by the number returned; a negative n means all that
// is left. With 5 bytes, pos 3 and n 10, it returns 2 bytes and leaves pos at 5.
ZvObject* mb_take(MemBuffer* b, Zv_ssize_t n) {
    Zv_ssize_t avail = (Zv_ssize_t)b->data->size() - b->pos;
    // With 3 bytes and pos 5 the difference is -2, which has to count as nothing left.
    if (avail < 0) avail = 0;
    if (n < 0 || n > avail) n = avail;
    // The offset is dropped for an empty result, since pos may then point beyond the string's
    // storage.
    ZvObject* r = ZvBytes_FromStringAndSize(b->data->data() + (n ? b->pos : 0), n);
    b->pos += n;
    return r;
}

ZvObject* mb_read(ZvObject* self, ZvObject* args) {
    Zv_ssize_t n = -1;
    if (!_ZvArg_ParseTuple_SizeT(args, "|n:read", &n) || !mb_open(as_mb(self))) return nullptr;
    return mb_take(as_mb(self), n);
}

ZvObject* mb_read1(ZvObject* self, ZvObject* args) {
    Zv_ssize_t n;
    if (!_ZvArg_ParseTuple_SizeT(args, "n:read1", &n) || !mb_open(as_mb(self))) return nullptr;
    MemBuffer* b = as_mb(self);
    if (b->read1_max > 0 && n > b->read1_max) n = b->read1_max;
    return mb_take(b, n);
}

ZvObject* mb_write(ZvObject* self, ZvObject* args) {
    MemBuffer* b = as_mb(self);
    const char* data;
    Zv_ssize_t size;
    if (!_ZvArg_ParseTuple_SizeT(args, "y#:write", &data, &size) || !mb_open(b)) return nullptr;
    ++b->writes;
    Zv_ssize_t take = size;
    if (b->fault != WriteFault::none && b->fault_count > 0) {
        // The fault is copied before the counter can clear it, so the last counted write still
        // fails. With a count of 2, the first two writes fail and the third goes through.
        WriteFault f = b->fault;
        if (--b->fault_count == 0) b->fault = WriteFault::none;
        // These two faults return before data or pos changes. errno must be set right before
        // ZvErr_SetFromErrno, which builds the exception from it.
        if (f == WriteFault::eintr || f == WriteFault::enospc) {
            errno = f == WriteFault::eintr ? EINTR : ENOSPC;
            return ZvErr_SetFromErrno(ZvExc_IOError);
        }
        // A blocking fault stores part of the input. If fault_taken covers the whole size, the
        // write succeeds, yet it has used up one count.
        take = b->fault_taken < size ? b->fault_taken : size;
    }
    // Writing "x" at pos 5 into "ab" first extends the data with three zero bytes.
    if ((Zv_ssize_t)b->data->size() < b->pos) b->data->resize((size_t)b->pos, '\0');
    // Overwrites in place and grows at the end: "XY" at pos 1 turns "abcdef" into "aXYdef", and at
    // pos 5 it gives "abcdeXY".
    b->data->replace((size_t)b->pos, (size_t)take, data, (size_t)take);
    b->pos += take;
    if (take < size) {
        // The third argument is the number of bytes accepted, which lets the writer resend just
        // the rest. The data and pos already include those bytes.
        ZvObject* exc = ZvObject_CallFunction(ZvExc_BlockingIOError, "isn", EAGAIN, "write could not complete without blocking", take);
        if (exc) {
            ZvErr_SetObject(ZvExc_BlockingIOError, exc);
            Zv_DECREF(exc);
        }
        return nullptr;
    }
    return ZvLong_FromSsize_t(size);
}

ZvObject* mb_flush(ZvObject* self, ZvObject*) {
    if (!mb_open(as_mb(self))) return nullptr;
    ++as_mb(self)->flushes;
    Zv_RETURN_NONE;
}

ZvObject* mb_seek(ZvObject* self, ZvObject* args) {
    MemBuffer* b = as_mb(self);
    Zv_ssize_t pos;
    int whence = 0;
    if (!_ZvArg_ParseTuple_SizeT(args, "n|i:seek", &pos, &whence) || !mb_open(b)) return nullptr;
    // Whence 1 counts from the current position and 2 from the end, so seek(-2, 2) on 5 bytes
    // gives 3. Any other value is taken as absolute.
    if (whence == 1) pos += b->pos;
    if (whence == 2) pos += (Zv_ssize_t)b->data->size();
    b->pos = pos;
    return ZvLong_FromSsize_t(pos);
}

ZvObject* mb_tell(ZvObject* self, ZvObject*) {
    if (!mb_open(as_mb(self))) return nullptr;
    return ZvLong_FromSsize_t(as_mb(self)->pos);
}

ZvObject* mb_truncate(ZvObject* self, ZvObject* args) {
    MemBuffer* b = as_mb(self);
    ZvObject* pos = Zv_None;
    if (!ZvArg_ParseTuple(args, "|O:truncate", &pos) || !mb_open(b)) return nullptr;
    // Without an argument the cut is made at the current position. pos itself does not move, and a
    // size beyond the end leaves the data unchanged.
    Zv_ssize_t n = pos == Zv_None ? b->pos : ZvLong_AsSsize_t(pos);
    if ((Zv_ssize_t)b->data->size() > n) b->data->resize((size_t)n);
    return ZvLong_FromSsize_t(n);
}

// Closing twice is harmless, and the data stays available to membuffer_data until the object is
// destroyed.
ZvObject* mb_close(ZvObject* self, ZvObject*) {
    as_mb(self)->closed = 1;
    Zv_RETURN_NONE;
}

ZvObject* flag(int v) { return ZvBool_FromLong(v); }
ZvObject* mb_readable(ZvObject* self, ZvObject*) { return flag(as_mb(self)->readable); }
ZvObject* mb_writable(ZvObject* self, ZvObject*) { return flag(as_mb(self)->writable); }
ZvObject* mb_seekable(ZvObject* self, ZvObject*) { return flag(as_mb(self)->seekable); }
ZvObject* mb_isatty(ZvObject*, ZvObject*) { return flag(0); }
ZvObject* mb_fileno(ZvObject*, ZvObject*) {
    ZvErr_SetString(ZvExc_AttributeError, "fileno");
    return nullptr;
}
ZvObject* mb_closed(ZvObject* self, void*) { return flag(as_mb(self)->closed); }
ZvObject* mb_name(ZvObject*, void*) { return ZvUnicode_FromString("membuf"); }

ZvMethodEntry mb_methods[] = {
    {"read", mb_read, METH_POSITIONAL, nullptr},
    {"read1", mb_read1, METH_POSITIONAL, nullptr},
    {"write", mb_write, METH_POSITIONAL, nullptr},
    {"flush", mb_flush, METH_NO_ARGS, nullptr},
    {"seek", mb_seek, METH_POSITIONAL, nullptr},
    {"tell", mb_tell, METH_NO_ARGS, nullptr},
    {"truncate", mb_truncate, METH_POSITIONAL, nullptr},
    {"close", mb_close, METH_NO_ARGS, nullptr},
    {"readable", mb_readable, METH_NO_ARGS, nullptr},
    {"writable", mb_writable, METH_NO_ARGS, nullptr},
    {"seekable", mb_seekable, METH_NO_ARGS, nullptr},
    {"isatty", mb_isatty, METH_NO_ARGS, nullptr},
    {"fileno", mb_fileno, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvGetSetEntry mb_getset[] = {
    {"closed", mb_closed, nullptr, nullptr, nullptr},
    {"name", mb_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ZvTypeInstance MemBuffer_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "fixture.MemBuffer",
    .tp_basicsize = sizeof(MemBuffer),
    .tp_destroy = mb_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = mb_methods,
    .tp_getset_entries = mb_getset,
};

}  // namespace

bool io_types_ready() {
    // 0 means not tried, 1 ready and -1 failed. A failure is remembered, so later calls return
    // false without trying again.
    static int ready = 0;
    if (ready == 0) {
        // The chain stops at the first failure. The stream support and the interned names come
        // first, and each base type is readied ahead of the types built on it.
        bool ok = iotest::ready() && _ZvIO_InitNames() == 0 && ZvType_Ready(&ZvBool_Type) == 0 &&
                  ZvType_Ready(&ZvIOBase_Type) == 0 &&
                  ZvType_Ready(&ZvIncrementalNewlineDecoder_Type) == 0 &&
                  ZvType_Ready(&ZvTextIOBase_Type) == 0 && ZvType_Ready(&ZvStringIO_Type) == 0 &&
                  ZvType_Ready(&ZvTextIOWrapper_Type) == 0;
        ready = ok ? 1 : -1;
        // The caller gets just a bool, so the exception must not stay set and leak into later
        // calls.
        if (!ok) ZvErr_Clear();
    }
    return ready > 0;
}

// The member is initialised before the body runs, so the private registry already exists when
// search is registered.
FixtureCodecs::FixtureCodecs() : registry_(std::make_unique<PrivateRegistry>()) {
    ZvObject* f = ZvCFunction_NewEx(&kSearch, nullptr, nullptr);
    if (f) {
        ZvCodec_Register(f);
        Zv_DECREF(f);
    }
}

FixtureCodecs::~FixtureCodecs() = default;

ZvObject* make_incremental_decoder(const char* kind, const char* errors) {
    const KindName* k = kind_of(kind);
    return k ? new_codec(k->kind, false, errors) : nullptr;
}

ZvObject* make_incremental_encoder(const char* kind, const char* errors) {
    const KindName* k = kind_of(kind);
    return k ? new_codec(k->kind, true, errors) : nullptr;
}

// The buffer starts with a copy of initial, at position 0, with no read1 limit and no fault set.
ZvObject* make_membuffer(const std::string& initial, bool readable, bool writable, bool seekable) {
    if (ZvType_Ready(&MemBuffer_Type) < 0) return nullptr;
    MemBuffer* b = reinterpret_cast<MemBuffer*>(ZvObject_Malloc(sizeof(MemBuffer)));
    if (!b) return ZvErr_NoMemory();
    ZvObject_Init(&b->ob_base, &MemBuffer_Type);
    b->data = new std::string(initial);
    b->pos = 0;
    b->read1_max = 0;
    b->readable = readable;
    b->writable = writable;
    b->seekable = seekable;
    b->closed = 0;
    b->fault = WriteFault::none;
    b->fault_count = 0;
    b->fault_taken = 0;
    b->flushes = b->writes = 0;
    return &b->ob_base;
}

// This accessor and those below cast without a type check, so buf must come from make_membuffer.
// The string returned here is a copy.
std::string membuffer_data(ZvObject* buf) { return *as_mb(buf)->data; }
void membuffer_set_pos(ZvObject* buf, Zv_ssize_t pos) { as_mb(buf)->pos = pos; }
void membuffer_set_read1_max(ZvObject* buf, Zv_ssize_t n) { as_mb(buf)->read1_max = n; }
// Replaces any fault set earlier; a count of 0 turns faults off.
void membuffer_fail_writes(ZvObject* buf, WriteFault fault, int count, Zv_ssize_t taken) {
    MemBuffer* b = as_mb(buf);
    b->fault = fault;
    b->fault_count = count;
    b->fault_taken = taken;
}
int membuffer_flushes(ZvObject* buf) { return as_mb(buf)->flushes; }
int membuffer_writes(ZvObject* buf) { return as_mb(buf)->writes; }

ZvObject* make_text(ZvObject* buffer, const char* encoding, const char* errors, const char* newline,
                    int line_buffering) {
    // "z" turns a NULL string into None, and "O" leaves the caller's reference to buffer in place.
    // io_types_ready must have succeeded first.
    return ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&ZvTextIOWrapper_Type), "Ozzzi", buffer,
                                 encoding, errors, newline, line_buffering);
}


ZvObject* make_stringio(const char* initial, const char* newline) {
    ZvObject* init = initial ? str(initial) : (Zv_INCREF(Zv_None), Zv_None);
    if (!init) return nullptr;
    // "N" hands the reference in init over to the argument tuple, so it is not released here.
    return ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&ZvStringIO_Type), "Nz", init, newline);
}

ZvObject* make_stringio_default(const char* initial) {
    ZvObject* init = initial ? str(initial) : (Zv_INCREF(Zv_None), Zv_None);
    if (!init) return nullptr;
    // Passing a single argument leaves newline to the constructor's own default, whereas
    // make_stringio passes None for a NULL.
    return ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&ZvStringIO_Type), "(N)", init);
}

ZvObject* str(const std::string& utf8) {
    return ZvUnicodeUCS2_DecodeUTF8(utf8.data(), (Zv_ssize_t)utf8.size(), "strict");
}

// Takes over the reference to o, so a call's result can be passed straight in. NULL reports the
// pending exception instead.
std::string repr_of(ZvObject* o) {
    if (!o) return outcome(nullptr);
    ZvObject* r = ZvObject_Repr(o);
    Zv_DECREF(o);
    return outcome(r);
}

std::string call(ZvObject* o, const char* method, const char* format, ...) {
    ZvObject* args;
    if (format && *format) {
        va_list va;
        va_start(va, format);
        args = Zv_VaBuildValue(format, va);
        va_end(va);
        // A format with one item builds a bare object, not a tuple: "i" with 5 gives 5, which is
        // wrapped as (5,). A format such as "ii" already gives the argument tuple.
        if (args && !ZvTuple_Check(args)) {
            ZvObject* t = ZvTuple_Pack(1, args);
            Zv_DECREF(args);
            args = t;
        }
    } else {
        args = ZvTuple_New(0);
    }
    if (!args) return outcome(nullptr);
    ZvObject* m = ZvObject_GetAttrString(o, method);
    ZvObject* r = m ? ZvObject_Call(m, args, nullptr) : nullptr;
    Zv_XDECREF(m);
    Zv_DECREF(args);
    // Text results come back without quotes, while others go through repr, so None reads "None"
    // and a number its digits.
    if (r && !ZvUnicode_Check(r)) return repr_of(r);
    return outcome(r);
}

}  // namespace zvtest
