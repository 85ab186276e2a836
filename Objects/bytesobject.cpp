// The bytes record: creation with the shared empty and one-byte objects, access, resizing,
// the printf-like builder, escape decoding, concatenation and the basic value slots.
#include <cstdio>
#include <cstring>

#include "bytes_internal.hpp"
#include "unicodeobject.hpp"
#include "str_hash.hpp"

namespace {

constexpr char kSourceName[] = "Objects/bytesobject";

// Both caches fill on first use and own one reference to each object they hold, until ZvBytes_Fini
// drops it. A shared object handed to a caller therefore has a count above 1, and _ZvBytes_Resize
// refuses it.
ZvBytesInstance* nullstring = nullptr;
ZvBytesInstance* characters[256];

inline ZvBytesInstance* as_bytes(ZvObject* o) { return reinterpret_cast<ZvBytesInstance*>(o); }
inline ZvObject* as_object(ZvBytesInstance* b) { return reinterpret_cast<ZvObject*>(b); }

// A fresh object of size bytes, data[size] = 0 and the rest for the caller to fill.
ZvObject* bytes_alloc(Zv_ssize_t size) {
    if (size > ZV_BYTES_MAX_LENGTH) {
        ZvErr_SetString(ZvExc_OverflowError, "byte string is too large");
        return nullptr;
    }
    // ZV_BYTES_BASIC_SIZE already has room for the terminator, so no extra byte is added for
    // data[size].
    auto* b = static_cast<ZvBytesInstance*>(ZvObject_Malloc(ZV_BYTES_BASIC_SIZE + (size_t)size));
    if (!b) return ZvErr_NoMemory();
    ZvObject_InitVar(reinterpret_cast<ZvVarSizeObject*>(b), &ZvBytes_Type, size);
    b->hash = -1;
    b->data[size] = 0;
    return as_object(b);
}

ZvObject* shared_empty() {
    if (!nullstring) {
        ZvObject* b = bytes_alloc(0);
        if (!b) return nullptr;
        nullstring = as_bytes(b);
    }
    Zv_INCREF(nullstring);
    return as_object(nullstring);
}

ZvObject* shared_char(unsigned char c) {
    if (!characters[c]) {
        ZvObject* b = bytes_alloc(1);
        if (!b) return nullptr;
        ZvBytes_AS_STRING(b)[0] = (char)c;
        characters[c] = as_bytes(b);
    }
    Zv_INCREF(characters[c]);
    return as_object(characters[c]);
}

void type_error_expected_bytes(ZvObject* obj) {
    ZvErr_Format(ZvExc_TypeError, "expected bytes, %.200s found", Zv_TYPE(obj)->tp_name);
}

void bytes_dealloc(ZvObject* self) { Zv_TYPE(self)->tp_free(self); }

// Writes into a string sized for the worst case and then shrinks it to the units used. The worst
// case is 4 units for each byte, as in \x00, plus the b and two quotes, which gives 4 * n + 3.
ZvObject* repr_with_quotes(ZvObject* self, int smartquotes) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(self));
    Zv_ssize_t n = ZvBytes_GET_SIZE(self);
    if (n > (ZV_SSIZE_T_MAX - 3) / 4) {
        ZvErr_SetString(ZvExc_OverflowError, "bytes object is too large to make repr");
        return nullptr;
    }
    ZvObject* out = ZvUnicodeUCS2_FromUnicode(nullptr, 4 * n + 3);
    if (!out) return nullptr;
    ZvCodeUnit quote = '\'';
    // Double quotes are chosen only if the data has a single quote and no double one, so it's
    // becomes b"it's" with no escape. Otherwise single quotes enclose the data and inner ones are
    // escaped.
    if (smartquotes && std::memchr(p, '\'', (size_t)n) && !std::memchr(p, '"', (size_t)n)) quote = '"';
    static const char hex[] = "0123456789abcdef";
    ZvCodeUnit* w = zv::str_units(out);
    *w++ = 'b';
    *w++ = quote;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        if (c == quote || c == '\\') {
            *w++ = '\\';
            *w++ = c;
        } else if (c == '\t' || c == '\n' || c == '\r') {
            *w++ = '\\';
            *w++ = c == '\t' ? 't' : c == '\n' ? 'n' : 'r';
        } else if (c >= 0x20 && c < 0x7F) {
            *w++ = c;
        } else {
            *w++ = '\\';
            *w++ = 'x';
            *w++ = hex[c >> 4];
            *w++ = hex[c & 15];
        }
    }
    *w++ = quote;
    if (ZvUnicodeUCS2_Resize(&out, w - zv::str_units(out)) < 0) {
        Zv_XDECREF(out);
        return nullptr;
    }
    return out;
}

