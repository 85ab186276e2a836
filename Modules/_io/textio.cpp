// _io.TextIOWrapper: the character and line layer over a buffered byte stream, decoding
// with an incremental decoder (wrapped in the newline decoder in universal mode) and
// encoding with an incremental encoder or one of the native fast paths.
#include <cstring>

#include "io_internal.hpp"
#include "textio.hpp"

using zv::Ref;
using namespace zv::io;

namespace zv::io {

// A guard for code that is about to use self->buffer or the codec fields. textiowrapper_init
// stores 1 only as its last step, so an object whose init failed halfway is refused here. After
// detach() both flags tell the story: initialized is 0 and detached is 1, which picks the first
// message. Running init again clears both.
bool text_check_initialized(TextIO* self) {
    if (self->initialized > 0) return true;
    if (self->detached)
        ZvErr_SetString(ZvExc_ValueError, "underlying buffer has been detached");
    else
        ZvErr_SetString(ZvExc_ValueError, "I/O operation on uninitialized object");
    return false;
}

// False comes with an exception set. The buffer must be present, so the initialized check has to
// come first. A subclass may define its own closed, so it takes the general IOBase check. The
// exact type asks the cached FileIO directly, and without one it reads buffer.closed, where both
// the lookup and the truth test can fail.
bool text_check_closed(TextIO* self) {
    ZvObject* o = &self->ob_base;
    if (Zv_TYPE(o) != &ZvTextIOWrapper_Type) {
        ZvObject* r = _ZvIOBase_check_closed(o, Zv_True);
        return r != nullptr;
    }
    int closed;
    if (self->raw) {
        closed = _ZvFileIO_closed(self->raw);
    } else {
        Ref res = Ref::steal(ZvObject_GetAttr(self->buffer, name_closed()));
        if (!res) return false;
        closed = ZvObject_IsTrue(res.get());
        if (closed < 0) return false;
    }
    if (closed) {
        ZvErr_SetString(ZvExc_ValueError, "I/O operation on closed file.");
        return false;
    }
    return true;
}

// Called once reading has returned bytes: a later write must then not begin with a byte order
// mark. The encoder gets the same setstate(0) that init uses for a stream opened past position
// zero, while encode_native looks at the flag. The flag drops only after setstate succeeded, so a
// failed call is tried again with the next chunk.
int text_leave_stream_start(TextIO* self) {
    if (!self->at_stream_start || !self->encoder) return 0;
    Ref r = Ref::steal(ZvObject_CallMethod(self->encoder, "setstate", "i", 0));
    if (!r) return -1;
    self->at_stream_start = 0;
    return 0;
}

// Takes over the caller's reference to chars; null means no text. The index counts units of this
// one string, so it has to restart at 0 or the beginning of the new chunk would be skipped.
void text_set_decoded_chars(TextIO* self, ZvObject* chars) {
    ZvObject* old = self->decoded_chars;
    self->decoded_chars = chars;
    self->decoded_chars_used = 0;
    Zv_XDECREF(old);
}

// Returns a new reference. An exact newline decoder is called directly, without a method lookup; a
// subclass of it has another type pointer and so goes through its decode method, which it may have
// overridden.
ZvObject* text_decode(TextIO* self, ZvObject* input, int final) {
    ZvObject* out;
    if (Zv_TYPE(self->decoder) == &ZvIncrementalNewlineDecoder_Type)
        out = _ZvIncrementalNewlineDecoder_decode(self->decoder, input, final);
    else
        out = ZvObject_CallMethodObjArgs(self->decoder, name_decode(), input, final ? Zv_True : Zv_False,
                                         nullptr);
    // Everything after this reads units, so a decoder that gives something else is refused.
    if (out && !ZvUnicode_Check(out)) {
        Zv_DECREF(out);
        ZvErr_SetString(ZvExc_TypeError, "decoder should return a string result");
        return nullptr;
    }
    return out;
}

namespace {

// The bytes that a failed write did not take go back to the front of the pending list, so
// the next flush writes them: an interrupted or would-block write, a full disk, any error
// of the OS-error family. Other failures (a closed or broken buffer) drop them.
void keep_unwritten(TextIO* self, ZvObject* joined) {
    // Runs with the exception of the failed write still set, and leaves that same exception set on
    // return.
    if (!ZvErr_ExceptionMatches(ZvExc_EnvironmentError)) return;
    Zv_ssize_t taken = 0;
    ZvObject *type, *value, *tb;
    // The error is taken out of the thread state because the list and bytes calls below may raise
    // errors of their own. Normalizing turns value into an instance, which the cast to read the
    // written count relies on.
    ZvErr_Fetch(&type, &value, &tb);
    ZvErr_NormalizeException(&type, &value, &tb);
    if (ZvExc_BlockingIOError && value && ZvErr_GivenExceptionMatches(type, ZvExc_BlockingIOError))
        taken = reinterpret_cast<ZvBlockingIOErrorInstance*>(value)->written;
    Zv_ssize_t size = ZvBytes_GET_SIZE(joined);
    // With 10 joined bytes and a count of 4, the last 6 are kept. A count outside 0 to 10 can't be
    // used as an offset, so it is treated as nothing taken and all 10 are kept.
    if (taken < 0 || taken > size) taken = 0;
    Ref rest = taken ? Ref::steal(ZvBytes_FromStringAndSize(ZvBytes_AS_STRING(joined) + taken, size - taken))
                     : Ref::borrow(joined);
    bool kept = false;
    // When the count equals the size, rest is empty and nothing goes back on the list.
    if (rest && ZvBytes_GET_SIZE(rest.get()) > 0) {
        // The list was detached before the write, but code run by the buffer may have written to
        // this object and started a new one. Inserting at index 0 puts the older bytes ahead of
        // those newer ones.
        if (!self->pending_bytes) {
            self->pending_bytes = ZvList_New(0);
            self->pending_bytes_count = 0;
        }
        if (self->pending_bytes && ZvList_Insert(self->pending_bytes, 0, rest.get()) == 0) {
            self->pending_bytes_count += ZvBytes_GET_SIZE(rest.get());
            kept = true;
        }
    }
    (void)kept;
    // The write's own error is the one reported.
    ZvErr_Clear();
    ZvErr_Restore(type, value, tb);
}

}  // namespace

// Sends the whole pending list to the buffer as one write. List and count are detached first,
// because the buffer's write can run code that comes back here: a nested flush then doesn't send
// the same bytes twice, and a nested write starts a list of its own. It doesn't flush the buffer
// itself.
int text_writeflush(TextIO* self) {
    if (!self->pending_bytes) return 0;
    Ref pending = Ref::steal(self->pending_bytes);
    self->pending_bytes = nullptr;
    Zv_ssize_t count = self->pending_bytes_count;
    self->pending_bytes_count = 0;
    Ref empty = Ref::steal(ZvBytes_FromStringAndSize(nullptr, 0));
    Ref joined = empty ? Ref::steal(_ZvBytes_Join(empty.get(), pending.get())) : Ref();
    if (!joined) {
        // Nothing has been sent at this point, so the list goes back together with its count; the
        // two must agree for the threshold test in write.
        if (!self->pending_bytes) {
            self->pending_bytes = pending.release();
            self->pending_bytes_count = count;
        }
        return -1;
    }
    // The joined bytes now hold everything, so the separate pieces can be freed before the write.
    pending.reset();
    Ref ret = Ref::steal(ZvObject_CallMethodObjArgs(self->buffer, name_write(), joined.get(), nullptr));
    if (!ret) {
        keep_unwritten(self, joined.get());
        return -1;
    }
    return 0;
}

}  // namespace zv::io

