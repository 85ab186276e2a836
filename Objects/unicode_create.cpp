// Making strs from C data (units, UTF-8, wide strings, ordinals, printf-like formats) and
// reading them back as C data (the cached UTF-8 bytes, units, wide strings).
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "unicodeobject.hpp"

using namespace zv;

namespace {

constexpr char kSourceName[] = "Objects/unicodeobject";

// One parsed directive of the printf-like builder.
struct Directive {
    const char* start;      // the '%'
    const char* end;        // one past the conversion character
    char conv;              // 0: not a directive this builder knows
    bool zeropad = false;
    int width = -1;
    int precision = -1;
    char size = 0;          // 'l' or 'z' before d/u
};

// Moves p past all the digits but stops adding them after the ninth: "1234567890" reads as
// 123456789. So n cannot overflow an int and prints in at most nine characters, which the format
// buffer in render_number relies on.
int read_decimal(const char*& p) {
    int n = 0;
    while (*p >= '0' && *p <= '9') {
        if (n < 100000000) n = n * 10 + (*p - '0');
        ++p;
    }
    return n;
}

// f must point at a '%'. The parts are read in a fixed order: "%05.3ld" gives zeropad, width 5,
// precision 3, size 'l' and conv 'd'. ZvUnicodeUCS2_FromFormatV parses a directive anew in each
// pass, so the result must depend on the text alone.
Directive parse_directive(const char* f) {
    Directive d;
    d.start = f;
    const char* p = f + 1;
    if (*p == '0') {
        d.zeropad = true;
        ++p;
    }
    if (*p >= '0' && *p <= '9') d.width = read_decimal(p);
    if (*p == '.') {
        ++p;
        d.precision = read_decimal(p);
    }
    // A size counts only before d or u. In "%lx" the 'l' is itself taken for the conversion, which
    // is unknown, so conv becomes 0.
    if ((*p == 'l' || *p == 'z') && (p[1] == 'd' || p[1] == 'u')) d.size = *p++;
    switch (*p) {
    case '%': case 'c': case 'd': case 'u': case 'i': case 'x': case 'p':
    case 's': case 'U': case 'V': case 'S': case 'R': case 'A':
        d.conv = *p;
        d.end = p + 1;
        break;
    default:
        // Also covers a lone '%' at the end of the format: p then stands on the terminator, and
        // end goes no further.
        d.conv = 0;
        d.end = p;
        break;
    }
    return d;
}


// An upper bound on the characters written. 20 holds the longest 64-bit values, such as
// -9223372036854775808. A width already counts the sign, but a precision counts digits only, hence
// the + 1: "%.25d" may need 26.
Zv_ssize_t number_room(const Directive& d) {
    Zv_ssize_t room = 20;
    if (d.width > room) room = d.width;
    if (d.precision + 1 > room) room = d.precision + 1;
    return room;
}

// Renders one numeric directive with the C library from a format rebuilt of its parts.
int render_number(char* buf, size_t cap, const Directive& d, va_list* args) {
    char fmt[32];
    char* w = fmt;
    *w++ = '%';
    if (d.zeropad) *w++ = '0';
    // The rebuilt format takes at most 24 of the 32 bytes: '%', '0', nine width digits, '.' with
    // nine precision digits, size, conversion and terminator.
    if (d.width >= 0) w += std::snprintf(w, 12, "%d", d.width);
    if (d.precision >= 0) w += std::snprintf(w, 12, ".%d", d.precision);
    if (d.size) *w++ = d.size;
    *w++ = d.conv;
    *w = 0;
    switch (d.conv) {
    case 'd':
        if (d.size == 'l') return std::snprintf(buf, cap, fmt, va_arg(*args, long));
        if (d.size == 'z') return std::snprintf(buf, cap, fmt, va_arg(*args, Zv_ssize_t));
        return std::snprintf(buf, cap, fmt, va_arg(*args, int));
    case 'u':
        if (d.size == 'l') return std::snprintf(buf, cap, fmt, va_arg(*args, unsigned long));
        if (d.size == 'z') return std::snprintf(buf, cap, fmt, va_arg(*args, size_t));
        return std::snprintf(buf, cap, fmt, va_arg(*args, unsigned int));
    case 'i':
        return std::snprintf(buf, cap, fmt, va_arg(*args, int));
    default:  // 'x'
        return std::snprintf(buf, cap, fmt, va_arg(*args, unsigned int));
    }
}

// A pointer as "0x" and lower-case hexadecimal digits, the null pointer included.
int render_pointer(char* buf, const void* p) {
    static const char hex[] = "0123456789abcdef";
    uintptr_t v = (uintptr_t)p;
    char digits[2 * sizeof(uintptr_t)];
    int n = 0;
    do {
        digits[n++] = hex[v & 15];
        v >>= 4;
    } while (v);
    buf[0] = '0';
    buf[1] = 'x';
    for (int i = 0; i < n; ++i) buf[2 + i] = digits[n - 1 - i];
    buf[2 + n] = 0;
    return 2 + n;
}

}  // namespace

