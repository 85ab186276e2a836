// The _codecs module: the codec and error-handler registries and every built-in codec,
// each codec returning (result, length consumed).
#include <cstring>

#include "zelvan.h"
#include "zv_codecs.h"
#include "zv_modsupport.h"
#include "zv_module.h"

namespace {

// Wraps codec routines as module functions: a wrapper parses its arguments, runs the codec over a
// buffer or a str, releases that input and passes the new object here to become (result, length).
// The reference to obj is used up whether or not the tuple can be built, so a caller must own obj
// and not touch it afterwards. A null obj means the codec failed; null goes straight on and the
// codec's error stands. The length has to be read before the input is released. Shared helpers
// keep that sequence for the str encoders and for the stateful, wide and plain decoders.
ZvObject* codec_tuple(ZvObject* obj, Zv_ssize_t len) {
    if (!obj) return nullptr;
    ZvObject* t = Zv_BuildValue("On", obj, len);
    Zv_DECREF(obj);
    return t;
}

// Encoders: the argument made a str, passed to the codec, released.
template <typename F>
ZvObject* encode_with(ZvObject* obj, F codec) {
    // The result is an owned reference even when obj is already a str, so it is released once
    // below on success and on failure of the codec.
    ZvObject* s = ZvUnicodeUCS2_FromObject(obj);
    if (!s) return nullptr;
    ZvObject* r = codec(ZvUnicode_AS_UNICODE(s), ZvUnicode_GET_SIZE(s));
    // The length is counted in code units of the str, not in bytes of output, and must be read
    // before the release, which may free the str.
    Zv_ssize_t n = ZvUnicode_GET_SIZE(s);
    Zv_DECREF(s);
    // A null r is passed on as failure here; that is why the codec's result is not tested earlier
    // and s is released on both paths.
    return codec_tuple(r, n);
}

// The method table lists this function as taking one argument, so search arrives as the object
// itself and no argument tuple is parsed.
ZvObject* codecs_register(ZvObject*, ZvObject* search) {
    if (ZvCodec_Register(search) < 0) return nullptr;
    Zv_RETURN_NONE;
}

// Hands on whatever the registry lookup gives, null included, without building a (result, length)
// tuple.
ZvObject* codecs_lookup(ZvObject*, ZvObject* args) {
    const char* encoding;
    if (!ZvArg_ParseTuple(args, "s:lookup", &encoding)) return nullptr;
    return _ZvCodec_Lookup(encoding);
}

// Goes through the registry rather than to a built-in codec, and returns the encoded object alone,
// not a pair with a length.
ZvObject* codecs_encode(ZvObject*, ZvObject* args) {
    ZvObject* v;
    const char* encoding = nullptr;
    const char* errors = nullptr;
    if (!ZvArg_ParseTuple(args, "O|ss:encode", &v, &encoding, &errors)) return nullptr;
    // The default is asked for at call time, and only when the caller left the encoding out. A
    // missing errors stays null and is passed on as such.
    if (!encoding) encoding = ZvUnicodeUCS2_GetDefaultEncoding();
    return ZvCodec_Encode(v, encoding, errors);
}

// The mirror of codecs_encode: the same optional arguments and the same default encoding, with the
// decoded object returned without a length.
ZvObject* codecs_decode(ZvObject*, ZvObject* args) {
    ZvObject* v;
    const char* encoding = nullptr;
    const char* errors = nullptr;
    if (!ZvArg_ParseTuple(args, "O|ss:decode", &v, &encoding, &errors)) return nullptr;
    if (!encoding) encoding = ZvUnicodeUCS2_GetDefaultEncoding();
    return ZvCodec_Decode(v, encoding, errors);
}

// Escapes in two steps: it reserves the largest output that could be needed, writes through w,
// then cuts the bytes object down to what was written. For the bytes 41 0a ff (hex) it reserves 12
// bytes and writes A, then backslash n, then backslash xff, which is 7 bytes. The errors argument
// is accepted but has no effect.
ZvObject* codecs_escape_encode(ZvObject*, ZvObject* args) {
    ZvObject* str;
    const char* errors = nullptr;
    if (!ZvArg_ParseTuple(args, "O!|z:escape_encode", &ZvBytes_Type, &str, &errors)) return nullptr;
    Zv_ssize_t size = ZvBytes_GET_SIZE(str);
    // The longest escape is four characters for one byte, so the buffer is 4 * size. Dividing the
    // limit instead of multiplying the size keeps the test itself from overflowing.
    if (size > ZV_SSIZE_T_MAX / 4) {
        ZvErr_SetString(ZvExc_OverflowError, "string is too large to encode");
        return nullptr;
    }
    ZvObject* v = ZvBytes_FromStringAndSize(nullptr, 4 * size);
    if (!v) return nullptr;
    static const char hex[] = "0123456789abcdef";
    // The bytes are read as unsigned so that values from 0x80 up stay positive: the range test and
    // the index c >> 4 into hex depend on that. For 0xff the two digits are hex[15] and hex[15].
    const unsigned char* s = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(str));
    char* w = ZvBytes_AS_STRING(v);
    char* start = w;
    for (Zv_ssize_t i = 0; i < size; ++i) {
        unsigned char c = s[i];
        // The quote and the backslash must be caught before the printable range, which contains
        // both, or they would be written without an escape. A double quote is not escaped.
        if (c == '\'' || c == '\\') {
            *w++ = '\\';
            *w++ = (char)c;
        } else if (c == '\t') {
            *w++ = '\\';
            *w++ = 't';
        } else if (c == '\n') {
            *w++ = '\\';
            *w++ = 'n';
        } else if (c == '\r') {
            *w++ = '\\';
            *w++ = 'r';
        } else if (c >= 0x20 && c < 0x7F) {
            *w++ = (char)c;
        } else {
            *w++ = '\\';
            *w++ = 'x';
            *w++ = hex[c >> 4];
            *w++ = hex[c & 0xF];
        }
    }
    // The object is passed by address because resizing may replace it, so start and w must not be
    // used after this call.
    if (_ZvBytes_Resize(&v, w - start) < 0) return nullptr;
    return codec_tuple(v, ZvBytes_GET_SIZE(v));
}