// Computes the hash once and keeps it in the object; -1 means not yet computed. _ZvBytes_Resize
// resets the field because the data may differ afterwards.
Zv_hash_t bytes_hash(ZvObject* self) {
    ZvBytesInstance* b = as_bytes(self);
    if (b->hash != -1) return b->hash;
    return b->hash = zv::units_hash(reinterpret_cast<const unsigned char*>(b->data), (size_t)Zv_SIZE(self));
}


}  // namespace

extern "C" {

// An empty result is the shared object, even with null data, and one known byte gives a cached
// object. With null data and a size of 1 or more the result is fresh and unfilled, so the caller
// may write into it.
ZvObject* ZvBytes_FromStringAndSize(const char* data, Zv_ssize_t size) {
    if (size < 0) {
        ZvErr_SetString(ZvExc_SystemError, "Negative size passed to ZvBytes_FromStringAndSize");
        return nullptr;
    }
    if (size == 0) return shared_empty();
    if (size == 1 && data) return shared_char((unsigned char)data[0]);
    ZvObject* b = bytes_alloc(size);
    if (b && data) std::memcpy(ZvBytes_AS_STRING(b), data, (size_t)size);
    return b;
}

ZvObject* ZvBytes_FromString(const char* cstr) {
    size_t n = std::strlen(cstr);
    if (n > (size_t)ZV_BYTES_MAX_LENGTH) {
        ZvErr_SetString(ZvExc_OverflowError, "byte string is too long");
        return nullptr;
    }
    return ZvBytes_FromStringAndSize(cstr, (Zv_ssize_t)n);
}

Zv_ssize_t ZvBytes_Size(ZvObject* obj) {
    if (!ZvBytes_Check(obj)) {
        type_error_expected_bytes(obj);
        return -1;
    }
    return ZvBytes_GET_SIZE(obj);
}

char* ZvBytes_AsString(ZvObject* obj) {
    if (!ZvBytes_Check(obj)) {
        type_error_expected_bytes(obj);
        return nullptr;
    }
    return ZvBytes_AS_STRING(obj);
}

// Points data at the object's own storage, not at a copy. Without len the caller could not learn
// the size, so an embedded zero byte is refused: for the bytes a, 0, b strlen gives 1 against a
// size of 3.
int ZvBytes_AsStringAndSize(ZvObject* obj, char** data, Zv_ssize_t* len) {
    if (!data) {
        _ZvErr_BadInternalCall(kSourceName, __LINE__);
        return -1;
    }
    if (!ZvBytes_Check(obj)) {
        type_error_expected_bytes(obj);
        return -1;
    }
    *data = ZvBytes_AS_STRING(obj);
    if (len) {
        *len = ZvBytes_GET_SIZE(obj);
    } else if ((Zv_ssize_t)std::strlen(*data) != ZvBytes_GET_SIZE(obj)) {
        ZvErr_SetString(ZvExc_TypeError, "expected bytes with no null");
        return -1;
    }
    return 0;
}

// Changes the length by reallocation, so the object may move and *pv is updated. The caller must
// hold the only reference. On every failure the object is released, *pv becomes null and -1 is
// returned, so callers must not release it again.
int _ZvBytes_Resize(ZvObject** pv, Zv_ssize_t newsize) {
    ZvObject* v = *pv;
    // Only an exact bytes object is one block of header and data that may be reallocated;
    // a subclass instance may carry more than that.
    if (!v || !ZvBytes_CheckExact(v) || Zv_REFCNT(v) != 1 || newsize < 0) {
        Zv_XDECREF(v);
        *pv = nullptr;
        _ZvErr_BadInternalCall(kSourceName, __LINE__);
        return -1;
    }
    if (newsize > ZV_BYTES_MAX_LENGTH) {
        Zv_DECREF(v);
        *pv = nullptr;
        ZvErr_NoMemory();
        return -1;
    }
    void* moved = ZvObject_Realloc(v, ZV_BYTES_BASIC_SIZE + (size_t)newsize);
    if (!moved) {
        Zv_DECREF(v);  // the old block, still whole, goes the usual way
        *pv = nullptr;
        ZvErr_NoMemory();
        return -1;
    }
    // The block may have moved, so the header fields and terminator are written through the new
    // pointer. Bytes gained by growing are left unset.
    auto* b = static_cast<ZvBytesInstance*>(moved);
    *pv = as_object(b);
    Zv_REFCNT(b) = 1;
    Zv_SIZE(b) = newsize;
    b->data[newsize] = 0;
    b->hash = -1;
    return 0;
}

ZvObject* ZvBytes_Repr(ZvObject* obj, int smartquotes) { return repr_with_quotes(obj, smartquotes); }

// Drops the caches' own references; an object still held elsewhere lives on. The slots become
// null, so a later request would create the object afresh.
void ZvBytes_Fini(void) {
    for (auto& slot : characters) Zv_CLEAR(slot);
    Zv_CLEAR(nullstring);
}

ZvTypeInstance ZvBytes_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "bytes",
    .tp_basicsize = ZV_BYTES_BASIC_SIZE,
    .tp_itemsize = 1,
    .tp_destroy = bytes_dealloc,
    .tp_repr = zv::bytes::repr,
    .tp_sequence_slots = &zv::bytes::as_sequence,
    .tp_mapping_slots = &zv::bytes::as_mapping,
    .tp_hash = bytes_hash,
    .tp_str = zv::bytes::str,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_buffer_slots = &zv::bytes::as_buffer,
    .tp_flags = ZV_TYPE_BYTES_SUBCLASS | ZV_TYPE_HAS_VERSION | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "bytes(iterable_of_ints) -> bytes\n"
              "bytes(string, encoding[, errors]) -> bytes\n"
              "bytes(bytes_or_buffer) -> immutable copy of bytes_or_buffer\n"
              "bytes(memory_view) -> bytes\n\n"
              "Construct an immutable array of bytes from:\n"
              "  - an iterable yielding integers in range(256)\n"
              "  - a text string encoded using the specified encoding\n"
              "  - a bytes or a buffer object\n"
              "  - any object implementing the buffer API.",
    .tp_richcompare = zv::bytes::richcompare,
    .tp_iter = zv::bytes::iter,
    .tp_method_entries = zv::bytes::methods,
    .tp_new = zv::bytes::new_,
    .tp_free = ZvObject_Free,
};

}  // extern "C"

