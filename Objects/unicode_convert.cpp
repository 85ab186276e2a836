// Decoding and encoding strs by encoding name (built-in codecs first, the codec registry
// for every other name) and the file-system encoding converters.
#include <cstdio>
#include <cstring>

#include "unicodeobject.hpp"

using namespace zv;

namespace {

constexpr char kSourceName[] = "Objects/unicodeobject";

// The built-in decoders are picked by a lowered copy of at most 18 characters of the
// name, with '_' read as '-'.
constexpr size_t kNormalisedMax = 18;

// Names longer than 18 characters are cut, which cannot cause a false match, since the names
// compared have at most 10. "ISO_8859_1" becomes "iso-8859-1", while "utf8" stays as it is and so
// goes to the registry. The extra byte of out is for the terminator.
void normalise_name(const char* name, char out[kNormalisedMax + 1]) {
    size_t i = 0;
    for (; i < kNormalisedMax && name[i]; ++i) {
        char c = (char)Zv_TOLOWER(name[i]);
        out[i] = c == '_' ? '-' : c;
    }
    out[i] = 0;
}

// Takes over the caller's reference to result: a str is passed on, anything else is released and
// turned into a TypeError. A null result passes through with the exception already set. message
// must hold a single %s directive, which receives the type name.
ZvObject* check_str_result(ZvObject* result, const char* message) {
    if (result && !ZvUnicode_Check(result)) {
        ZvErr_Format(ZvExc_TypeError, message, Zv_TYPE(result)->tp_name);
        Zv_DECREF(result);
        return nullptr;
    }
    return result;
}

// The thread state and its interpreter are tested before the flag is read, so a call made without
// either counts as not ready.
bool codecs_ready() {
    ZvThreadState* ts = _ZvThreadState_GET();
    return ts && ts->interpreter && ts->interpreter->codecs_ready;
}

}  // namespace

