// The codec registry of an interpreter (search functions, the never-evicted cache of codec
// entries, the named error handlers) and the seven built-in error handlers.
#include <cstdio>
#include <cstring>

#include "unicodeobject.hpp"

using namespace zv;

namespace {

// Every path to the registry starts here. NULL comes back with SystemError set when the thread has
// no current thread state or that state has no interpreter, so callers just pass the failure on.
ZvInterpreterState* current_interpreter() {
    ZvThreadState* ts = _ZvThreadState_GET();
    if (!ts || !ts->interpreter) {
        ZvErr_SetString(ZvExc_SystemError, "codec registry used without an interpreter");
        return nullptr;
    }
    return ts->interpreter;
}

// The registry of the running interpreter, initialised on first use; NULL on failure.
ZvInterpreterState* registry() {
    ZvInterpreterState* interp = current_interpreter();
    if (!interp) return nullptr;
    // A non-NULL codec_searchers is the only mark of an initialised registry.
    // _ZvCodecRegistry_Init sets it early, so calls that come back here while initialisation still
    // runs go straight through.
    if (!interp->codec_searchers && _ZvCodecRegistry_Init() < 0) return nullptr;
    return interp;
}

// A lowered copy of the name with blanks as hyphens, as an interned str. The byte tables
// lower only ASCII letters, so no locale changes which entry a name finds.
ZvObject* normalizestring(const char* name) {
    size_t n = std::strlen(name);
    char* copy = static_cast<char*>(ZvMem_Malloc(n + 1));
    if (!copy) return ZvErr_NoMemory();
    // "Latin 1" becomes "latin-1". Only the blank is mapped: an underscore stays, so "utf_8" and
    // "utf-8" are two different cache keys.
    for (size_t i = 0; i < n; ++i) copy[i] = name[i] == ' ' ? '-' : (char)Zv_TOLOWER(name[i]);
    copy[n] = 0;
    ZvObject* s = ZvUnicodeUCS2_FromString(copy);
    ZvMem_Free(copy);
    return s;
}

// Tests the type's subclass flag, so instances of tuple subclasses pass too. It sets no exception;
// the callers raise their own TypeError.
bool is_tuple(ZvObject* o) { return ZvType_FastSubclass(Zv_TYPE(o), ZV_TYPE_TUPLE_SUBCLASS); }

// A new reference to item i of the entry for the encoding.
ZvObject* codec_getitem(const char* encoding, Zv_ssize_t index) {
    ZvObject* entry = _ZvCodec_Lookup(encoding);
    if (!entry) return nullptr;
    ZvObject* item = ZvTuple_GetItem(entry, index);
    // ZvTuple_GetItem lends its item, so the item gets its own reference before the entry is
    // released. The X form lets a NULL from a failed index through with its exception.
    Zv_XINCREF(item);
    Zv_DECREF(entry);
    return item;
}

// (object) or (object, errors).
ZvObject* args_tuple(ZvObject* object, const char* errors) {
    // Without errors the coder gets one argument only, so its own default for error handling
    // applies, instead of being passed a None.
    if (!errors) return ZvTuple_Pack(1, object);
    ZvObject* e = ZvUnicodeUCS2_FromString(errors);
    if (!e) return nullptr;
    ZvObject* args = ZvTuple_Pack(2, object, e);
    Zv_DECREF(e);
    return args;
}

// Incremental codecs have no slot in the four-item entry; they are looked up as attributes of it.
// A search function that returned a plain tuple therefore works for ZvCodec_Encode, but fails here
// with the exception of the attribute lookup. The factory is called with errors as its only
// argument, or with none, and its result is returned unchecked.
ZvObject* codec_getincrementalcodec(const char* encoding, const char* errors, const char* attrname) {
    ZvObject* entry = _ZvCodec_Lookup(encoding);
    if (!entry) return nullptr;
    ZvObject* factory = ZvObject_GetAttrString(entry, attrname);
    Zv_DECREF(entry);
    if (!factory) return nullptr;
    ZvObject* args = nullptr;
    if (errors) {
        ZvObject* e = ZvUnicodeUCS2_FromString(errors);
        if (!e) {
            Zv_DECREF(factory);
            return nullptr;
        }
        args = ZvTuple_Pack(1, e);
        Zv_DECREF(e);
    } else {
        args = ZvTuple_New(0);
    }
    // A failure to build args skips the call but still reaches the releases below, so the factory
    // is not leaked.
    ZvObject* result = args ? ZvEval_CallObjectWithKeywords(factory, args, nullptr) : nullptr;
    Zv_XDECREF(args);
    Zv_DECREF(factory);
    return result;
}

// Calls item index of the entry as factory(stream) or factory(stream, errors) and returns what it
// makes. The factory is only borrowed from the entry, which is why the entry is held until the
// call is over, unlike in codec_getincrementalcodec, where the factory has its own reference.
ZvObject* codec_getstreamcodec(const char* encoding, ZvObject* stream, const char* errors, Zv_ssize_t index) {
    ZvObject* entry = _ZvCodec_Lookup(encoding);
    if (!entry) return nullptr;
    ZvObject* factory = ZvTuple_GetItem(entry, index);
    ZvObject* args = factory ? args_tuple(stream, errors) : nullptr;
    ZvObject* result = args ? ZvEval_CallObjectWithKeywords(factory, args, nullptr) : nullptr;
    Zv_XDECREF(args);
    Zv_DECREF(entry);
    return result;
}

// Runs an encoder or decoder and unwraps its result. The coder must return a tuple of exactly two
// items; message is the TypeError text when it does not. Only the first item is passed on, as a
// new reference: the second one, and the type of the first, are not looked at here.
ZvObject* call_codec(ZvObject* coder, ZvObject* object, const char* errors, const char* message) {
    ZvObject* args = args_tuple(object, errors);
    if (!args) return nullptr;
    ZvObject* result = ZvEval_CallObjectWithKeywords(coder, args, nullptr);
    Zv_DECREF(args);
    if (!result) return nullptr;
    if (!is_tuple(result) || Zv_SIZE(result) != 2) {
        ZvErr_SetString(ZvExc_TypeError, message);
        Zv_DECREF(result);
        return nullptr;
    }
    ZvObject* v = ZvTuple_GetItem(result, 0);
    // The item must have its own reference before the result tuple goes, as the tuple may hold the
    // last one.
    Zv_XINCREF(v);
    Zv_DECREF(result);
    return v;
}

// ---- Built-in handlers ------------------------------------------------------------------

bool is_instance(ZvObject* exc, ZvObject* cls) {
    // Decides by the real type of exc and its bases. A __class__ attribute that claims something
    // else has no influence, and no exception is set when the answer is false.
    return ZvType_IsSubtype(Zv_TYPE(exc), reinterpret_cast<ZvTypeInstance*>(cls));
}

// Returns NULL in every case, so that a handler can return it directly: with the TypeError that
// names the class, or with the exception of a failed attribute lookup.
ZvObject* wrong_exception_type(ZvObject* exc) {
    ZvObject* cls = ZvObject_GetAttrString(exc, "__class__");
    if (!cls) return nullptr;
    ZvObject* name = ZvObject_GetAttrString(cls, "__name__");
    Zv_DECREF(cls);
    if (!name) return nullptr;
    ZvErr_Format(ZvExc_TypeError, "don't know how to handle %S in error callback", name);
    Zv_DECREF(name);
    return nullptr;
}

// (replacement, end); takes over the replacement.
ZvObject* handler_result(ZvObject* replacement, Zv_ssize_t end) {
    // A NULL replacement means that making it failed with an exception set. Passing that through
    // here lets handlers nest the creating call in the argument without a test of their own. The
    // end is the position at which the codec is to go on.
    if (!replacement) return nullptr;
    ZvObject* pos = ZvLong_FromSsize_t(end);
    ZvObject* result = pos ? ZvTuple_Pack(2, replacement, pos) : nullptr;
    Zv_XDECREF(pos);
    Zv_DECREF(replacement);
    return result;
}

// A str of n copies of one unit.
ZvObject* repeated_unit(ZvCodeUnit u, Zv_ssize_t n) {
    // With a NULL source the new str has n units still to be filled, which is allowed while nobody
    // else holds it. For n of 0 the loop does not run and the result is the empty str.
    ZvObject* s = ZvUnicodeUCS2_FromUnicode(nullptr, n);
    if (!s) return nullptr;
    for (Zv_ssize_t i = 0; i < n; ++i) str_units(s)[i] = u;
    return s;
}

// Raises the exception a handler was given again: the data does not fit the handler.
ZvObject* reraise(ZvObject* exc) {
    ZvErr_SetObject(reinterpret_cast<ZvObject*>(Zv_TYPE(exc)), exc);
    return nullptr;
}

// The range of an encode error with the str it refers to. The destructor releases the str on every
// way out of a handler, so a str_units pointer taken from object may be used as long as the
// EncodeRange lives, and no longer.
struct EncodeRange {
    ZvObject* object = nullptr;  // owned str
    Zv_ssize_t start = 0, end = 0;
    ~EncodeRange() { Zv_XDECREF(object); }
};

// On false an exception is set by the getter that failed. The object is fetched last; until then
// it is NULL and the destructor has nothing to release.
bool read_encode_range(ZvObject* exc, EncodeRange& r) {
    if (ZvUnicodeEncodeError_GetStart(exc, &r.start) < 0 || ZvUnicodeEncodeError_GetEnd(exc, &r.end) < 0)
        return false;
    // The start getter gives -1 for an empty object; nothing before 0 may be read.
    if (r.start < 0) r.start = 0;
    r.object = ZvUnicodeEncodeError_GetObject(exc);
    return r.object != nullptr;
}

// Lets surrogates through in their three-byte UTF-8 form. Encoding turns 0xD800 into the bytes ED
// A0 80; decoding turns these back into the one unit 0xD800. Encoding converts the whole range or,
// if one unit in it is no surrogate, raises the error again; decoding takes a single surrogate per
// call.
ZvObject* surrogatepass_errors(ZvObject* exc) {
    if (is_instance(exc, ZvExc_UnicodeEncodeError)) {
        EncodeRange r;
        if (!read_encode_range(exc, r)) return nullptr;
        // Each accepted unit gives exactly three bytes, so a completed loop fills the buffer to
        // its end. A range that is rejected midway drops the partly written bytes.
        ZvObject* out = ZvBytes_FromStringAndSize(nullptr, 3 * (r.end - r.start));
        if (!out) return nullptr;
        char* w = ZvBytes_AS_STRING(out);
        const ZvCodeUnit* u = str_units(r.object);
        for (Zv_ssize_t i = r.start; i < r.end; ++i) {
            if (!is_surrogate(u[i])) {
                Zv_DECREF(out);
                return reraise(exc);
            }
            *w++ = (char)(0xE0 | (u[i] >> 12));
            *w++ = (char)(0x80 | ((u[i] >> 6) & 0x3F));
            *w++ = (char)(0x80 | (u[i] & 0x3F));
        }
        // The replacement is a bytes object here, not a str, as the surrogates are already
        // encoded.
        return handler_result(out, r.end);
    }
    if (is_instance(exc, ZvExc_UnicodeDecodeError)) {
        Zv_ssize_t start;
        if (ZvUnicodeDecodeError_GetStart(exc, &start) < 0) return nullptr;
        if (start < 0) start = 0;  // -1 for an empty object
        ZvObject* object = ZvUnicodeDecodeError_GetObject(exc);
        if (!object) return nullptr;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(object)) + start;
        Zv_ssize_t avail = ZvBytes_GET_SIZE(object) - start;
        uint32_t c = 0;
        // The length test comes first and stops the evaluation, so p[1] and p[2] are not read when
        // fewer than three bytes remain. The masks accept the pattern 1110xxxx 10xxxxxx 10xxxxxx.
        bool ok = avail >= 3 && (p[0] & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80;
        if (ok) {
            c = ((p[0] & 0x0Fu) << 12) + ((p[1] & 0x3Fu) << 6) + (p[2] & 0x3Fu);
            // The bit pattern alone also fits ordinary characters: E2 82 AC passes it but gives
            // 0x20AC, which is no surrogate, so the error is raised again.
            ok = is_surrogate(c);
        }
        Zv_DECREF(object);
        if (!ok) return reraise(exc);
        ZvCodeUnit unit = (ZvCodeUnit)c;
        // The end stored in the exception is not used: decoding goes on right after the three
        // bytes that were read.
        return handler_result(ZvUnicodeUCS2_FromUnicode(&unit, 1), start + 3);
    }
    return wrong_exception_type(exc);
}

// Carries undecodable bytes through a str and back. Decoding maps a byte from 0x80 up to 0xDC00
// plus the byte, so E9 becomes 0xDCE9, and encoding subtracts 0xDC00 again to return the same
// byte.
ZvObject* surrogateescape_errors(ZvObject* exc) {
    if (is_instance(exc, ZvExc_UnicodeEncodeError)) {
        EncodeRange r;
        if (!read_encode_range(exc, r)) return nullptr;
        ZvObject* out = ZvBytes_FromStringAndSize(nullptr, r.end - r.start);
        if (!out) return nullptr;
        char* w = ZvBytes_AS_STRING(out);
        const ZvCodeUnit* u = str_units(r.object);
        for (Zv_ssize_t i = r.start; i < r.end; ++i) {
            // Only 0xDC80 to 0xDCFF stand for a byte. The lower bound keeps an ASCII byte from
            // being produced out of a surrogate; one unit outside the range makes the whole range
            // fail.
            if (u[i] < 0xDC80 || u[i] > 0xDCFF) {
                Zv_DECREF(out);
                return reraise(exc);
            }
            *w++ = (char)(u[i] - 0xDC00);
        }
        return handler_result(out, r.end);
    }
    if (is_instance(exc, ZvExc_UnicodeDecodeError)) {
        Zv_ssize_t start, end;
        if (ZvUnicodeDecodeError_GetStart(exc, &start) < 0 || ZvUnicodeDecodeError_GetEnd(exc, &end) < 0)
            return nullptr;
        if (start < 0) start = 0;  // -1 for an empty object
        ZvObject* object = ZvUnicodeDecodeError_GetObject(exc);
        if (!object) return nullptr;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(object));
        ZvCodeUnit units[4];
        int count = 0;
        // The order of the tests matters: count guards units, then end guards the read of p. The
        // loop also stops at the first ASCII byte, which is never escaped. For bytes C3 28 with
        // start 0 and end 2 it yields 0xDCC3 alone and the resume position 1. Bytes beyond the
        // fourth are left for a later error.
        while (count < 4 && start + count < end && p[start + count] >= 0x80) {
            units[count] = (ZvCodeUnit)(0xDC00 + p[start + count]);
            ++count;
        }
        Zv_DECREF(object);
        // Nothing was escaped, as the range is empty or starts with an ASCII byte. Returning an
        // empty replacement at the same position would make no progress, so the error is raised.
        if (count == 0) return reraise(exc);
        return handler_result(ZvUnicodeUCS2_FromUnicode(units, count), start + count);
    }
    return wrong_exception_type(exc);
}

