// The named methods of bytes: splitting, partitioning, joining, searching, counting,
// stripping, prefix and suffix tests, decoding, fromhex and the size and pickling helpers.
#include <cstring>

#include "bytes_internal.hpp"
#include "ref.hpp"
#include "stringlib/bytes_template.hpp"
#include "stringlib/fastsearch.hpp"

namespace zv::bytes {

namespace {

using zv::stringlib::BytesTraits;

using zv::stringlib::is_space;

// A bytes object is read directly; anything else through the char-buffer interface.
int char_buffer(ZvObject* obj, const char** data, Zv_ssize_t* len) {
    // Gives out a pointer into obj with nothing to release afterwards, so it may be used only
    // while the caller keeps obj alive.
    if (ZvBytes_Check(obj)) {
        *data = ZvBytes_AS_STRING(obj);
        *len = ZvBytes_GET_SIZE(obj);
        return 0;
    }
    return ZvObject_AsCharBuffer(obj, data, len);
}

// The separator is passed on both as an object and as its raw bytes. bytes_rpartition differs only
// in the template it calls.
ZvObject* bytes_partition(ZvObject* self, ZvObject* sep) {
    const char* p;
    Zv_ssize_t m;
    if (char_buffer(sep, &p, &m) < 0) return nullptr;
    return zv::stringlib::partition<BytesTraits>(self, ZvBytes_AS_STRING(self), ZvBytes_GET_SIZE(self), sep, p, m);
}

ZvObject* bytes_rpartition(ZvObject* self, ZvObject* sep) {
    const char* p;
    Zv_ssize_t m;
    if (char_buffer(sep, &p, &m) < 0) return nullptr;
    return zv::stringlib::rpartition<BytesTraits>(self, ZvBytes_AS_STRING(self), ZvBytes_GET_SIZE(self), sep, p, m);
}

// Works in two passes: the first checks the types and adds up the exact length, the second copies
// into a result allocated once. seq owns the items until the function returns.
ZvObject* bytes_join(ZvObject* self, ZvObject* iterable) {
    zv::Ref seq = zv::Ref::steal(ZvSequence_Fast(iterable, ""));
    if (!seq) return nullptr;
    Zv_ssize_t count = ZvSequence_Fast_GET_SIZE(seq.get());
    if (count == 0) return ZvBytes_FromStringAndSize(nullptr, 0);
    ZvObject** items = ZvSequence_Fast_ITEMS(seq.get());
    // A single exact bytes object is returned as it is, since it cannot change. An instance of a
    // subclass goes through the copy and comes out as plain bytes.
    if (count == 1 && ZvBytes_CheckExact(items[0])) {
        Zv_INCREF(items[0]);
        return items[0];
    }
    Zv_ssize_t seplen = ZvBytes_GET_SIZE(self);
    Zv_ssize_t total = 0;
    for (Zv_ssize_t i = 0; i < count; ++i) {
        ZvObject* item = items[i];
        Zv_ssize_t len;
        if (ZvBytes_Check(item)) {
            len = ZvBytes_GET_SIZE(item);
        } else if (ZvByteArray_Check(item)) {
            len = Zv_SIZE(item);
        } else {
            ZvErr_Format(ZvExc_TypeError, "sequence item %zd: expected bytes, %.80s found", i, Zv_TYPE(item)->tp_name);
            return nullptr;
        }
        // A separator comes before each item but the first. Lengths 2, 3 and 4 with a one-byte
        // separator add 2, 4 and 5, giving 11.
        if (i > 0) len += seplen;
        if (len < 0 || total > ZV_SSIZE_T_MAX - len) {
            ZvErr_SetString(ZvExc_OverflowError, "join() result is too long for bytes");
            return nullptr;
        }
        total += len;
    }
    ZvObject* res = ZvBytes_FromStringAndSize(nullptr, total);
    if (!res) return nullptr;
    char* out = ZvBytes_AS_STRING(res);
    for (Zv_ssize_t i = 0; i < count; ++i) {
        ZvObject* item = items[i];
        if (i > 0) {
            std::memcpy(out, ZvBytes_AS_STRING(self), (size_t)seplen);
            out += seplen;
        }
        if (ZvBytes_Check(item)) {
            std::memcpy(out, ZvBytes_AS_STRING(item), (size_t)ZvBytes_GET_SIZE(item));
            out += ZvBytes_GET_SIZE(item);
        } else if (Zv_SIZE(item) > 0) {
            ZvBufferView v;
            if (getbuffer(item, &v) < 0) {
                // The result is only partly filled here and must be dropped before the error is
                // returned.
                Zv_DECREF(res);
                return nullptr;
            }
            std::memcpy(out, v.data, (size_t)v.length);
            out += v.length;
            ZvBuffer_Release(&v);
        }
    }
    return res;
}

// Forward (dir > 0) or backward search; -2 with an error set.
Zv_ssize_t find_internal(ZvObject* self, ZvObject* args, int dir, const char* format) {
    ZvObject* subobj;
    ZvObject* obj_start = Zv_None;
    ZvObject* obj_end = Zv_None;
    // These defaults cover the whole object and also stand when None is passed, since None skips
    // the conversion below.
    Zv_ssize_t start = 0, end = ZV_SSIZE_T_MAX;
    if (!ZvArg_ParseTuple(args, format, &subobj, &obj_start, &obj_end)) return -2;
    if (obj_start != Zv_None && !_ZvEval_SliceIndex(obj_start, &start)) return -2;
    if (obj_end != Zv_None && !_ZvEval_SliceIndex(obj_end, &end)) return -2;
    const char* sub;
    Zv_ssize_t m;
    if (char_buffer(subobj, &sub, &m) < 0) return -2;
    const char* s = ZvBytes_AS_STRING(self);
    Zv_ssize_t n = ZvBytes_GET_SIZE(self);
    return dir > 0 ? zv::stringlib::find_slice(s, n, sub, m, start, end)
                   : zv::stringlib::rfind_slice(s, n, sub, m, start, end);
}

// Turns the search result into a Python value: -2 passes on the pending error, and -1 is either
// returned as a number (find) or raised as ValueError (index).
ZvObject* found(Zv_ssize_t r, bool raise) {
    if (r == -2) return nullptr;
    if (r == -1 && raise) {
        ZvErr_SetString(ZvExc_ValueError, "substring not found");
        return nullptr;
    }
    return ZvLong_FromSsize_t(r);
}

ZvObject* bytes_find(ZvObject* self, ZvObject* args) { return found(find_internal(self, args, 1, "O|OO:find"), false); }
ZvObject* bytes_rfind(ZvObject* self, ZvObject* args) { return found(find_internal(self, args, -1, "O|OO:rfind"), false); }
ZvObject* bytes_index(ZvObject* self, ZvObject* args) { return found(find_internal(self, args, 1, "O|OO:index"), true); }
ZvObject* bytes_rindex(ZvObject* self, ZvObject* args) { return found(find_internal(self, args, -1, "O|OO:rindex"), true); }

// Gives _ZvEval_SliceIndex the signature that the O& format expects. It writes straight into the
// caller's variable, which keeps its default when the argument is left out.
int slice_index_converter(ZvObject* o, void* p) { return _ZvEval_SliceIndex(o, static_cast<Zv_ssize_t*>(p)); }

using zv::stringlib::adjust_indices;

ZvObject* bytes_count(ZvObject* self, ZvObject* args) {
    ZvObject* subobj;
    Zv_ssize_t start = 0, end = ZV_SSIZE_T_MAX;
    if (!ZvArg_ParseTuple(args, "O|O&O&:count", &subobj, slice_index_converter, &start, slice_index_converter, &end))
        return nullptr;
    const char* sub;
    Zv_ssize_t m;
    if (char_buffer(subobj, &sub, &m) < 0) return nullptr;
    Zv_ssize_t n = ZvBytes_GET_SIZE(self);
    adjust_indices(start, end, n);
    // start can still lie past the end after the adjustment. The answer is then 0, even for an
    // empty pattern, and no pointer beyond the data is formed.
    if (start > n) return ZvLong_FromSsize_t(0);
    return ZvLong_FromSsize_t(zv::stringlib::count(ZvBytes_AS_STRING(self) + start, end - start, sub, m));
}

// These values index stripformat in do_argstrip, so they must stay in step with the order of that
// table.
constexpr int kLeftStrip = 0, kRightStrip = 1, kBothStrip = 2;

// Returns the object itself when nothing was stripped, but only for exact bytes; a subclass
// instance is copied to plain bytes.
ZvObject* strip_result(ZvObject* self, Zv_ssize_t i, Zv_ssize_t j) {
    if (i == 0 && j == ZvBytes_GET_SIZE(self) && ZvBytes_CheckExact(self)) {
        Zv_INCREF(self);
        return self;
    }
    return ZvBytes_FromStringAndSize(ZvBytes_AS_STRING(self) + i, j - i);
}

// Moves i forward and j back over strippable bytes, then keeps the range from i up to j. For two
// spaces, "a" and one space, i stops at 2 and j at 3. A null set means whitespace.
ZvObject* do_strip(ZvObject* self, int kind, const char* set, Zv_ssize_t setlen) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(self));
    Zv_ssize_t n = ZvBytes_GET_SIZE(self), i = 0, j = n;
    auto strippable = [&](unsigned char c) {
        // An empty set differs from a null one: it strips nothing, and the length test keeps
        // memchr from being called for it.
        return set ? setlen > 0 && std::memchr(set, c, (size_t)setlen) != nullptr : is_space(c);
    };
    if (kind != kRightStrip)
        while (i < n && strippable(s[i])) ++i;
    // Stopping at i keeps the range from turning negative when the left pass has already consumed
    // everything.
    if (kind != kLeftStrip)
        while (j > i && strippable(s[j - 1])) --j;
    return strip_result(self, i, j);
}

