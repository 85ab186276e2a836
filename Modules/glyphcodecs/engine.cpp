// The multibyte codec engine: encode and decode runs over a codec record's functions,
// output growth and the error steps, and the GlyphCore codec object that serves one-shot
// encode and decode.
#include "engine.hpp"

#include "module_guards.hpp"
#include "ref.hpp"

#include <cstring>
#include <type_traits>

namespace zv::glyph {

namespace {

// Grows the output by at least half its size, made odd, so that -1 (room for the
// codec's next try) grows it by half; the write position stays where it was.
template <class Buffer>
int expand_buffer(Buffer* buf, Zv_ssize_t needed) {
    Zv_ssize_t size = buf->size();
    Zv_ssize_t pos = buf->written();
    Zv_ssize_t inc = needed < size / 2 ? (size / 2) | 1 : needed;
    if (size > ZV_SSIZE_T_MAX - inc) {
        ZvErr_NoMemory();
        return -1;
    }
    int r;
    if constexpr (std::is_same_v<Buffer, EncodeBuffer>)
        r = _ZvBytes_Resize(&buf->outobj, size + inc);
    else
        r = ZvUnicode_Resize(&buf->outobj, size + inc);
    if (r < 0) return -1;
    buf->outbuf = buf->base() + pos;
    buf->outbuf_end = buf->base() + size + inc;
    return 0;
}

// The reason and the bad length of a codec result, or false with the error of a result
// that is no conversion problem. TOOSMALL is the caller's.
bool describe_result(Zv_ssize_t e, Zv_ssize_t left, const char** reason, Zv_ssize_t* esize) {
    if (e > 0) {
        *reason = "illegal multibyte sequence";
        // A codec never reports more than is left; the clamp keeps a faulty one in bounds.
        *esize = e < left ? e : left;
        return true;
    }
    if (e == ZV_MB_ERR_TOOFEW) {
        *reason = "incomplete multibyte sequence";
        *esize = left;
        return true;
    }
    if (e == ZV_MB_ERR_INTERNAL)
        ZvErr_SetString(ZvExc_RuntimeError, "internal codec error");
    else
        ZvErr_SetString(ZvExc_RuntimeError, "unknown runtime error");
    return false;
}

// The strict and named-handler part of an error step: makes the run's Unicode error at its
// first error (later errors move it along), raises it for strict, else calls the handler
// and gives its (str, int) result with the position resolved. Null with an error.
template <class Buffer>
Ref exception_step(const ZvCjkCodecEntry* codec, Buffer* buf, ZvObject* errors, Zv_ssize_t esize,
                   const char* reason, Zv_ssize_t* newpos) {
    constexpr bool kEncode = std::is_same_v<Buffer, EncodeBuffer>;
    Zv_ssize_t start = buf->inbuf - buf->inbuf_top;
    Zv_ssize_t length = buf->inbuf_end - buf->inbuf_top;
    if (!buf->excobj) {
        if constexpr (kEncode)
            buf->excobj = ZvUnicodeEncodeError_Create(codec->encoding, buf->inbuf_top, length, start,
                                                      start + esize, reason);
        else
            buf->excobj = ZvUnicodeDecodeError_Create(codec->encoding, reinterpret_cast<const char*>(buf->inbuf_top),
                                                      length, start, start + esize, reason);
        if (!buf->excobj) return {};
    } else {
        auto set_start = kEncode ? ZvUnicodeEncodeError_SetStart : ZvUnicodeDecodeError_SetStart;
        auto set_end = kEncode ? ZvUnicodeEncodeError_SetEnd : ZvUnicodeDecodeError_SetEnd;
        auto set_reason = kEncode ? ZvUnicodeEncodeError_SetReason : ZvUnicodeDecodeError_SetReason;
        if (set_start(buf->excobj, start) < 0 || set_end(buf->excobj, start + esize) < 0 ||
            set_reason(buf->excobj, reason) < 0)
            return {};
    }
    if (errors == kErrorsStrict) {
        ZvCodec_StrictErrors(buf->excobj);
        return {};
    }
    const char* name = _ZvUnicode_AsString(errors);
    if (!name) return {};
    Ref cb = Ref::steal(ZvCodec_LookupError(name));
    if (!cb) return {};
    Ref ret = Ref::steal(ZvObject_CallFunctionObjArgs(cb.get(), buf->excobj, nullptr));
    if (!ret) return {};
    ZvObject* r = ret.get();
    if (!ZvTuple_Check(r) || ZvTuple_GET_SIZE(r) != 2 || !ZvUnicode_Check(ZvTuple_GET_ITEM(r, 0)) ||
        !ZvLong_Check(ZvTuple_GET_ITEM(r, 1))) {
        ZvErr_SetString(ZvExc_TypeError, kEncode ? "encoding error handler must return (unicode, int) tuple"
                                                 : "decoding error handler must return (unicode, int) tuple");
        return {};
    }
    // A position too large for an ssize is clipped, so it is out of bounds below.
    Zv_ssize_t pos = ZvNumber_AsSsize_t(ZvTuple_GET_ITEM(r, 1), nullptr);
    if (pos == -1 && ZvErr_Occurred()) return {};
    if (pos < 0) pos += length;
    if (pos < 0 || pos > length) {
        ZvErr_Format(ZvExc_IndexError, "position %zd from error handler out of bounds", pos);
        return {};
    }
    *newpos = pos;
    return ret;
}

// Appends n output items, growing the output when they do not fit.
template <class Buffer, class Out>
int append_output(Buffer* buf, const Out* items, Zv_ssize_t n) {
    if (buf->outbuf_end - buf->outbuf < n && expand_buffer(buf, n) < 0) return -1;
    std::memcpy(buf->outbuf, items, static_cast<size_t>(n) * sizeof(Out));
    buf->outbuf += n;
    return 0;
}

int glyphcore_encerror(const ZvCjkCodecEntry* codec, ZvMbCodecState* state, EncodeBuffer* buf,
                       ZvObject* errors, Zv_ssize_t e) {
    if (e == ZV_MB_ERR_TOOSMALL) return expand_buffer(buf, -1);
    const char* reason;
    Zv_ssize_t esize;
    if (!describe_result(e, buf->inbuf_end - buf->inbuf, &reason, &esize)) return -1;

    if (errors == kErrorsReplace) {
        const ZvCodeUnit question = '?';
        Zv_ssize_t r;
        for (;;) {
            const ZvCodeUnit* q = &question;
            r = codec->encode(state, codec->config, &q, 1, &buf->outbuf, buf->outbuf_end - buf->outbuf, 0);
            if (r != ZV_MB_ERR_TOOSMALL) break;
            if (expand_buffer(buf, -1) < 0) return -1;
        }
        if (r != 0 && append_output(buf, reinterpret_cast<const unsigned char*>("?"), 1) < 0) return -1;
    }
    if (errors == kErrorsReplace || errors == kErrorsIgnore) {
        buf->inbuf += esize;
        return 0;
    }
    Zv_ssize_t newpos;
    Ref ret = exception_step(codec, buf, errors, esize, reason, &newpos);
    if (!ret) return -1;
    ZvObject* text = ZvTuple_GET_ITEM(ret.get(), 0);
    const ZvCodeUnit* units = ZvUnicode_AS_UNICODE(text);
    Ref bytes = Ref::steal(
        glyphcore_encode(codec, state, &units, ZvUnicode_GET_SIZE(text), kErrorsStrict, ZV_MB_ENC_FLUSH));
    if (!bytes) return -1;
    if (append_output(buf, reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(bytes.get())),
                      ZvBytes_GET_SIZE(bytes.get())) < 0)
        return -1;
    buf->inbuf = buf->inbuf_top + newpos;
    return 0;
}

}  // namespace