// These adapters give the handlers the two-argument signature of a method entry; the first
// argument, the self of the function object, is not used.
ZvObject* strict_errors(ZvObject*, ZvObject* exc) { return ZvCodec_StrictErrors(exc); }
ZvObject* ignore_errors(ZvObject*, ZvObject* exc) { return ZvCodec_IgnoreErrors(exc); }
ZvObject* replace_errors(ZvObject*, ZvObject* exc) { return ZvCodec_ReplaceErrors(exc); }
ZvObject* xmlcharrefreplace_errors(ZvObject*, ZvObject* exc) { return ZvCodec_XMLCharRefReplaceErrors(exc); }
ZvObject* backslashreplace_errors(ZvObject*, ZvObject* exc) { return ZvCodec_BackslashReplaceErrors(exc); }
ZvObject* surrogatepass_method(ZvObject*, ZvObject* exc) { return surrogatepass_errors(exc); }
ZvObject* surrogateescape_method(ZvObject*, ZvObject* exc) { return surrogateescape_errors(exc); }

// The name is the key under which the handler is registered; the name inside entry is that of the
// function object. They can differ, as with "strict" and "strict_errors".
struct BuiltinHandler {
    const char* name;
    ZvMethodEntry entry;
};

// _ZvCodecRegistry_Init walks the whole array, so a new row is registered without further changes.
// The table is static because the function objects are created from the addresses of its entries.
BuiltinHandler builtin_handlers[] = {
    {"strict",
     {"strict_errors", strict_errors, METH_ONE_ARG,
      "Implements the 'strict' error handling, which raises a UnicodeError on coding errors."}},
    {"ignore",
     {"ignore_errors", ignore_errors, METH_ONE_ARG,
      "Implements the 'ignore' error handling, which ignores malformed data and continues."}},
    {"replace",
     {"replace_errors", replace_errors, METH_ONE_ARG,
      "Implements the 'replace' error handling, which replaces malformed data with a replacement marker."}},
    {"xmlcharrefreplace",
     {"xmlcharrefreplace_errors", xmlcharrefreplace_errors, METH_ONE_ARG,
      "Implements the 'xmlcharrefreplace' error handling, which replaces an unencodable character with the "
      "appropriate XML character reference."}},
    {"backslashreplace",
     {"backslashreplace_errors", backslashreplace_errors, METH_ONE_ARG,
      "Implements the 'backslashreplace' error handling, which replaces an unencodable character with a "
      "backslashed escape sequence."}},
    {"surrogatepass", {"surrogatepass", surrogatepass_method, METH_ONE_ARG, nullptr}},
    {"surrogateescape", {"surrogateescape", surrogateescape_method, METH_ONE_ARG, nullptr}},
};

}  // namespace

