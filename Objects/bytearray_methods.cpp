// The named methods of bytearray: searching and membership, in-place mutation (append,
// extend, insert, pop, remove, reverse), conversion (decode, join, fromhex, pickling,
// sizes), and the methods that build new bytearrays (case, padding, tabs, lines,
// stripping, translation, replacement, splitting and partitioning).
#include <cstring>

#include "bytearray_internal.hpp"
#include "ref.hpp"
#include "stringlib/bytes_template.hpp"
#include "stringlib/fastsearch.hpp"

namespace zv::bytearray {

namespace {

namespace sl = zv::stringlib;

// The bytearray instance of the shared 8-bit templates: results are always new objects.
struct Family {
    static const char* data(ZvObject* o) { return ZvByteArray_AS_STRING(o); }
    static Zv_ssize_t size(ZvObject* o) { return Zv_SIZE(o); }
    static ZvObject* make(const char* s, Zv_ssize_t n) { return ZvByteArray_FromStringAndSize(s, n); }
    static char* buffer(ZvObject* o) { return ZvByteArray_AS_STRING(o); }
    // On failure the object is released and the caller's pointer set to null, so a caller that
    // returns *o hands back NULL with the error from the resize.
    static bool shrink(ZvObject** o, Zv_ssize_t n) {
        if (ZvByteArray_Resize(*o, n) == 0) return true;
        Zv_CLEAR(*o);
        return false;
    }
    // A bytearray can change in place, so handing self back as a "copy" would let a later change
    // to one show up in the other.
    static bool self_ok(ZvObject*) { return false; }
    static constexpr const char* interleave_overflow = "replace string is too long";
    static constexpr const char* grow_overflow = "replace bytes is too long";
    static constexpr const char* grow_char_overflow = "replace bytes is too long";
};
using F = Family;

// Zv_RETURN_NONE is a return statement; wrapping it in a function lets the methods below write
// return none() as an expression with a new reference.
ZvObject* none() { Zv_RETURN_NONE; }

// Gives _ZvEval_SliceIndex the void* signature that the "O&" format calls. An omitted start or end
// leaves the caller's default, 0 or ZV_SSIZE_T_MAX, which stands for the whole array.
int slice_index(ZvObject* o, void* p) { return _ZvEval_SliceIndex(o, static_cast<Zv_ssize_t*>(p)); }

using sl::adjust_indices;

// Forward (dir > 0) or backward search; -2 with an error set.
Zv_ssize_t find_internal(ZvObject* self, ZvObject* args, int dir, const char* format) {
    ZvObject* subobj;
    Zv_ssize_t start = 0, end = ZV_SSIZE_T_MAX;
    if (!ZvArg_ParseTuple(args, format, &subobj, slice_index, &start, slice_index, &end)) return -2;
    ZvBufferView view;
    if (getbuffer(subobj, &view) < 0) return -2;
    // The pointer and size of self are read after the arguments are converted and the view is
    // taken, so a resize made by that work cannot leave them stale. The view has to stay held
    // until the search ends, since p points into it.
    const char* s = bytes_of(self);
    const char* p = static_cast<const char*>(view.data);
    Zv_ssize_t r = dir > 0 ? sl::find_slice(s, size_of(self), p, view.length, start, end)
                           : sl::rfind_slice(s, size_of(self), p, view.length, start, end);
    ZvBuffer_Release(&view);
    return r;
}

// Turns a find_internal result into a return value. -2 means an error is already set and is passed
// on; -1 means no match, which find and rfind return as the number -1 and index and rindex turn
// into ValueError.
ZvObject* found(Zv_ssize_t r, bool raise) {
    if (r == -2) return nullptr;
    if (r == -1 && raise) {
        ZvErr_SetString(ZvExc_ValueError, "subsection not found");
        return nullptr;
    }
    return ZvLong_FromSsize_t(r);
}

ZvObject* ba_find(ZvObject* self, ZvObject* args) { return found(find_internal(self, args, 1, "O|O&O&:find"), false); }
ZvObject* ba_rfind(ZvObject* self, ZvObject* args) { return found(find_internal(self, args, -1, "O|O&O&:rfind"), false); }
ZvObject* ba_index(ZvObject* self, ZvObject* args) { return found(find_internal(self, args, 1, "O|O&O&:index"), true); }
ZvObject* ba_rindex(ZvObject* self, ZvObject* args) { return found(find_internal(self, args, -1, "O|O&O&:rindex"), true); }

ZvObject* ba_count(ZvObject* self, ZvObject* args) {
    ZvObject* subobj;
    Zv_ssize_t start = 0, end = ZV_SSIZE_T_MAX;
    if (!ZvArg_ParseTuple(args, "O|O&O&:count", &subobj, slice_index, &start, slice_index, &end)) return nullptr;
    ZvBufferView view;
    if (getbuffer(subobj, &view) < 0) return nullptr;
    Zv_ssize_t n = size_of(self);
    adjust_indices(start, end, n);
    // A start beyond end gives 0 without a search, even for an empty sub, and keeps a negative
    // length from reaching sl::count.
    Zv_ssize_t c = start > end ? 0 : sl::count(bytes_of(self) + start, end - start, static_cast<const char*>(view.data),
                                              view.length);
    ZvBuffer_Release(&view);
    return ZvLong_FromSsize_t(c);
}

// 1 on a match, 0 on none, -1 with an error.
int tailmatch(ZvObject* self, ZvObject* sub, Zv_ssize_t start, Zv_ssize_t end, bool suffix) {
    // start and end are by-value parameters, so clipping them here does not affect the next
    // candidate when tailmatch_method runs through a tuple.
    ZvBufferView view;
    if (getbuffer(sub, &view) < 0) return -1;
    Zv_ssize_t n = size_of(self), m = view.length;
    adjust_indices(start, end, n);
    int r = 0;
    if (!suffix) {
        if (start + m <= n) r = end - start >= m && std::memcmp(bytes_of(self) + start, view.data, (size_t)m) == 0;
    } else if (!(end - start < m || start > n)) {
        // Moves start up so that the comparison covers just the last m bytes of the range. For
        // "abcdef" with suffix "ef" and range 0 to 6, start becomes 6 - 2 = 4 and the two bytes at
        // 4 are compared.
        if (end - m > start) start = end - m;
        r = end - start >= m && std::memcmp(bytes_of(self) + start, view.data, (size_t)m) == 0;
    }
    ZvBuffer_Release(&view);
    return r;
}

ZvObject* tailmatch_method(ZvObject* self, ZvObject* args, bool suffix) {
    ZvObject* subobj;
    Zv_ssize_t start = 0, end = ZV_SSIZE_T_MAX;
    if (!ZvArg_ParseTuple(args, suffix ? "O|O&O&:endswith" : "O|O&O&:startswith", &subobj, slice_index, &start,
                          slice_index, &end))
        return nullptr;
    // A tuple asks whether one of its items matches. The first match ends the loop, so later items
    // are not looked at, not even for their type; an empty tuple gives False. An item without a
    // buffer that is reached first makes the call fail.
    if (ZvTuple_Check(subobj)) {
        for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(subobj); ++i) {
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

ZvObject* ba_startswith(ZvObject* self, ZvObject* args) { return tailmatch_method(self, args, false); }
ZvObject* ba_endswith(ZvObject* self, ZvObject* args) { return tailmatch_method(self, args, true); }

ZvObject* ba_reverse(ZvObject* self, ZvObject*) {
    char* s = bytes_of(self);
    // The indices meet in the middle, and an odd middle byte stays where it is. An empty array
    // starts with j = -1, so the loop does not run. Neither the length nor the buffer changes,
    // which is why canresize is not asked.
    for (Zv_ssize_t i = 0, j = size_of(self) - 1; i < j; ++i, --j) {
        char c = s[i];
        s[i] = s[j];
        s[j] = c;
    }
    return none();
}

ZvObject* cannot_add() {
    ZvErr_SetString(ZvExc_OverflowError, "cannot add more objects to bytearray");
    return nullptr;
}

ZvObject* ba_insert(ZvObject* self, ZvObject* args) {
    Zv_ssize_t where;
    ZvObject* value;
    if (!ZvArg_ParseTuple(args, "nO:insert", &where, &value)) return nullptr;
    int byte;
    if (!getbytevalue(value, &byte)) return nullptr;
    // Read after the value converted: its __index__ may have resized this array.
    Zv_ssize_t n = size_of(self);
    // Checked before n + 1 is formed, which would overflow at this size.
    if (n == ZV_SSIZE_T_MAX) return cannot_add();
    if (ZvByteArray_Resize(self, n + 1) < 0) return nullptr;
    // Positions out of range are clamped rather than refused. With n = 5, -2 becomes 3, -9 becomes
    // -4 and then 0, and 9 becomes 5, which appends. The length used is the one before the resize.
    if (where < 0) {
        where += n;
        if (where < 0) where = 0;
    }
    if (where > n) where = n;
    // The pointer is fetched after the resize, which may have moved the buffer.
    char* s = as_ba(self)->data;
    // Opens a gap of one byte by moving the old tail up. Source and destination overlap, so memcpy
    // would not do. With where = n nothing moves.
    std::memmove(s + where + 1, s + where, (size_t)(n - where));
    s[where] = static_cast<char>(byte);
    return none();
}

ZvObject* ba_append(ZvObject* self, ZvObject* arg) {
    int byte;
    if (!getbytevalue(arg, &byte)) return nullptr;
    // As in ba_insert, the size is read after the value is converted, because the conversion can
    // run code that resizes this array.
    Zv_ssize_t n = size_of(self);
    if (n == ZV_SSIZE_T_MAX) return cannot_add();
    if (ZvByteArray_Resize(self, n + 1) < 0) return nullptr;
    as_ba(self)->data[n] = static_cast<char>(byte);
    return none();
}

ZvObject* ba_extend(ZvObject* self, ZvObject* arg) {
    ZvBufferSlots* slots = Zv_TYPE(arg)->tp_buffer_slots;
    // An object that exports a buffer is added in one step, as a replacement of the empty slice at
    // the end. This branch comes first, so a bytes-like argument is not walked item by item.
    if (slots && slots->bf_getbuffer) {
        if (setslice(as_ba(self), size_of(self), size_of(self), arg) < 0) return nullptr;
        return none();
    }
    // Other iterables are gathered in tmp and joined to self only when the iterator has finished.
    // If an item is refused, as the 300 in extend([1, 2, 300]), the 1 and 2 before it are not
    // added to self.
    zv::Ref it = zv::Ref::steal(ZvObject_GetIter(arg));
    if (!it) return nullptr;
    // The hint sets just the first capacity of tmp, with 32 as the fallback; -1 means an error. A
    // wrong hint does no harm, since the loop grows tmp when needed and the final resize cuts it
    // to length.
    Zv_ssize_t cap = _ZvObject_LengthHint(arg, 32);
    if (cap == -1) return nullptr;
    zv::Ref tmp = zv::Ref::steal(ZvByteArray_FromStringAndSize(nullptr, cap));
    if (!tmp) return nullptr;
    Zv_ssize_t stored = 0;
    for (;;) {
        zv::Ref item = zv::Ref::steal(ZvIter_Next(it.get()));
        // A null item means either the end of the iterator or a failure; the ZvErr_Occurred test
        // after the loop tells them apart.
        if (!item) break;
        int byte;
        if (!getbytevalue(item.get(), &byte)) return nullptr;
        // Grows by about half, so long inputs do not cause a resize for each byte: at stored = 32
        // the new size is 32 + 16 + 1 = 49. The + 1 is needed for small sizes, as at stored = 0 it
        // gives 1 instead of 0.
        if (stored >= size_of(tmp.get()) && ZvByteArray_Resize(tmp.get(), stored + stored / 2 + 1) < 0) return nullptr;
        as_ba(tmp.get())->data[stored++] = static_cast<char>(byte);
    }
    if (ZvErr_Occurred()) return nullptr;
    // Drops the spare room, so that the unset bytes past stored are not copied into self.
    if (ZvByteArray_Resize(tmp.get(), stored) < 0) return nullptr;
    // The size of self is read again here, not kept from before the loop, because the iterator may
    // have changed self while it ran.
    if (setslice(as_ba(self), size_of(self), size_of(self), tmp.get()) < 0) return nullptr;
    return none();
}

ZvObject* ba_pop(ZvObject* self, ZvObject* args) {
    Zv_ssize_t where = -1;
    if (!ZvArg_ParseTuple(args, "|n:pop", &where)) return nullptr;
    Zv_ssize_t n = size_of(self);
    // An empty array raises OverflowError, while a bad index into a filled one raises IndexError.
    if (n == 0) {
        ZvErr_SetString(ZvExc_OverflowError, "cannot pop an empty bytearray");
        return nullptr;
    }
    // A negative index counts from the end and is not clamped as in ba_insert. With n = 4, -1
    // becomes 3, while -5 becomes -1 and is refused.
    if (where < 0) where += n;
    if (where < 0 || where >= n) {
        ZvErr_SetString(ZvExc_IndexError, "pop index out of range");
        return nullptr;
    }
    // Asked before any byte moves. If the resize were the first to refuse because of a live
    // export, the tail would already have been shifted and the array left altered by a failed
    // call.
    if (!canresize(as_ba(self))) return nullptr;
    char* s = as_ba(self)->data;
    // The byte is saved before the memmove overwrites it. The cast to unsigned char makes 0xFF
    // come back as 255 and not as -1 where char is signed.
    int value = static_cast<unsigned char>(s[where]);
    // Closes the gap with the bytes after where: with n = 4 and where = 1, 4 - 1 - 1 = 2 bytes
    // move down. For the last byte the count is 0.
    std::memmove(s + where, s + where + 1, (size_t)(n - where - 1));
    if (ZvByteArray_Resize(self, n - 1) < 0) return nullptr;
    return ZvLong_FromLong(value);
}

ZvObject* ba_remove(ZvObject* self, ZvObject* arg) {
    int value;
    if (!getbytevalue(arg, &value)) return nullptr;
    Zv_ssize_t n = size_of(self);
    // Read as unsigned so that bytes of 128 and up can equal value, which lies in 0..255; a signed
    // char holding 200 would compare as -56.
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes_of(self));
    Zv_ssize_t where = 0;
    while (where < n && s[where] != value) ++where;
    // Reached with where == n also for an empty array, so that case raises ValueError too.
    if (where == n) {
        ZvErr_SetString(ZvExc_ValueError, "value not found in bytearray");
        return nullptr;
    }
    // As in ba_pop, a live export has to be found before the tail is shifted.
    if (!canresize(as_ba(self))) return nullptr;
    char* d = as_ba(self)->data;
    std::memmove(d + where, d + where + 1, (size_t)(n - where - 1));
    if (ZvByteArray_Resize(self, n - 1) < 0) return nullptr;
    return none();
}

ZvObject* ba_decode(ZvObject* self, ZvObject* args) {
    const char* encoding = nullptr;
    const char* errors = nullptr;
    if (!ZvArg_ParseTuple(args, "|ss:decode", &encoding, &errors)) return nullptr;
    // Only the encoding gets a default here; a missing errors argument is passed on as null.
    if (!encoding) encoding = ZvUnicodeUCS2_GetDefaultEncoding();
    return ZvUnicodeUCS2_FromEncodedObject(self, encoding, errors);
}

ZvObject* ba_join(ZvObject* self, ZvObject* iterable) {
    // seq holds the items for both passes below, so an iterator is consumed just once and the
    // items pointer stays backed by a live object.
    zv::Ref seq = zv::Ref::steal(ZvSequence_Fast(iterable, "can only join an iterable"));
    if (!seq) return nullptr;
    Zv_ssize_t count = ZvSequence_Fast_GET_SIZE(seq.get());
    if (count == 0) return ZvByteArray_FromStringAndSize(nullptr, 0);
    ZvObject** items = ZvSequence_Fast_ITEMS(seq.get());
    Zv_ssize_t seplen = size_of(self), total = 0;
    auto item_data = [](ZvObject* item) -> const char* {
        return ZvByteArray_Check(item) ? ZvByteArray_AS_STRING(item) : ZvBytes_AS_STRING(item);
    };
    // The first pass checks the types and adds up the length, so a bad item is reported before the
    // result is allocated and the second pass can copy without checks.
    for (Zv_ssize_t i = 0; i < count; ++i) {
        ZvObject* item = items[i];
        if (!ZvByteArray_Check(item) && !ZvBytes_Check(item)) {
            ZvErr_Format(ZvExc_TypeError, "can only join an iterable of bytes (item %ld has type '%.100s')", (long)i,
                         Zv_TYPE(item)->tp_name);
            return nullptr;
        }
        // The separator is counted with each item but the first. Three items of 2 bytes with a
        // 1-byte separator add 2, 3 and 3, which makes 8.
        Zv_ssize_t len = Zv_SIZE(item) + (i > 0 ? seplen : 0);
        // Written as a subtraction so that the sum is not formed when it would not fit.
        if (total > ZV_SSIZE_T_MAX - len) return ZvErr_NoMemory();
        total += len;
    }
    ZvObject* result = ZvByteArray_FromStringAndSize(nullptr, total);
    // Covers a failed allocation as well as a result without bytes, such as a join of empty items
    // with an empty separator. Past this point data is used directly, which needs a buffer to
    // exist.
    if (!result || total == 0) return result;
    char* q = as_ba(result)->data;
    const char* sep = bytes_of(self);
    for (Zv_ssize_t i = 0; i < count; ++i) {
        if (i > 0) {
            std::memcpy(q, sep, (size_t)seplen);
            q += seplen;
        }
        std::memcpy(q, item_data(items[i]), (size_t)Zv_SIZE(items[i]));
        q += Zv_SIZE(items[i]);
    }
    return result;
}

// Reports the capacity of the buffer, which can differ from the number of bytes in use.
ZvObject* ba_alloc(ZvObject* self, ZvObject*) { return ZvLong_FromSsize_t(as_ba(self)->allocated); }

ZvObject* ba_sizeof(ZvObject* self, ZvObject*) {
    // Counts the object itself plus the whole allocated buffer, not just the bytes in use.
    return ZvLong_FromSsize_t(ZvByteArray_Type.tp_basicsize + as_ba(self)->allocated);
}

ZvObject* ba_reduce(ZvObject* self, ZvObject*) {
    // Latin-1 maps the byte values 0 to 255 one to one to the code points of the same number, so
    // the text can be encoded back to the same bytes.
    ZvObject* text = ZvUnicodeUCS2_DecodeLatin1(bytes_of(self), size_of(self), nullptr);
    if (!text) return nullptr;
    ZvObject* state = ZvObject_GetAttrString(self, "__dict__");
    // An object without a __dict__ is pickled with None as its state. The error must be cleared,
    // as the call goes on to succeed, and None needs its own reference for the "N" below.
    if (!state) {
        ZvErr_Clear();
        Zv_INCREF(Zv_None);
        state = Zv_None;
    }
    // Builds (type, (text, "latin-1"), state), so the type is called again with the text and its
    // encoding. "N" hands over the references to text and state, while "O" takes a new one to the
    // type; releasing text or state here would be one release too many.
    return Zv_BuildValue("(O(Ns)N)", Zv_TYPE(self), text, "latin-1", state);
}

// ---- transforming ------------------------------------------------------------------

using sl::is_space;

ZvObject* do_strip(ZvObject* self, ZvObject* args, const char* format, bool left, bool right) {
    ZvObject* arg = nullptr;
    if (!ZvArg_ParseTuple(args, format, &arg)) return nullptr;
    ZvBufferView view;
    const char* set = nullptr;
    Zv_ssize_t setlen = 0;
    // A missing argument and None both select whitespace. The flag also records whether view was
    // filled, and so whether it has to be released.
    bool have_view = arg && arg != Zv_None;
    if (have_view) {
        if (getbuffer(arg, &view) < 0) return nullptr;
        set = static_cast<const char*>(view.data);
        setlen = view.length;
    }
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes_of(self));
    Zv_ssize_t i = 0, j = size_of(self);
    // An empty set strips nothing; the length test also keeps memchr from being called with a
    // pointer that may be null.
    auto strippable = [&](unsigned char c) {
        return have_view ? setlen > 0 && std::memchr(set, c, (size_t)setlen) != nullptr : is_space(c);
    };
    if (left)
        while (i < j && strippable(s[i])) ++i;
    // The right scan stops at i, so the ends cannot cross. For "xxabx" with the set "x", i becomes
    // 2 and j becomes 4, which leaves "ab"; an array made up wholly of stripped bytes ends with i
    // == j and gives an empty result.
    if (right)
        while (j > i && strippable(s[j - 1])) --j;
    if (have_view) ZvBuffer_Release(&view);
    // Makes a new bytearray even when nothing was stripped, so the result never shares storage
    // with self.
    return ZvByteArray_FromStringAndSize(bytes_of(self) + i, j - i);
}

ZvObject* ba_strip(ZvObject* self, ZvObject* args) { return do_strip(self, args, "|O:strip", true, true); }
ZvObject* ba_lstrip(ZvObject* self, ZvObject* args) { return do_strip(self, args, "|O:lstrip", true, false); }
ZvObject* ba_rstrip(ZvObject* self, ZvObject* args) { return do_strip(self, args, "|O:rstrip", false, true); }

ZvObject* ba_translate(ZvObject* self, ZvObject* args) {
    ZvObject* tableobj;
    ZvObject* delobj = nullptr;
    if (!ZvArg_UnpackTuple(args, "translate", 1, 2, &tableobj, &delobj)) return nullptr;
    ZvBufferView vt, vd;
    // A table of None means no mapping and reaches the template as a null pointer. The two flags
    // also say which views are held, since vt and vd are not initialised.
    bool have_table = tableobj != Zv_None, have_del = delobj != nullptr;
    if (have_table) {
        if (getbuffer(tableobj, &vt) < 0) return nullptr;
        // The table needs one entry for each possible byte value. The view is already held here,
        // so this exit has to release it.
        if (vt.length != 256) {
            ZvErr_SetString(ZvExc_ValueError, "translation table must be 256 characters long");
            ZvBuffer_Release(&vt);
            return nullptr;
        }
    }
    // When the second view fails, the first one must be given back before returning.
    if (have_del && getbuffer(delobj, &vd) < 0) {
        if (have_table) ZvBuffer_Release(&vt);
        return nullptr;
    }
    ZvObject* result = sl::translate<F>(self, have_table ? static_cast<const char*>(vt.data) : nullptr,
                                        have_del ? static_cast<const char*>(vd.data) : nullptr,
                                        have_del ? vd.length : 0);
    if (have_table) ZvBuffer_Release(&vt);
    if (have_del) ZvBuffer_Release(&vd);
    return result;
}

ZvObject* ba_maketrans(ZvObject*, ZvObject* args) { return _Zv_bytes_maketrans(args); }

ZvObject* ba_replace(ZvObject* self, ZvObject* args) {
    ZvObject *oldobj, *newobj;
    // An omitted count reaches the template as -1; other values are passed on unchanged.
    Zv_ssize_t count = -1;
    if (!ZvArg_ParseTuple(args, "OO|n:replace", &oldobj, &newobj, &count)) return nullptr;
    ZvBufferView vo, vn;
    if (getbuffer(oldobj, &vo) < 0) return nullptr;
    if (getbuffer(newobj, &vn) < 0) {
        ZvBuffer_Release(&vo);
        return nullptr;
    }
    // The template works on raw pointers into both views, so they are released only once the
    // result exists.
    ZvObject* result = sl::replace<F>(self, static_cast<const char*>(vo.data), vo.length,
                                      static_cast<const char*>(vn.data), vn.length, count);
    ZvBuffer_Release(&vo);
    ZvBuffer_Release(&vn);
    return result;
}


ZvObject* ba_split(ZvObject* self, ZvObject* args) { return sl::split<F>(self, args, false); }
ZvObject* ba_rsplit(ZvObject* self, ZvObject* args) { return sl::split<F>(self, args, true); }

struct PartitionTraits {
    using Unit = char;
    static ZvObject* piece(const Unit* s, Zv_ssize_t n) { return ZvByteArray_FromStringAndSize(s, n); }
    // Hands out the shared empty bytearray with a reference of its own, since nullbytes() gives a
    // borrowed one. It is a placeholder: make_nullbytes_unique swaps it out before the tuple
    // reaches the caller.
    static ZvObject* empty() {
        ZvObject* e = nullbytes();
        Zv_XINCREF(e);
        return e;
    }
};

// Replaces the shared empty placeholder by fresh empty bytearrays.
ZvObject* make_nullbytes_unique(ZvObject* tuple) {
    if (!tuple) return nullptr;
    ZvObject* shared = nullbytes();
    for (Zv_ssize_t i = 0; i < 3; ++i) {
        // Compared by identity, so just the placeholder is replaced, not other pieces that happen
        // to be empty. Left in place, it could fill two slots with one mutable object, and an
        // append to it would show in both and in later partitions.
        if (ZvTuple_GET_ITEM(tuple, i) != shared) continue;
        ZvObject* fresh = ZvByteArray_FromStringAndSize(nullptr, 0);
        if (!fresh) {
            // Releasing the tuple also releases the pieces in it, including placeholders not yet
            // replaced.
            Zv_DECREF(tuple);
            return nullptr;
        }
        // Gives back the reference the tuple held, because ZvTuple_SET_ITEM overwrites the slot
        // without releasing what was there.
        Zv_DECREF(shared);
        ZvTuple_SET_ITEM(tuple, i, fresh);
    }
    return tuple;
}

ZvObject* partition_impl(ZvObject* self, ZvObject* sep_arg, bool reverse) {
    // Makes the placeholder first, so that a failure to create it shows up here; the later uses in
    // PartitionTraits and make_nullbytes_unique can then count on it.
    if (!nullbytes()) return nullptr;
    // Turns the separator into a bytearray held by this function, which keeps p valid during the
    // search. It comes before self is read, so s and n are taken after the conversion has run.
    zv::Ref sep = zv::Ref::steal(ZvByteArray_FromObject(sep_arg));
    if (!sep) return nullptr;
    const char* s = bytes_of(self);
    const char* p = ZvByteArray_AS_STRING(sep.get());
    Zv_ssize_t n = size_of(self), m = Zv_SIZE(sep.get());
    ZvObject* t = reverse ? sl::rpartition<PartitionTraits>(self, s, n, sep.get(), p, m)
                          : sl::partition<PartitionTraits>(self, s, n, sep.get(), p, m);
    return make_nullbytes_unique(t);
}

ZvObject* ba_partition(ZvObject* self, ZvObject* sep) { return partition_impl(self, sep, false); }
ZvObject* ba_rpartition(ZvObject* self, ZvObject* sep) { return partition_impl(self, sep, true); }

}  // namespace

int contains(ZvObject* self, ZvObject* arg) {
    // An integer is tried first, then a buffer. -1 can be a real value as well as the error mark,
    // so ZvErr_Occurred decides. The conversion error is cleared, so an argument that is neither
    // kind is reported with the error from getbuffer.
    Zv_ssize_t ival = ZvNumber_AsSsize_t(arg, ZvExc_ValueError);
    if (ival == -1 && ZvErr_Occurred()) {
        ZvErr_Clear();
        ZvBufferView view;
        if (getbuffer(arg, &view) < 0) return -1;
        Zv_ssize_t pos = sl::find(bytes_of(self), size_of(self), static_cast<const char*>(view.data), view.length, 0);
        ZvBuffer_Release(&view);
        return pos != -1;
    }
    // The cast turns negative values into very large ones, so one comparison refuses both -1 and
    // 256.
    if (static_cast<size_t>(ival) >= 256) {
        ZvErr_SetString(ZvExc_ValueError, "byte must be in range(0, 256)");
        return -1;
    }
    return std::memchr(bytes_of(self), static_cast<int>(ival), (size_t)size_of(self)) != nullptr;
}

// The flag in an entry has to fit how its function reads the second parameter: METH_ONE_ARG passes
// the argument itself, METH_POSITIONAL a tuple to parse, and METH_NO_ARGS nothing of use. fromhex
// is called on the class and maketrans without an instance. The null entry marks the end of the
// table, so new methods go before it.
ZvMethodEntry methods[] = {
    {"__alloc__", ba_alloc, METH_NO_ARGS, "B.__alloc__() -> int\n\nReturn the number of bytes actually allocated."},
    {"__reduce__", ba_reduce, METH_NO_ARGS, "Return state information for pickling."},
    {"__sizeof__", ba_sizeof, METH_NO_ARGS, "B.__sizeof__() -> int\n\nReturns the size of B in memory, in bytes"},
    {"append", ba_append, METH_ONE_ARG, "B.append(int) -> None\n\nAppend a single item to the end of B."},
    {"capitalize", sl::transform<F, _Zv_bytes_capitalize>, METH_NO_ARGS, _Zv_capitalize__doc__},
    {"center", sl::center<F>, METH_POSITIONAL, "B.center(width[, fillchar]) -> copy of B\n\nReturn B centered in a string of length width."},
    {"count", ba_count, METH_POSITIONAL, "B.count(sub[, start[, end]]) -> int\n\nReturn the number of non-overlapping occurrences of subsection sub."},
    {"decode", ba_decode, METH_POSITIONAL, "B.decode([encoding[, errors]]) -> str\n\nDecode B using the codec registered for encoding."},
    {"endswith", ba_endswith, METH_POSITIONAL, "B.endswith(suffix[, start[, end]]) -> bool\n\nReturn True if B ends with the specified suffix."},
    {"expandtabs", sl::expandtabs<F>, METH_POSITIONAL, "B.expandtabs([tabsize]) -> copy of B\n\nReturn a copy of B where all tab characters are expanded using spaces."},
    {"extend", ba_extend, METH_ONE_ARG, "B.extend(iterable_of_ints) -> None\n\nAppend all the elements from the iterator or sequence to the end of B."},
    {"find", ba_find, METH_POSITIONAL, "B.find(sub[, start[, end]]) -> int\n\nReturn the lowest index in B where subsection sub is found, or -1."},
    {"fromhex", sl::fromhex<F>, METH_POSITIONAL | METH_CLASS, "bytearray.fromhex(string) -> bytearray (static method)\n\nCreate a bytearray object from a string of hexadecimal numbers."},
    {"index", ba_index, METH_POSITIONAL, "B.index(sub[, start[, end]]) -> int\n\nLike B.find() but raise ValueError when the subsection is not found."},
    {"insert", ba_insert, METH_POSITIONAL, "B.insert(index, int) -> None\n\nInsert a single item into the bytearray before the given index."},
    {"isalnum", sl::predicate<F, _Zv_bytes_isalnum>, METH_NO_ARGS, _Zv_isalnum__doc__},
    {"isalpha", sl::predicate<F, _Zv_bytes_isalpha>, METH_NO_ARGS, _Zv_isalpha__doc__},
    {"isdigit", sl::predicate<F, _Zv_bytes_isdigit>, METH_NO_ARGS, _Zv_isdigit__doc__},
    {"islower", sl::predicate<F, _Zv_bytes_islower>, METH_NO_ARGS, _Zv_islower__doc__},
    {"isspace", sl::predicate<F, _Zv_bytes_isspace>, METH_NO_ARGS, _Zv_isspace__doc__},
    {"istitle", sl::predicate<F, _Zv_bytes_istitle>, METH_NO_ARGS, _Zv_istitle__doc__},
    {"isupper", sl::predicate<F, _Zv_bytes_isupper>, METH_NO_ARGS, _Zv_isupper__doc__},
    {"join", ba_join, METH_ONE_ARG, "B.join(iterable_of_bytes) -> bytearray\n\nConcatenate any number of bytes/bytearray objects, with B in between."},
    {"ljust", sl::ljust<F>, METH_POSITIONAL, "B.ljust(width[, fillchar]) -> copy of B\n\nReturn B left justified in a string of length width."},
    {"lower", sl::transform<F, _Zv_bytes_lower>, METH_NO_ARGS, _Zv_lower__doc__},
    {"lstrip", ba_lstrip, METH_POSITIONAL, "B.lstrip([bytes]) -> bytearray\n\nStrip leading bytes contained in the argument."},
    {"maketrans", ba_maketrans, METH_POSITIONAL | METH_STATIC, _Zv_maketrans__doc__},
    {"partition", ba_partition, METH_ONE_ARG, "B.partition(sep) -> (head, sep, tail)\n\nSplit B at the first occurrence of sep."},
    {"pop", ba_pop, METH_POSITIONAL, "B.pop([index]) -> int\n\nRemove and return a single item from B (the last by default)."},
    {"remove", ba_remove, METH_ONE_ARG, "B.remove(int) -> None\n\nRemove the first occurrence of a value in B."},
    {"replace", ba_replace, METH_POSITIONAL, "B.replace(old, new[, count]) -> bytearray\n\nReturn a copy of B with occurrences of old replaced by new."},
    {"reverse", ba_reverse, METH_NO_ARGS, "B.reverse() -> None\n\nReverse the order of the values in B in place."},
    {"rfind", ba_rfind, METH_POSITIONAL, "B.rfind(sub[, start[, end]]) -> int\n\nReturn the highest index in B where subsection sub is found, or -1."},
    {"rindex", ba_rindex, METH_POSITIONAL, "B.rindex(sub[, start[, end]]) -> int\n\nLike B.rfind() but raise ValueError when the subsection is not found."},
    {"rjust", sl::rjust<F>, METH_POSITIONAL, "B.rjust(width[, fillchar]) -> copy of B\n\nReturn B right justified in a string of length width."},
    {"rpartition", ba_rpartition, METH_ONE_ARG, "B.rpartition(sep) -> (head, sep, tail)\n\nSplit B at the last occurrence of sep."},
    {"rsplit", ba_rsplit, METH_POSITIONAL, "B.rsplit(sep[, maxsplit]) -> list of bytearrays\n\nSplit B from the right on sep."},
    {"rstrip", ba_rstrip, METH_POSITIONAL, "B.rstrip([bytes]) -> bytearray\n\nStrip trailing bytes contained in the argument."},
    {"split", ba_split, METH_POSITIONAL, "B.split([sep[, maxsplit]]) -> list of bytearrays\n\nSplit B on sep, or on runs of whitespace."},
    {"splitlines", sl::splitlines<F>, METH_POSITIONAL, "B.splitlines([keepends]) -> list of lines\n\nReturn a list of the lines in B, breaking at line boundaries."},
    {"startswith", ba_startswith, METH_POSITIONAL, "B.startswith(prefix[, start[, end]]) -> bool\n\nReturn True if B starts with the specified prefix."},
    {"strip", ba_strip, METH_POSITIONAL, "B.strip([bytes]) -> bytearray\n\nStrip leading and trailing bytes contained in the argument."},
    {"swapcase", sl::transform<F, _Zv_bytes_swapcase>, METH_NO_ARGS, _Zv_swapcase__doc__},
    {"title", sl::transform<F, _Zv_bytes_title>, METH_NO_ARGS, _Zv_title__doc__},
    {"translate", ba_translate, METH_POSITIONAL, "B.translate(table[, deletechars]) -> bytearray\n\nMap the bytes through table, deleting those in deletechars."},
    {"upper", sl::transform<F, _Zv_bytes_upper>, METH_NO_ARGS, _Zv_upper__doc__},
    {"zfill", sl::zfill<F>, METH_POSITIONAL, "B.zfill(width) -> copy of B\n\nPad a numeric string B with zeros on the left."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zv::bytearray