namespace {

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
// The order argument of the wide encoders: -1 for little endian and 1 for big endian, the same
// codes the "-le" and "-be" table entries use.
constexpr int kNativeOrder = kLittleEndian ? -1 : 1;

// The pointer belongs to self->errors and is good only while that field is held. Init fills it
// with "strict" when no handler was given, so the encoders don't need a null case.
const char* errors_text(TextIO* self) { return ZvBytes_AS_STRING(self->errors); }

ZvObject* encode_ascii(TextIO* self, ZvObject* text) {
    return ZvUnicodeUCS2_EncodeASCII(ZvUnicode_AS_UNICODE(text), ZvUnicode_GET_SIZE(text), errors_text(self));
}
ZvObject* encode_latin1(TextIO* self, ZvObject* text) {
    return ZvUnicodeUCS2_EncodeLatin1(ZvUnicode_AS_UNICODE(text), ZvUnicode_GET_SIZE(text), errors_text(self));
}
ZvObject* encode_utf8(TextIO* self, ZvObject* text) {
    return ZvUnicodeUCS2_EncodeUTF8(ZvUnicode_AS_UNICODE(text), ZvUnicode_GET_SIZE(text), errors_text(self));
}

using WideEncodeFn = ZvObject* (*)(const ZvCodeUnit*, Zv_ssize_t, const char*, int);

// The byte order is a template argument so that each instance has the two-parameter signature the
// table stores. These encodings name their order, so no mark is added and at_stream_start is not
// consulted.
template <WideEncodeFn Encode, int Order>
ZvObject* encode_fixed(TextIO* self, ZvObject* text) {
    return Encode(ZvUnicode_AS_UNICODE(text), ZvUnicode_GET_SIZE(text), errors_text(self), Order);
}

// At the start of the stream the mark comes first, in the machine's own byte order like
// everything after it.
template <WideEncodeFn Encode, int Width>
ZvObject* encode_native(TextIO* self, ZvObject* text) {
    // The body is encoded before the mark, so text that cannot be encoded fails here. Away from
    // the start of the stream the body is the whole result.
    Ref body = Ref::steal(
        Encode(ZvUnicode_AS_UNICODE(text), ZvUnicode_GET_SIZE(text), errors_text(self), kNativeOrder));
    if (!body || !self->at_stream_start) return body.release();
    ZvCodeUnit mark = 0xFEFF;
    Ref bom = Ref::steal(Encode(&mark, 1, errors_text(self), kNativeOrder));
    if (!bom) return nullptr;
    Zv_ssize_t n = ZvBytes_GET_SIZE(body.get());
    // Width is the size of the encoded mark: 2 for UTF-16, 4 for UTF-32. Writing "A" first on a
    // little-endian machine gives FF FE 41 00 in UTF-16, which is 2 + 2 bytes. Empty text at the
    // start gives the mark alone.
    Ref out = Ref::steal(ZvBytes_FromStringAndSize(nullptr, Width + n));
    if (!out) return nullptr;
    std::memcpy(ZvBytes_AS_STRING(out.get()), ZvBytes_AS_STRING(bom.get()), Width);
    std::memcpy(ZvBytes_AS_STRING(out.get()) + Width, ZvBytes_AS_STRING(body.get()), static_cast<size_t>(n));
    return out.release();
}

struct FastEncoder {
    const char* name;
    EncodeFastFn fn;
};

// Matched against the name attribute of the looked-up codec, not the spelling the caller passed,
// so aliases of one codec reach the same entry. A codec that is not listed leaves encode_fast
// null, and write then calls the encoder's encode method.
const FastEncoder kFastEncoders[] = {
    {"ascii", encode_ascii},
    {"iso8859-1", encode_latin1},
    {"utf-8", encode_utf8},
    {"utf-16-be", encode_fixed<ZvUnicodeUCS2_EncodeUTF16, 1>},
    {"utf-16-le", encode_fixed<ZvUnicodeUCS2_EncodeUTF16, -1>},
    {"utf-16", encode_native<ZvUnicodeUCS2_EncodeUTF16, 2>},
    {"utf-32-be", encode_fixed<ZvUnicodeUCS2_EncodeUTF32, 1>},
    {"utf-32-le", encode_fixed<ZvUnicodeUCS2_EncodeUTF32, -1>},
    {"utf-32", encode_native<ZvUnicodeUCS2_EncodeUTF32, 4>},
};

// Truth of buffer.<method>(); -1 with an error.
int buffer_truth(ZvObject* buffer, ZvObject* method) {
    Ref r = Ref::steal(ZvObject_CallMethodObjArgs(buffer, method, nullptr));
    if (!r) return -1;
    return ZvObject_IsTrue(r.get());
}

// Shared by init, clearing and destruction. The dict, the flags and the counters are left to the
// callers.
void text_release_fields(TextIO* self) {
    Zv_CLEAR(self->buffer);
    Zv_CLEAR(self->encoding);
    Zv_CLEAR(self->encoder);
    Zv_CLEAR(self->decoder);
    Zv_CLEAR(self->read_newline);
    Zv_CLEAR(self->decoded_chars);
    Zv_CLEAR(self->pending_bytes);
    Zv_CLEAR(self->snapshot);
    Zv_CLEAR(self->errors);
    Zv_CLEAR(self->raw);
    // write_newline owns nothing: it points into the text of read_newline, released above, so it
    // must not outlive it.
    self->write_newline = nullptr;
}

// The encoding when none was given: the device's, then the locale's preferred one.
bool default_encoding(TextIO* self, ZvObject* buffer) {
    ZvIOModuleState* state = _ZvIO_GetState();
    // Having no descriptor is no failure here. A missing fileno or an unsupported operation is
    // cleared and the locale decides; other exceptions end the construction.
    Ref fileno = Ref::steal(ZvObject_CallMethodObjArgs(buffer, name_fileno(), nullptr));
    if (fileno) {
        if (state && state->os_module) {
            Ref enc = Ref::steal(ZvObject_CallMethod(state->os_module, "device_encoding", "O", fileno.get()));
            if (!enc) return false;
            // A result that is not a str means the device names no encoding, and the search goes
            // on to the locale.
            if (ZvUnicode_Check(enc.get())) self->encoding = enc.release();
        }
    } else {
        bool unsupported_op = state && state->unsupported_operation &&
                              ZvErr_ExceptionMatches(state->unsupported_operation);
        if (!ZvErr_ExceptionMatches(ZvExc_AttributeError) && !unsupported_op) return false;
        ZvErr_Clear();
    }
    if (self->encoding) return true;
    Ref locale;
    if (state && state->locale_module) {
        locale = Ref::borrow(state->locale_module);
    } else {
        locale = Ref::steal(ZvImport_ImportModule("locale"));
        // The module is kept for later wrappers. Borrow followed by release leaves the module
        // state with a reference of its own, apart from the one held by the local Ref.
        if (locale && state) state->locale_module = Ref::borrow(locale.get()).release();
    }
    Ref enc = locale ? Ref::steal(ZvObject_CallMethod(locale.get(), "getpreferredencoding", nullptr)) : Ref();
    if (!enc) {
        // An ImportError, from importing locale or from the call into it, falls back to "ascii".
        // Other errors are passed on.
        if (!ZvErr_ExceptionMatches(ZvExc_ImportError)) return false;
        ZvErr_Clear();
        self->encoding = ZvUnicode_FromString("ascii");
        return self->encoding != nullptr;
    }
    if (ZvUnicode_Check(enc.get())) self->encoding = enc.release();
    if (self->encoding) return true;
    ZvErr_SetString(ZvExc_IOError, "could not determine default encoding");
    return false;
}

// Can run more than once on the same object. initialized is 0 from the first step to the last, so
// after a failure at any point methods refuse the object, and text_clear_fields drops what was
// already set without trying to close the stream.
int textiowrapper_init(ZvObject* obj, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"buffer", "encoding", "errors", "newline", "line_buffering", nullptr};
    TextIO* self = as_text(obj);
    self->initialized = 0;
    self->detached = 0;
    ZvObject* buffer;
    const char* encoding = nullptr;
    const char* errors = nullptr;
    const char* newline = nullptr;
    int line_buffering = 0;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "O|zzzi:TextIOWrapper", const_cast<char**>(kwlist), &buffer,
                                     &encoding, &errors, &newline, &line_buffering))
        return -1;
    // After this test newline is null, empty, or one of the three real endings. The settings below
    // depend on that, since they look only at null and at the first character. It comes before the
    // fields are released, so a bad value leaves them untouched.
    if (newline && newline[0] != '\0' && std::strcmp(newline, "\n") != 0 &&
        std::strcmp(newline, "\r") != 0 && std::strcmp(newline, "\r\n") != 0) {
        ZvErr_Format(ZvExc_ValueError, "illegal newline value: %s", newline);
        return -1;
    }
    text_release_fields(self);
    self->decoded_chars_used = 0;
    self->pending_bytes_count = 0;
    self->encode_fast = nullptr;

    if (encoding) {
        self->encoding = ZvUnicode_FromString(encoding);
        if (!self->encoding) return -1;
    } else if (!default_encoding(self, buffer)) {
        return -1;
    }
    // Borrowed from self->encoding, which has to stay in place while the codec lookups below use
    // the text.
    const char* enc_text = _ZvUnicode_AsString(self->encoding);
    if (!enc_text) return -1;

    self->errors = ZvBytes_FromString(errors ? errors : "strict");
    if (!self->errors) return -1;

    // Used in both directions: the byte count asked of read1 for each chunk, and the amount of
    // pending output above which write sends it on.
    self->chunk_size = 8192;
    self->line_buffering = static_cast<char>(line_buffering);
    // The three flags by case: None reads universally and translates to "\n". The empty string
    // reads universally but translates nothing in either direction. "\r\n" is not universal, so
    // only that pair ends a line, and "\n" is turned into it on output.
    self->read_universal = !newline || newline[0] == '\0';
    self->read_translate = !newline;
    self->write_translate = !newline || newline[0] != '\0';
    if (newline) {
        self->read_newline = ZvUnicode_FromString(newline);
        if (!self->read_newline) return -1;
        if (!self->read_universal) {
            self->write_newline = _ZvUnicode_AsString(self->read_newline);
            if (!self->write_newline) return -1;
            // Replacing "\n" by itself would be wasted work, so null stands for no replacement.
            if (std::strcmp(self->write_newline, "\n") == 0) self->write_newline = nullptr;
        }
    }

    int r = buffer_truth(buffer, name_readable());
    if (r < 0) return -1;
    if (r) {
        // The decoder exists only for a readable buffer; a null decoder is what the read methods
        // later report as "not readable".
        self->decoder = ZvCodec_IncrementalDecoder(enc_text, errors);
        if (!self->decoder) return -1;
        if (self->read_universal) {
            ZvObject* wrapped = ZvObject_CallFunction(
                reinterpret_cast<ZvObject*>(&ZvIncrementalNewlineDecoder_Type), "Oi", self->decoder,
                (int)self->read_translate);
            if (!wrapped) return -1;
            set_field(self->decoder, wrapped);
        }
    }

    r = buffer_truth(buffer, name_writable());
    if (r < 0) return -1;
    if (r) {
        // Made even when a fast encoder is found below: a non-null encoder is how write knows the
        // stream is writable, and the stream-start handling calls its setstate.
        self->encoder = ZvCodec_IncrementalEncoder(enc_text, errors);
        if (!self->encoder) return -1;
        Ref info = Ref::steal(_ZvCodec_Lookup(enc_text));
        if (!info) return -1;
        Ref name = Ref::steal(ZvObject_GetAttr(info.get(), name_name()));
        // A codec without a name attribute simply gets no fast path.
        if (!name) {
            if (!ZvErr_ExceptionMatches(ZvExc_AttributeError)) return -1;
            ZvErr_Clear();
        } else if (ZvUnicode_Check(name.get())) {
            for (const FastEncoder& f : kFastEncoders) {
                if (ZvUnicode_CompareWithASCIIString(name.get(), f.name) == 0) {
                    self->encode_fast = f.fn;
                    break;
                }
            }
        }
    }

    // Up to here buffer was only borrowed from the arguments. An earlier failure therefore leaves
    // self->buffer null, with nothing to release.
    Zv_INCREF(buffer);
    self->buffer = buffer;
    ZvTypeInstance* bt = Zv_TYPE(buffer);
    // Exact types only, because a subclass could redefine closed or raw. With a plain FileIO
    // underneath, text_check_closed can skip the attribute lookup; otherwise raw stays null and
    // closed is read from the buffer.
    if (bt == &ZvBufferedReader_Type || bt == &ZvBufferedWriter_Type || bt == &ZvBufferedRandom_Type) {
        Ref raw = Ref::steal(ZvObject_GetAttr(buffer, name_raw()));
        if (!raw) {
            if (!ZvErr_ExceptionMatches(ZvExc_AttributeError)) return -1;
            ZvErr_Clear();
        } else if (Zv_TYPE(raw.get()) == &ZvFileIO_Type) {
            self->raw = raw.release();
        }
    }

    r = buffer_truth(buffer, name_seekable());
    if (r < 0) return -1;
    // seekable is settled here once. telling starts equal to it, goes to 0 during iteration and is
    // set back from seekable by flush or at the end of the iteration.
    self->seekable = self->telling = static_cast<char>(r);

    self->at_stream_start = 0;
    if (self->seekable && self->encoder) {
        self->at_stream_start = 1;
        Ref pos = Ref::steal(ZvObject_CallMethodObjArgs(buffer, name_tell(), nullptr));
        if (!pos) return -1;
        Ref zero = Ref::steal(ZvLong_FromLong(0));
        if (!zero) return -1;
        int cmp = ZvObject_RichCompareBool(pos.get(), zero.get(), ZV_CMP_EQUAL);
        if (cmp < 0) return -1;
        // Opening a 10-byte file for appending gives position 10, so the flag is dropped and the
        // encoder is told the same. Otherwise a byte order mark would land in the middle of the
        // file.
        if (cmp == 0) {
            self->at_stream_start = 0;
            Ref res = Ref::steal(ZvObject_CallMethod(self->encoder, "setstate", "O", zero.get()));
            if (!res) return -1;
        }
    }
    self->initialized = 1;
    return 0;
}