static_assert(ZV_BYTES_BASIC_SIZE == 33);

// ---- printf-like builder ---------------------------------------------------------------

namespace {

// Stopping at the terminator keeps a scan from running past the format. l and z are letters, so
// scans stop on them too, and a size flag has to be stepped over separately.
inline bool is_directive_stop(char c) { return c == 0 || c == '%' || Zv_ISALPHA(c); }

// Steps over an 'l' or 'z' that directly precedes d or u.
inline const char* skip_size_flag(const char* f) {
    if ((*f == 'l' || *f == 'z') && (f[1] == 'd' || f[1] == 'u')) return f + 1;
    return f;
}

// "0x" and lower-case hexadecimal digits, the null pointer included.
int render_pointer_bytes(char* buf, const void* p) {
    static const char hex[] = "0123456789abcdef";
    uintptr_t v = (uintptr_t)p;
    char digits[2 * sizeof(uintptr_t)];
    int n = 0;
    // The loop runs at least once, so a null pointer gives 0x0. Digits come out lowest first, f
    // then 1 for 0x1f, and are reversed below.
    do {
        digits[n++] = hex[v & 15];
        v >>= 4;
    } while (v);
    buf[0] = '0';
    buf[1] = 'x';
    for (int i = 0; i < n; ++i) buf[2 + i] = digits[n - 1 - i];
    return 2 + n;
}

}  // namespace

