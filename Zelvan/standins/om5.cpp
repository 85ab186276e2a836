// Temporary weak stand-ins for value building and argument parsing, used by the calls
// with formats and by the Unicode error constructors until their owners land them. They
// know only the format codes those callers use; any other code is a SystemError.
#include <cstring>

#include "om5.hpp"

// Turns a format string and C arguments into objects, and unpacks an argument tuple into C
// variables. Both value builders go through build_value, which has build_items collect values
// until its end character; build_items calls build_one for each value, and build_one calls
// build_items again for a parenthesised group. They all advance one shared format pointer and one
// shared va_list, so every code must consume exactly the arguments its caller passed. Failures
// come back as a null pointer, or as 0 from the parser, with an exception set.
#define ZV_WEAK extern "C" __attribute__((weak))

namespace {

[[gnu::cold]] ZvObject* unknown_code(char c) {
    ZvErr_Format(ZvExc_SystemError, "format code '%c' is not available yet", c);
    return nullptr;
}

// The width read must match what the caller pushed: an int for the plain builder, a Zv_ssize_t for
// the _SizeT one. A mismatch would misread this argument and could shift those after it.
Zv_ssize_t take_length(va_list* va, bool ssize) {
    return ssize ? va_arg(*va, Zv_ssize_t) : static_cast<Zv_ssize_t>(va_arg(*va, int));
}

ZvObject* build_items(const char** f, va_list* va, bool ssize, char end, Zv_ssize_t* count);

// One value: i l n s z y# u# U O N, or a parenthesised tuple.
ZvObject* build_one(const char** f, va_list* va, bool ssize) {
    char c = *(*f)++;
    switch (c) {
    case '(': {
        Zv_ssize_t n;
        return build_items(f, va, ssize, ')', &n);
    }
    case 'i':
        return ZvLong_FromLong(va_arg(*va, int));
    case 'l':
        return ZvLong_FromLong(va_arg(*va, long));
    case 'n':
        return ZvLong_FromSsize_t(va_arg(*va, Zv_ssize_t));
    case 's':
    case 'z':
    case 'U': {
        const char* s = va_arg(*va, const char*);
        // Stays -1 without a '#', which selects the NUL-terminated constructor below. The length
        // is taken before the null test so that a null string with '#' still uses up both its
        // arguments.
        Zv_ssize_t n = -1;
        if (**f == '#') {
            ++*f;
            n = take_length(va, ssize);
        }
        if (!s) Zv_RETURN_NONE;
        return n < 0 ? ZvUnicode_FromString(s) : ZvUnicode_FromStringAndSize(s, n);
    }
    case 'y': {
        const char* s = va_arg(*va, const char*);
        if (**f != '#') return ZvBytes_FromString(s);
        ++*f;
        Zv_ssize_t n = take_length(va, ssize);
        return ZvBytes_FromStringAndSize(s, n);
    }
    case 'u': {
        const ZvCodeUnit* u = va_arg(*va, const ZvCodeUnit*);
        if (**f != '#') return unknown_code(c);
        ++*f;
        Zv_ssize_t n = take_length(va, ssize);
        if (!u) Zv_RETURN_NONE;
        return ZvUnicode_FromUnicode(u, n);
    }
    case 'O':
    case 'N': {
        ZvObject* o = va_arg(*va, ZvObject*);
        if (!o) {
            if (!ZvErr_Occurred())
                ZvErr_SetString(ZvExc_SystemError, "NULL object passed to Zv_BuildValue");
            return nullptr;
        }
        // 'O' takes a new reference and leaves the caller's alone; 'N' passes the caller's own
        // reference on to the result.
        if (c == 'O') Zv_INCREF(o);
        return o;
    }
    default:
        return unknown_code(c);
    }
}

// Writes count only on success. One level holds at most 32 values; the next one fails through
// unknown_code, whatever its code is.
ZvObject* build_items(const char** f, va_list* va, bool ssize, char end, Zv_ssize_t* count) {
    ZvObject* items[32];
    Zv_ssize_t n = 0;
    ZvObject* result = nullptr;
    while (**f && **f != end) {
        if (**f == ' ' || **f == ',' || **f == ':') {
            ++*f;
            continue;
        }
        ZvObject* item = n < 32 ? build_one(f, va, ssize) : unknown_code(**f);
        if (!item) goto done;
        items[n++] = item;
    }
    // Steps over a closing ')' but never over the terminating NUL, which is the end character at
    // the top level.
    if (**f == end && end) ++*f;
    result = ZvTuple_New(n);
    if (result)
        for (Zv_ssize_t i = 0; i < n; ++i) ZvTuple_SET_ITEM(result, i, items[i]);
    *count = n;
    return result;
done:
    for (Zv_ssize_t i = 0; i < n; ++i) Zv_DECREF(items[i]);
    return nullptr;
}

ZvObject* build_value(const char* format, va_list va, bool ssize) {
    va_list copy;
    // A va_list parameter may have decayed to a pointer, so its address need not be a va_list*;
    // the local copy's address is.
    va_copy(copy, va);
    Zv_ssize_t n = 0;
    ZvObject* tuple = build_items(&format, &copy, ssize, '\0', &n);
    va_end(copy);
    // An empty format gives None, "i" the bare int and "ii" a pair. "(ii)" counts as one top-level
    // value, so the inner pair is returned.
    if (!tuple || n != 1) {
        if (tuple && n == 0) {
            Zv_DECREF(tuple);
            Zv_RETURN_NONE;
        }
        return tuple;
    }
    ZvObject* one = ZvTuple_GET_ITEM(tuple, 0);
    // The tuple owns the item, so it needs its own reference before the tuple is dropped.
    Zv_INCREF(one);
    Zv_DECREF(tuple);
    return one;
}

}  // namespace