#define CHECK_INITIALIZED(self, fail) \
    if (!text_check_initialized(self)) return fail
#define CHECK_CLOSED(self, fail) \
    if (!text_check_closed(self)) return fail

// The flush goes through the method name, so an override in a subclass runs. If it fails, nothing
// has changed and the wrapper stays usable.
ZvObject* textiowrapper_detach(ZvObject* obj, ZvObject*) {
    TextIO* self = as_text(obj);
    CHECK_INITIALIZED(self, nullptr);
    Ref res = Ref::steal(ZvObject_CallMethodObjArgs(obj, name_flush(), nullptr));
    if (!res) return nullptr;
    // The reference the field held passes to the caller, so there is no increment. Setting
    // initialized to 0 makes the methods refuse before they reach the null buffer.
    ZvObject* buffer = self->buffer;
    self->buffer = nullptr;
    self->detached = 1;
    self->initialized = 0;
    return buffer;
}

// Text goes through newline replacement and encoding to the pending list, and reaches the buffer
// only when the list is large enough or line buffering asks for it. The result counts the units of
// the str passed in, not the bytes or the replaced text.
ZvObject* textiowrapper_write(ZvObject* obj, ZvObject* args) {
    TextIO* self = as_text(obj);
    CHECK_INITIALIZED(self, nullptr);
    ZvObject* arg;
    if (!ZvArg_ParseTuple(args, "U:write", &arg)) return nullptr;
    CHECK_CLOSED(self, nullptr);
    if (!self->encoder) {
        ZvErr_SetString(ZvExc_IOError, "not writable");
        return nullptr;
    }
    Ref text = Ref::borrow(arg);
    Zv_ssize_t textlen = ZvUnicode_GET_SIZE(arg);
    const ZvCodeUnit* units = ZvUnicode_AS_UNICODE(arg);
    bool haslf = false;
    // The scan is skipped when neither newline replacement nor line buffering would use its
    // answer.
    if ((self->write_translate && self->write_newline) || self->line_buffering) {
        for (Zv_ssize_t i = 0; i < textlen; ++i)
            if (units[i] == '\n') {
                haslf = true;
                break;
            }
    }
    if (haslf && self->write_translate && self->write_newline) {
        // With "\r\n" as the ending, "a\nb" is sent as "a\r\nb", while the call still returns 3.
        Ref replaced = Ref::steal(ZvObject_CallMethod(text.get(), "replace", "ss", "\n", self->write_newline));
        if (!replaced) return nullptr;
        text = std::move(replaced);
    }
    bool needflush = false;
    if (self->line_buffering) {
        needflush = haslf;
        // Line buffering also flushes for a "\r" with no "\n" in the text. The scan reads the
        // original argument, not the replaced text.
        if (!needflush) {
            for (Zv_ssize_t i = 0; i < textlen; ++i)
                if (units[i] == '\r') {
                    needflush = true;
                    break;
                }
        }
    }
    Ref b;
    if (self->encode_fast) {
        // The argument is a str, but a subclass may override replace and return something else.
        // The fast encoders read the units directly, so the type must be settled first.
        if (!ZvUnicode_Check(text.get())) {
            ZvErr_SetString(ZvExc_TypeError, "replace() should have returned a str");
            return nullptr;
        }
        b = Ref::steal(self->encode_fast(self, text.get()));
        self->at_stream_start = 0;
    } else {
        b = Ref::steal(ZvObject_CallMethodObjArgs(self->encoder, name_encode(), text.get(), nullptr));
    }
    if (!b) return nullptr;
    // An encoder may come from any registered codec, and the pending list must hold only bytes for
    // the join and the size count.
    if (!ZvBytes_Check(b.get())) {
        ZvErr_Format(ZvExc_TypeError, "encoder should return a bytes object, not '%.200s'",
                     Zv_TYPE(b.get())->tp_name);
        return nullptr;
    }
    if (!self->pending_bytes) {
        self->pending_bytes = ZvList_New(0);
        if (!self->pending_bytes) return nullptr;
        self->pending_bytes_count = 0;
    }
    if (ZvList_Append(self->pending_bytes, b.get()) < 0) return nullptr;
    self->pending_bytes_count += ZvBytes_GET_SIZE(b.get());
    // The comparison is strict: with the default size, 8192 pending bytes stay and 8193 are sent.
    if (self->pending_bytes_count > self->chunk_size || needflush) {
        if (text_writeflush(self) < 0) return nullptr;
    }
    if (needflush) {
        // text_writeflush only hands the bytes to the buffer, which may hold them back; line
        // buffering wants them passed on.
        Ref r = Ref::steal(ZvObject_CallMethodObjArgs(self->buffer, name_flush(), nullptr));
        if (!r) return nullptr;
    }
    // The snapshot and the decoder state describe input read before this write and no longer fit
    // the stream's position.
    Zv_CLEAR(self->snapshot);
    if (self->decoder) {
        Ref r = Ref::steal(ZvObject_CallMethodObjArgs(self->decoder, name_reset(), nullptr));
        if (!r) return nullptr;
    }
    return ZvLong_FromSsize_t(textlen);
}