extern "C" {

// Builds the list and the two dicts, registers the built-in handlers and then imports "encodings".
// A second call finds codec_searchers set and returns 0 at once. Failures while building are
// fatal; only the import can make it return -1.
int _ZvCodecRegistry_Init(void) {
    ZvInterpreterState* interp = current_interpreter();
    if (!interp) return -1;
    if (interp->codec_searchers) return 0;
    // This has to be stored before the handlers are registered: ZvCodec_RegisterError calls
    // registry(), which would start the initialisation again if it still found NULL.
    interp->codec_searchers = ZvList_New(0);
    interp->codec_cache = ZvDict_New();
    interp->codec_error_handlers = ZvDict_New();
    if (interp->codec_error_handlers) {
        for (BuiltinHandler& h : builtin_handlers) {
            ZvObject* func = ZvCFunction_NewEx(&h.entry, nullptr, nullptr);
            if (!func) Zv_FatalError("can't initialize codec error registry");
            int rc = ZvCodec_RegisterError(h.name, func);
            // The handler dict holds its own reference after a successful registration, so the
            // local one is dropped in either case, before rc is judged.
            Zv_DECREF(func);
            if (rc < 0) Zv_FatalError("can't initialize codec error registry");
        }
    }
    if (!interp->codec_searchers || !interp->codec_cache || !interp->codec_error_handlers)
        Zv_FatalError("can't initialize codec registry");
    // The registry is complete at this point, so code run by the import can already register
    // search functions.
    ZvObject* mod = ZvImport_ImportModuleNoBlock("encodings");
    if (!mod) {
        if (ZvErr_ExceptionMatches(ZvExc_ImportError)) {
            // A missing "encodings" is tolerated: initialisation succeeds, but codecs_ready is not
            // set. As long as nobody registers a search function, each lookup then ends in
            // LookupError.
            ZvErr_Clear();
            return 0;
        }
        return -1;
    }
    Zv_DECREF(mod);
    interp->codecs_ready = 1;
    return 0;
}

// Appends the function, so those registered earlier are asked first. There is no check for
// duplicates, and encodings already in the cache keep their entry: a new function is not asked
// about them.
int ZvCodec_Register(ZvObject* search_function) {
    ZvInterpreterState* interp = registry();
    if (!interp) return -1;
    if (!search_function) {
        ZvErr_BadArgument();
        return -1;
    }
    if (!ZvCallable_Check(search_function)) {
        ZvErr_SetString(ZvExc_TypeError, "argument must be callable");
        return -1;
    }
    return ZvList_Append(interp->codec_searchers, search_function);
}

// Returns a new reference to the four-item entry of an encoding, or NULL with an exception. The
// normalised name is tried in the cache first, then with each search function in turn until one
// returns something other than None. Only successes are cached, so an unknown name runs all the
// search functions again on the next call.
ZvObject* _ZvCodec_Lookup(const char* encoding) {
    if (!encoding) {
        ZvErr_BadArgument();
        return nullptr;
    }
    ZvInterpreterState* interp = registry();
    if (!interp) return nullptr;
    ZvObject* name = normalizestring(encoding);
    if (!name) return nullptr;
    // Interning may replace the object behind name by an equal one that exists already, hence the
    // address; the reference held stays a single one.
    ZvUnicode_InternInPlace(&name);
    // The cached entry is borrowed from the dict, so the caller's reference is added before
    // returning it.
    ZvObject* cached = ZvDict_GetItem(interp->codec_cache, name);
    if (cached) {
        Zv_DECREF(name);
        Zv_INCREF(cached);
        return cached;
    }
    ZvObject* args = ZvTuple_New(1);
    if (!args) {
        Zv_DECREF(name);
        return nullptr;
    }
    ZvTuple_SetItem(args, 0, name);  // the tuple takes the name's reference
    // The length is read once: a function that gets registered while the search runs is not asked
    // in this lookup. If the list became shorter instead, ZvList_GetItem fails below and ends the
    // lookup.
    Zv_ssize_t n = ZvList_Size(interp->codec_searchers);
    if (n < 0) {
        Zv_DECREF(args);
        return nullptr;
    }
    if (n == 0) {
        Zv_DECREF(args);
        ZvErr_SetString(ZvExc_LookupError, "no codec search functions registered: can't find encoding");
        return nullptr;
    }
    ZvObject* found = nullptr;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        ZvObject* func = ZvList_GetItem(interp->codec_searchers, i);
        if (!func) {
            Zv_DECREF(args);
            return nullptr;
        }
        ZvObject* result = ZvEval_CallObjectWithKeywords(func, args, nullptr);
        // An exception from a search function ends the lookup and reaches the caller; the
        // remaining functions are not tried. To decline a name a function must return None.
        if (!result) {
            Zv_DECREF(args);
            return nullptr;
        }
        if (result == Zv_None) {
            Zv_DECREF(result);
            continue;
        }
        // A tuple subclass is accepted, which is how an entry can carry the additional attributes
        // for incremental codecs.
        if (!is_tuple(result) || Zv_SIZE(result) != 4) {
            ZvErr_SetString(ZvExc_TypeError, "codec search functions must return 4-tuples");
            Zv_DECREF(result);
            Zv_DECREF(args);
            return nullptr;
        }
        found = result;
        break;
    }
    if (!found) {
        Zv_DECREF(args);
        // The message shows the name as the caller wrote it, not the normalised form that was
        // searched for.
        ZvErr_Format(ZvExc_LookupError, "unknown encoding: %s", encoding);
        return nullptr;
    }
    // The key is borrowed from args, which now owns the name, so args must outlive this call. The
    // dict takes references of its own; the one in found goes to the caller. If storing fails, the
    // lookup fails as well, although an entry was found.
    if (ZvDict_SetItem(interp->codec_cache, ZvTuple_GetItem(args, 0), found) < 0) {
        Zv_DECREF(found);
        Zv_DECREF(args);
        return nullptr;
    }
    Zv_DECREF(args);
    return found;
}