ZvObject* internal_error_callback(const char* errors) {
    if (!errors || std::strcmp(errors, "strict") == 0) return kErrorsStrict;
    if (std::strcmp(errors, "ignore") == 0) return kErrorsIgnore;
    if (std::strcmp(errors, "replace") == 0) return kErrorsReplace;
    return ZvUnicode_FromString(errors);
}

ZvObject* input_as_str(ZvObject* input) {
    if (ZvUnicode_Check(input)) {
        Zv_INCREF(input);
        return input;
    }
    ZvObject* s = ZvObject_Str(input);
    if (s && ZvUnicode_Check(s)) return s;
    Zv_XDECREF(s);
    ZvErr_SetString(ZvExc_TypeError, "couldn't convert the object to unicode.");
    return nullptr;
}

ZvObject* glyphcore_encode(const ZvCjkCodecEntry* codec, ZvMbCodecState* state, const ZvCodeUnit** data,
                           Zv_ssize_t datalen, ZvObject* errors, int flags) {
    if (datalen == 0) return ZvBytes_FromStringAndSize(nullptr, 0);
    if (datalen > (ZV_SSIZE_T_MAX - 16) / 2) return ZvErr_NoMemory();
    EncodeBuffer buf;
    buf.outobj = ZvBytes_FromStringAndSize(nullptr, datalen * 2 + 16);
    if (!buf.outobj) return nullptr;
    buf.inbuf = buf.inbuf_top = *data;
    buf.inbuf_end = *data + datalen;
    buf.outbuf = buf.base();
    buf.outbuf_end = buf.outbuf + ZvBytes_GET_SIZE(buf.outobj);

    while (buf.inbuf < buf.inbuf_end) {
        Zv_ssize_t r = codec->encode(state, codec->config, &buf.inbuf, buf.inbuf_end - buf.inbuf, &buf.outbuf,
                                     buf.outbuf_end - buf.outbuf, flags);
        if (r == 0) break;
        if (r == ZV_MB_ERR_TOOFEW && !(flags & ZV_MB_ENC_FLUSH)) break;  // the tail waits
        if (glyphcore_encerror(codec, state, &buf, errors, r) < 0) return nullptr;
        if (r == ZV_MB_ERR_TOOFEW) break;
    }
    if (codec->encreset) {
        for (;;) {
            Zv_ssize_t r = codec->encreset(state, codec->config, &buf.outbuf, buf.outbuf_end - buf.outbuf);
            if (r == 0) break;
            if (glyphcore_encerror(codec, state, &buf, errors, r) < 0) return nullptr;
            // Only a lack of room is worth another try: a reset that failed otherwise and
            // was passed over by the handler would fail the same way again.
            if (r != ZV_MB_ERR_TOOSMALL) break;
        }
    }
    Zv_ssize_t n = buf.outbuf - buf.base();
    if (n != ZvBytes_GET_SIZE(buf.outobj) && _ZvBytes_Resize(&buf.outobj, n) < 0) return nullptr;
    *data = buf.inbuf;
    ZvObject* result = buf.outobj;
    buf.outobj = nullptr;
    return result;
}