extern "C" {

// The lowered name serves only the comparisons; the registry receives encoding as the caller
// spelled it. A null encoding is replaced first, because normalise_name reads the name without
// testing the pointer.
ZvObject* ZvUnicodeUCS2_Decode(const char* bytes, Zv_ssize_t size, const char* encoding,
                               const char* errors) {
    if (!encoding) encoding = ZvUnicodeUCS2_GetDefaultEncoding();
    char lower[kNormalisedMax + 1];
    normalise_name(encoding, lower);
    if (std::strcmp(lower, "utf-8") == 0) return ZvUnicodeUCS2_DecodeUTF8(bytes, size, errors);
    if (std::strcmp(lower, "latin-1") == 0 || std::strcmp(lower, "iso-8859-1") == 0)
        return ZvUnicodeUCS2_DecodeLatin1(bytes, size, errors);
    if (std::strcmp(lower, "ascii") == 0) return ZvUnicodeUCS2_DecodeASCII(bytes, size, errors);
    if (std::strcmp(lower, "utf-16") == 0) return ZvUnicodeUCS2_DecodeUTF16(bytes, size, errors, nullptr);
    if (std::strcmp(lower, "utf-32") == 0) return ZvUnicodeUCS2_DecodeUTF32(bytes, size, errors, nullptr);

    ZvBufferView view;
    // The registry takes an object, so the caller's bytes are wrapped in a memoryview. The 1 marks
    // the view read-only, in keeping with the const pointer that the cast strips.
    if (ZvBuffer_FillInfo(&view, nullptr, const_cast<char*>(bytes), size, 1, ZV_BUF_FULL_RO) < 0)
        return nullptr;
    ZvObject* buffer = ZvMemoryView_FromBuffer(&view);
    if (!buffer) return nullptr;
    ZvObject* result = ZvCodec_Decode(buffer, encoding, errors);
    Zv_DECREF(buffer);
    return check_str_result(result, "decoder did not return a str object (type=%.400s)");
}

ZvObject* ZvUnicodeUCS2_AsDecodedObject(ZvObject* str, const char* encoding, const char* errors) {
    if (!ZvUnicode_Check(str)) {
        ZvErr_BadArgument();
        return nullptr;
    }
    if (!encoding) encoding = ZvUnicodeUCS2_GetDefaultEncoding();
    return ZvCodec_Decode(str, encoding, errors);
}

ZvObject* ZvUnicodeUCS2_AsDecodedUnicode(ZvObject* str, const char* encoding, const char* errors) {
    ZvObject* result = ZvUnicodeUCS2_AsDecodedObject(str, encoding, errors);
    return check_str_result(result, "decoder did not return a str object (type=%.400s)");
}

ZvObject* ZvUnicodeUCS2_Encode(const ZvCodeUnit* units, Zv_ssize_t size, const char* encoding,
                               const char* errors) {
    ZvObject* str = ZvUnicodeUCS2_FromUnicode(units, size);
    if (!str) return nullptr;
    ZvObject* result = ZvUnicodeUCS2_AsEncodedString(str, encoding, errors);
    Zv_DECREF(str);
    return result;
}

// Goes through the registry even for the built-in names and returns whatever object the encoder
// made. Callers that need a certain type check it themselves, as ZvUnicodeUCS2_FSConverter does.
ZvObject* ZvUnicodeUCS2_AsEncodedObject(ZvObject* str, const char* encoding, const char* errors) {
    if (!ZvUnicode_Check(str)) {
        ZvErr_BadArgument();
        return nullptr;
    }
    if (!encoding) encoding = ZvUnicodeUCS2_GetDefaultEncoding();
    return ZvCodec_Encode(str, encoding, errors);
}

ZvObject* ZvUnicodeUCS2_AsEncodedString(ZvObject* str, const char* encoding, const char* errors) {
    if (!ZvUnicode_Check(str)) {
        ZvErr_BadArgument();
        return nullptr;
    }
    if (!encoding) encoding = ZvUnicodeUCS2_GetDefaultEncoding();
    // The shortcuts need a null errors and the exact spelling: "UTF-8" goes to the registry here,
    // although ZvUnicodeUCS2_Decode would match it. A null encoding has become "utf-8" by now, so
    // a call with neither argument takes the first shortcut.
    if (!errors) {
        if (std::strcmp(encoding, "utf-8") == 0) return ZvUnicodeUCS2_AsUTF8String(str);
        if (std::strcmp(encoding, "latin-1") == 0) return ZvUnicodeUCS2_AsLatin1String(str);
        if (std::strcmp(encoding, "ascii") == 0) return ZvUnicodeUCS2_AsASCIIString(str);
        // File names met during start-up, before the registry can import its search
        // functions, are taken as ASCII.
        if (Zv_FileSystemDefaultEncoding && std::strcmp(encoding, Zv_FileSystemDefaultEncoding) == 0 &&
            !codecs_ready())
            return ZvUnicodeUCS2_AsASCIIString(str);
    }
    ZvObject* result = ZvCodec_Encode(str, encoding, errors);
    if (!result) return nullptr;
    if (ZvBytes_Check(result)) return result;
    if (ZvByteArray_Check(result)) {
        char message[100];
        std::snprintf(message, sizeof message, "encoder %s returned buffer instead of bytes", encoding);
        // A warning filter can turn the warning into an exception, in which case the result is
        // dropped and the call fails.
        if (ZvErr_WarnEx(ZvExc_RuntimeWarning, message, 1) < 0) {
            Zv_DECREF(result);
            return nullptr;
        }
        const char* data;
        Zv_ssize_t length;
        ZvObject* copy = nullptr;
        // data points into the bytearray, so the bytes are copied out before the reference is
        // released. If the buffer can't be read, copy stays null and the exception is passed on.
        if (ZvObject_AsCharBuffer(result, &data, &length) == 0) copy = ZvBytes_FromStringAndSize(data, length);
        Zv_DECREF(result);
        return copy;
    }
    ZvErr_Format(ZvExc_TypeError, "encoder did not return a bytes object (type=%.400s)",
                 Zv_TYPE(result)->tp_name);
    Zv_DECREF(result);
    return nullptr;
}

ZvObject* ZvUnicodeUCS2_AsEncodedUnicode(ZvObject* str, const char* encoding, const char* errors) {
    ZvObject* result = ZvUnicodeUCS2_AsEncodedObject(str, encoding, errors);
    return check_str_result(result, "encoder did not return an str object (type=%.400s)");
}

// Accepts bytes and whatever ZvObject_AsCharBuffer can read, but refuses a str, which is already
// decoded. data is borrowed from obj, so the caller must keep obj alive during the call.
ZvObject* ZvUnicodeUCS2_FromEncodedObject(ZvObject* obj, const char* encoding, const char* errors) {
    if (!obj) {
        _ZvErr_BadInternalCall(kSourceName, __LINE__);
        return nullptr;
    }
    if (ZvUnicode_Check(obj)) {
        ZvErr_SetString(ZvExc_TypeError, "decoding str is not supported");
        return nullptr;
    }
    const char* data;
    Zv_ssize_t size;
    if (ZvBytes_Check(obj)) {
        data = ZvBytes_AS_STRING(obj);
        size = ZvBytes_GET_SIZE(obj);
    } else if (ZvObject_AsCharBuffer(obj, &data, &size) < 0) {
        // A bytearray gets here too: it exports its buffer.
        if (ZvErr_ExceptionMatches(ZvExc_TypeError))
            ZvErr_Format(ZvExc_TypeError, "coercing to str: need string or buffer, %.80s found",
                         Zv_TYPE(obj)->tp_name);
        return nullptr;
    }
    // Empty input returns before the encoding is looked at, so even an unknown encoding name gives
    // an empty str.
    if (size == 0) return ZvUnicodeUCS2_FromUnicode(nullptr, 0);
    return ZvUnicodeUCS2_Decode(data, size, encoding, errors);
}

// ---- File-system names ------------------------------------------------------------------
// Names are decoded with "surrogateescape" as they are encoded, so every name the system
// hands out (a directory listing, say) turns back into the same bytes.

ZvObject* ZvUnicodeUCS2_DecodeFSDefaultAndSize(const char* bytes, Zv_ssize_t size) {
    // While no file-system encoding is set, names are taken as UTF-8. Under "surrogateescape" an
    // undecodable byte becomes a lone surrogate: 0xFF turns into U+DCFF, which is encoded back to
    // 0xFF.
    if (Zv_FileSystemDefaultEncoding)
        return ZvUnicodeUCS2_Decode(bytes, size, Zv_FileSystemDefaultEncoding, "surrogateescape");
    return ZvUnicodeUCS2_DecodeUTF8(bytes, size, "surrogateescape");
}

ZvObject* ZvUnicodeUCS2_DecodeFSDefault(const char* cstr) {
    return ZvUnicodeUCS2_DecodeFSDefaultAndSize(cstr, (Zv_ssize_t)std::strlen(cstr));
}

// Follows the argument parser's converter protocol: 0 means failure with an exception set, and
// ZV_CONVERTER_CLEANUP asks for a second call with a null obj if a later argument fails, which
// releases *result. On success *result owns a reference to a bytes or a bytearray; on failure it
// is left untouched.
int ZvUnicodeUCS2_FSConverter(ZvObject* obj, void* result_ptr) {
    ZvObject** result = static_cast<ZvObject**>(result_ptr);
    if (!obj) {
        Zv_CLEAR(*result);
        return 1;
    }
    ZvObject* output;
    if (ZvBytes_Check(obj) || ZvByteArray_Check(obj)) {
        // The caller releases *result whichever branch made it, so an object passed straight
        // through needs a reference of its own.
        Zv_INCREF(obj);
        output = obj;
    } else {
        ZvObject* str = ZvUnicodeUCS2_FromObject(obj);
        if (!str) return 0;
        const char* fs = Zv_FileSystemDefaultEncoding;
        if (!fs || std::strcmp(fs, "utf-8") == 0) {
            // The built-in codec needs no search function, so names convert before the
            // registry has found any.
            output = ZvUnicodeUCS2_EncodeUTF8(str_units(str), str_length(str), "surrogateescape");
        } else {
            output = ZvUnicodeUCS2_AsEncodedObject(str, fs, "surrogateescape");
        }
        Zv_DECREF(str);
        if (!output) return 0;
        // Needed for the registry path, where the encoder may return an object of another type.
        if (!ZvBytes_Check(output)) {
            Zv_DECREF(output);
            ZvErr_SetString(ZvExc_TypeError, "encoder failed to return bytes");
            return 0;
        }
    }
    const char* data;
    Zv_ssize_t size;
    if (ZvBytes_Check(output)) {
        data = ZvBytes_AS_STRING(output);
        size = ZvBytes_GET_SIZE(output);
    } else if (ZvObject_AsCharBuffer(output, &data, &size) < 0) {
        Zv_DECREF(output);
        return 0;
    }
    // strlen stops at the first NUL, so a three-byte name with a NUL in the middle measures 1 and
    // is refused. Testing size first accepts an empty name without reading data.
    if (size != 0 && (size_t)size != std::strlen(data)) {
        Zv_DECREF(output);
        ZvErr_SetString(ZvExc_TypeError, "embedded NUL character");
        return 0;
    }
    *result = output;
    return ZV_CONVERTER_CLEANUP;
}

}  // extern "C"