// Any failure counts as unknown, including an exception raised by a search function, and is
// cleared. A successful test leaves the entry in the cache for later lookups.
int ZvCodec_KnownEncoding(const char* encoding) {
    ZvObject* entry = _ZvCodec_Lookup(encoding);
    if (!entry) {
        ZvErr_Clear();
        return 0;
    }
    Zv_DECREF(entry);
    return 1;
}

// The entry's order is fixed by these calls: 0 is the encoder, 1 the decoder, 2 the stream reader
// and 3 the stream writer.
ZvObject* ZvCodec_Encoder(const char* encoding) { return codec_getitem(encoding, 0); }
ZvObject* ZvCodec_Decoder(const char* encoding) { return codec_getitem(encoding, 1); }

ZvObject* ZvCodec_IncrementalEncoder(const char* encoding, const char* errors) {
    return codec_getincrementalcodec(encoding, errors, "incrementalencoder");
}
ZvObject* ZvCodec_IncrementalDecoder(const char* encoding, const char* errors) {
    return codec_getincrementalcodec(encoding, errors, "incrementaldecoder");
}
ZvObject* ZvCodec_StreamReader(const char* encoding, ZvObject* stream, const char* errors) {
    return codec_getstreamcodec(encoding, stream, errors, 2);
}
ZvObject* ZvCodec_StreamWriter(const char* encoding, ZvObject* stream, const char* errors) {
    return codec_getstreamcodec(encoding, stream, errors, 3);
}