int decoder_prepare_buffer(DecodeBuffer* buf, const unsigned char* data, Zv_ssize_t size) {
    buf->inbuf = buf->inbuf_top = data;
    buf->inbuf_end = data + size;
    // Never an empty str: that one is shared and could not grow.
    buf->outobj = ZvUnicode_FromUnicode(nullptr, size > 0 ? size : 1);
    if (!buf->outobj) return -1;
    buf->outbuf = ZvUnicode_AS_UNICODE(buf->outobj);
    buf->outbuf_end = buf->outbuf + ZvUnicode_GET_SIZE(buf->outobj);
    return 0;
}

int decoder_refill_buffer(DecodeBuffer* buf, const unsigned char* data, Zv_ssize_t size) {
    buf->inbuf = buf->inbuf_top = data;
    buf->inbuf_end = data + size;
    // The previous run's error object speaks of other input.
    Zv_CLEAR(buf->excobj);
    Zv_ssize_t room = buf->outbuf_end - buf->outbuf;
    return room < size ? expand_buffer(buf, size - room) : 0;
}

int glyphcore_decerror(const ZvCjkCodecEntry* codec, ZvMbCodecState*, DecodeBuffer* buf, ZvObject* errors,
                       Zv_ssize_t e) {
    if (e == ZV_MB_ERR_TOOSMALL) return expand_buffer(buf, -1);
    const char* reason;
    Zv_ssize_t esize;
    if (!describe_result(e, buf->inbuf_end - buf->inbuf, &reason, &esize)) return -1;

    if (errors == kErrorsReplace) {
        const ZvCodeUnit replacement = 0xFFFD;
        if (append_output(buf, &replacement, 1) < 0) return -1;
    }
    if (errors == kErrorsReplace || errors == kErrorsIgnore) {
        buf->inbuf += esize;
        return 0;
    }
    Zv_ssize_t newpos;
    Ref ret = exception_step(codec, buf, errors, esize, reason, &newpos);
    if (!ret) return -1;
    ZvObject* text = ZvTuple_GET_ITEM(ret.get(), 0);
    if (append_output(buf, ZvUnicode_AS_UNICODE(text), ZvUnicode_GET_SIZE(text)) < 0) return -1;
    buf->inbuf = buf->inbuf_top + newpos;
    return 0;
}