ZvObject* do_argstrip(ZvObject* self, ZvObject* args, int kind) {
    static const char* const stripformat[] = {"|O:lstrip", "|O:rstrip", "|O:strip"};
    ZvObject* sep = nullptr;
    if (!ZvArg_ParseTuple(args, stripformat[kind], &sep)) return nullptr;
    // None is treated like a missing argument and selects whitespace.
    if (!sep || sep == Zv_None) return do_strip(self, kind, nullptr, 0);
    ZvBufferView v;
    if (getbuffer(sep, &v) < 0) return nullptr;
    // do_strip reads the set straight from the view, so the view is released only afterwards.
    ZvObject* r = do_strip(self, kind, static_cast<const char*>(v.data), v.length);
    ZvBuffer_Release(&v);
    return r;
}

ZvObject* bytes_strip(ZvObject* self, ZvObject* args) { return do_argstrip(self, args, kBothStrip); }
ZvObject* bytes_lstrip(ZvObject* self, ZvObject* args) { return do_argstrip(self, args, kLeftStrip); }
ZvObject* bytes_rstrip(ZvObject* self, ZvObject* args) { return do_argstrip(self, args, kRightStrip); }

// 1 on a match, 0 on none, -1 with an error.
int tailmatch(ZvObject* self, ZvObject* sub, Zv_ssize_t start, Zv_ssize_t end, bool suffix) {
    const char* p;
    Zv_ssize_t slen;
    if (char_buffer(sub, &p, &slen) < 0) return -1;
    Zv_ssize_t n = ZvBytes_GET_SIZE(self);
    adjust_indices(start, end, n);
    if (!suffix) {
        if (start + slen > n) return 0;
    } else {
        if (end - start < slen || start > n) return 0;
        // Moves start so that just the last slen bytes of the range are compared: "hello" with
        // suffix "lo" starts at 5 - 2 = 3.
        if (end - slen > start) start = end - slen;
    }
    // The length test also covers a prefix longer than the chosen range, which the check against n
    // above does not catch.
    return end - start >= slen && std::memcmp(ZvBytes_AS_STRING(self) + start, p, (size_t)slen) == 0;
}