// The reported length is the size of the escaped input, not of the bytes that come out: the four
// characters of backslash x41 give one byte and a length of 4.
ZvObject* codecs_escape_decode(ZvObject*, ZvObject* args) {
    const char* data;
    Zv_ssize_t size;
    const char* errors = nullptr;
    if (!_ZvArg_ParseTuple_SizeT(args, "s#|z:escape_decode", &data, &size, &errors)) return nullptr;
    return codec_tuple(ZvBytes_DecodeEscape(data, size, errors, 0, nullptr), size);
}

// The decoders over a buffer: the stateful codec sees an out consumed only while final
// is false.
using StatefulDecoder = ZvObject* (*)(const char*, Zv_ssize_t, const char*, Zv_ssize_t*);

// Shared by the UTF-8 and UTF-7 decoders. The format must hold a buffer, an optional errors string
// and an optional int, in that order, to match the three addresses passed to the parser.
ZvObject* decode_stateful(ZvObject* args, const char* format, StatefulDecoder codec) {
    ZvBufferView view;
    const char* errors = nullptr;
    int final = 0;
    if (!ZvArg_ParseTuple(args, format, &view, &errors, &final)) return nullptr;
    // The starting value is the answer when final is set: the codec then gets no place to report a
    // count, and the whole input is taken as consumed. Otherwise the codec may lower it, for
    // example to 2 of 3 bytes when the last byte begins an unfinished UTF-8 sequence, and the
    // caller feeds that byte again.
    Zv_ssize_t consumed = view.length;
    ZvObject* r = codec(static_cast<const char*>(view.data), view.length, errors, final ? nullptr : &consumed);
    // The view is released on success and failure alike, after the last use of its data and before
    // the result is wrapped. From here on only consumed is needed, and it is a local copy.
    ZvBuffer_Release(&view);
    return codec_tuple(r, consumed);
}