// ---- The str() constructor and str.encode ----------------------------------------------

namespace zv {

namespace {

// str(object[, encoding[, errors]]) for a subclass: the exact str is built first, then
// copied into an instance of the subclass with its own unit buffer and the same hash.
ZvObject* unicode_subtype_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs) {
    // Passing the exact type keeps unicode_new from coming back here, and leaves all argument
    // handling to it.
    ZvObject* tmp = unicode_new(&ZvUnicode_Type, args, kwargs);
    if (!tmp) return nullptr;
    Zv_ssize_t n = str_length(tmp);
    ZvObject* made = type->tp_allocate(type, n);
    if (!made) {
        Zv_DECREF(tmp);
        return nullptr;
    }
    ZvUnicodeInstance* s = as_str(made);
    // One unit more than the length, so that the copy below takes the terminator along.
    s->units = static_cast<ZvCodeUnit*>(ZvObject_Malloc((size_t)(n + 1) * sizeof(ZvCodeUnit)));
    if (!s->units) {
        Zv_DECREF(made);
        Zv_DECREF(tmp);
        return ZvErr_NoMemory();
    }
    std::memcpy(s->units, str_units(tmp), (size_t)(n + 1) * sizeof(ZvCodeUnit));
    s->length = n;
    // Equal units have equal hashes, so the hash can be copied. The interned state and the cached
    // UTF-8 bytes belong to one object, so the new str starts without them.
    s->hash = as_str(tmp)->hash;
    s->interned = ZV_STR_NOT_INTERNED;
    s->utf8_bytes = nullptr;
    Zv_DECREF(tmp);
    return made;
}

}  // namespace