// The encoder decides which objects it takes and what type it returns; neither is checked here.
// NULL for errors leaves the choice of handler to the encoder.
ZvObject* ZvCodec_Encode(ZvObject* object, const char* encoding, const char* errors) {
    ZvObject* encoder = ZvCodec_Encoder(encoding);
    if (!encoder) return nullptr;
    ZvObject* v = call_codec(encoder, object, errors, "encoder must return a tuple (object, integer)");
    Zv_DECREF(encoder);
    return v;
}

ZvObject* ZvCodec_Decode(ZvObject* object, const char* encoding, const char* errors) {
    ZvObject* decoder = ZvCodec_Decoder(encoding);
    if (!decoder) return nullptr;
    ZvObject* v = call_codec(decoder, object, errors, "decoder must return a tuple (object,integer)");
    Zv_DECREF(decoder);
    return v;
}

// The name is used exactly as given, with no lowering as for encodings. Registering a name again
// replaces its handler, the built-in ones included.
int ZvCodec_RegisterError(const char* name, ZvObject* handler) {
    ZvInterpreterState* interp = registry();
    if (!interp) return -1;
    if (!ZvCallable_Check(handler)) {
        ZvErr_SetString(ZvExc_TypeError, "handler must be callable");
        return -1;
    }
    return ZvDict_SetItemString(interp->codec_error_handlers, name, handler);
}