// The format string carries the function's name after the colon, for the parser's error messages;
// codec and format are all that differ between the users of decode_stateful.
ZvObject* codecs_utf_8_decode(ZvObject*, ZvObject* args) {
    return decode_stateful(args, "y*|zi:utf_8_decode", ZvUnicodeUCS2_DecodeUTF8Stateful);
}
ZvObject* codecs_utf_7_decode(ZvObject*, ZvObject* args) {
    return decode_stateful(args, "y*|zi:utf_7_decode", ZvUnicode_DecodeUTF7Stateful);
}

// Serves the UTF-16 and UTF-32 decoders. The byteorder argument is both input and output: the
// codec gets its address and may change it, and since it is a local copy the change is seen only
// by the ex form, which returns it. With ex the format must have one more int than without.
ZvObject* decode_wide(ZvObject* args, const char* format, int byteorder, bool wide32, bool ex) {
    ZvBufferView view;
    const char* errors = nullptr;
    int final = 0;
    // The ex form reads byteorder before final, so its third argument has a different meaning from
    // the third argument of the plain form. The byteorder passed in by the wrapper stays in force
    // when the caller omits it.
    int ok = ex ? ZvArg_ParseTuple(args, format, &view, &errors, &byteorder, &final)
                : ZvArg_ParseTuple(args, format, &view, &errors, &final);
    if (!ok) return nullptr;
    Zv_ssize_t consumed = view.length;
    // Both routines have the same signature, which is what lets one pointer stand for either.
    auto codec = wide32 ? ZvUnicodeUCS2_DecodeUTF32Stateful : ZvUnicodeUCS2_DecodeUTF16Stateful;
    ZvObject* r = codec(static_cast<const char*>(view.data), view.length, errors, &byteorder,
                        final ? nullptr : &consumed);
    ZvBuffer_Release(&view);
    if (!r) return nullptr;
    if (!ex) return codec_tuple(r, consumed);
    // The ex result has three parts, (str, consumed, byteorder), so that a caller decoding piece
    // by piece can pass the byteorder back in with the next piece. It does not fit codec_tuple, so
    // the reference to r is dropped here by hand.
    ZvObject* t = Zv_BuildValue("Oni", r, consumed, byteorder);
    Zv_DECREF(r);
    return t;
}

// In this group byteorder is -1 for the le names, 1 for the be names and 0 where the name fixes
// none. The last flag must agree with the format: true goes with zii, false with zi.
ZvObject* codecs_utf_16_decode(ZvObject*, ZvObject* a) { return decode_wide(a, "y*|zi:utf_16_decode", 0, false, false); }
ZvObject* codecs_utf_16_le_decode(ZvObject*, ZvObject* a) { return decode_wide(a, "y*|zi:utf_16_le_decode", -1, false, false); }
ZvObject* codecs_utf_16_be_decode(ZvObject*, ZvObject* a) { return decode_wide(a, "y*|zi:utf_16_be_decode", 1, false, false); }
ZvObject* codecs_utf_16_ex_decode(ZvObject*, ZvObject* a) { return decode_wide(a, "y*|zii:utf_16_ex_decode", 0, false, true); }
ZvObject* codecs_utf_32_decode(ZvObject*, ZvObject* a) { return decode_wide(a, "y*|zi:utf_32_decode", 0, true, false); }
ZvObject* codecs_utf_32_le_decode(ZvObject*, ZvObject* a) { return decode_wide(a, "y*|zi:utf_32_le_decode", -1, true, false); }
ZvObject* codecs_utf_32_be_decode(ZvObject*, ZvObject* a) { return decode_wide(a, "y*|zi:utf_32_be_decode", 1, true, false); }
ZvObject* codecs_utf_32_ex_decode(ZvObject*, ZvObject* a) { return decode_wide(a, "y*|zii:utf_32_ex_decode", 0, true, true); }

// Whole decoders over a buffer: (str, input length).
using PlainDecoder = ZvObject* (*)(const char*, Zv_ssize_t, const char*);