// Without encoding and errors the object is converted by ZvObject_Str; with either of them it is
// decoded. So str(b"ab", errors="ignore") decodes with the default encoding, while str("ab",
// "utf-8") raises TypeError.
ZvObject* unicode_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs) {
    if (type != &ZvUnicode_Type) return unicode_subtype_new(type, args, kwargs);
    // str(x), the common form, needs no parsing.
    if (ZvTuple_GET_SIZE(args) == 1 && (kwargs == nullptr || (ZvDict_Check(kwargs) && ZvDict_Size(kwargs) == 0)))
        return ZvObject_Str(ZvTuple_GET_ITEM(args, 0));
    static char kObject[] = "object", kEncoding[] = "encoding", kErrors[] = "errors";
    static char* kwlist[] = {kObject, kEncoding, kErrors, nullptr};
    ZvObject* object = nullptr;
    const char* encoding = nullptr;
    const char* errors = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "|Oss:str", kwlist, &object, &encoding, &errors))
        return nullptr;
    if (!object) return ZvUnicodeUCS2_FromUnicode(nullptr, 0);
    // Reached when the object came by keyword, as in str(object=x), which the short path above
    // does not take.
    if (!encoding && !errors) return ZvObject_Str(object);
    return ZvUnicodeUCS2_FromEncodedObject(object, encoding, errors);
}

// With no arguments this takes the UTF-8 shortcut of ZvUnicodeUCS2_AsEncodedString; naming errors,
// even "strict", sends the call through the registry.
ZvObject* unicode_encode(ZvObject* self, ZvObject* args) {
    const char* encoding = nullptr;
    const char* errors = nullptr;
    if (!ZvArg_ParseTuple(args, "|ss:encode", &encoding, &errors)) return nullptr;
    return ZvUnicodeUCS2_AsEncodedString(self, encoding, errors);
}

}  // namespace zv