// Up to n units of the decoded text not handed out yet (all of it for n < 0).
ZvObject* get_decoded_chars(TextIO* self, Zv_ssize_t n) {
    if (!self->decoded_chars) return ZvUnicode_FromUnicode(nullptr, 0);
    Zv_ssize_t len = ZvUnicode_GET_SIZE(self->decoded_chars);
    Zv_ssize_t avail = len - self->decoded_chars_used;
    // With 10 units, 4 of them used, a request for 8 is cut to the 6 that are left.
    if (n < 0 || n > avail) n = avail;
    ZvObject* chars;
    // An untouched chunk wanted whole is handed out as it is, with a new reference instead of a
    // copy.
    if (self->decoded_chars_used == 0 && n == len) {
        Zv_INCREF(self->decoded_chars);
        chars = self->decoded_chars;
    } else {
        chars = ZvUnicode_FromUnicode(ZvUnicode_AS_UNICODE(self->decoded_chars) + self->decoded_chars_used, n);
        if (!chars) return nullptr;
    }
    // Advanced only after the copy succeeded, so running out of memory loses no text.
    self->decoded_chars_used += n;
    return chars;
}

// One read step: 1 when more may follow, 0 at the end of the file, -1 on error.
int read_chunk(TextIO* self) {
    if (!self->decoder) {
        ZvErr_SetString(ZvExc_IOError, "not readable");
        return -1;
    }
    Ref dec_buffer, dec_flags;
    // The snapshot is kept whenever positions can be asked for at all, also while iteration
    // has switched telling off: a tell() after flush() must not rest on a stale one.
    bool snapshot = self->seekable;
    if (snapshot) {
        // The state is taken before new input arrives: the bytes the decoder still holds, and its
        // flags. Decoding can be repeated from that point, which is what the snapshot is for.
        Ref state = Ref::steal(ZvObject_CallMethodObjArgs(self->decoder, name_getstate(), nullptr));
        if (!state) return -1;
        ZvObject *b, *f;
        if (!ZvArg_Parse(state.get(), "(OO)", &b, &f)) return -1;
        // b and f are borrowed from the state tuple, which goes away at the end of this block, so
        // both need references of their own.
        dec_buffer = Ref::borrow(b);
        dec_flags = Ref::borrow(f);
    }
    Ref input = Ref::steal(ZvObject_CallMethod(self->buffer, "read1", "n", self->chunk_size));
    if (!input) return -1;
    Zv_ssize_t input_len = ZvObject_Size(input.get());
    if (input_len < 0) return -1;
    if (input_len > 0 && text_leave_stream_start(self) < 0) return -1;
    // An empty read means the end of the file. It is still passed to the decoder, as final input,
    // so that text or an error for an unfinished sequence comes out.
    bool eof = input_len == 0;
    ZvObject* decoded = text_decode(self, input.get(), eof);
    if (!decoded) return -1;
    text_set_decoded_chars(self, decoded);
    Zv_ssize_t nchars = ZvUnicode_GET_SIZE(decoded);
    if (snapshot) {
        // If the decoder held E2 and the read gave 82 AC, the snapshot stores all three bytes; the
        // new ones alone could not be decoded from the saved flags.
        Ref next_input = Ref::steal(ZvNumber_Add(dec_buffer.get(), input.get()));
        if (!next_input) return -1;
        ZvObject* snap = ZvTuple_Pack(2, dec_flags.get(), next_input.get());
        if (!snap) return -1;
        set_field(self->snapshot, snap);
    }
    // The final decode can still produce text. In that case this returns 1, and the next call,
    // which reads and decodes nothing more, returns 0.
    return eof && nchars == 0 ? 0 : 1;
}