// Accepts one object or a tuple of them. For a tuple the first match ends the loop, so later
// elements are not even checked for type; an empty tuple gives False.
ZvObject* tailmatch_method(ZvObject* self, ZvObject* args, bool suffix) {
    ZvObject* subobj;
    Zv_ssize_t start = 0, end = ZV_SSIZE_T_MAX;
    if (!ZvArg_ParseTuple(args, suffix ? "O|O&O&:endswith" : "O|O&O&:startswith", &subobj, slice_index_converter,
                          &start, slice_index_converter, &end))
        return nullptr;
    if (ZvTuple_Check(subobj)) {
        for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(subobj); ++i) {
            // start and end are passed by value, so each candidate is tested against the range the
            // caller gave, not one adjusted for an earlier candidate.
            int r = tailmatch(self, ZvTuple_GET_ITEM(subobj, i), start, end, suffix);
            if (r < 0) return nullptr;
            if (r) Zv_RETURN_TRUE;
        }
        Zv_RETURN_FALSE;
    }
    int r = tailmatch(self, subobj, start, end, suffix);
    if (r < 0) return nullptr;
    return ZvBool_FromLong(r);
}

ZvObject* bytes_startswith(ZvObject* self, ZvObject* args) { return tailmatch_method(self, args, false); }
ZvObject* bytes_endswith(ZvObject* self, ZvObject* args) { return tailmatch_method(self, args, true); }

