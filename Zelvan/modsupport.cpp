// Value building from format units (the inverse of argument parsing), the calls with
// built arguments, and the bounded formatter every message builder uses.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zelvan.h"
#include "ref.hpp"

using zv::Ref;

namespace {

// Turns a format string plus C varargs into one object. The public entry points start the argument
// list and pass it to va_build_value, which counts the top-level units and lets a Builder read
// them. Builder::value handles one unit and calls the tuple, list or dict builder for a bracketed
// group, and these call value again. All levels share one format cursor and one argument list, so
// units must be read strictly left to right. The flag below makes a size after '#' be read as
// Zv_ssize_t instead of int. The bounded formatter at the end works on its own.
constexpr int kSizeT = 1;

// Units of a format up to endchar at nesting level 0, or -1 with SystemError.
Zv_ssize_t countformat(const char* format, char endchar) {
    // A group counts as one unit and its contents are skipped, as are modifiers and separators:
    // "(ii)s#" gives 2. While level is above 0 an endchar belongs to an inner group, so counting
    // "i(i))" up to ')' passes the first ')' and gives 2.
    Zv_ssize_t count = 0;
    int level = 0;
    while (level > 0 || *format != endchar) {
        switch (*format) {
        case '\0':
            ZvErr_SetString(ZvExc_SystemError, "unmatched paren in format");
            return -1;
        case '(':
        case '[':
        case '{':
            if (level == 0) count++;
            level++;
            break;
        case ')':
        case ']':
        case '}':
            level--;
            break;
        case '#':
        case '&':
        case ',':
        case ':':
        case ' ':
        case '\t':
            break;
        default:
            if (level == 0) count++;
        }
        format++;
    }
    return count;
}

// The argument list is held by pointer so that what a nested group reads is also consumed for the
// units after it.
struct Builder {
    va_list* va;
    int flags;

    ZvObject* value(const char** p_format);
    ZvObject* tuple(const char** p_format, char endchar, Zv_ssize_t n);
    ZvObject* list(const char** p_format, char endchar, Zv_ssize_t n);
    ZvObject* dict(const char** p_format, char endchar, Zv_ssize_t n);

    // The size after '#', or -1 when the unit has none.
    Zv_ssize_t size_after(const char** p_format) {
        // Must run after the unit's pointer has been fetched, since the size follows it in the
        // argument list. The caller has to pass exactly the width that flags selects, because
        // varargs carry no types. A negative size passed explicitly looks the same as no size, so
        // the data is then measured up to its terminator.
        if (**p_format != '#') return -1;
        ++*p_format;
        return (flags & kSizeT) ? va_arg(*va, Zv_ssize_t) : va_arg(*va, int);
    }
};

// Closes a group: the format must stand exactly on its closing character.
bool close_group(const char** p_format, char endchar) {
    if (**p_format != endchar) {
        ZvErr_SetString(ZvExc_SystemError, "Unmatched paren in format");
        return false;
    }
    // At top level endchar is the terminating zero, and the cursor must not move past it.
    if (endchar) ++*p_format;
    return true;
}

ZvObject* Builder::tuple(const char** p_format, char endchar, Zv_ssize_t n) {
    // A negative count means countformat has already set the error.
    if (n < 0) return nullptr;
    Ref v = Ref::steal(ZvTuple_New(n));
    if (!v) return nullptr;
    // Every unit is built even after one failed, so that every argument (and every
    // reference handed over with N) is consumed.
    bool failed = false;
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* w = value(p_format);
        if (!w) {
            failed = true;
            // None fills the slot of a failed unit, with a reference of its own for the tuple to
            // hold. The whole tuple is dropped after the loop.
            Zv_INCREF(Zv_None);
            w = Zv_None;
        }
        ZvTuple_SET_ITEM(v.get(), i, w);
    }
    if (failed || !close_group(p_format, endchar)) return nullptr;
    return v.release();
}

ZvObject* Builder::list(const char** p_format, char endchar, Zv_ssize_t n) {
    if (n < 0) return nullptr;
    Ref v = Ref::steal(ZvList_New(n));
    if (!v) return nullptr;
    bool failed = false;
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* w = value(p_format);
        if (!w) {
            failed = true;
            Zv_INCREF(Zv_None);
            w = Zv_None;
        }
        ZvList_SET_ITEM(v.get(), i, w);
    }
    if (failed || !close_group(p_format, endchar)) return nullptr;
    return v.release();
}