extern "C" {

// Works in two passes: the first walks the arguments to find an upper bound n, the second writes
// into a block of that size, which is then trimmed. Both passes must recognise the same directives
// and take matching argument types, or the writes could pass the end. Each pass needs its own copy
// of vargs, since reading a va_list uses it up.
ZvObject* ZvBytes_FromFormatV(const char* format, va_list vargs) {
    va_list count;
    va_copy(count, vargs);
    Zv_ssize_t n = 0;
    for (const char* f = format; *f; ++f) {
        if (*f != '%') {
            ++n;
            continue;
        }
        const char* p = f + 1;
        while (!is_directive_stop(*p)) ++p;
        char size_flag = 0;
        // The flag counts only directly before d or u; in %lx the l itself reaches the switch and
        // is treated as unknown.
        if (skip_size_flag(p) != p) size_flag = *p++;
        switch (*p) {
        case 'c': (void)va_arg(count, int); ++n; break;
        case '%': ++n; break;
        case 'd': case 'u': case 'i': case 'x':
            if (size_flag == 'l') (void)va_arg(count, long);
            else if (size_flag == 'z') (void)va_arg(count, Zv_ssize_t);
            else (void)va_arg(count, int);
            // 20 covers the longest 64-bit results, -9223372036854775808 and 18446744073709551615.
            // The zero that sprintf appends lands at worst on the terminator byte past the data.
            n += 20;
            break;
        case 's': n += (Zv_ssize_t)std::strlen(va_arg(count, const char*)); break;
        case 'p': (void)va_arg(count, void*); n += 19; break;
        // From an unknown directive on, the rest of the format counts as literal text; p moves to
        // its last character so that the loop ends.
        default: n += (Zv_ssize_t)std::strlen(f); p = f + std::strlen(f) - 1; break;
        }
        f = p;
        if (!*f) break;
    }
    va_end(count);

    ZvObject* out = ZvBytes_FromStringAndSize(nullptr, n);
    if (!out || n == 0) return out;  // the shared empty bytes is complete as it is

    va_list args;
    va_copy(args, vargs);
    char* s = ZvBytes_AS_STRING(out);
    for (const char* f = format; *f; ++f) {
        if (*f != '%') {
            *s++ = *f;
            continue;
        }
        const char* start = f++;
        Zv_ssize_t width = 0;
        while (Zv_ISDIGIT(*f)) width = width * 10 + (*f++ - '0');
        if (*f == '.') {
            ++f;
            width = 0;
            while (Zv_ISDIGIT(*f)) width = width * 10 + (*f++ - '0');
        }
        while (!is_directive_stop(*f)) ++f;
        bool longflag = false, sizeflag = false;
        if (*f == 'l' && (f[1] == 'd' || f[1] == 'u')) {
            longflag = true;
            ++f;
        }
        if (*f == 'z' && (f[1] == 'd' || f[1] == 'u')) {
            sizeflag = true;
            ++f;
        }
        switch (*f) {
        case 'c': *s++ = (char)va_arg(args, int); break;
        case 'd':
            if (longflag) s += std::sprintf(s, "%ld", va_arg(args, long));
            else if (sizeflag) s += std::sprintf(s, "%zd", va_arg(args, Zv_ssize_t));
            else s += std::sprintf(s, "%d", va_arg(args, int));
            break;
        case 'u':
            if (longflag) s += std::sprintf(s, "%lu", va_arg(args, unsigned long));
            else if (sizeflag) s += std::sprintf(s, "%zu", va_arg(args, size_t));
            else s += std::sprintf(s, "%u", va_arg(args, unsigned int));
            break;
        case 'i': s += std::sprintf(s, "%i", va_arg(args, int)); break;
        case 'x': s += std::sprintf(s, "%x", va_arg(args, int)); break;
        case 's': {
            const char* p = va_arg(args, const char*);
            size_t len = std::strlen(p);
            // %.3s with abcdef copies abc, although the first pass counted all 6; the final resize
            // removes the surplus.
            if (width > 0 && (size_t)width < len) len = (size_t)width;
            std::memcpy(s, p, len);
            s += len;
            break;
        }
        case 'p': s += render_pointer_bytes(s, va_arg(args, void*)); break;
        case '%': *s++ = '%'; break;
        // The argument type of an unknown directive can't be told, so later arguments can't be
        // read either. The rest is copied from its percent sign on: %d%q end with 5 gives 5%q end.
        default: {
            size_t rest = std::strlen(start);
            std::memcpy(s, start, rest);
            s += rest;
            goto end;
        }
        }
    }
end:
    va_end(args);
    // The resize needs a sole reference, which holds because n > 0 and null data gave a fresh
    // object.
    if (_ZvBytes_Resize(&out, s - ZvBytes_AS_STRING(out)) < 0) return nullptr;
    return out;
}

ZvObject* ZvBytes_FromFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    ZvObject* b = ZvBytes_FromFormatV(format, args);
    va_end(args);
    return b;
}