// For decoders that take their input as complete: there is no final argument, and the length
// returned is that of the entire buffer.
ZvObject* decode_plain(ZvObject* args, const char* format, PlainDecoder codec) {
    ZvBufferView view;
    const char* errors = nullptr;
    if (!ZvArg_ParseTuple(args, format, &view, &errors)) return nullptr;
    ZvObject* r = codec(static_cast<const char*>(view.data), view.length, errors);
    // Read before the release, since the view's fields are not to be relied on afterwards.
    Zv_ssize_t n = view.length;
    ZvBuffer_Release(&view);
    return codec_tuple(r, n);
}

ZvObject* codecs_unicode_escape_decode(ZvObject*, ZvObject* a) {
    return decode_plain(a, "s*|z:unicode_escape_decode", ZvUnicodeUCS2_DecodeUnicodeEscape);
}
ZvObject* codecs_raw_unicode_escape_decode(ZvObject*, ZvObject* a) {
    return decode_plain(a, "s*|z:raw_unicode_escape_decode", ZvUnicodeUCS2_DecodeRawUnicodeEscape);
}
ZvObject* codecs_latin_1_decode(ZvObject*, ZvObject* a) {
    return decode_plain(a, "y*|z:latin_1_decode", ZvUnicodeUCS2_DecodeLatin1);
}
ZvObject* codecs_ascii_decode(ZvObject*, ZvObject* a) {
    return decode_plain(a, "y*|z:ascii_decode", ZvUnicodeUCS2_DecodeASCII);
}

ZvObject* codecs_charmap_decode(ZvObject*, ZvObject* args) {
    ZvBufferView view;
    const char* errors = nullptr;
    ZvObject* mapping = nullptr;
    if (!ZvArg_ParseTuple(args, "y*|zO:charmap_decode", &view, &errors, &mapping)) return nullptr;
    // None and a missing mapping are made the same here, so the codec sees null for both. The
    // mapping is borrowed from the argument tuple and is not released.
    if (mapping == Zv_None) mapping = nullptr;
    ZvObject* r = ZvUnicodeUCS2_DecodeCharmap(static_cast<const char*>(view.data), view.length, mapping, errors);
    Zv_ssize_t n = view.length;
    ZvBuffer_Release(&view);
    return codec_tuple(r, n);
}

// Encoders with (object[, errors]).
template <typename F>
ZvObject* encode_simple(ZvObject* args, const char* format, F codec) {
    // A borrowed reference that lives as long as the argument tuple; encode_with makes its own
    // reference to the str it works on.
    ZvObject* obj;
    const char* errors = nullptr;
    if (!ZvArg_ParseTuple(args, format, &obj, &errors)) return nullptr;
    // The lambda captures errors by reference. That holds because encode_with calls it before
    // returning and does not keep it.
    return encode_with(obj, [&](const ZvCodeUnit* u, Zv_ssize_t n) { return codec(u, n, errors); });
}

ZvObject* codecs_utf_8_encode(ZvObject*, ZvObject* a) {
    return encode_simple(a, "O|z:utf_8_encode", ZvUnicodeUCS2_EncodeUTF8);
}
ZvObject* codecs_utf_7_encode(ZvObject*, ZvObject* a) {
    // The UTF-7 routine takes two more arguments than the codec shape encode_simple expects; the
    // lambda fills them with 0 and so adapts the signature.
    return encode_simple(a, "O|z:utf_7_encode",
                         [](const ZvCodeUnit* u, Zv_ssize_t n, const char* e) { return ZvUnicode_EncodeUTF7(u, n, 0, 0, e); });
}
ZvObject* codecs_latin_1_encode(ZvObject*, ZvObject* a) {
    return encode_simple(a, "O|z:latin_1_encode", ZvUnicodeUCS2_EncodeLatin1);
}
ZvObject* codecs_ascii_encode(ZvObject*, ZvObject* a) {
    return encode_simple(a, "O|z:ascii_encode", ZvUnicodeUCS2_EncodeASCII);
}
ZvObject* codecs_unicode_escape_encode(ZvObject*, ZvObject* a) {
    // The routine has no errors parameter. The wrapper still accepts the argument, so this encoder
    // can be called like the others, and the lambda drops it.
    return encode_simple(a, "O|z:unicode_escape_encode",
                         [](const ZvCodeUnit* u, Zv_ssize_t n, const char*) { return ZvUnicodeUCS2_EncodeUnicodeEscape(u, n); });
}
ZvObject* codecs_raw_unicode_escape_encode(ZvObject*, ZvObject* a) {
    return encode_simple(a, "O|z:raw_unicode_escape_encode", [](const ZvCodeUnit* u, Zv_ssize_t n, const char*) {
        return ZvUnicodeUCS2_EncodeRawUnicodeEscape(u, n);
    });
}