ZvObject* Builder::dict(const char** p_format, char endchar, Zv_ssize_t n) {
    if (n < 0) return nullptr;
    Ref d = Ref::steal(ZvDict_New());
    if (!d) return nullptr;
    // Units are taken in pairs, so n counts keys and values together: "{s:i,s:i}" has n = 4 and
    // makes two passes. With an odd count the last value lookup meets the closing brace, which is
    // a bad format character, and the build fails.
    for (Zv_ssize_t i = 0; i < n; i += 2) {
        bool failed = false;
        Ref k = Ref::steal(value(p_format));
        if (!k) {
            failed = true;
            k = Ref::borrow(Zv_None);
        }
        Ref v = Ref::steal(value(p_format));
        if (!v) {
            failed = true;
            v = Ref::borrow(Zv_None);
        }
        if (ZvDict_SetItem(d.get(), k.get(), v.get()) < 0 || failed) return nullptr;
    }
    if (!close_group(p_format, endchar)) return nullptr;
    return d.release();
}

// Needs a non-null, zero-terminated array. The result is in code units, not bytes.
Zv_ssize_t units_before_zero(const ZvCodeUnit* u) {
    Zv_ssize_t n = 0;
    while (u[n]) n++;
    return n;
}

ZvObject* Builder::value(const char** p_format) {
    for (;;) {
        char c = *(*p_format)++;
        switch (c) {
        case '(':
            // countformat only looks ahead through its own copy of the pointer, so the cursor
            // still stands on the group's first unit when the builder starts.
            return tuple(p_format, ')', countformat(*p_format, ')'));
        case '[':
            return list(p_format, ']', countformat(*p_format, ']'));
        case '{':
            return dict(p_format, '}', countformat(*p_format, '}'));
        case 'b':
        case 'B':
        case 'h':
        case 'i':
            // Varargs promote char and short to int, so these units all read an int. In the same
            // way a float arrives as a double, which is why 'f' and 'd' share a case.
            return ZvLong_FromLong(va_arg(*va, int));
        case 'H':
            return ZvLong_FromLong(static_cast<long>(va_arg(*va, unsigned int)));
        case 'I':
            return ZvLong_FromUnsignedLong(va_arg(*va, unsigned int));
        case 'n':
            return ZvLong_FromSsize_t(va_arg(*va, Zv_ssize_t));
        case 'l':
            return ZvLong_FromLong(va_arg(*va, long));
        case 'k':
            return ZvLong_FromUnsignedLong(va_arg(*va, unsigned long));
        case 'L':
            return ZvLong_FromLongLong(va_arg(*va, long long));
        case 'K':
            return ZvLong_FromUnsignedLongLong(va_arg(*va, unsigned long long));
        case 'f':
        case 'd':
            return ZvFloat_FromDouble(va_arg(*va, double));
        case 'D':
            return ZvComplex_FromCComplex(*va_arg(*va, ZvComplexValue*));
        case 'c': {
            char byte = static_cast<char>(va_arg(*va, int));
            return ZvBytes_FromStringAndSize(&byte, 1);
        }
        case 'C': {
            int ordinal = va_arg(*va, int);
            if (ordinal < 0 || ordinal > ZvUnicode_GetMax()) {
                ZvErr_SetString(ZvExc_OverflowError, "%c arg not in range(0x110000)");
                return nullptr;
            }
            return ZvUnicode_FromOrdinal(ordinal);
        }
        case 'u': {
            const ZvCodeUnit* u = va_arg(*va, const ZvCodeUnit*);
            // The size is read even when the pointer is null, so that the next unit finds its own
            // argument.
            Zv_ssize_t n = size_after(p_format);
            if (!u) Zv_RETURN_NONE;
            if (n < 0) n = units_before_zero(u);
            return ZvUnicode_FromUnicode(u, n);
        }
        case 's':
        case 'z':
        case 'U':
        case 'y': {
            const char* str = va_arg(*va, const char*);
            Zv_ssize_t n = size_after(p_format);
            if (!str) Zv_RETURN_NONE;
            if (n < 0) {
                size_t m = std::strlen(str);
                if (m > static_cast<size_t>(ZV_SSIZE_T_MAX)) {
                    ZvErr_SetString(ZvExc_OverflowError, c == 'y' ? "string too long for Zelvan bytes"
                                                                  : "string too long for Zelvan string");
                    return nullptr;
                }
                n = static_cast<Zv_ssize_t>(m);
            }
            return c == 'y' ? ZvBytes_FromStringAndSize(str, n) : ZvUnicode_FromStringAndSize(str, n);
        }
        case 'N':
        case 'S':
        case 'O': {
            // The converter comes before its argument in the list, and its result is returned as
            // it is, whichever of the three letters was used.
            if (**p_format == '&') {
                auto converter = va_arg(*va, ZvObject* (*)(void*));
                void* arg = va_arg(*va, void*);
                ++*p_format;
                return converter(arg);
            }
            ZvObject* v = va_arg(*va, ZvObject*);
            if (v) {
                // 'N' hands over the caller's reference, while 'O' and 'S' leave the caller's in
                // place and take a new one.
                if (c != 'N') Zv_INCREF(v);
            } else if (!ZvErr_Occurred()) {
                ZvErr_SetString(ZvExc_SystemError, "NULL object passed to Zv_BuildValue");
            }
            return v;
        }
        case ':':
        case ',':
        case ' ':
        case '\t':
            // Leaves the switch only; the loop then reads the next character.
            break;
        default:
            ZvErr_SetString(ZvExc_SystemError, "bad format char passed to Zv_BuildValue");
            return nullptr;
        }
    }
}