ZvObject* textiowrapper_read(ZvObject* obj, ZvObject* args) {
    TextIO* self = as_text(obj);
    CHECK_INITIALIZED(self, nullptr);
    Zv_ssize_t n = -1;
    if (!ZvArg_ParseTuple(args, "|O&:read", &_ZvIO_ConvertSsize_t, &n)) return nullptr;
    CHECK_CLOSED(self, nullptr);
    if (!self->decoder) {
        ZvErr_SetString(ZvExc_IOError, "not readable");
        return nullptr;
    }
    // Pending output goes to the buffer first, so the read sees the stream with earlier writes in
    // their place.
    if (text_writeflush(self) < 0) return nullptr;
    if (n < 0) {
        Ref bytes = Ref::steal(ZvObject_CallMethodObjArgs(self->buffer, name_read(), nullptr));
        if (!bytes) return nullptr;
        Zv_ssize_t nbytes = ZvObject_Size(bytes.get());
        // Reading everything bypasses read_chunk, so the start-of-stream step has to be repeated
        // here.
        if (nbytes < 0 || (nbytes > 0 && text_leave_stream_start(self) < 0)) return nullptr;
        Ref decoded = Ref::steal(ZvObject_CallMethodObjArgs(self->decoder, name_decode(), bytes.get(),
                                                            Zv_True, nullptr));
        if (!decoded) return nullptr;
        if (!ZvUnicode_Check(decoded.get())) {
            ZvErr_SetString(ZvExc_TypeError, "decoder should return a string result");
            return nullptr;
        }
        // Text decoded earlier but not handed out comes before the new text. It is taken only
        // after the decode succeeded, so a decoding error leaves it available.
        Ref rest = Ref::steal(get_decoded_chars(self, -1));
        if (!rest) return nullptr;
        Ref result = Ref::steal(ZvUnicode_Concat(rest.get(), decoded.get()));
        if (!result) return nullptr;
        Zv_CLEAR(self->snapshot);
        return result.release();
    }
    Ref result = Ref::steal(get_decoded_chars(self, n));
    if (!result) return nullptr;
    Zv_ssize_t remaining = n - ZvUnicode_GET_SIZE(result.get());
    Ref chunks;
    // Each chunk may give fewer units than wanted, even none, so the loop goes on until n units
    // are collected or the file ends. At the end of the file a shorter result is returned, not an
    // error.
    while (remaining > 0) {
        int res = read_chunk(self);
        if (res < 0) return nullptr;
        if (res == 0) break;
        // The list is made only when a second piece is needed; a request met from decoded text
        // returns its one piece without a join.
        if (!chunks) {
            chunks = Ref::steal(ZvList_New(0));
            if (!chunks || ZvList_Append(chunks.get(), result.get()) < 0) return nullptr;
        }
        result = Ref::steal(get_decoded_chars(self, remaining));
        if (!result || ZvList_Append(chunks.get(), result.get()) < 0) return nullptr;
        remaining -= ZvUnicode_GET_SIZE(result.get());
    }
    if (chunks) {
        Ref empty = Ref::steal(ZvUnicode_FromUnicode(nullptr, 0));
        if (!empty) return nullptr;
        return ZvUnicode_Join(empty.get(), chunks.get());
    }
    return result.release();
}