// Encoding counterpart of decode_wide. With takes_order the caller may override byteorder through
// a third argument; without it the value passed by the wrapper is final, and the format must not
// contain the i.
ZvObject* encode_wide(ZvObject* args, const char* format, int byteorder, bool wide32, bool takes_order) {
    ZvObject* obj;
    const char* errors = nullptr;
    int ok = takes_order ? ZvArg_ParseTuple(args, format, &obj, &errors, &byteorder)
                         : ZvArg_ParseTuple(args, format, &obj, &errors);
    if (!ok) return nullptr;
    return encode_with(obj, [&](const ZvCodeUnit* u, Zv_ssize_t n) {
        return wide32 ? ZvUnicodeUCS2_EncodeUTF32(u, n, errors, byteorder) : ZvUnicodeUCS2_EncodeUTF16(u, n, errors, byteorder);
    });
}

// The flags are wide32, then takes_order. Only the two names without le or be let the caller
// choose the order, and they start from 0.
ZvObject* codecs_utf_16_encode(ZvObject*, ZvObject* a) { return encode_wide(a, "O|zi:utf_16_encode", 0, false, true); }
ZvObject* codecs_utf_16_le_encode(ZvObject*, ZvObject* a) { return encode_wide(a, "O|z:utf_16_le_encode", -1, false, false); }
ZvObject* codecs_utf_16_be_encode(ZvObject*, ZvObject* a) { return encode_wide(a, "O|z:utf_16_be_encode", 1, false, false); }
ZvObject* codecs_utf_32_encode(ZvObject*, ZvObject* a) { return encode_wide(a, "O|zi:utf_32_encode", 0, true, true); }
ZvObject* codecs_utf_32_le_encode(ZvObject*, ZvObject* a) { return encode_wide(a, "O|z:utf_32_le_encode", -1, true, false); }
ZvObject* codecs_utf_32_be_encode(ZvObject*, ZvObject* a) { return encode_wide(a, "O|z:utf_32_be_encode", 1, true, false); }

ZvObject* codecs_charmap_encode(ZvObject*, ZvObject* args) {
    ZvObject* obj;
    const char* errors = nullptr;
    ZvObject* mapping = nullptr;
    if (!ZvArg_ParseTuple(args, "O|zO:charmap_encode", &obj, &errors, &mapping)) return nullptr;
    if (mapping == Zv_None) mapping = nullptr;
    // The mapping comes before errors in this routine's arguments, unlike the order in which the
    // caller gives them, so the lambda spells the call out.
    return encode_with(obj, [&](const ZvCodeUnit* u, Zv_ssize_t n) {
        return ZvUnicodeUCS2_EncodeCharmap(u, n, mapping, errors);
    });
}

// Returns the built map itself, with no length beside it. Its result is meant to be handed back as
// the mapping of charmap_encode.
ZvObject* codecs_charmap_build(ZvObject*, ZvObject* args) {
    ZvObject* map;
    if (!ZvArg_ParseTuple(args, "U:charmap_build", &map)) return nullptr;
    return ZvUnicode_BuildEncodingMap(map);
}

// A bytes copy of an object's simple buffer, or NULL.
ZvObject* buffer_copy(ZvObject* obj, Zv_ssize_t* len) {
    ZvBufferView view;
    if (ZvObject_GetBuffer(obj, &view, ZV_BUF_SIMPLE) < 0) return nullptr;
    // The view is released whether or not the copy succeeds; a null copy is returned to the
    // caller, which lets codec_tuple pass the failure on.
    ZvObject* b = ZvBytes_FromStringAndSize(static_cast<const char*>(view.data), view.length);
    *len = view.length;
    ZvBuffer_Release(&view);
    return b;
}