ZvObject* va_build_value(const char* format, va_list va, int flags) {
    Zv_ssize_t n = countformat(format, '\0');
    if (n < 0) return nullptr;
    // The shape follows the unit count: "" gives None, "i" a bare integer, "ii" a tuple of two and
    // "(i)" a tuple of one.
    if (n == 0) Zv_RETURN_NONE;
    va_list lva;
    // Reading from a copy leaves the caller's list where it was. It also gives a true va_list to
    // point at, since on some platforms a va_list parameter is an array that has decayed to a
    // pointer.
    va_copy(lva, va);
    Builder b{&lva, flags};
    const char* f = format;
    ZvObject* result = n == 1 ? b.value(&f) : b.tuple(&f, '\0', n);
    va_end(lva);
    return result;
}

// The arguments of a call: no format (or an empty one) means none.
ZvObject* call_arguments(const char* format, va_list va) {
    // Tested here because va_build_value would turn an empty format into None rather than an empty
    // tuple. Other formats keep its shapes, so a single argument is written "(i)" to arrive as a
    // tuple.
    if (!format || !*format) return ZvTuple_New(0);
    return va_build_value(format, va, 0);
}

}  // namespace

extern "C" {

ZvObject* Zv_BuildValue(const char* format, ...) {
    va_list va;
    va_start(va, format);
    ZvObject* r = va_build_value(format, va, 0);
    va_end(va);
    return r;
}

ZvObject* _Zv_BuildValue_SizeT(const char* format, ...) {
    va_list va;
    va_start(va, format);
    ZvObject* r = va_build_value(format, va, kSizeT);
    va_end(va);
    return r;
}

ZvObject* Zv_VaBuildValue(const char* format, va_list va) { return va_build_value(format, va, 0); }

ZvObject* _Zv_VaBuildValue_SizeT(const char* format, va_list va) {
    return va_build_value(format, va, kSizeT);
}

ZvObject* ZvEval_CallFunction(ZvObject* callable, const char* format, ...) {
    va_list va;
    va_start(va, format);
    // The size flag is 0 on this path, so a size after '#' must be passed as an int.
    Ref args = Ref::steal(call_arguments(format, va));
    va_end(va);
    if (!args) return nullptr;
    return ZvEval_CallObjectWithKeywords(callable, args.get(), nullptr);
}

ZvObject* ZvEval_CallMethod(ZvObject* obj, const char* name, const char* format, ...) {
    // The Ref keeps the looked-up method alive until the call has returned.
    Ref method = Ref::steal(ZvObject_GetAttrString(obj, name));
    if (!method) return nullptr;
    va_list va;
    va_start(va, format);
    Ref args = Ref::steal(call_arguments(format, va));
    va_end(va);
    if (!args) return nullptr;
    return ZvEval_CallObjectWithKeywords(method.get(), args.get(), nullptr);
}

int ZvOS_vsnprintf(char* buffer, size_t size, const char* format, va_list va) {
    int len;
    if (size > static_cast<size_t>(INT_MAX) - 1) {
        // vsnprintf reports its length as an int, so larger sizes are not passed on and the caller
        // gets a negative result.
        len = -666;
    } else {
        va_list lva;
        va_copy(lva, va);
        len = std::vsnprintf(buffer, size, format, lva);
        va_end(lva);
    }
    // A size of 0 has no last byte, so the buffer is left alone.
    if (size > 0) buffer[size - 1] = '\0';
    // This is the length the full text needs, not what was stored: ten characters into a buffer of
    // 8 store seven and return 10. A result of at least size therefore means the text was cut, and
    // a negative one means failure.
    return len;
}

int ZvOS_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list va;
    va_start(va, format);
    int len = ZvOS_vsnprintf(buffer, size, format, va);
    va_end(va);
    return len;
}

}  // extern "C"