// Returns the next line with its ending, or an empty str at the end of the file. A negative limit
// means no limit. Full pieces without an ending collect in chunks, a tail that can't be judged yet
// waits in remaining, and line with start and endpos marks the last piece. Callers must have made
// sure there is a decoder.
ZvObject* text_readline(TextIO* self, Zv_ssize_t limit) {
    CHECK_CLOSED(self, nullptr);
    if (text_writeflush(self) < 0) return nullptr;
    Zv_ssize_t chunked = 0;
    Ref line, remaining, chunks;
    Zv_ssize_t start = 0, endpos = 0, offset_to_buffer = 0;
    for (;;) {
        int res = 1;
        // A chunk may decode to nothing, for instance when it holds only part of a character, so
        // reading repeats until there is text or the file ends.
        while (!self->decoded_chars || ZvUnicode_GET_SIZE(self->decoded_chars) == 0) {
            res = read_chunk(self);
            if (res < 0) return nullptr;
            if (res == 0) break;
        }
        if (res == 0) {
            text_set_decoded_chars(self, nullptr);
            Zv_CLEAR(self->snapshot);
            start = endpos = offset_to_buffer = 0;
            break;
        }
        if (!remaining) {
            line = Ref::borrow(self->decoded_chars);
            start = self->decoded_chars_used;
            offset_to_buffer = 0;
        } else {
            // The tail kept from the last chunk goes in front of the new one. offset_to_buffer
            // remembers its length, because positions in line are then ahead of positions in
            // decoded_chars by that much.
            line = Ref::steal(ZvUnicode_Concat(remaining.get(), self->decoded_chars));
            if (!line) return nullptr;
            start = 0;
            offset_to_buffer = ZvUnicode_GET_SIZE(remaining.get());
            remaining.reset();
        }
        const ZvCodeUnit* ptr = ZvUnicode_AS_UNICODE(line.get());
        Zv_ssize_t line_len = ZvUnicode_GET_SIZE(line.get());
        Zv_ssize_t consumed = 0;
        // The search gets pointers beginning at start, so its result is relative to start. A
        // negative result means no ending was found, and consumed then says how many units need no
        // second look.
        endpos = _ZvIO_find_line_ending(self->read_translate, self->read_universal, self->read_newline,
                                        ptr + start, ptr + line_len, &consumed);
        if (endpos >= 0) {
            endpos += start;
            // With "hello\n", start 0, nothing set aside and limit 3, endpos goes from 6 to 3 and
            // the line is "hel". The rest stays for the next call.
            if (limit >= 0 && (endpos - start) + chunked >= limit) endpos = start + limit - chunked;
            break;
        }
        endpos = start + consumed;
        // Checked before anything is set aside, so chunked stays below the limit in every further
        // round and the subtraction gives at least 1.
        if (limit >= 0 && (endpos - start) + chunked >= limit) {
            endpos = start + limit - chunked;
            break;
        }
        if (endpos > start) {
            Ref piece = Ref::steal(ZvUnicode_FromUnicode(ptr + start, endpos - start));
            if (!piece) return nullptr;
            if (!chunks) {
                chunks = Ref::steal(ZvList_New(0));
                if (!chunks) return nullptr;
            }
            if (ZvList_Append(chunks.get(), piece.get()) < 0) return nullptr;
            chunked += endpos - start;
        }
        if (endpos < line_len) {
            // Take newline "\r\n" and the text "ab\r". If the search clears 2 units, "ab" goes to
            // chunks and "\r" waits here, since the next chunk may begin with "\n".
            remaining = Ref::steal(ZvUnicode_FromUnicode(ptr + endpos, line_len - endpos));
            if (!remaining) return nullptr;
        }
        // ptr points into line, so both copies above must be made before this release.
        line.reset();
        text_set_decoded_chars(self, nullptr);
    }
    if (line) {
        // Continuing the example with the chunk "\ncd": line is "\r\ncd", endpos 2 and the offset
        // 1, so 1 unit of the chunk is used and "cd" remains. The result joins "ab" and "\r\n".
        self->decoded_chars_used = endpos - offset_to_buffer;
        if (start > 0 || endpos < ZvUnicode_GET_SIZE(line.get())) {
            Ref s = Ref::steal(ZvUnicode_FromUnicode(ZvUnicode_AS_UNICODE(line.get()) + start, endpos - start));
            if (!s) return nullptr;
            line = std::move(s);
        }
    }
    // Still set only when the file ended while a tail was waiting; no more text can complete an
    // ending, so the tail belongs to this last line.
    if (remaining) {
        if (!chunks) {
            chunks = Ref::steal(ZvList_New(0));
            if (!chunks) return nullptr;
        }
        if (ZvList_Append(chunks.get(), remaining.get()) < 0) return nullptr;
        remaining.reset();
    }
    if (chunks) {
        if (line && ZvList_Append(chunks.get(), line.get()) < 0) return nullptr;
        Ref empty = Ref::steal(ZvUnicode_FromUnicode(nullptr, 0));
        if (!empty) return nullptr;
        return ZvUnicode_Join(empty.get(), chunks.get());
    }
    if (!line) return ZvUnicode_FromUnicode(nullptr, 0);
    return line.release();
}

ZvObject* textiowrapper_readline(ZvObject* obj, ZvObject* args) {
    TextIO* self = as_text(obj);
    CHECK_INITIALIZED(self, nullptr);
    Zv_ssize_t limit = -1;
    if (!_ZvArg_ParseTuple_SizeT(args, "|n:readline", &limit)) return nullptr;
    // The closed test is made here only for the error case, so that a closed stream is reported as
    // closed and not as unreadable. text_readline makes the same test itself.
    if (!self->decoder) {
        CHECK_CLOSED(self, nullptr);
        ZvErr_SetString(ZvExc_IOError, "not readable");
        return nullptr;
    }
    return text_readline(self, limit);
}

