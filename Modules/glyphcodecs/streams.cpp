// The incremental encoder and decoder and the stream reader and writer of _glyphcore:
// base types whose subclasses name a codec object in their class attribute "codec". Each
// instance keeps its codec state across calls and carries over the short tail of input
// that cannot be converted yet.
#include "engine.hpp"

#include "module_guards.hpp"
#include "ref.hpp"
#include "zv_structmember.h"

#include <climits>
#include <cstring>

namespace zv::glyph {

namespace {

// Encoding joins the units kept from the last call with the new text, passes them to
// glyphcore_encode and keeps what it did not consume; decoding does the same through a
// DecodeBuffer that is prepared, fed and finished. The four types start with the same fields, so
// one constructor template, one errors attribute, one traversal and one deallocator serve them
// all. The pending array and the codec state carry over between calls, so the order of calls on an
// instance matters: a tail held back by the encoder comes out only with a later call, a final one
// or the writer's reset.
constexpr Zv_ssize_t kMaxPendingUnits = 2;
constexpr Zv_ssize_t kMaxPendingBytes = 8;

// The fields every instance of the four types starts with.
#define MB_HEAD                         \
    ZV_OBJECT_HEAD                      \
    const ZvCjkCodecEntry* codec;       \
    ZvMbCodecState state;               \
    ZvObject* errors; /* sentinel or owned str */ \
    ZvObject* stream; /* reader and writer only */

// The view through which the shared slots reach either instance struct. It is valid only because
// both structs begin with the same macro; a field placed before the macro in one of them would
// shift everything the slots read.
struct MbHead {
    MB_HEAD
};

// Instances of MultibyteIncrementalEncoder and MultibyteStreamWriter.
struct ZvMbEncoderInstance {
    MB_HEAD
    ZvCodeUnit pending[kMaxPendingUnits];
    // Units of pending in use, 0 to kMaxPendingUnits. Entries past this count are leftovers and
    // are not input.
    Zv_ssize_t pendingsize;
};

// Instances of MultibyteIncrementalDecoder and MultibyteStreamReader.
struct ZvMbDecoderInstance {
    MB_HEAD
    unsigned char pending[kMaxPendingBytes];
    // Bytes of pending in use, 0 to kMaxPendingBytes. join_pending sets it to 0 once the bytes
    // have moved, so decoder_append_pending then writes from the front again.
    Zv_ssize_t pendingsize;
};

#undef MB_HEAD

MbHead* head(ZvObject* o) { return reinterpret_cast<MbHead*>(o); }
ZvMbEncoderInstance* encoder(ZvObject* o) { return reinterpret_cast<ZvMbEncoderInstance*>(o); }
ZvMbDecoderInstance* decoder(ZvObject* o) { return reinterpret_cast<ZvMbDecoderInstance*>(o); }

// A hold on an instance's handler for one call: a handler or a stream method may assign
// the errors attribute meanwhile, which releases the name the call is using.
struct HeldErrors {
    ZvObject* errors;
    explicit HeldErrors(ZvObject* e) : errors(e) {
        // Only a name is a counted object; the sentinels are not and take no reference. The
        // destructor gives either kind to errors_release, as mb_dealloc and errors_set do.
        if (errors_is_name(errors)) Zv_INCREF(errors);
    }
    ~HeldErrors() { errors_release(errors); }
    // A copy would release the same reference a second time, so copying is ruled out.
    HeldErrors(const HeldErrors&) = delete;
    HeldErrors& operator=(const HeldErrors&) = delete;
};

// Returns null so that an encoding path can return the call directly; decoder_append_pending
// ignores the result and reports -1 instead.
ZvObject* pending_overflow() {
    ZvErr_SetString(ZvExc_UnicodeError, "pending buffer overflow");
    return nullptr;
}

// ---- Shared slots -----------------------------------------------------------------------

ZvObject* errors_get(ZvObject* self, void*) {
    // The three sentinels are markers and cannot be handed to a caller, so each becomes a new str.
    // A stored name is returned with a reference of its own, because the caller owns what a getter
    // returns.
    ZvObject* e = head(self)->errors;
    if (e == kErrorsStrict) return ZvUnicode_FromString("strict");
    if (e == kErrorsIgnore) return ZvUnicode_FromString("ignore");
    if (e == kErrorsReplace) return ZvUnicode_FromString("replace");
    Zv_INCREF(e);
    return e;
}

int errors_set(ZvObject* self, ZvObject* value, void*) {
    // value is null when the attribute is being deleted; that is refused too, so an instance
    // always has a handler.
    if (!value || !ZvUnicode_Check(value)) {
        ZvErr_SetString(ZvExc_TypeError, "errors must be a string");
        return -1;
    }
    const char* name = _ZvUnicode_AsString(value);
    if (!name) return -1;
    ZvObject* cb = internal_error_callback(name);
    if (!cb) return -1;
    // The new handler is in place before the old one is released, so the field does not point to a
    // released name at any moment, and a failed conversion above leaves the old handler in force.
    ZvObject* old = head(self)->errors;
    head(self)->errors = cb;
    errors_release(old);
    return 0;
}

ZvGetSetEntry mb_getsets[] = {
    {"errors", errors_get, errors_set, "how to treat errors", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The offset is taken from MbHead, which fits both the reader and the writer. The incremental
// types are built without this table, so they show no stream attribute.
ZvMemberEntry stream_members[] = {
    {"stream", ZV_MEMBER_OBJECT, offsetof(MbHead, stream), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

int mb_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    MbHead* h = head(self);
    // A sentinel is not an object the collector could follow, so it must not reach visit. A
    // nonzero result from visit ends the walk and is passed on.
    if (errors_is_name(h->errors)) {
        if (int r = visit(h->errors, arg)) return r;
    }
    if (h->stream) {
        if (int r = visit(h->stream, arg)) return r;
    }
    return 0;
}

void mb_dealloc(ZvObject* self) {
    // Untracked first, so that the collector cannot walk the instance while its references are
    // being dropped.
    ZvObject_GC_UnTrack(self);
    MbHead* h = head(self);
    errors_release(h->errors);
    Zv_XDECREF(h->stream);
    Zv_TYPE(self)->tp_free(self);
}

// The arguments were already parsed by mb_new; this slot accepts them again and changes nothing,
// so a repeated __init__ call does not reset an instance.
int mb_init(ZvObject*, ZvObject*, ZvObject*) { return 0; }

// The constructors: the codec comes from the class attribute "codec"; writers and readers
// also take the stream.
template <bool kEncoder, bool kStream>
ZvObject* mb_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist_plain[] = {"errors", nullptr};
    static const char* kwlist_stream[] = {"stream", "errors", nullptr};
    ZvObject* stream = nullptr;
    const char* errors = nullptr;
    int ok;
    if constexpr (kStream) {
        ok = ZvArg_ParseTupleAndKeywords(args, kwargs, kEncoder ? "O|s:StreamWriter" : "O|s:StreamReader",
                                         const_cast<char**>(kwlist_stream), &stream, &errors);
    } else {
        ok = ZvArg_ParseTupleAndKeywords(args, kwargs,
                                         kEncoder ? "|s:IncrementalEncoder" : "|s:IncrementalDecoder",
                                         const_cast<char**>(kwlist_plain), &errors);
    }
    if (!ok) return nullptr;
    Ref self = Ref::steal(type->tp_allocate(type, 0));
    if (!self) return nullptr;
    MbHead* h = head(self.get());
    // Set before the first step that can fail: from here on an early return drops the instance
    // through self, and mb_dealloc reads this field.
    h->errors = kErrorsStrict;
    // Looked up on the type being constructed, so a subclass supplies its codec by defining the
    // attribute, and a type without one fails here with the lookup's own error.
    Ref codec = Ref::steal(ZvObject_GetAttrString(reinterpret_cast<ZvObject*>(type), "codec"));
    if (!codec) return nullptr;
    if (Zv_TYPE(codec.get()) != &GlyphCore_Type) {
        ZvErr_SetString(ZvExc_TypeError, "codec is unexpected type");
        return nullptr;
    }
    // Only the record's pointer is kept, not the codec object. That is enough because records are
    // static data of their module and do not go away with the object.
    h->codec = reinterpret_cast<ZvGlyphCoreInstance*>(codec.get())->codec;
    // Argument parsing lends the stream, so the instance takes its own reference, which mb_dealloc
    // gives up.
    if (stream) {
        Zv_INCREF(stream);
        h->stream = stream;
    }
    ZvObject* cb = internal_error_callback(errors);
    if (!cb) return nullptr;
    h->errors = cb;
    if constexpr (kEncoder) {
        encoder(self.get())->pendingsize = 0;
        // An encoder needs only encinit and a decoder only decinit; a record may leave either
        // null, and the state then stays as allocation left it.
        if (h->codec->encinit && h->codec->encinit(&h->state, h->codec->config) != 0) return nullptr;
    } else {
        decoder(self.get())->pendingsize = 0;
        if (h->codec->decinit && h->codec->decinit(&h->state, h->codec->config) != 0) return nullptr;
    }
    return self.release();
}

// reset() of the incremental encoder and decoder and of the reader: the record's decoder
// reset on the state (the only reset a record has that writes nothing), and no pending
// input.
template <class Inst>
ZvObject* mb_reset(ZvObject* self, ZvObject*) {
    MbHead* h = head(self);
    // When the codec's reset fails, the pending input stays as it was, because the count is
    // cleared only afterwards.
    if (h->codec->decreset && h->codec->decreset(&h->state, h->codec->config) != 0) return nullptr;
    reinterpret_cast<Inst*>(self)->pendingsize = 0;
    Zv_RETURN_NONE;
}

// ---- Encoding ---------------------------------------------------------------------------

ZvObject* encoder_encode_stateful(ZvMbEncoderInstance* self, ZvObject* unistr, int final) {
    // data points into the string held by ucvt, or into joined when there was pending input. Both
    // live to the end of the function, so the unconsumed tail can still be copied out after the
    // engine returns.
    Ref ucvt = Ref::steal(input_as_str(unistr));
    if (!ucvt) return nullptr;
    HeldErrors errors(self->errors);
    // A handler can run this encoder again; what was pending goes back from this copy.
    ZvCodeUnit saved[kMaxPendingUnits];
    Zv_ssize_t savedsize = self->pendingsize;
    std::memcpy(saved, self->pending, sizeof saved);

    Ref joined;
    const ZvCodeUnit* data = ZvUnicode_AS_UNICODE(ucvt.get());
    Zv_ssize_t datalen = ZvUnicode_GET_SIZE(ucvt.get());
    if (savedsize > 0) {
        // Checked by subtraction, since the sum itself could overflow before it was compared.
        if (datalen > ZV_SSIZE_T_MAX - savedsize) return ZvErr_NoMemory();
        joined = Ref::steal(ZvUnicode_FromUnicode(nullptr, savedsize + datalen));
        if (!joined) return nullptr;
        ZvCodeUnit* u = ZvUnicode_AS_UNICODE(joined.get());
        std::memcpy(u, saved, static_cast<size_t>(savedsize) * sizeof(ZvCodeUnit));
        std::memcpy(u + savedsize, data, static_cast<size_t>(datalen) * sizeof(ZvCodeUnit));
        data = u;
        datalen += savedsize;
        // Cleared before the engine runs: a handler that calls this encoder again would otherwise
        // find the same units pending and convert them twice.
        self->pendingsize = 0;
    }
    const ZvCodeUnit* end = data + datalen;
    Ref r = Ref::steal(glyphcore_encode(self->codec, &self->state, &data, datalen, errors.errors,
                                        final ? ZV_MB_ENC_FLUSH : 0));
    // A failed call leaves pending as it found it, whatever a handler stored there meanwhile; the
    // new text is not kept, so the caller can pass it again.
    if (!r) {
        std::memcpy(self->pending, saved, sizeof saved);
        self->pendingsize = savedsize;
        return nullptr;
    }
    // glyphcore_encode has moved data past what it consumed. With 1 pending unit and 3 new ones
    // datalen is 4; if the codec stops after 3, left is 1 and that unit opens the next call.
    Zv_ssize_t left = end - data;
    if (left > kMaxPendingUnits) {
        self->pendingsize = 0;
        return pending_overflow();
    }
    std::memcpy(self->pending, data, static_cast<size_t>(left) * sizeof(ZvCodeUnit));
    self->pendingsize = left;
    return r.release();
}

ZvObject* mbiencoder_encode(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"input", "final", nullptr};
    ZvObject* data;
    int final = 0;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "O|i:encode", const_cast<char**>(kwlist), &data, &final))
        return nullptr;
    return encoder_encode_stateful(encoder(self), data, final);
}

ZvObject* mbstreamwriter_write(ZvObject* self, ZvObject* strobj) {
    // final is 0, so the codec may hold back a tail that only a later write or reset puts out.
    Ref bytes = Ref::steal(encoder_encode_stateful(encoder(self), strobj, 0));
    if (!bytes) return nullptr;
    Ref r = Ref::steal(ZvObject_CallMethod(head(self)->stream, "write", "O", bytes.get()));
    if (!r) return nullptr;
    Zv_RETURN_NONE;
}

// Lines go out one by one through write, so when one fails, the lines before it have already
// reached the stream.
ZvObject* mbstreamwriter_writelines(ZvObject* self, ZvObject* lines) {
    if (!ZvSequence_Check(lines)) {
        ZvErr_SetString(ZvExc_TypeError, "arg must be a sequence object");
        return nullptr;
    }
    // The length is asked again each time: writing may change the sequence.
    for (Zv_ssize_t i = 0;; ++i) {
        Zv_ssize_t n = ZvSequence_Size(lines);
        if (n < 0) return nullptr;
        if (i >= n) break;
        Ref line = Ref::steal(ZvSequence_GetItem(lines, i));
        if (!line) return nullptr;
        Ref r = Ref::steal(mbstreamwriter_write(self, line.get()));
        if (!r) return nullptr;
    }
    Zv_RETURN_NONE;
}

ZvObject* mbstreamwriter_reset(ZvObject* self, ZvObject*) {
    ZvMbEncoderInstance* w = encoder(self);
    HeldErrors errors(w->errors);
    // The engine reads from a local copy, because a handler may change the instance's pending
    // array during the call.
    ZvCodeUnit units[kMaxPendingUnits];
    Zv_ssize_t n = w->pendingsize;
    std::memcpy(units, w->pending, sizeof units);
    const ZvCodeUnit* data = units;
    // Called even when n is 0: the codec may still owe bytes that return its output to the initial
    // state. FLUSH forbids holding a tail back, so nothing has to be stored afterwards.
    Ref bytes = Ref::steal(
        glyphcore_encode(w->codec, &w->state, &data, n, errors.errors, ZV_MB_ENC_FLUSH | ZV_MB_ENC_RESET));
    if (!bytes) return nullptr;
    w->pendingsize = 0;
    // The stream sees no write when the reset produced no bytes.
    if (ZvBytes_GET_SIZE(bytes.get()) > 0) {
        Ref r = Ref::steal(ZvObject_CallMethod(w->stream, "write", "O", bytes.get()));
        if (!r) return nullptr;
    }
    Zv_RETURN_NONE;
}

// ---- Decoding ---------------------------------------------------------------------------

// The pending bytes followed by size bytes of data, in a new bytes object.
Ref join_pending(ZvMbDecoderInstance* self, const void* data, Zv_ssize_t size) {
    if (size > ZV_SSIZE_T_MAX - self->pendingsize) return Ref::steal(ZvErr_NoMemory());
    Ref joined = Ref::steal(ZvBytes_FromStringAndSize(nullptr, self->pendingsize + size));
    // The empty Ref tells the caller that the allocation failed and its exception is set; pending
    // is still untouched at this point.
    if (!joined) return {};
    char* p = ZvBytes_AS_STRING(joined.get());
    std::memcpy(p, self->pending, static_cast<size_t>(self->pendingsize));
    std::memcpy(p + self->pendingsize, data, static_cast<size_t>(size));
    // The bytes now live in joined only. A caller that must be able to undo the call has to save
    // them beforehand, as mbidecoder_decode does.
    self->pendingsize = 0;
    return joined;
}

// Keeps what the codec left of the input for the next call.
int decoder_append_pending(ZvMbDecoderInstance* self, DecodeBuffer* buf) {
    Zv_ssize_t left = buf->inbuf_end - buf->inbuf;
    // pendingsize is usually 0 here, but a handler that used this decoder may have left bytes, so
    // the room is what remains: with 3 already stored, at most 5 more fit.
    if (left > kMaxPendingBytes - self->pendingsize) {
        self->pendingsize = 0;
        pending_overflow();
        return -1;
    }
    std::memcpy(self->pending + self->pendingsize, buf->inbuf, static_cast<size_t>(left));
    self->pendingsize += left;
    // Marks the input as used up, so nothing later in the call takes the same bytes for unread
    // ones.
    buf->inbuf = buf->inbuf_end;
    return 0;
}

ZvObject* mbidecoder_decode(ZvObject* op, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"input", "final", nullptr};
    ZvBufferView view;
    int final = 0;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "y*|i:decode", const_cast<char**>(kwlist), &view, &final))
        return nullptr;
    // Keeps the caller's buffer exported until return; without pending bytes, buf reads straight
    // from it.
    zv::ViewGuard vg(&view);
    ZvMbDecoderInstance* self = decoder(op);
    HeldErrors errors(self->errors);
    unsigned char saved[kMaxPendingBytes];
    Zv_ssize_t savedsize = self->pendingsize;
    std::memcpy(saved, self->pending, sizeof saved);

    const unsigned char* data = static_cast<const unsigned char*>(view.data);
    Zv_ssize_t size = view.length;
    Ref joined;
    if (savedsize > 0) {
        joined = join_pending(self, data, size);
        if (!joined) return nullptr;
        data = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(joined.get()));
        size = ZvBytes_GET_SIZE(joined.get());
    }
    DecodeBuffer buf;
    // The steps run in order and stop at the first failure. Bytes left after feeding are normal
    // unless final is set; then they are an incomplete sequence and go to the error handler, which
    // may accept them or raise.
    bool ok = decoder_prepare_buffer(&buf, data, size) == 0 &&
              decoder_feed_buffer(self->codec, &self->state, &buf, errors.errors, true) == 0 &&
              !(final && buf.inbuf < buf.inbuf_end &&
                glyphcore_decerror(self->codec, &self->state, &buf, errors.errors, ZV_MB_ERR_TOOFEW) < 0);
    // Puts back the bytes that join_pending took, so that a failed call does not lose the start of
    // a sequence.
    if (!ok) {
        std::memcpy(self->pending, saved, sizeof saved);
        self->pendingsize = savedsize;
        return nullptr;
    }
    // The tail has to be copied before return, since both the view and joined are released there.
    if (buf.inbuf < buf.inbuf_end && decoder_append_pending(self, &buf) < 0) return nullptr;
    return decoder_finish(&buf);
}