// Stand-in: the value builder, for the codes above.
ZV_WEAK ZvObject* Zv_VaBuildValue(const char* format, va_list va) { return build_value(format, va, false); }
// Stand-in: the value builder with signed-size lengths.
ZV_WEAK ZvObject* _Zv_VaBuildValue_SizeT(const char* format, va_list va) {
    return build_value(format, va, true);
}

// Stand-in: argument parsing for the codes O, O! and n, with signed-size lengths.
ZV_WEAK int _ZvArg_ParseTuple_SizeT(ZvObject* args, const char* format, ...) {
    Zv_ssize_t wanted = 0;
    // Stops at ':' or ';' so that letters in the trailing text are not counted: "O!n:find" wants
    // two arguments.
    for (const char* p = format; *p && *p != ':' && *p != ';'; ++p)
        if (*p == 'O' || *p == 'n') ++wanted;
    Zv_ssize_t given = ZvTuple_GET_SIZE(args);
    if (given != wanted) {
        ZvErr_Format(ZvExc_TypeError, "function takes exactly %d arguments (%d given)", (int)wanted,
                     (int)given);
        return 0;
    }
    va_list va;
    va_start(va, format);
    Zv_ssize_t i = 0;
    int ok = 1;
    for (const char* p = format; *p && ok; ++p) {
        ZvObject* arg = ZvTuple_GET_ITEM(args, i);
        if (*p == 'n') {
            Zv_ssize_t v = ZvNumber_AsSsize_t(arg, ZvExc_OverflowError);
            // -1 is also a valid value, so only a pending exception marks failure.
            if (v == -1 && ZvErr_Occurred()) ok = 0;
            else *va_arg(va, Zv_ssize_t*) = v;
            ++i;
        } else if (*p == 'O' && p[1] == '!') {
            ZvTypeInstance* type = va_arg(va, ZvTypeInstance*);
            // The out pointer receives a borrowed reference, valid while the tuple keeps the
            // object alive.
            ZvObject** out = va_arg(va, ZvObject**);
            if (!ZvType_IsSubtype(Zv_TYPE(arg), type)) {
                ZvErr_Format(ZvExc_TypeError, "argument %d must be %.50s, not %.50s", (int)(i + 1),
                             type->tp_name, Zv_TYPE(arg)->tp_name);
                ok = 0;
            } else {
                *out = arg;
            }
            // Skips the '!', which the loop would otherwise report as an unknown code.
            ++p;
            ++i;
        } else if (*p == 'O') {
            *va_arg(va, ZvObject**) = arg;
            ++i;
        } else if (*p != ':' && *p != ';') {
            unknown_code(*p);
            ok = 0;
        } else {
            break;
        }
    }
    va_end(va);
    return ok;
}