// A str is copied out as its raw code units, in the machine's own byte order; other objects are
// copied through their buffer.
ZvObject* codecs_unicode_internal_encode(ZvObject*, ZvObject* args) {
    ZvObject* obj;
    const char* errors = nullptr;
    if (!ZvArg_ParseTuple(args, "O|z:unicode_internal_encode", &obj, &errors)) return nullptr;
    if (ZvUnicode_Check(obj)) {
        Zv_ssize_t n = ZvUnicode_GET_SIZE(obj);
        // Each code unit takes two bytes, but the length reported is in code units: a str of 3
        // units gives 6 bytes and the number 3. For a buffer object the number below is in bytes.
        return codec_tuple(ZvBytes_FromStringAndSize(reinterpret_cast<const char*>(ZvUnicode_AS_UNICODE(obj)),
                                                     2 * n),
                           n);
    }
    Zv_ssize_t len = 0;
    ZvObject* b = buffer_copy(obj, &len);
    return codec_tuple(b, len);
}

// Accepts a str as already decoded and otherwise reads the object's buffer as raw code units,
// reporting the buffer's length in bytes.
ZvObject* codecs_unicode_internal_decode(ZvObject*, ZvObject* args) {
    ZvObject* obj;
    const char* errors = nullptr;
    if (!ZvArg_ParseTuple(args, "O|z:unicode_internal_decode", &obj, &errors)) return nullptr;
    if (ZvUnicode_Check(obj)) {
        // The argument is only borrowed, while codec_tuple gives up one reference; without this
        // the caller's str would lose a reference it still needs.
        Zv_INCREF(obj);
        return codec_tuple(obj, ZvUnicode_GET_SIZE(obj));
    }
    ZvBufferView view;
    if (ZvObject_GetBuffer(obj, &view, ZV_BUF_SIMPLE) < 0) return nullptr;
    ZvObject* r = _ZvUnicode_DecodeUnicodeInternal(static_cast<const char*>(view.data), view.length, errors);
    Zv_ssize_t n = view.length;
    ZvBuffer_Release(&view);
    return codec_tuple(r, n);
}

// Copies the input into a new bytes object unchanged; errors is parsed but not used.
ZvObject* codecs_readbuffer_encode(ZvObject*, ZvObject* args) {
    ZvBufferView view;
    const char* errors = nullptr;
    if (!ZvArg_ParseTuple(args, "s*|z:readbuffer_encode", &view, &errors)) return nullptr;
    ZvObject* b = ZvBytes_FromStringAndSize(static_cast<const char*>(view.data), view.length);
    Zv_ssize_t n = view.length;
    ZvBuffer_Release(&view);
    return codec_tuple(b, n);
}

// Like codecs_readbuffer_encode, except that the parser gives a plain pointer and size, so there
// is no view to release.
ZvObject* codecs_charbuffer_encode(ZvObject*, ZvObject* args) {
    const char* data;
    Zv_ssize_t size;
    const char* errors = nullptr;
    if (!_ZvArg_ParseTuple_SizeT(args, "t#|z:charbuffer_encode", &data, &size, &errors)) return nullptr;
    return codec_tuple(ZvBytes_FromStringAndSize(data, size), size);
}

ZvObject* codecs_register_error(ZvObject*, ZvObject* args) {
    const char* name;
    ZvObject* handler;
    // Both values are borrowed from the argument tuple.
    if (!ZvArg_ParseTuple(args, "sO:register_error", &name, &handler)) return nullptr;
    if (ZvCodec_RegisterError(name, handler) < 0) return nullptr;
    Zv_RETURN_NONE;
}

// The registry's answer is returned as it comes, so a failed lookup reaches the caller as null
// with the error set there.
ZvObject* codecs_lookup_error(ZvObject*, ZvObject* args) {
    const char* name;
    if (!ZvArg_ParseTuple(args, "s:lookup_error", &name)) return nullptr;
    return ZvCodec_LookupError(name);
}

const char kRegisterDoc[] =
    "register(search_function)\n\n"
    "Register a codec search function. Search functions are expected to take\n"
    "one argument, the encoding name in all lower case letters, and return\n"
    "a tuple of functions (encoder, decoder, stream_reader, stream_writer)\n"
    "(or a CodecInfo object).";