// Returns a new reference; a NULL name means "strict". The dict only lends the handler, hence the
// increment at the end.
ZvObject* ZvCodec_LookupError(const char* name) {
    ZvInterpreterState* interp = registry();
    if (!interp) return nullptr;
    if (!name) name = "strict";
    ZvObject* handler = ZvDict_GetItemString(interp->codec_error_handlers, name);
    if (!handler) {
        ZvErr_Format(ZvExc_LookupError, "unknown error handler name '%.400s'", name);
        return nullptr;
    }
    Zv_INCREF(handler);
    return handler;
}

// Never returns a result: the exception passed in becomes the current one. Any exception instance
// is accepted, not just Unicode errors; other objects give TypeError.
ZvObject* ZvCodec_StrictErrors(ZvObject* exc) {
    if (ZvType_FastSubclass(Zv_TYPE(exc), ZV_TYPE_BASE_EXCEPTION_SUBCLASS))
        ZvErr_SetObject(reinterpret_cast<ZvObject*>(Zv_TYPE(exc)), exc);
    else
        ZvErr_SetString(ZvExc_TypeError, "codec must pass exception instance");
    return nullptr;
}

// Drops the bad part by returning an empty str with the end of the range as resume position. Each
// of the three error types has its own getter for that end.
ZvObject* ZvCodec_IgnoreErrors(ZvObject* exc) {
    Zv_ssize_t end;
    if (is_instance(exc, ZvExc_UnicodeEncodeError)) {
        if (ZvUnicodeEncodeError_GetEnd(exc, &end) < 0) return nullptr;
    } else if (is_instance(exc, ZvExc_UnicodeDecodeError)) {
        if (ZvUnicodeDecodeError_GetEnd(exc, &end) < 0) return nullptr;
    } else if (is_instance(exc, ZvExc_UnicodeTranslateError)) {
        if (ZvUnicodeTranslateError_GetEnd(exc, &end) < 0) return nullptr;
    } else {
        return wrong_exception_type(exc);
    }
    return handler_result(ZvUnicodeUCS2_FromUnicode(nullptr, 0), end);
}