// Only the encoding gets a default here; errors may reach the decoder as null.
ZvObject* bytes_decode(ZvObject* self, ZvObject* args) {
    const char* encoding = nullptr;
    const char* errors = nullptr;
    if (!ZvArg_ParseTuple(args, "|ss:decode", &encoding, &errors)) return nullptr;
    if (!encoding) encoding = ZvUnicodeUCS2_GetDefaultEncoding();
    return ZvUnicodeUCS2_FromEncodedObject(self, encoding, errors);
}

// The bytes lie inside the object itself, so the total is the fixed part plus the length times the
// item size.
ZvObject* bytes_sizeof(ZvObject* self, ZvObject*) {
    return ZvLong_FromSsize_t((Zv_ssize_t)ZV_BYTES_BASIC_SIZE + ZvBytes_GET_SIZE(self) * Zv_TYPE(self)->tp_itemsize);
}

// Builds the argument tuple from a fresh plain bytes object, so that an instance of a subclass
// does not contain itself. The local reference is dropped once the tuple holds its own.
ZvObject* bytes_getnewargs(ZvObject* self, ZvObject*) {
    ZvObject* copy = ZvBytes_FromStringAndSize(ZvBytes_AS_STRING(self), ZvBytes_GET_SIZE(self));
    if (!copy) return nullptr;
    ZvObject* t = ZvTuple_Pack(1, copy);
    Zv_DECREF(copy);
    return t;
}

// The bytes instance of the shared 8-bit templates.
struct BytesFamily {
    static const char* data(ZvObject* o) { return ZvBytes_AS_STRING(o); }
    static Zv_ssize_t size(ZvObject* o) { return ZvBytes_GET_SIZE(o); }
    static ZvObject* make(const char* s, Zv_ssize_t n) { return ZvBytes_FromStringAndSize(s, n); }
    static char* buffer(ZvObject* o) { return ZvBytes_AS_STRING(o); }
    // Takes the address of the pointer because resizing may replace the object. The 0 for success
    // is turned into true.
    static bool shrink(ZvObject** o, Zv_ssize_t n) { return _ZvBytes_Resize(o, n) == 0; }
    // Subclass instances do not qualify, only exact bytes.
    static bool self_ok(ZvObject* o) { return ZvBytes_CheckExact(o); }
    static constexpr const char* interleave_overflow = "replacement bytes are too long";
    static constexpr const char* grow_overflow = "replacement bytes are too long";
    static constexpr const char* grow_char_overflow = "replacment bytes are too long";
};

namespace sl = zv::stringlib;
using BF = BytesFamily;

ZvObject* bytes_replace(ZvObject* self, ZvObject* args) {
    ZvObject *from, *to;
    // Stays at -1 when no count is given, which means no limit on the replacements.
    Zv_ssize_t count = -1;
    if (!ZvArg_ParseTuple(args, "OO|n:replace", &from, &to, &count)) return nullptr;
    const char *f, *t;
    Zv_ssize_t flen, tlen;
    if (char_buffer(from, &f, &flen) < 0 || char_buffer(to, &t, &tlen) < 0) return nullptr;
    return sl::replace<BF>(self, f, flen, t, tlen, count);
}

ZvObject* bytes_translate(ZvObject* self, ZvObject* args) {
    ZvObject* tableobj;
    ZvObject* delobj = nullptr;
    if (!ZvArg_UnpackTuple(args, "translate", 1, 2, &tableobj, &delobj)) return nullptr;
    const char* table = nullptr;
    // Starting at 256 lets None pass the length check below with table still null. A real table
    // overwrites it with its own length.
    Zv_ssize_t tlen = 256;
    if (tableobj != Zv_None && char_buffer(tableobj, &table, &tlen) < 0) return nullptr;
    if (tlen != 256) {
        ZvErr_SetString(ZvExc_ValueError, "translation table must be 256 characters long");
        return nullptr;
    }
    const char* del = nullptr;
    Zv_ssize_t dlen = 0;
    // Without a second argument del stays null with length 0, so nothing is marked for deletion.
    if (delobj && char_buffer(delobj, &del, &dlen) < 0) return nullptr;
    return sl::translate<BF>(self, table, del, dlen);
}