ZvObject* textiowrapper_flush(ZvObject* obj, ZvObject*) {
    TextIO* self = as_text(obj);
    CHECK_INITIALIZED(self, nullptr);
    CHECK_CLOSED(self, nullptr);
    // Turns telling back on if iteration had switched it off and was left before its end.
    self->telling = self->seekable;
    if (text_writeflush(self) < 0) return nullptr;
    return ZvObject_CallMethodObjArgs(self->buffer, name_flush(), nullptr);
}

ZvObject* textiowrapper_close(ZvObject* obj, ZvObject*) {
    TextIO* self = as_text(obj);
    CHECK_INITIALIZED(self, nullptr);
    // Closing a closed file does nothing (its flush would refuse).
    Ref closed = Ref::steal(ZvObject_GetAttr(self->buffer, name_closed()));
    int is_closed = closed ? ZvObject_IsTrue(closed.get()) : -1;
    if (is_closed < 0) return nullptr;
    if (is_closed) Zv_RETURN_NONE;
    // Called by name, so a subclass's flush takes part in closing.
    Ref res = Ref::steal(ZvObject_CallMethodObjArgs(obj, name_flush(), nullptr));
    zv::io::SavedError flush_error;
    // The buffer is closed even when the flush failed. The error is set aside first, so that close
    // doesn't run with an exception pending, and both outcomes are then combined into one result.
    if (!res) flush_error.fetch();
    return zv::io::flush_error_wins(ZvObject_CallMethodObjArgs(self->buffer, name_close(), nullptr), flush_error);
}

ZvObject* textiowrapper_truncate(ZvObject* obj, ZvObject* args) {
    TextIO* self = as_text(obj);
    CHECK_INITIALIZED(self, nullptr);
    ZvObject* pos = Zv_None;
    if (!ZvArg_ParseTuple(args, "|O:truncate", &pos)) return nullptr;
    // Pending text has to be in the file before it is cut; written afterwards, it could change the
    // size again. pos is passed on unchanged, None when it was not given.
    Ref res = Ref::steal(ZvObject_CallMethodObjArgs(obj, name_flush(), nullptr));
    if (!res) return nullptr;
    return ZvObject_CallMethodObjArgs(self->buffer, name_truncate(), pos, nullptr);
}

// One instance for each forwarded method. The name is a function argument of the template, not a
// string, because the interned str is made at first use.
template <ZvObject* (*Name)()>
ZvObject* forward(ZvObject* obj, ZvObject*) {
    TextIO* self = as_text(obj);
    CHECK_INITIALIZED(self, nullptr);
    return ZvObject_CallMethodObjArgs(self->buffer, Name(), nullptr);
}

ZvObject* textiowrapper_repr(ZvObject* obj) {
    TextIO* self = as_text(obj);
    CHECK_INITIALIZED(self, nullptr);
    // Looked up on the wrapper itself, so a name set by a subclass is shown. Only a missing
    // attribute leads to the shorter form.
    Ref name = Ref::steal(ZvObject_GetAttr(obj, name_name()));
    if (!name) {
        if (!ZvErr_ExceptionMatches(ZvExc_AttributeError)) return nullptr;
        ZvErr_Clear();
        return ZvUnicode_FromFormat("<_io.TextIOWrapper encoding=%R>", self->encoding);
    }
    return ZvUnicode_FromFormat("<_io.TextIOWrapper name=%R encoding=%R>", name.get(), self->encoding);
}

ZvObject* textiowrapper_iternext(ZvObject* obj) {
    TextIO* self = as_text(obj);
    CHECK_INITIALIZED(self, nullptr);
    // Off while iterating, and on again at the end of the file. Leaving the loop early, or an
    // error, keeps it off until flush().
    self->telling = 0;
    Ref line;
    // The exact type reads directly with no limit. A subclass may override readline, so that
    // method is called, and its result is checked because the size is read from it as a str below.
    if (Zv_TYPE(obj) == &ZvTextIOWrapper_Type) {
        if (!self->decoder) {
            CHECK_CLOSED(self, nullptr);
            ZvErr_SetString(ZvExc_IOError, "not readable");
            return nullptr;
        }
        line = Ref::steal(text_readline(self, -1));
    } else {
        line = Ref::steal(ZvObject_CallMethodObjArgs(obj, name_readline(), nullptr));
        if (line && !ZvUnicode_Check(line.get())) {
            ZvErr_Format(ZvExc_IOError, "readline() should have returned an str object, not '%.200s'",
                         Zv_TYPE(line.get())->tp_name);
            return nullptr;
        }
    }
    if (!line) return nullptr;
    // Lines keep their ending, so an empty str can only mean the end of the file. Null without an
    // exception set ends the iteration.
    if (ZvUnicode_GET_SIZE(line.get()) == 0) {
        Zv_CLEAR(self->snapshot);
        self->telling = self->seekable;
        return nullptr;
    }
    return line.release();
}

ZvObject* textiowrapper_name_get(ZvObject* obj, void*) {
    TextIO* self = as_text(obj);
    CHECK_INITIALIZED(self, nullptr);
    return ZvObject_GetAttr(self->buffer, name_name());
}

ZvObject* textiowrapper_closed_get(ZvObject* obj, void*) {
    TextIO* self = as_text(obj);
    CHECK_INITIALIZED(self, nullptr);
    return ZvObject_GetAttr(self->buffer, name_closed());
}

ZvObject* textiowrapper_newlines_get(ZvObject* obj, void*) {
    TextIO* self = as_text(obj);
    CHECK_INITIALIZED(self, nullptr);
    if (!self->decoder) Zv_RETURN_NONE;
    ZvObject* res = ZvObject_GetAttr(self->decoder, name_newlines());
    // Codec decoders used without the newline wrapper may have no such attribute; that reads as
    // None. Other errors are passed on.
    if (!res && ZvErr_ExceptionMatches(ZvExc_AttributeError)) {
        ZvErr_Clear();
        Zv_RETURN_NONE;
    }
    return res;
}

ZvObject* textiowrapper_errors_get(ZvObject* obj, void*) {
    TextIO* self = as_text(obj);
    CHECK_INITIALIZED(self, nullptr);
    return ZvUnicode_FromString(ZvBytes_AS_STRING(self->errors));
}

ZvObject* textiowrapper_chunk_size_get(ZvObject* obj, void*) {
    TextIO* self = as_text(obj);
    CHECK_INITIALIZED(self, nullptr);
    return ZvLong_FromSsize_t(self->chunk_size);
}