ZvObject* ZvCodec_ReplaceErrors(ZvObject* exc) {
    Zv_ssize_t start, end;
    if (is_instance(exc, ZvExc_UnicodeEncodeError)) {
        if (ZvUnicodeEncodeError_GetStart(exc, &start) < 0 || ZvUnicodeEncodeError_GetEnd(exc, &end) < 0)
            return nullptr;
        if (start < 0) start = 0;  // -1 for an empty object
        return handler_result(repeated_unit('?', end - start), end);
    }
    if (is_instance(exc, ZvExc_UnicodeDecodeError)) {
        if (ZvUnicodeDecodeError_GetEnd(exc, &end) < 0) return nullptr;
        ZvCodeUnit marker = 0xFFFD;
        return handler_result(ZvUnicodeUCS2_FromUnicode(&marker, 1), end);
    }
    if (is_instance(exc, ZvExc_UnicodeTranslateError)) {
        if (ZvUnicodeTranslateError_GetStart(exc, &start) < 0 || ZvUnicodeTranslateError_GetEnd(exc, &end) < 0)
            return nullptr;
        if (start < 0) start = 0;  // -1 for an empty object
        return handler_result(repeated_unit(0xFFFD, end - start), end);
    }
    return wrong_exception_type(exc);
}

// Writes each unit of the range as a decimal reference, so 233 becomes "&#233;". The first pass
// computes the exact length, the second fills the str; both must agree for the result to be filled
// exactly.
ZvObject* ZvCodec_XMLCharRefReplaceErrors(ZvObject* exc) {
    if (!is_instance(exc, ZvExc_UnicodeEncodeError)) return wrong_exception_type(exc);
    EncodeRange r;
    if (!read_encode_range(exc, r)) return nullptr;
    const ZvCodeUnit* u = str_units(r.object);
    Zv_ssize_t size = 0;
    // Three units go to the ampersand, the hash and the semicolon, the rest to the digits: 233 has
    // three digits and takes 6. A 16-bit unit has at most five digits, so 8 is the largest size.
    for (Zv_ssize_t i = r.start; i < r.end; ++i)
        size += u[i] < 10 ? 4 : u[i] < 100 ? 5 : u[i] < 1000 ? 6 : u[i] < 10000 ? 7 : 8;
    ZvObject* out = ZvUnicodeUCS2_FromUnicode(nullptr, size);
    if (!out) return nullptr;
    ZvCodeUnit* w = str_units(out);
    for (Zv_ssize_t i = r.start; i < r.end; ++i) {
        char digits[8];
        // Five digits and the terminating zero fit into the buffer. The count n leaves out the
        // zero, so it is not copied.
        int n = std::snprintf(digits, sizeof digits, "%u", (unsigned)u[i]);
        *w++ = '&';
        *w++ = '#';
        for (int k = 0; k < n; ++k) *w++ = (ZvCodeUnit)digits[k];
        *w++ = ';';
    }
    return handler_result(out, r.end);
}

ZvObject* ZvCodec_BackslashReplaceErrors(ZvObject* exc) {
    if (!is_instance(exc, ZvExc_UnicodeEncodeError)) return wrong_exception_type(exc);
    EncodeRange r;
    if (!read_encode_range(exc, r)) return nullptr;
    static const char hex[] = "0123456789abcdef";
    const ZvCodeUnit* u = str_units(r.object);
    Zv_ssize_t size = 0;
    for (Zv_ssize_t i = r.start; i < r.end; ++i) size += u[i] < 0x100 ? 4 : 6;
    ZvObject* out = ZvUnicodeUCS2_FromUnicode(nullptr, size);
    if (!out) return nullptr;
    ZvCodeUnit* w = str_units(out);
    for (Zv_ssize_t i = r.start; i < r.end; ++i) {
        *w++ = '\\';
        int digits = u[i] < 0x100 ? 2 : 4;
        *w++ = digits == 2 ? 'x' : 'u';
        // Takes the hex digits from the highest down. With four digits the shift runs 12, 8, 4, 0,
        // so 0x20AC yields 2, 0, a, c; with two digits it starts at 4.
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) *w++ = hex[(u[i] >> shift) & 15];
    }
    return handler_result(out, r.end);
}

}  // extern "C"