// Registered as a static method, so the first parameter carries no object and is ignored.
ZvObject* bytes_maketrans(ZvObject*, ZvObject* args) { return _Zv_bytes_maketrans(args); }

// The last argument picks the end from which splitting starts, which matters only when maxsplit
// limits it.
ZvObject* bytes_split(ZvObject* self, ZvObject* args) { return sl::split<BF>(self, args, false); }
ZvObject* bytes_rsplit(ZvObject* self, ZvObject* args) { return sl::split<BF>(self, args, true); }

}  // namespace

// The flags must match each function's way of reading arguments: METH_ONE_ARG hands over the
// object itself, METH_POSITIONAL a tuple to parse. fromhex is bound to the class and maketrans to
// nothing. The all-null row ends the table.
ZvMethodEntry methods[] = {
    {"__getnewargs__", bytes_getnewargs, METH_NO_ARGS, nullptr},
    {"capitalize", sl::transform<BF, _Zv_bytes_capitalize>, METH_NO_ARGS, _Zv_capitalize__doc__},
    {"center", sl::center<BF>, METH_POSITIONAL, "B.center(width[, fillchar]) -> copy of B\n\nReturn B centered in a string of length width.  Padding is\ndone using the specified fill character (default is a space)."},
    {"count", bytes_count, METH_POSITIONAL, "B.count(sub[, start[, end]]) -> int"},
    {"decode", bytes_decode, METH_POSITIONAL, "B.decode([encoding[, errors]]) -> str"},
    {"endswith", bytes_endswith, METH_POSITIONAL, "B.endswith(suffix[, start[, end]]) -> bool"},
    {"expandtabs", sl::expandtabs<BF>, METH_POSITIONAL, "B.expandtabs([tabsize]) -> copy of B\n\nReturn a copy of B where all tab characters are expanded using spaces.\nIf tabsize is not given, a tab size of 8 characters is assumed."},
    {"find", bytes_find, METH_POSITIONAL, "B.find(sub[, start[, end]]) -> int"},
    {"fromhex", sl::fromhex<BF>, METH_POSITIONAL | METH_CLASS, "bytes.fromhex(string) -> bytes"},
    {"index", bytes_index, METH_POSITIONAL, "B.index(sub[, start[, end]]) -> int"},
    {"isalnum", sl::predicate<BF, _Zv_bytes_isalnum>, METH_NO_ARGS, _Zv_isalnum__doc__},
    {"isalpha", sl::predicate<BF, _Zv_bytes_isalpha>, METH_NO_ARGS, _Zv_isalpha__doc__},
    {"isdigit", sl::predicate<BF, _Zv_bytes_isdigit>, METH_NO_ARGS, _Zv_isdigit__doc__},
    {"islower", sl::predicate<BF, _Zv_bytes_islower>, METH_NO_ARGS, _Zv_islower__doc__},
    {"isspace", sl::predicate<BF, _Zv_bytes_isspace>, METH_NO_ARGS, _Zv_isspace__doc__},
    {"istitle", sl::predicate<BF, _Zv_bytes_istitle>, METH_NO_ARGS, _Zv_istitle__doc__},
    {"isupper", sl::predicate<BF, _Zv_bytes_isupper>, METH_NO_ARGS, _Zv_isupper__doc__},
    {"join", bytes_join, METH_ONE_ARG, "B.join(iterable_of_bytes) -> bytes"},
    {"ljust", sl::ljust<BF>, METH_POSITIONAL, "B.ljust(width[, fillchar]) -> copy of B\n\nReturn B left justified in a string of length width. Padding is\ndone using the specified fill character (default is a space)."},
    {"lower", sl::transform<BF, _Zv_bytes_lower>, METH_NO_ARGS, _Zv_lower__doc__},
    {"lstrip", bytes_lstrip, METH_POSITIONAL, "B.lstrip([bytes]) -> bytes"},
    {"maketrans", bytes_maketrans, METH_POSITIONAL | METH_STATIC, _Zv_maketrans__doc__},
    {"partition", bytes_partition, METH_ONE_ARG, "B.partition(sep) -> (head, sep, tail)"},
    {"replace", bytes_replace, METH_POSITIONAL, "B.replace(old, new[, count]) -> bytes\n\nReturn a copy of B with all occurrences of subsection\nold replaced by new.  If the optional argument count is\ngiven, only the first count occurrences are replaced."},
    {"rfind", bytes_rfind, METH_POSITIONAL, "B.rfind(sub[, start[, end]]) -> int"},
    {"rindex", bytes_rindex, METH_POSITIONAL, "B.rindex(sub[, start[, end]]) -> int"},
    {"rjust", sl::rjust<BF>, METH_POSITIONAL, "B.rjust(width[, fillchar]) -> copy of B\n\nReturn B right justified in a string of length width. Padding is\ndone using the specified fill character (default is a space)"},
    {"rpartition", bytes_rpartition, METH_ONE_ARG, "B.rpartition(sep) -> (head, sep, tail)"},
    {"rsplit", bytes_rsplit, METH_POSITIONAL, "B.rsplit([sep[, maxsplit]]) -> list of bytes"},
    {"rstrip", bytes_rstrip, METH_POSITIONAL, "B.rstrip([bytes]) -> bytes"},
    {"split", bytes_split, METH_POSITIONAL, "B.split([sep[, maxsplit]]) -> list of bytes"},
    {"splitlines", sl::splitlines<BF>, METH_POSITIONAL, "B.splitlines([keepends]) -> list of lines\n\nReturn a list of the lines in B, breaking at line boundaries.\nLine breaks are not included in the resulting list unless keepends\nis given and true."},
    {"startswith", bytes_startswith, METH_POSITIONAL, "B.startswith(prefix[, start[, end]]) -> bool"},
    {"strip", bytes_strip, METH_POSITIONAL, "B.strip([bytes]) -> bytes"},
    {"swapcase", sl::transform<BF, _Zv_bytes_swapcase>, METH_NO_ARGS, _Zv_swapcase__doc__},
    {"title", sl::transform<BF, _Zv_bytes_title>, METH_NO_ARGS, _Zv_title__doc__},
    {"translate", bytes_translate, METH_POSITIONAL, "B.translate(table[, deletechars]) -> bytes\n\nReturn a copy of B, where all characters occurring in the\noptional argument deletechars are removed, and the remaining\ncharacters have been mapped through the given translation\ntable, which must be a bytes object of length 256."},
    {"upper", sl::transform<BF, _Zv_bytes_upper>, METH_NO_ARGS, _Zv_upper__doc__},
    {"zfill", sl::zfill<BF>, METH_POSITIONAL, "B.zfill(width) -> copy of B\n\nPad a numeric string B with zeros on the left, to fill a field\nof the specified width.  B is never truncated."},
    {"__sizeof__", bytes_sizeof, METH_NO_ARGS, "B.__sizeof__() -> size of B in memory, in bytes"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zv::bytes

// Makes the join available to C callers. The separator must already be a bytes object, because
// bytes_join reads its size and data without a check.
extern "C" ZvObject* _ZvBytes_Join(ZvObject* separator, ZvObject* iterable) {
    return zv::bytes::bytes_join(separator, iterable);
}

// Builds a 256-byte table that maps each byte to itself except those listed in frm, which map to
// the byte at the same position in to. Both arguments may be any object with a buffer.
extern "C" ZvObject* _Zv_bytes_maketrans(ZvObject* args) {
    ZvObject *frm, *to;
    if (!ZvArg_ParseTuple(args, "OO:maketrans", &frm, &to)) return nullptr;
    ZvBufferView vf, vt;
    if (zv::bytes::getbuffer(frm, &vf) < 0) return nullptr;
    if (zv::bytes::getbuffer(to, &vt) < 0) {
        ZvBuffer_Release(&vf);
        return nullptr;
    }
    ZvObject* table = nullptr;
    if (vf.length != vt.length) {
        ZvErr_SetString(ZvExc_ValueError, "maketrans arguments must have same length");
    } else if ((table = ZvBytes_FromStringAndSize(nullptr, 256))) {
        char* p = ZvBytes_AS_STRING(table);
        for (int i = 0; i < 256; ++i) p[i] = static_cast<char>(i);
        // Read as unsigned because the values are used as indices: a byte of 0x80 or more would be
        // negative as a signed char.
        const auto* f = static_cast<const unsigned char*>(vf.data);
        const auto* t = static_cast<const unsigned char*>(vt.data);
        // Overwrites the identity entries. From "ab" to "xy", entry 97 becomes 'x' and entry 98
        // becomes 'y'. If a byte occurs twice in frm, the last pair wins.
        for (Zv_ssize_t i = 0; i < vf.length; ++i) p[f[i]] = static_cast<char>(t[i]);
    }
    ZvBuffer_Release(&vf);
    ZvBuffer_Release(&vt);
    return table;
}