// read, readline and readlines: calls stream.method until something decodes, or once
// when no size is given.
ZvObject* mbstreamreader_iread(ZvMbDecoderInstance* self, const char* method, Zv_ssize_t sizehint) {
    // Asking for nothing gives an empty str without touching the stream or the pending bytes.
    if (sizehint == 0) return ZvUnicode_FromUnicode(nullptr, 0);
    HeldErrors errors(self->errors);
    DecodeBuffer buf;
    for (;;) {
        // The size counts bytes of the stream, not decoded units. The "i" format takes an int, so
        // a larger size is cut to INT_MAX instead of being narrowed to some other value.
        Ref cres = Ref::steal(
            sizehint < 0 ? ZvObject_CallMethod(self->stream, method, nullptr)
                         : ZvObject_CallMethod(self->stream, method, "i",
                                               static_cast<int>(sizehint < INT_MAX ? sizehint : INT_MAX)));
        if (!cres) return nullptr;
        if (!ZvBytes_Check(cres.get())) {
            ZvErr_Format(ZvExc_TypeError, "stream function returned a non-bytes object (%.100s)",
                         Zv_TYPE(cres.get())->tp_name);
            return nullptr;
        }
        Zv_ssize_t rsize = ZvBytes_GET_SIZE(cres.get());
        bool endoffile = rsize == 0;
        Ref joined;
        const unsigned char* data = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(cres.get()));
        Zv_ssize_t size = rsize;
        // With a size of 1 and a two-byte character, the first round decodes nothing and stores 1
        // byte; the second round joins it with the next byte, decodes a unit and ends the loop.
        if (self->pendingsize > 0) {
            joined = join_pending(self, data, size);
            if (!joined) return nullptr;
            data = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(joined.get()));
            size = ZvBytes_GET_SIZE(joined.get());
        }
        // The first round creates the output object and later rounds only point buf at new input,
        // so the text decoded so far is kept.
        if (!buf.outobj ? decoder_prepare_buffer(&buf, data, size) < 0 : decoder_refill_buffer(&buf, data, size) < 0)
            return nullptr;
        if (decoder_feed_buffer(self->codec, &self->state, &buf, errors.errors, true) < 0) return nullptr;
        // A tail is an error only when no further bytes will be read: at the end of the stream, or
        // when the single unlimited read is done. Otherwise it waits in pending for the next
        // round.
        if ((endoffile || sizehint < 0) && buf.inbuf < buf.inbuf_end &&
            glyphcore_decerror(self->codec, &self->state, &buf, errors.errors, ZV_MB_ERR_TOOFEW) < 0)
            return nullptr;
        // Must happen within the round, because buf still points into cres or joined and both are
        // released when the round ends.
        if (buf.inbuf < buf.inbuf_end && decoder_append_pending(self, &buf) < 0) return nullptr;
        // An empty read ends the loop even with no output, or a stream at its end would be asked
        // forever.
        if (sizehint < 0 || buf.written() != 0 || rsize == 0) break;
        sizehint = 1;  // nothing decoded yet: read on, a byte at a time
    }
    return decoder_finish(&buf);
}