int decoder_feed_buffer(const ZvCjkCodecEntry* codec, ZvMbCodecState* state, DecodeBuffer* buf,
                        ZvObject* errors, bool keep_tail) {
    while (buf->inbuf < buf->inbuf_end) {
        Zv_ssize_t r = codec->decode(state, codec->config, &buf->inbuf, buf->inbuf_end - buf->inbuf, &buf->outbuf,
                                     buf->outbuf_end - buf->outbuf);
        if (r == 0 || (r == ZV_MB_ERR_TOOFEW && keep_tail)) break;
        if (glyphcore_decerror(codec, state, buf, errors, r) < 0) return -1;
    }
    return 0;
}

ZvObject* decoder_finish(DecodeBuffer* buf) {
    Zv_ssize_t n = buf->written();
    if (n != ZvUnicode_GET_SIZE(buf->outobj) && ZvUnicode_Resize(&buf->outobj, n) < 0) return nullptr;
    ZvObject* result = buf->outobj;
    buf->outobj = nullptr;
    return result;
}

// ---- The codec object -------------------------------------------------------------------

namespace {

const ZvCjkCodecEntry* record_of(ZvObject* self) { return reinterpret_cast<ZvGlyphCoreInstance*>(self)->codec; }

// Owns the handler of one call: the sentinels need no release, a name does.
struct ErrorsGuard {
    ZvObject* errors;
    ~ErrorsGuard() {
        if (errors) errors_release(errors);
    }
};

ZvObject* GlyphCore_Encode(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"input", "errors", nullptr};
    ZvObject* arg;
    const char* errors = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "O|z:encode", const_cast<char**>(kwlist), &arg, &errors))
        return nullptr;
    Ref input = Ref::steal(input_as_str(arg));
    if (!input) return nullptr;
    ErrorsGuard handler{internal_error_callback(errors)};
    if (!handler.errors) return nullptr;
    const ZvCjkCodecEntry* codec = record_of(self);
    ZvMbCodecState state;
    std::memset(&state, 0, sizeof state);
    if (codec->encinit && codec->encinit(&state, codec->config) != 0) return nullptr;
    const ZvCodeUnit* data = ZvUnicode_AS_UNICODE(input.get());
    Zv_ssize_t datalen = ZvUnicode_GET_SIZE(input.get());
    Ref bytes = Ref::steal(
        glyphcore_encode(codec, &state, &data, datalen, handler.errors, ZV_MB_ENC_FLUSH | ZV_MB_ENC_RESET));
    if (!bytes) return nullptr;
    return Zv_BuildValue("Nn", bytes.release(), datalen);
}

ZvObject* GlyphCore_Decode(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"input", "errors", nullptr};
    ZvBufferView view;
    const char* errors = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "y*|z:decode", const_cast<char**>(kwlist), &view, &errors))
        return nullptr;
    zv::ViewGuard vg(&view);
    Zv_ssize_t datalen = view.length;
    ErrorsGuard handler{internal_error_callback(errors)};
    if (!handler.errors) return nullptr;
    if (datalen == 0) return Zv_BuildValue("Nn", ZvUnicode_FromUnicode(nullptr, 0), Zv_ssize_t{0});
    const ZvCjkCodecEntry* codec = record_of(self);
    ZvMbCodecState state;
    std::memset(&state, 0, sizeof state);
    if (codec->decinit && codec->decinit(&state, codec->config) != 0) return nullptr;
    DecodeBuffer buf;
    if (decoder_prepare_buffer(&buf, static_cast<const unsigned char*>(view.data), datalen) < 0) return nullptr;
    if (decoder_feed_buffer(codec, &state, &buf, handler.errors, false) < 0) return nullptr;
    ZvObject* text = decoder_finish(&buf);
    if (!text) return nullptr;
    return Zv_BuildValue("Nn", text, datalen);
}