extern "C" {

// Null units only allocate, and the caller fills the new str, as ZvUnicodeUCS2_FromFormatV does.
// Given units are copied, except that a single unit below 256 is served by str_latin1_char.
ZvObject* ZvUnicodeUCS2_FromUnicode(const ZvCodeUnit* units, Zv_ssize_t size) {
    if (units) {
        if (size == 0 && str_empty_borrowed()) return _ZvUnicode_New(0);
        if (size == 1 && units[0] < 256) return str_latin1_char(units[0]);
    }
    ZvObject* s = _ZvUnicode_New(size);
    if (s && units) copy_units(str_units(s), units, size);
    return s;
}

ZvObject* ZvUnicodeUCS2_FromStringAndSize(const char* bytes, Zv_ssize_t size) {
    if (size < 0) {
        ZvErr_SetString(ZvExc_SystemError, "Negative size passed to ZvUnicode_FromStringAndSize");
        return nullptr;
    }
    if (!bytes) return _ZvUnicode_New(size);
    if (size == 0 && str_empty_borrowed()) return _ZvUnicode_New(0);
    // An ASCII byte is its own code unit and needs no decoder. A single byte from 0x80 up is not
    // complete UTF-8, so it is left to the decoder to deal with.
    if (size == 1 && (unsigned char)bytes[0] < 0x80) return str_latin1_char((unsigned char)bytes[0]);
    return ZvUnicodeUCS2_DecodeUTF8(bytes, size, nullptr);
}

ZvObject* ZvUnicodeUCS2_FromString(const char* cstr) {
    size_t n = std::strlen(cstr);
    if (n > (size_t)ZV_SSIZE_T_MAX) {
        ZvErr_SetString(ZvExc_OverflowError, "input too long");
        return nullptr;
    }
    return ZvUnicodeUCS2_FromStringAndSize(cstr, (Zv_ssize_t)n);
}

// A size of -1 means that w is terminated and is to be measured. Characters beyond 0xFFFF take two
// units, so the units are counted before allocating: three characters, one of them U+1F600, need
// four.
ZvObject* ZvUnicodeUCS2_FromWideChar(const wchar_t* w, Zv_ssize_t size) {
    if (!w) {
        if (size == 0) return _ZvUnicode_New(0);
        _ZvErr_BadInternalCall(kSourceName, __LINE__);
        return nullptr;
    }
    if (size == -1) size = (Zv_ssize_t)std::wcslen(w);
    if (size < 1) return _ZvUnicode_New(size);
    Zv_ssize_t units = size;
    for (Zv_ssize_t i = 0; i < size; ++i)
        if ((int32_t)w[i] > 0xFFFF) ++units;
    ZvObject* s = _ZvUnicode_New(units);
    if (!s) return nullptr;
    ZvCodeUnit* out = str_units(s);
    for (Zv_ssize_t i = 0; i < size; ++i) {
        int32_t v = (int32_t)w[i];
        // A larger value is split into a surrogate pair. For 0x1F600, 0xF600 >> 10 is 0x3D, which
        // gives 0xD83D, and the low ten bits, 0x200, give 0xDE00. The low half needs no
        // subtraction, since 0x10000 has none of those ten bits set.
        if (v < 0x10000) {
            *out++ = (ZvCodeUnit)v;
        } else {
            *out++ = (ZvCodeUnit)(0xD800 | ((v - 0x10000) >> 10));
            *out++ = (ZvCodeUnit)(0xDC00 | (v & 0x3FF));
        }
    }
    return s;
}

// Copies unit by unit, so a surrogate pair stays two elements, unlike in
// ZvUnicodeUCS2_AsWideCharString. The terminator is written only if it fits: for "abc", size 5
// writes four elements and size 3 writes three with no terminator, and both return 3.
Zv_ssize_t ZvUnicodeUCS2_AsWideChar(ZvObject* str, wchar_t* w, Zv_ssize_t size) {
    if (!str) {
        _ZvErr_BadInternalCall(kSourceName, __LINE__);
        return -1;
    }
    Zv_ssize_t length = str_length(str);
    const ZvCodeUnit* u = str_units(str);
    Zv_ssize_t copy = size > length ? length + 1 : size;
    for (Zv_ssize_t i = 0; i < copy; ++i) w[i] = (wchar_t)u[i];
    return size > length ? length : size;
}

// The caller owns the returned memory and frees it with ZvMem_Free. Surrogate pairs are joined, so
// *size can be less than the length of the str. Without size, an inner NUL cannot be told from the
// end.
wchar_t* ZvUnicodeUCS2_AsWideCharString(ZvObject* str, Zv_ssize_t* size) {
    if (!str || !ZvUnicode_Check(str)) {
        _ZvErr_BadInternalCall(kSourceName, __LINE__);
        return nullptr;
    }
    Zv_ssize_t length = str_length(str);
    const ZvCodeUnit* u = str_units(str);
    // Keeps (length + 1) * sizeof(wchar_t) from overflowing.
    if ((size_t)length >= ZV_SSIZE_T_MAX / sizeof(wchar_t)) {
        ZvErr_NoMemory();
        return nullptr;
    }
    wchar_t* w = static_cast<wchar_t*>(ZvMem_Malloc((size_t)(length + 1) * sizeof(wchar_t)));
    if (!w) {
        ZvErr_NoMemory();
        return nullptr;
    }
    Zv_ssize_t n = 0;
    for (Zv_ssize_t i = 0; i < length; ++i) {
        uint32_t c = u[i];
        // The index is tested before the next unit is read, and a surrogate without its partner is
        // copied as it is. For 0xD83D 0xDE00, 0x3D << 10 is 0xF400; adding 0x200 and 0x10000 gives
        // 0x1F600.
        if (is_high_surrogate(c) && i + 1 < length && is_low_surrogate(u[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00u);
            ++i;
        }
        w[n++] = (wchar_t)c;
    }
    w[n] = 0;
    if (size) *size = n;
    return w;
}

ZvObject* ZvUnicodeUCS2_FromOrdinal(int ordinal) {
    // The cast makes a negative ordinal a huge unsigned value, so one comparison refuses both ends
    // of the range.
    if ((unsigned)ordinal > 0x10FFFF) {
        ZvErr_SetString(ZvExc_ValueError, "chr() arg not in range(0x110000)");
        return nullptr;
    }
    ZvCodeUnit units[2];
    if (ordinal < 0x10000) {
        units[0] = (ZvCodeUnit)ordinal;
        return ZvUnicodeUCS2_FromUnicode(units, 1);
    }
    // Subtracting 64 after the shift equals subtracting 0x10000 before it. For 0x1F600, 125 - 64
    // is 61, or 0x3D, which gives 0xD83D.
    units[0] = (ZvCodeUnit)(((ordinal >> 10) - 64) | 0xD800);
    units[1] = (ZvCodeUnit)((ordinal & 0x3FF) | 0xDC00);
    return ZvUnicodeUCS2_FromUnicode(units, 2);
}

// The passes must agree on each directive and on the arguments it takes. Sizing converts s, S, R
// and A and keeps the results, so that writing can use them in the same order without converting
// again. An unknown directive ends the parsing: "a%q %d" comes out unchanged, and no argument is
// read for the "%d".
ZvObject* ZvUnicodeUCS2_FromFormatV(const char* format, va_list vargs) {
    // Pass 1: count the object-producing directives so their results can be kept.
    Zv_ssize_t kept_count = 0;
    for (const char* f = format; *f; ++f) {
        if (*f != '%') continue;
        Directive d = parse_directive(f);
        if (!d.conv) break;
        if (d.conv == 's' || d.conv == 'S' || d.conv == 'R' || d.conv == 'A') ++kept_count;
        // One short of the end, because the loop's ++f then lands on the first character after the
        // directive.
        f = d.end - 1;
    }
    ZvObject* small_kept[8];
    ZvObject** kept = small_kept;
    if (kept_count > 8) {
        kept = static_cast<ZvObject**>(ZvMem_Malloc((size_t)kept_count * sizeof(ZvObject*)));
        if (!kept) return ZvErr_NoMemory();
    }
    Zv_ssize_t kept_made = 0;
    Zv_ssize_t kept_used = 0;
    char small_number[21];
    char* number = small_number;
    ZvObject* result = nullptr;
    // Releases the results from kept_used up to kept_made; those before kept_used were already
    // released by the writing pass as it used them.
    auto fail = [&]() -> ZvObject* {
        for (Zv_ssize_t i = kept_used; i < kept_made; ++i) Zv_DECREF(kept[i]);
        if (kept != small_kept) ZvMem_Free(kept);
        if (number != small_number) ZvMem_Free(number);
        Zv_XDECREF(result);
        return nullptr;
    };

    // Pass 2: size the output, converting the object directives once.
    va_list args;
    // Sizing works on a copy, so that the writing pass can start again from the first argument.
    va_copy(args, vargs);
    Zv_ssize_t total = 0;
    Zv_ssize_t widest_number = 20;
    for (const char* f = format; *f; ++f) {
        if (*f != '%') {
            ++total;
            continue;
        }
        Directive d = parse_directive(f);
        if (!d.conv) {
            total += (Zv_ssize_t)std::strlen(f);
            break;
        }
        f = d.end - 1;
        ZvObject* made = nullptr;
        switch (d.conv) {
        case '%': ++total; break;
        case 'c': (void)va_arg(args, int); ++total; break;
        case 'd': case 'u': case 'i': case 'x':
            if (d.size == 'l') (void)va_arg(args, long);
            else if (d.size == 'z') (void)va_arg(args, Zv_ssize_t);
            else (void)va_arg(args, int);
            // This is an upper bound: "n=%d" with 42 is sized as 22 units but writes 4, and the
            // surplus is cut off at the end. widest_number sizes the one buffer that the numbers
            // share.
            total += number_room(d);
            if (number_room(d) > widest_number) widest_number = number_room(d);
            break;
        case 'p': (void)va_arg(args, void*); total += 19; break;
        case 'U': total += str_length(va_arg(args, ZvObject*)); break;
        case 'V': {
            // Both arguments are taken from the list though only one is used. cstr is not read
            // when obj is given, so it may be null then.
            ZvObject* obj = va_arg(args, ZvObject*);
            const char* cstr = va_arg(args, const char*);
            total += obj ? str_length(obj) : (Zv_ssize_t)std::strlen(cstr);
            break;
        }
        case 's': {
            const char* cstr = va_arg(args, const char*);
            // With "replace", malformed UTF-8 in the argument becomes replacement characters
            // instead of making the whole call fail.
            made = ZvUnicodeUCS2_DecodeUTF8(cstr, (Zv_ssize_t)std::strlen(cstr), "replace");
            break;
        }
        case 'S': made = ZvObject_Str(va_arg(args, ZvObject*)); break;
        case 'R': made = ZvObject_Repr(va_arg(args, ZvObject*)); break;
        case 'A': made = ZvObject_ASCII(va_arg(args, ZvObject*)); break;
        }
        if (d.conv == 's' || d.conv == 'S' || d.conv == 'R' || d.conv == 'A') {
            if (!made) {
                va_end(args);
                return fail();
            }
            kept[kept_made++] = made;
            total += str_length(made);
        }
    }
    va_end(args);

    result = ZvUnicodeUCS2_FromUnicode(nullptr, total);
    if (!result) return fail();
    if (total == 0) {
        // The shared empty str: nothing to write and nothing to trim.
        ZvObject* empty = result;
        // Cleared first, so that fail() frees the buffers and the kept strs, which may all be
        // empty ones, but not the str about to be returned.
        result = nullptr;
        fail();
        return empty;
    }
    if (widest_number > 20) {
        number = static_cast<char*>(ZvMem_Malloc((size_t)widest_number + 1));
        if (!number) {
            ZvErr_NoMemory();
            return fail();
        }
    }

    // Pass 3: write.
    va_copy(args, vargs);
    ZvCodeUnit* w = str_units(result);
    for (const char* f = format; *f; ++f) {
        if (*f != '%') {
            *w++ = (unsigned char)*f;
            continue;
        }
        Directive d = parse_directive(f);
        if (!d.conv) {
            while (*f) *w++ = (unsigned char)*f++;
            break;
        }
        f = d.end - 1;
        switch (d.conv) {
        case '%': *w++ = '%'; break;
        case 'c': *w++ = (ZvCodeUnit)va_arg(args, int); break;
        case 'd': case 'u': case 'i': case 'x': {
            int n = render_number(number, (size_t)widest_number + 1, d, &args);
            for (int i = 0; i < n; ++i) *w++ = (unsigned char)number[i];
            break;
        }
        case 'p': {
            int n = render_pointer(number, va_arg(args, void*));
            for (int i = 0; i < n; ++i) *w++ = (unsigned char)number[i];
            break;
        }
        case 'U': {
            ZvObject* obj = va_arg(args, ZvObject*);
            std::memcpy(w, str_units(obj), (size_t)str_length(obj) * sizeof(ZvCodeUnit));
            w += str_length(obj);
            break;
        }
        case 'V': {
            ZvObject* obj = va_arg(args, ZvObject*);
            const char* cstr = va_arg(args, const char*);
            if (obj) {
                std::memcpy(w, str_units(obj), (size_t)str_length(obj) * sizeof(ZvCodeUnit));
                w += str_length(obj);
            } else {
                while (*cstr) *w++ = (unsigned char)*cstr++;
            }
            break;
        }
        default: {  // s, S, R, A: the results made while sizing, in order
            (void)va_arg(args, void*);
            ZvObject* made = kept[kept_used++];
            std::memcpy(w, str_units(made), (size_t)str_length(made) * sizeof(ZvCodeUnit));
            w += str_length(made);
            Zv_DECREF(made);
            break;
        }
        }
    }
    va_end(args);
    if (kept != small_kept) ZvMem_Free(kept);
    if (number != small_number) ZvMem_Free(number);
    Zv_ssize_t written = w - str_units(result);
    if (written != total && ZvUnicodeUCS2_Resize(&result, written) < 0) {
        Zv_XDECREF(result);
        return nullptr;
    }
    return result;
}

ZvObject* ZvUnicodeUCS2_FromFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    ZvObject* s = ZvUnicodeUCS2_FromFormatV(format, args);
    va_end(args);
    return s;
}

// On success the caller owns a reference: an exact str is returned itself, while an instance of a
// subclass is copied into an exact str. Bytes raise TypeError too, since nothing is decoded
// implicitly.
ZvObject* ZvUnicodeUCS2_FromObject(ZvObject* obj) {
    if (ZvUnicode_CheckExact(obj)) {
        Zv_INCREF(obj);
        return obj;
    }
    if (ZvUnicode_Check(obj)) return ZvUnicodeUCS2_FromUnicode(str_units(obj), str_length(obj));
    ZvErr_Format(ZvExc_TypeError, "Can't convert '%.100s' object to str implicitly",
                 Zv_TYPE(obj)->tp_name);
    return nullptr;
}

// ---- The cached UTF-8 form ------------------------------------------------------------

ZvObject* _ZvUnicodeUCS2_AsDefaultEncodedString(ZvObject* str, const char* errors) {
    // The bytes are made on the first call and kept in the str, which owns them; callers get a
    // borrowed reference and must not release it. A failed encoding caches nothing, so the next
    // call tries again.
    ZvUnicodeInstance* s = as_str(str);
    if (s->utf8_bytes) return s->utf8_bytes;
    if (errors) Zv_FatalError("non-NULL encoding in _ZvUnicode_AsDefaultEncodedString");
    ZvObject* b = ZvUnicodeUCS2_EncodeUTF8(s->units, s->length, nullptr);
    if (!b) return nullptr;
    s->utf8_bytes = b;
    return b;
}

// The pointer leads into the cached bytes, so it must not be freed or used after the str is gone.
// size may be null, but a str with an inner NUL can't be measured without it.
const char* _ZvUnicode_AsStringAndSize(ZvObject* str, Zv_ssize_t* size) {
    if (!ZvUnicode_Check(str)) {
        ZvErr_BadArgument();
        return nullptr;
    }
    ZvObject* b = _ZvUnicodeUCS2_AsDefaultEncodedString(str, nullptr);
    if (!b) return nullptr;
    if (size) *size = ZvBytes_GET_SIZE(b);
    return ZvBytes_AS_STRING(b);
}

const char* _ZvUnicode_AsString(ZvObject* str) { return _ZvUnicode_AsStringAndSize(str, nullptr); }

ZvCodeUnit* ZvUnicodeUCS2_AsUnicode(ZvObject* str) {
    if (!ZvUnicode_Check(str)) {
        ZvErr_BadArgument();
        return nullptr;
    }
    return str_units(str);
}

Zv_ssize_t ZvUnicodeUCS2_GetSize(ZvObject* str) {
    if (!ZvUnicode_Check(str)) {
        ZvErr_BadArgument();
        return -1;
    }
    return str_length(str);
}

// ---- The default encoding ---------------------------------------------------------------

static const char unicode_default_encoding[] = "utf-8";

const char* ZvUnicodeUCS2_GetDefaultEncoding(void) { return unicode_default_encoding; }

// Only the exact spelling "utf-8" is accepted; "UTF-8" or "utf8" raises ValueError. Nothing is
// stored in either case.
int ZvUnicodeUCS2_SetDefaultEncoding(const char* name) {
    if (std::strcmp(name, unicode_default_encoding) == 0) return 0;
    ZvErr_Format(ZvExc_ValueError, "Can only set default encoding to %s", unicode_default_encoding);
    return -1;
}

}  // extern "C"