int textiowrapper_chunk_size_set(ZvObject* obj, ZvObject* arg, void*) {
    TextIO* self = as_text(obj);
    CHECK_INITIALIZED(self, -1);
    Zv_ssize_t n = ZvNumber_AsSsize_t(arg, ZvExc_ValueError);
    // -1 is also what a failed conversion returns, so the error state tells them apart. A real -1
    // goes on to the range check below.
    if (n == -1 && ZvErr_Occurred()) return -1;
    if (n <= 0) {
        ZvErr_SetString(ZvExc_ValueError, "a strictly positive integer is required");
        return -1;
    }
    self->chunk_size = n;
    return 0;
}

int textiowrapper_traverse(ZvObject* obj, ZvVisitFn visit, void* arg) {
    TextIO* self = as_text(obj);
    // Lists the owned references, including the dict, which text_release_fields doesn't touch.
    // write_newline is missing because it is a pointer into read_newline, not an object. A field
    // added to the wrapper that can take part in a cycle belongs here and in the release.
    for (ZvObject* o : {self->buffer, self->encoding, self->encoder, self->decoder, self->read_newline,
                        self->decoded_chars, self->pending_bytes, self->snapshot, self->errors, self->raw,
                        self->dict})
        if (o)
            if (int r = visit(o, arg)) return r;
    return 0;
}

// Closes the stream once and drops its fields; -1 when closing revived the object.
int text_clear_fields(TextIO* self) {
    // An object that failed to initialize, or was detached, has no stream to close and skips this.
    // The fields must still be intact here, since closing flushes the pending text through them.
    if (self->initialized && _ZvIOBase_finalize(&self->ob_base) < 0) return -1;
    self->initialized = 0;
    text_release_fields(self);
    return 0;
}

int textiowrapper_clear(ZvObject* obj) {
    TextIO* self = as_text(obj);
    if (text_clear_fields(self) < 0) return -1;
    // The dict goes after the closing step, because methods of a subclass run by it may still need
    // their attributes.
    Zv_CLEAR(self->dict);
    return 0;
}

void textiowrapper_destroy(ZvObject* obj) {
    TextIO* self = as_text(obj);
    // The object has been revived and is in use again, so its memory and fields must be left
    // alone.
    if (text_clear_fields(self) < 0) return;
    ZvObject_GC_UnTrack(obj);
    if (self->weakreflist) ZvObject_ClearWeakRefs(obj);
    Zv_CLEAR(self->dict);
    Zv_TYPE(obj)->tp_free(obj);
}

// The entries from fileno to isatty share the forward template, so they check only that the
// wrapper is initialized and leave a closed stream to the buffer.
ZvMethodEntry textiowrapper_methods[] = {
    {"detach", textiowrapper_detach, METH_NO_ARGS, nullptr},
    {"write", textiowrapper_write, METH_POSITIONAL, nullptr},
    {"read", textiowrapper_read, METH_POSITIONAL, nullptr},
    {"readline", textiowrapper_readline, METH_POSITIONAL, nullptr},
    {"flush", textiowrapper_flush, METH_NO_ARGS, nullptr},
    {"close", textiowrapper_close, METH_NO_ARGS, nullptr},
    {"fileno", forward<name_fileno>, METH_NO_ARGS, nullptr},
    {"seekable", forward<name_seekable>, METH_NO_ARGS, nullptr},
    {"readable", forward<name_readable>, METH_NO_ARGS, nullptr},
    {"writable", forward<name_writable>, METH_NO_ARGS, nullptr},
    {"isatty", forward<name_isatty>, METH_NO_ARGS, nullptr},
    {"seek", text_seek, METH_POSITIONAL, nullptr},
    {"tell", text_tell, METH_NO_ARGS, nullptr},
    {"truncate", textiowrapper_truncate, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only because init derives other state from them: the codecs and the fast encoder follow
// from encoding, and raw follows from buffer. Changing one alone would leave them out of step.
ZvMemberEntry textiowrapper_members[] = {
    {"encoding", ZV_MEMBER_OBJECT, offsetof(TextIO, encoding), ZV_MEMBER_READONLY, nullptr},
    {"buffer", ZV_MEMBER_OBJECT, offsetof(TextIO, buffer), ZV_MEMBER_READONLY, nullptr},
    {"line_buffering", ZV_MEMBER_BOOL, offsetof(TextIO, line_buffering), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

ZvGetSetEntry textiowrapper_getset[] = {
    {"name", textiowrapper_name_get, nullptr, nullptr, nullptr},
    {"closed", textiowrapper_closed_get, nullptr, nullptr, nullptr},
    {"newlines", textiowrapper_newlines_get, nullptr, nullptr, nullptr},
    {"errors", textiowrapper_errors_get, nullptr, nullptr, nullptr},
    {"_CHUNK_SIZE", textiowrapper_chunk_size_get, textiowrapper_chunk_size_set, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

extern "C" {

// Subclassing is allowed, which is why text_check_closed and the iteration compare the exact type
// before taking their shortcuts. Creation and tp_init are separate steps, so methods can be called
// on an object whose init has not succeeded; the initialized check exists for that.
ZvTypeInstance ZvTextIOWrapper_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_io.TextIOWrapper",
    .tp_basicsize = sizeof(TextIO),
    .tp_destroy = textiowrapper_destroy,
    .tp_repr = textiowrapper_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "TextIOWrapper(buffer, encoding=None, errors=None, newline=None, line_buffering=False)\n\n"
              "Characters and lines over a buffered byte stream. encoding defaults to the\n"
              "device's or the locale's preferred one, errors to 'strict'. newline None reads\n"
              "'\\n', '\\r' and '\\r\\n' as '\\n' and writes '\\n'; '' recognises all three and\n"
              "translates nothing; '\\n', '\\r' or '\\r\\n' is the one line ending read and\n"
              "what '\\n' becomes on output. With line_buffering, a write holding a line\n"
              "ending flushes the buffer.",
    .tp_visit_refs = textiowrapper_traverse,
    .tp_clear_refs = textiowrapper_clear,
    .tp_weakrefoffset = offsetof(TextIO, weakreflist),
    .tp_next = textiowrapper_iternext,
    .tp_method_entries = textiowrapper_methods,
    .tp_member_entries = textiowrapper_members,
    .tp_getset_entries = textiowrapper_getset,
    .tp_base = &ZvTextIOBase_Type,
    .tp_dictoffset = offsetof(TextIO, dict),
    .tp_init = textiowrapper_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_GC_Del,
};

}  // extern "C"