const char kLookupDoc[] =
    "lookup(encoding) -> CodecInfo\n\n"
    "Looks up a codec tuple in the codec registry and returns\n"
    "a CodecInfo object.";
const char kEncodeDoc[] =
    "encode(obj, [encoding[,errors]]) -> object\n\n"
    "Encodes obj using the codec registered for encoding. encoding defaults\n"
    "to the default encoding. errors may be given to set a different error\n"
    "handling scheme. Default is 'strict' meaning that encoding errors raise\n"
    "a ValueError.";
const char kDecodeDoc[] =
    "decode(obj, [encoding[,errors]]) -> object\n\n"
    "Decodes obj using the codec registered for encoding. encoding defaults\n"
    "to the default encoding. errors may be given to set a different error\n"
    "handling scheme. Default is 'strict' meaning that encoding errors raise\n"
    "a ValueError.";
const char kRegisterErrorDoc[] =
    "register_error(errors, handler)\n\n"
    "Register the specified error handler under the name\n"
    "errors. handler must be a callable object, that\n"
    "will be called with an exception instance containing\n"
    "information about the location of the encoding/decoding\n"
    "error and must return a (replacement, new position) tuple.";
const char kLookupErrorDoc[] =
    "lookup_error(errors) -> handler\n\n"
    "Return the error handler for the specified error handling name\n"
    "or raise a LookupError, if no handler exists under this name.";

// Makes a row from one word: POS(ascii_encode) gives the name "ascii_encode" and the function
// codecs_ascii_encode. A function added this way must therefore follow that naming, take an
// argument tuple, and go without a docstring.
#define POS(name) {#name, codecs_##name, METH_POSITIONAL, nullptr}

// The calling flag in a row must match how its function reads the second parameter: only register
// takes the bare object. The row of nulls marks the end and must stay last.
ZvMethodEntry _codecs_functions[] = {
    {"register", codecs_register, METH_ONE_ARG, kRegisterDoc},
    {"lookup", codecs_lookup, METH_POSITIONAL, kLookupDoc},
    {"encode", codecs_encode, METH_POSITIONAL, kEncodeDoc},
    {"decode", codecs_decode, METH_POSITIONAL, kDecodeDoc},
    POS(escape_encode),
    POS(escape_decode),
    POS(utf_8_encode),
    POS(utf_8_decode),
    POS(utf_7_encode),
    POS(utf_7_decode),
    POS(utf_16_encode),
    POS(utf_16_le_encode),
    POS(utf_16_be_encode),
    POS(utf_16_decode),
    POS(utf_16_le_decode),
    POS(utf_16_be_decode),
    POS(utf_16_ex_decode),
    POS(utf_32_encode),
    POS(utf_32_le_encode),
    POS(utf_32_be_encode),
    POS(utf_32_decode),
    POS(utf_32_le_decode),
    POS(utf_32_be_decode),
    POS(utf_32_ex_decode),
    POS(unicode_escape_encode),
    POS(unicode_escape_decode),
    POS(unicode_internal_encode),
    POS(unicode_internal_decode),
    POS(raw_unicode_escape_encode),
    POS(raw_unicode_escape_decode),
    POS(latin_1_encode),
    POS(latin_1_decode),
    POS(ascii_encode),
    POS(ascii_decode),
    POS(charmap_encode),
    POS(charmap_decode),
    POS(charmap_build),
    POS(readbuffer_encode),
    POS(charbuffer_encode),
    {"register_error", codecs_register_error, METH_POSITIONAL, kRegisterErrorDoc},
    {"lookup_error", codecs_lookup_error, METH_POSITIONAL, kLookupErrorDoc},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef codecsmodule = {
    ZvModuleDefHead_INIT, "_codecs", nullptr, -1, _codecs_functions, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// Has C linkage and sits outside the unnamed namespace, so that it can be found by name from
// outside this source.
extern "C" ZV_API ZvObject* ZvInit__codecs(void) { return ZvModule_Create2(&codecsmodule, 1013); }