// The size argument of read, readline and readlines: absent or None is -1.
bool size_argument(ZvObject* args, const char* name, Zv_ssize_t* size) {
    ZvObject* sizeobj = nullptr;
    if (!ZvArg_UnpackTuple(args, name, 0, 1, &sizeobj)) return false;
    if (!sizeobj || sizeobj == Zv_None) {
        *size = -1;
        return true;
    }
    if (!ZvLong_Check(sizeobj)) {
        ZvErr_SetString(ZvExc_TypeError, "arg 1 must be an integer");
        return false;
    }
    *size = ZvLong_AsSsize_t(sizeobj);
    // -1 is a valid size as well as the failure result, so only a raised error tells them apart.
    // Any other negative size passes and also means no limit.
    return !(*size == -1 && ZvErr_Occurred());
}

ZvObject* mbstreamreader_read(ZvObject* self, ZvObject* args) {
    Zv_ssize_t size;
    if (!size_argument(args, "read", &size)) return nullptr;
    return mbstreamreader_iread(decoder(self), "read", size);
}

ZvObject* mbstreamreader_readline(ZvObject* self, ZvObject* args) {
    Zv_ssize_t size;
    if (!size_argument(args, "readline", &size)) return nullptr;
    return mbstreamreader_iread(decoder(self), "readline", size);
}

