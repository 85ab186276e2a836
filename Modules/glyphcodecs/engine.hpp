// The encode and decode engine of _glyphcore, shared by the one-shot codec object and the
// incremental and stream codec types: it runs a codec record's functions over whole
// buffers, grows the output and applies the error handler.
#pragma once

#include "method_table.hpp"
#include "glyphcodec.hpp"

namespace zv::glyph {

// An error handler: one of these sentinels, or an owned str naming a registered handler.
inline ZvObject* const kErrorsStrict = reinterpret_cast<ZvObject*>(1);
inline ZvObject* const kErrorsIgnore = reinterpret_cast<ZvObject*>(2);
inline ZvObject* const kErrorsReplace = reinterpret_cast<ZvObject*>(3);

inline bool errors_is_name(ZvObject* errors) { return reinterpret_cast<uintptr_t>(errors) > 3; }
inline void errors_release(ZvObject* errors) {
    if (errors_is_name(errors)) Zv_DECREF(errors);
}

// The handler for a name: NULL and "strict" give the strict sentinel, "ignore" and
// "replace" theirs, any other name a new str of it (NULL with an error when that fails).
ZvObject* internal_error_callback(const char* errors);

// The codec object's record.
struct ZvGlyphCoreInstance {
    ZV_OBJECT_HEAD
    const ZvCjkCodecEntry* codec;
};

extern ZvTypeInstance GlyphCore_Type;

// Encodes datalen units from *data into a new bytes object; *data is left at the first
// unit not consumed (a tail the codec keeps back without FLUSH). NULL with an error.
ZvObject* glyphcore_encode(const ZvCjkCodecEntry* codec, ZvMbCodecState* state, const ZvCodeUnit** data,
                           Zv_ssize_t datalen, ZvObject* errors, int flags);

// One encode or decode run: the input range, the output object being filled (bytes for
// an encode, a str for a decode) and the run's Unicode error, made at its first error.
template <class In, class Out>
struct RunBuffer {
    const In* inbuf = nullptr;
    const In* inbuf_top = nullptr;
    const In* inbuf_end = nullptr;
    Out* outbuf = nullptr;
    Out* outbuf_end = nullptr;
    ZvObject* excobj = nullptr;
    ZvObject* outobj = nullptr;

    RunBuffer() = default;
    RunBuffer(const RunBuffer&) = delete;
    RunBuffer& operator=(const RunBuffer&) = delete;
    ~RunBuffer() {
        Zv_XDECREF(excobj);
        Zv_XDECREF(outobj);
    }
    Out* base() const {
        if constexpr (sizeof(Out) == 1)
            return reinterpret_cast<Out*>(ZvBytes_AS_STRING(outobj));
        else
            return ZvUnicode_AS_UNICODE(outobj);
    }
    Zv_ssize_t size() const {
        if constexpr (sizeof(Out) == 1)
            return ZvBytes_GET_SIZE(outobj);
        else
            return ZvUnicode_GET_SIZE(outobj);
    }
    Zv_ssize_t written() const { return outbuf - base(); }
};

using EncodeBuffer = RunBuffer<ZvCodeUnit, unsigned char>;
using DecodeBuffer = RunBuffer<unsigned char, ZvCodeUnit>;

// Sets the input range and makes the output; -1 with an error.
int decoder_prepare_buffer(DecodeBuffer* buf, const unsigned char* data, Zv_ssize_t size);
// Points a prepared buffer at new input, keeping what it has written and making room for
// one unit per new byte; -1 with an error.
int decoder_refill_buffer(DecodeBuffer* buf, const unsigned char* data, Zv_ssize_t size);
// Runs the codec until the input is used up, or, when keep_tail is set, until it reports
// an incomplete tail. Other results go through the error step. -1 with an error.
int decoder_feed_buffer(const ZvCjkCodecEntry* codec, ZvMbCodecState* state, DecodeBuffer* buf,
                        ZvObject* errors, bool keep_tail);
// The error step for result e; 0 to go on, -1 with an error.
int glyphcore_decerror(const ZvCjkCodecEntry* codec, ZvMbCodecState* state, DecodeBuffer* buf,
                       ZvObject* errors, Zv_ssize_t e);
// The output cut to what was written, handed to the caller.
ZvObject* decoder_finish(DecodeBuffer* buf);

// str(input) as a str; TypeError "couldn't convert the object to unicode." otherwise.
ZvObject* input_as_str(ZvObject* input);



extern ZvTypeInstance MultibyteIncrementalEncoder_Type;
extern ZvTypeInstance MultibyteIncrementalDecoder_Type;
extern ZvTypeInstance MultibyteStreamReader_Type;
extern ZvTypeInstance MultibyteStreamWriter_Type;

}  // namespace zv::glyph

namespace zv::glyph {


}  // namespace zv::glyph