// ---- Escape decoding --------------------------------------------------------------------

ZvObject* ZvBytes_DecodeEscape(const char* s, Zv_ssize_t len, const char* errors, Zv_ssize_t unicode,
                               const char* recode_encoding) {
    (void)unicode;
    // Keeps 4 * len within the maximum length. Without recoding, len is enough, because no escape
    // decodes to more bytes than it takes up.
    if (recode_encoding && len > ZV_BYTES_MAX_LENGTH / 4) {
        ZvErr_SetString(ZvExc_OverflowError, "byte string is too large");
        return nullptr;
    }
    Zv_ssize_t cap = recode_encoding ? 4 * len : len;
    ZvObject* v = ZvBytes_FromStringAndSize(nullptr, cap);
    if (!v) return nullptr;
    // A capacity of 0 gave the shared empty object, which must not be resized.
    if (cap == 0) return v;
    char* p = ZvBytes_AS_STRING(v);
    const char* end = s + len;
    auto fail = [&]() -> ZvObject* {
        Zv_DECREF(v);
        return nullptr;
    };
    while (s < end) {
        if (*s != '\\') {
        ordinary:
            // With recode_encoding, a whole run of bytes from 0x80 up is decoded as UTF-8 and
            // encoded again in one piece, so multibyte characters are not split. Without it those
            // bytes are copied as they are.
            if (recode_encoding && (unsigned char)*s >= 0x80) {
                const char* run = s;
                while (s < end && (unsigned char)*s >= 0x80) ++s;
                ZvObject* text = ZvUnicodeUCS2_DecodeUTF8(run, s - run, errors);
                if (!text) return fail();
                ZvObject* coded = ZvUnicodeUCS2_AsEncodedString(text, recode_encoding, errors);
                Zv_DECREF(text);
                if (!coded) return fail();
                Zv_ssize_t n = ZvBytes_GET_SIZE(coded);
                // A recoded run may be longer than its source; grow when the guess was short.
                Zv_ssize_t used = p - ZvBytes_AS_STRING(v);
                // Adds up what is written, the recoded run and one byte for each source byte left:
                // 10 + 6 + 20 = 36. used is an offset because the resize may move v and leave p
                // dangling.
                Zv_ssize_t need = used + n + (end - s);
                if (need > ZvBytes_GET_SIZE(v)) {
                    if (_ZvBytes_Resize(&v, need) < 0) {
                        Zv_DECREF(coded);
                        return nullptr;
                    }
                    p = ZvBytes_AS_STRING(v) + used;
                }
                std::memcpy(p, ZvBytes_AS_STRING(coded), (size_t)n);
                p += n;
                Zv_DECREF(coded);
                continue;
            }
            *p++ = *s++;
            continue;
        }
        ++s;
        if (s == end) {
            ZvErr_SetString(ZvExc_ValueError, "Trailing \\ in string");
            return fail();
        }
        switch (*s++) {
        case '\n': break;
        case '\\': *p++ = '\\'; break;
        case '\'': *p++ = '\''; break;
        case '"': *p++ = '"'; break;
        case 'b': *p++ = '\b'; break;
        case 'f': *p++ = '\014'; break;
        case 't': *p++ = '\t'; break;
        case 'n': *p++ = '\n'; break;
        case 'r': *p++ = '\r'; break;
        case 'v': *p++ = '\013'; break;
        case 'a': *p++ = '\007'; break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
            // Up to three octal digits are read: \101 gives 1, 8, then 65. The value is cut to one
            // byte, so \400 becomes 0.
            int c = s[-1] - '0';
            if (s < end && '0' <= *s && *s <= '7') {
                c = (c << 3) + *s++ - '0';
                if (s < end && '0' <= *s && *s <= '7') c = (c << 3) + *s++ - '0';
            }
            *p++ = (char)c;
            break;
        }
        case 'x':
            if (s + 1 < end && Zv_ISXDIGIT(s[0]) && Zv_ISXDIGIT(s[1])) {
                auto digit = [](unsigned char c) { return Zv_ISDIGIT(c) ? c - '0' : Zv_TOLOWER(c) - 'a' + 10; };
                *p++ = (char)(digit((unsigned char)s[0]) * 16 + digit((unsigned char)s[1]));
                s += 2;
                break;
            }
            // Null errors means strict. With replace or ignore only the \x has been consumed, so
            // \x4g gives ?4g or 4g, the characters after it being decoded as usual.
            if (!errors || std::strcmp(errors, "strict") == 0) {
                ZvErr_SetString(ZvExc_ValueError, "invalid \\x escape");
                return fail();
            }
            if (std::strcmp(errors, "replace") == 0) {
                *p++ = '?';
            } else if (std::strcmp(errors, "ignore") != 0) {
                ZvErr_Format(ZvExc_ValueError, "decoding error; unknown error handling code: %.400s", errors);
                return fail();
            }
            break;
        default:
            *p++ = '\\';
            // An unknown escape keeps its backslash. Stepping back and joining the ordinary path
            // lets the next byte be recoded too when it is 0x80 or above.
            --s;
            goto ordinary;
        }
    }
    Zv_ssize_t written = p - ZvBytes_AS_STRING(v);
    if (written < ZvBytes_GET_SIZE(v) && _ZvBytes_Resize(&v, written) < 0) return nullptr;
    return v;
}

// ---- Concatenation ----------------------------------------------------------------------

void ZvBytes_Concat(ZvObject** pv, ZvObject* w) {
    // Doing nothing when an earlier step left *pv null lets calls be chained and the result be
    // tested once at the end.
    if (!*pv) return;
    if (!w) {
        Zv_CLEAR(*pv);
        return;
    }
    ZvObject* v = *pv;
    // The old value is dropped only after the join has read it. If concat fails, r is null and so
    // is *pv, with the exception left set.
    ZvObject* r = zv::bytes::concat(v, w);
    Zv_DECREF(v);
    *pv = r;
}

// Takes over the caller's reference to w and drops it even when the concatenation fails or *pv was
// already null.
void ZvBytes_ConcatAndDel(ZvObject** pv, ZvObject* w) {
    ZvBytes_Concat(pv, w);
    Zv_XDECREF(w);
}

}  // extern "C"