ZvObject* mbstreamreader_readlines(ZvObject* self, ZvObject* args) {
    Zv_ssize_t sizehint;
    if (!size_argument(args, "readlines", &sizehint)) return nullptr;
    // Uses the stream's read and splits after decoding, so line breaks are found in text and not
    // in the raw bytes of a multibyte sequence. The size limits the bytes read, not the number of
    // lines.
    Ref text = Ref::steal(mbstreamreader_iread(decoder(self), "read", sizehint));
    if (!text) return nullptr;
    return ZvUnicode_Splitlines(text.get(), 1);
}

// ---- Type records -----------------------------------------------------------------------

ZvMethodEntry mbiencoder_methods[] = {
    {"encode", kw_fn(mbiencoder_encode), METH_POSITIONAL | METH_WITH_KEYWORDS, nullptr},
    {"reset", mb_reset<ZvMbEncoderInstance>, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvMethodEntry mbidecoder_methods[] = {
    {"decode", kw_fn(mbidecoder_decode), METH_POSITIONAL | METH_WITH_KEYWORDS, nullptr},
    {"reset", mb_reset<ZvMbDecoderInstance>, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The reset instance must name the struct these objects are allocated with: pendingsize lies at a
// different offset in the encoder struct, whose pending array has another size.
ZvMethodEntry mbstreamreader_methods[] = {
    {"read", mbstreamreader_read, METH_POSITIONAL, nullptr},
    {"readline", mbstreamreader_readline, METH_POSITIONAL, nullptr},
    {"readlines", mbstreamreader_readlines, METH_POSITIONAL, nullptr},
    {"reset", mb_reset<ZvMbDecoderInstance>, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvMethodEntry mbstreamwriter_methods[] = {
    {"write", mbstreamwriter_write, METH_ONE_ARG, nullptr},
    {"writelines", mbstreamwriter_writelines, METH_ONE_ARG, nullptr},
    {"reset", mbstreamwriter_reset, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// COLLECTED goes with the tracking calls in mb_dealloc and with ZvObject_GC_Del as tp_free;
// changing one means changing all. SUBCLASSABLE is needed because the codec comes from a subclass.
constexpr int64_t kFlags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED | ZV_TYPE_SUBCLASSABLE;

constexpr ZvTypeInstance mb_type(const char* name, Zv_ssize_t size, ZvMethodEntry* methods,
                                 ZvMemberEntry* members, ZvNewFn construct) {
    // size has to be that of the struct which construct and methods cast to, because allocation
    // relies on it alone.
    return ZvTypeInstance{
        .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
        .tp_name = name,
        .tp_basicsize = size,
        .tp_destroy = mb_dealloc,
        .tp_getattr_obj = ZvObject_GenericGetAttr,
        .tp_flags = kFlags,
        .tp_visit_refs = mb_traverse,
        .tp_method_entries = methods,
        .tp_member_entries = members,
        .tp_getset_entries = mb_getsets,
        .tp_init = mb_init,
        .tp_allocate = ZvType_GenericAlloc,
        .tp_new = construct,
        .tp_free = ZvObject_GC_Del,
    };
}

}  // namespace

constinit ZvTypeInstance MultibyteIncrementalEncoder_Type =
    mb_type("_glyphcore.MultibyteIncrementalEncoder", sizeof(ZvMbEncoderInstance), mbiencoder_methods, nullptr,
            mb_new<true, false>);
constinit ZvTypeInstance MultibyteIncrementalDecoder_Type =
    mb_type("_glyphcore.MultibyteIncrementalDecoder", sizeof(ZvMbDecoderInstance), mbidecoder_methods, nullptr,
            mb_new<false, false>);
constinit ZvTypeInstance MultibyteStreamReader_Type =
    mb_type("_glyphcore.MultibyteStreamReader", sizeof(ZvMbDecoderInstance), mbstreamreader_methods,
            stream_members, mb_new<false, true>);
// The template arguments must agree with the rest of the record: true as the first goes with the
// encoder struct, true as the second with stream_members.
constinit ZvTypeInstance MultibyteStreamWriter_Type =
    mb_type("_glyphcore.MultibyteStreamWriter", sizeof(ZvMbEncoderInstance), mbstreamwriter_methods,
            stream_members, mb_new<true, true>);

}  // namespace zv::glyph