void GlyphCore_dealloc(ZvObject* self) { ZvObject_Free(self); }

ZvMethodEntry glyphcore_methods[] = {
    {"encode", kw_fn(GlyphCore_Encode),
     METH_POSITIONAL | METH_WITH_KEYWORDS,
     "I.encode(unicode[, errors]) -> (string, length consumed)\n\n"
     "Return an encoded string version of `unicode'. errors may be given to\n"
     "set a different error handling scheme. Default is 'strict' meaning that\n"
     "encoding errors raise a UnicodeEncodeError. Other possible values are\n"
     "'ignore', 'replace' and 'xmlcharrefreplace' as well as any other name\n"
     "registered with codecs.register_error that can handle UnicodeEncodeErrors."},
    {"decode", kw_fn(GlyphCore_Decode),
     METH_POSITIONAL | METH_WITH_KEYWORDS,
     "I.decode(string[, errors]) -> (unicodeobject, length consumed)\n\n"
     "Decodes `string' using I, an MultibyteCodec instance. errors may be given\n"
     "to set a different error handling scheme. Default is 'strict' meaning\n"
     "that encoding errors raise a UnicodeDecodeError. Other possible values\n"
     "are 'ignore' and 'replace' as well as any other name registered with\n"
     "codecs.register_error that is able to handle UnicodeDecodeErrors."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

ZvTypeInstance GlyphCore_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "GlyphCore",
    .tp_basicsize = sizeof(ZvGlyphCoreInstance),
    .tp_destroy = GlyphCore_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = glyphcore_methods,
};

}  // namespace zv::glyph

// ---- The module -------------------------------------------------------------------------

namespace {

using namespace zv::glyph;

// Makes a codec object over the codec record in a capsule that a codec module's getcodec
// tagged. A mapping record travels under the same capsule name, so the tag is what keeps
// its table data from being taken for the functions of a codec record.
ZvObject* glyphcore_create_codec(ZvObject*, ZvObject* arg) {
    if (!ZvCapsule_IsValid(arg, kMapCapsuleName) || ZvCapsule_GetContext(arg) != codec_capsule_tag()) {
        ZvErr_SetString(ZvExc_ValueError, "argument type invalid");
        return nullptr;
    }
    auto* codec = static_cast<const ZvCjkCodecEntry*>(ZvCapsule_GetPointer(arg, kMapCapsuleName));
    if (codec->codecinit && codec->codecinit(codec->config) != 0) return nullptr;
    auto* self = reinterpret_cast<ZvGlyphCoreInstance*>(_ZvObject_New(&GlyphCore_Type));
    if (!self) return nullptr;
    self->codec = codec;
    return reinterpret_cast<ZvObject*>(self);
}

ZvMethodEntry glyphcore_module_methods[] = {
    {"__create_codec", glyphcore_create_codec, METH_ONE_ARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef glyphcore_module = {
    ZvModuleDefHead_INIT, "_glyphcore", nullptr, -1, glyphcore_module_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__glyphcore(void) {
    if (ZvType_Ready(&GlyphCore_Type) < 0) return nullptr;
    ZvObject* m = ZvModule_Create2(&glyphcore_module, 1013);
    if (!m) return nullptr;
    static constexpr struct {
        ZvTypeInstance* type;
        const char* name;
    } kTypes[] = {
        {&MultibyteIncrementalEncoder_Type, "MultibyteIncrementalEncoder"},
        {&MultibyteIncrementalDecoder_Type, "MultibyteIncrementalDecoder"},
        {&MultibyteStreamReader_Type, "MultibyteStreamReader"},
        {&MultibyteStreamWriter_Type, "MultibyteStreamWriter"},
    };
    for (const auto& t : kTypes) {
        if (ZvType_Ready(t.type) < 0) {
            Zv_DECREF(m);
            return nullptr;
        }
        Zv_INCREF(t.type);
        if (ZvModule_AddObject(m, t.name, reinterpret_cast<ZvObject*>(t.type)) < 0) Zv_DECREF(t.type);
    }
    if (ZvErr_Occurred()) Zv_FatalError("can't initialize the _glyphcore module");
    return m;
}
