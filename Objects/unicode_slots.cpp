// The value slots of str: repr, concatenation, repetition, containment, indexing and
// slicing, the remainder operator, __sizeof__ and __getnewargs__; the str iterator; the
// helpers over 0-terminated unit arrays and the case-insensitive C-string comparisons.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "unicodeobject.hpp"
#include "zv_formatter.h"
#include "zv_unicodectype.h"

namespace zv {

namespace {

// The digits are lowercase, so an escape built from this table reads \x1f and not \x1F.
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Works in two passes: the first picks the quote, the second writes into a buffer sized for the
// worst case, which is then cut to the length used. A result with lone surrogates or unprintable
// characters is spelled with escapes, so it stays readable.
ZvObject* unicode_repr(ZvObject* self) {
    ZvUnicodeInstance* s = as_str(self);
    const ZvCodeUnit* p = s->units;
    Zv_ssize_t n = s->length;
    bool has_apos = false, has_quote = false;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        has_apos |= p[i] == '\'';
        has_quote |= p[i] == '"';
    }
    // Double quotes are used only when the text has an apostrophe and no double quote: it's
    // becomes "it's". With both present the apostrophe wins as delimiter and is escaped inside.
    ZvCodeUnit quote = has_apos && !has_quote ? '"' : '\'';
    if (n > (ZV_UNICODE_MAX_LENGTH - 3) / 6) return ZvErr_NoMemory();
    ZvObject* out = _ZvUnicode_New(6 * n + 3);
    if (!out) return nullptr;
    ZvCodeUnit* w = str_units(out);
    *w++ = quote;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        ZvCodeUnit u = p[i];
        // Only the chosen delimiter needs a backslash; the other kind of quote falls through and
        // is written as it is.
        if (u == quote || u == '\\') {
            *w++ = '\\';
            *w++ = u;
        } else if (u == '\t' || u == '\n' || u == '\r') {
            *w++ = '\\';
            *w++ = u == '\t' ? 't' : u == '\n' ? 'n' : 'r';
        } else if (u < 0x20 || u == 0x7F) {
            *w++ = '\\';
            *w++ = 'x';
            *w++ = kHex[u >> 4];
            *w++ = kHex[u & 15];
        } else if (u < 0x7F) {
            *w++ = u;
        } else {
            uint32_t c = u;
            bool pair = is_high_surrogate(u) && i + 1 < n && is_low_surrogate(p[i + 1]);
            // Each half gives ten bits: D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, plus
            // 0x10000 = 0x1F600.
            if (pair) c = (((uint32_t)(u & 0x3FF) << 10) | (p[i + 1] & 0x3FF)) + 0x10000;
            if (_ZvUnicode_IsPrintableCodePoint(c)) {
                *w++ = u;
                if (pair) *w++ = p[++i];
                continue;
            }
            // The escape stands for both halves, so the low one is skipped here or it would be
            // written a second time.
            if (pair) ++i;
            *w++ = '\\';
            int digits;
            if (c <= 0xFF) {
                *w++ = 'x';
                digits = 2;
            } else if (c >= 0x10000) {
                *w++ = 'U';
                digits = 8;
            } else {
                *w++ = 'u';
                digits = 4;
            }
            // Emits the highest digit first: with four digits the shifts are 12, 8, 4 and 0, so
            // 0x200B gives 200b.
            for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *w++ = kHex[(c >> shift) & 15];
        }
    }
    *w++ = quote;
    *w = 0;
    // The length passed leaves out the 0 just written. The call takes the address of out and may
    // change it, so the failure path allows for null.
    if (ZvUnicodeUCS2_Resize(&out, w - str_units(out)) < 0) {
        Zv_XDECREF(out);
        return nullptr;
    }
    return out;
}

namespace {

Zv_ssize_t unicode_length(ZvObject* self) { return str_length(self); }

// Zero and negative counts give an empty string. A subclass instance is not returned as itself
// even for n == 1; it goes through the copying path.
ZvObject* unicode_repeat(ZvObject* self, Zv_ssize_t n) {
    if (n < 1) return _ZvUnicode_New(0);
    if (n == 1 && ZvUnicode_CheckExact(self)) {
        Zv_INCREF(self);
        return self;
    }
    Zv_ssize_t len = str_length(self);
    Zv_ssize_t total;
    // The second test keeps the byte size, 2 * (total + 1) with the closing 0, within Zv_ssize_t.
    if (__builtin_mul_overflow(n, len, &total) || total > ZV_SSIZE_T_MAX / 2 - 1) {
        ZvErr_SetString(ZvExc_OverflowError, "repeated string is too long");
        return nullptr;
    }
    ZvObject* out = _ZvUnicode_New(total);
    if (!out || total == 0) return out;
    ZvCodeUnit* w = str_units(out);
    const ZvCodeUnit* src = str_units(self);
    if (len == 1) {
        ZvCodeUnit u = src[0];
        for (Zv_ssize_t i = 0; i < total; ++i) w[i] = u;
    } else {
        std::memcpy(w, src, (size_t)len * sizeof(ZvCodeUnit));
        Zv_ssize_t done = len;
        // Each round copies what is already filled, so the filled part doubles. For len 3 and n 5
        // it grows 3, 6, 12, 15, the last chunk being cut to 3. A chunk never exceeds done, so
        // source and target don't overlap, as memcpy requires.
        while (done < total) {
            Zv_ssize_t chunk = done <= total - done ? done : total - done;
            std::memcpy(w + done, w, (size_t)chunk * sizeof(ZvCodeUnit));
            done += chunk;
        }
    }
    return out;
}

ZvObject* unicode_char(ZvCodeUnit u) {
    if (u < 256) return str_latin1_char(u);
    return ZvUnicodeUCS2_FromUnicode(&u, 1);
}

// Expects an index already adjusted for negatives; unicode_subscript does that before calling.
ZvObject* unicode_getitem(ZvObject* self, Zv_ssize_t i) {
    if (i < 0 || i >= str_length(self)) {
        ZvErr_SetString(ZvExc_IndexError, "string index out of range");
        return nullptr;
    }
    return unicode_char(str_units(self)[i]);
}

ZvObject* unicode_subscript(ZvObject* self, ZvObject* item) {
    if (ZvIndex_Check(item)) {
        Zv_ssize_t i = ZvNumber_AsSsize_t(item, ZvExc_IndexError);
        // -1 is also a valid index, so only a pending exception marks it as a failure.
        if (i == -1 && ZvErr_Occurred()) return nullptr;
        // Added once only: for length 3, -1 becomes 2, while -4 becomes -1 and is rejected by
        // unicode_getitem.
        if (i < 0) i += str_length(self);
        return unicode_getitem(self, i);
    }
    if (Zv_TYPE(item) == &ZvSlice_Type) {
        Zv_ssize_t start, stop, step, slicelength;
        if (ZvSlice_GetIndicesEx(item, str_length(self), &start, &stop, &step, &slicelength) < 0)
            return nullptr;
        if (slicelength <= 0) return _ZvUnicode_New(0);
        const ZvCodeUnit* src = str_units(self);
        if (step == 1) {
            // A slice covering a whole exact str can share the object. A subclass instance must
            // not come back from slicing, so it is excluded.
            if (start == 0 && slicelength == str_length(self) && ZvUnicode_CheckExact(self)) {
                Zv_INCREF(self);
                return self;
            }
            return ZvUnicodeUCS2_FromUnicode(src + start, slicelength);
        }
        ZvCodeUnit* buf = static_cast<ZvCodeUnit*>(ZvObject_Malloc((size_t)slicelength * sizeof(ZvCodeUnit)));
        if (!buf) return ZvErr_NoMemory();
        // A negative step walks backwards: start 4, step -2 and slicelength 3 read units 4, 2 and
        // 0. The loop counts items and so never compares cur with stop.
        for (Zv_ssize_t cur = start, i = 0; i < slicelength; cur += step, ++i) buf[i] = src[cur];
        ZvObject* out = ZvUnicodeUCS2_FromUnicode(buf, slicelength);
        ZvObject_Free(buf);
        return out;
    }
    ZvErr_SetString(ZvExc_TypeError, "string indices must be integers");
    return nullptr;
}

ZvObject* unicode_mod(ZvObject* v, ZvObject* w) {
    // Returning NotImplemented, not an error, leaves the operation open to the other operand's
    // type.
    if (!ZvUnicode_Check(v)) Zv_RETURN_NOTIMPLEMENTED;
    return ZvUnicodeUCS2_Format(v, w);
}

}  // namespace

ZvObject* unicode__sizeof__(ZvObject* self, ZvObject*) {
    // Counts two bytes per unit plus the closing 0, so a three-unit string adds 8 to the struct
    // size.
    return ZvLong_FromSsize_t((Zv_ssize_t)sizeof(ZvUnicodeInstance) + 2 * (str_length(self) + 1));
}

ZvObject* unicode_getnewargs(ZvObject* self, ZvObject*) {
    ZvObject* copy = ZvUnicodeUCS2_FromUnicode(str_units(self), str_length(self));
    if (!copy) return nullptr;
    ZvObject* out = ZvTuple_Pack(1, copy);
    // The local reference is dropped whether or not the tuple was made.
    Zv_DECREF(copy);
    return out;
}

constinit ZvNumberSlots unicode_as_number = {
    .nb_mod = unicode_mod,
};

constinit ZvSequenceSlots unicode_as_sequence = {
    .sq_len = unicode_length,
    .sq_add = ZvUnicodeUCS2_Concat,
    .sq_mul = unicode_repeat,
    .sq_getitem = unicode_getitem,
    .sq_contains = ZvUnicodeUCS2_Contains,
};

constinit ZvMappingSlots unicode_as_mapping = {
    .mp_len = unicode_length,
    .mp_getitem = unicode_subscript,
};

// ---- The iterator ----------------------------------------------------------------------

namespace {

// Holds a strong reference to the string until it runs out; after that seq is null, and the other
// iterator functions must accept that.
struct ZvUnicodeIterInstance {
    ZvObject ob_base;
    Zv_ssize_t index;
    ZvUnicodeInstance* seq;
};
// Breaks the build if a field change alters the object's size.
static_assert(sizeof(ZvUnicodeIterInstance) == 32);

ZvUnicodeIterInstance* as_iter(ZvObject* o) { return reinterpret_cast<ZvUnicodeIterInstance*>(o); }

void unicodeiter_dealloc(ZvObject* it) {
    // Untracked first, so the collector can't visit an iterator whose seq is already released.
    _ZvObject_GC_UnTrack(it);
    Zv_XDECREF(as_iter(it)->seq);
    ZvObject_GC_Del(it);
}

int unicodeiter_traverse(ZvObject* it, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_iter(it)->seq);
    return 0;
}

ZvObject* unicodeiter_next(ZvObject* o) {
    ZvUnicodeIterInstance* it = as_iter(o);
    ZvUnicodeInstance* seq = it->seq;
    if (!seq) return nullptr;
    if (it->index < seq->length) {
        ZvObject* item = unicode_char(seq->units[it->index]);
        // Advances only on success, so a failed allocation skips no unit and the next call tries
        // the same one.
        if (item) ++it->index;
        return item;
    }
    // The field is cleared before the release, because dropping the last reference may run other
    // code that could reach this iterator. Null without an exception signals the end.
    it->seq = nullptr;
    Zv_DECREF(seq);
    return nullptr;
}

ZvObject* unicodeiter_len(ZvObject* o, ZvObject*) {
    ZvUnicodeIterInstance* it = as_iter(o);
    // Gives the units still to come: 2 for a three-unit string after one step, 0 once exhausted.
    Zv_ssize_t len = it->seq ? it->seq->length - it->index : 0;
    return ZvLong_FromSsize_t(len);
}

ZvMethodEntry unicodeiter_methods[] = {
    {"__length_hint__", unicodeiter_len, METH_NO_ARGS, "Private method returning an estimate of len(list(it))."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

ZvObject* unicode_iter(ZvObject* seq) {
    if (!ZvUnicode_Check(seq)) {
        ZV_BAD_INTERNAL_CALL();
        return nullptr;
    }
    ZvUnicodeIterInstance* it = ZvObject_GC_New(ZvUnicodeIterInstance, &ZvUnicodeIter_Type);
    if (!it) return nullptr;
    it->index = 0;
    Zv_INCREF(seq);
    it->seq = as_str(seq);
    // Tracking comes last, since unicodeiter_traverse reads seq, which must be set by then.
    _ZvObject_GC_Track(reinterpret_cast<ZvObject*>(it));
    return reinterpret_cast<ZvObject*>(it);
}

}  // namespace zv

using namespace zv;

extern "C" {

ZvTypeInstance ZvUnicodeIter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "str_iterator",
    .tp_basicsize = sizeof(ZvUnicodeIterInstance),
    .tp_destroy = unicodeiter_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_visit_refs = unicodeiter_traverse,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = unicodeiter_next,
    .tp_method_entries = unicodeiter_methods,
};

// Returns a new reference on every successful path, even when an operand is handed back unchanged.
// Two exact strs take the short path; other operands are converted first.
ZvObject* ZvUnicodeUCS2_Concat(ZvObject* left, ZvObject* right) {
    if (ZvUnicode_CheckExact(left) && ZvUnicode_CheckExact(right)) {
        // The steps below for two exact strs, without taking references.
        ZvObject* empty = str_empty_borrowed();
        // The test is by identity, so an empty string that is another object is merely copied as
        // zero units, with the same result.
        if (right == empty) {
            Zv_INCREF(left);
            return left;
        }
        if (left == empty) {
            Zv_INCREF(right);
            return right;
        }
        Zv_ssize_t nu = str_length(left), nv = str_length(right);
        ZvObject* out = _ZvUnicode_New(nu + nv);
        if (out) {
            copy_units(str_units(out), str_units(left), nu);
            copy_units(str_units(out) + nu, str_units(right), nv);
        }
        return out;
    }
    ZvObject* u = ZvUnicodeUCS2_FromObject(left);
    if (!u) return nullptr;
    ZvObject* v = ZvUnicodeUCS2_FromObject(right);
    if (!v) {
        Zv_DECREF(u);
        return nullptr;
    }
    ZvObject* empty = str_empty_borrowed();
    if (v == empty) {
        Zv_DECREF(v);
        // The reference gained by the conversion passes to the caller, so u is not released here.
        return u;
    }
    if (u == empty) {
        Zv_DECREF(u);
        return v;
    }
    Zv_ssize_t nu = str_length(u), nv = str_length(v);
    ZvObject* out = _ZvUnicode_New(nu + nv);
    if (out) {
        std::memcpy(str_units(out), str_units(u), (size_t)nu * sizeof(ZvCodeUnit));
        std::memcpy(str_units(out) + nu, str_units(v), (size_t)nv * sizeof(ZvCodeUnit));
    }
    Zv_DECREF(u);
    Zv_DECREF(v);
    return out;
}

// Replaces the caller's reference in *pleft and only borrows right. After any failure *pleft is
// null, and a null *pleft makes the call do nothing, so calls can be chained and checked once at
// the end.
void ZvUnicodeUCS2_Append(ZvObject** pleft, ZvObject* right) {
    if (!*pleft) return;
    if (!right || !ZvUnicode_Check(*pleft)) {
        Zv_CLEAR(*pleft);
        return;
    }
    ZvObject* joined = ZvUnicodeUCS2_Concat(*pleft, right);
    Zv_DECREF(*pleft);
    *pleft = joined;
}

void ZvUnicodeUCS2_AppendAndDel(ZvObject** pleft, ZvObject* right) {
    ZvUnicodeUCS2_Append(pleft, right);
    // Releases right even if the append failed or was skipped.
    Zv_XDECREF(right);
}

// Returns 1 or 0, or -1 with an exception set. Both conversions yield references that are released
// on each path.
int ZvUnicodeUCS2_Contains(ZvObject* container, ZvObject* element) {
    ZvObject* sub = ZvUnicodeUCS2_FromObject(element);
    if (!sub) {
        ZvErr_Format(ZvExc_TypeError, "'in <string>' requires string as left operand, not %s",
                     Zv_TYPE(element)->tp_name);
        return -1;
    }
    ZvObject* str = ZvUnicodeUCS2_FromObject(container);
    if (!str) {
        Zv_DECREF(sub);
        return -1;
    }
    int found = stringlib_contains_obj(str, sub);
    Zv_DECREF(str);
    Zv_DECREF(sub);
    return found;
}

// ---- Interned strings: diagnostics release ----------------------------------------------

void _Zv_ReleaseInternedUnicodeStrings(void) {
    ZvObject* dict = interned_dict_borrowed();
    if (!dict || !ZvDict_Check(dict)) return;
    ZvObject* keys = ZvDict_Keys(dict);
    if (!keys || !ZvList_Check(keys)) {
        ZvErr_Clear();
        Zv_XDECREF(keys);
        return;
    }
    Zv_ssize_t n = ZvList_GET_SIZE(keys);
    std::fprintf(stderr, "releasing %zd interned strings\n", n);
    // These totals add up code units, not strings or bytes.
    Zv_ssize_t mortal = 0, immortal = 0;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        ZvUnicodeInstance* s = as_str(ZvList_GET_ITEM(keys, i));
        switch (s->interned) {
        case ZV_STR_NOT_INTERNED: break;
        case ZV_STR_INTERNED_IMMORTAL:
            // The counts are raised while keys still holds the strings and before ZvDict_Clear
            // drops the dict's references: one for an immortal string, two for a mortal one.
            s->ob_base.refcount += 1;
            immortal += s->length;
            break;
        case ZV_STR_INTERNED_MORTAL:
            s->ob_base.refcount += 2;
            mortal += s->length;
            break;
        default: Zv_FatalError("Inconsistent interned string state.");
        }
        // Reset before the list and dict let go, so a string that dies then is already marked as
        // not interned.
        s->interned = ZV_STR_NOT_INTERNED;
    }
    std::fprintf(stderr, "total size of all interned strings: %zd/%zd mortal/immortal\n", mortal, immortal);
    Zv_DECREF(keys);
    ZvDict_Clear(dict);
    drop_interned_dict();
}

// ---- 0-terminated unit arrays ----------------------------------------------------------

Zv_ssize_t Zv_UNICODE_strlen(const ZvCodeUnit* s) {
    Zv_ssize_t n = 0;
    while (s[n]) ++n;
    return n;
}

ZvCodeUnit* Zv_UNICODE_strcpy(ZvCodeUnit* dst, const ZvCodeUnit* src) {
    ZvCodeUnit* w = dst;
    while ((*w++ = *src++) != 0) {
    }
    return dst;
}

ZvCodeUnit* Zv_UNICODE_strncpy(ZvCodeUnit* dst, const ZvCodeUnit* src, size_t n) {
    // Stops after copying a 0 unit or after n + 1 units; dst must have room for n + 1.
    for (size_t i = 0; i <= n; ++i) {
        dst[i] = src[i];
        if (src[i] == 0) break;
    }
    return dst;
}

// Orders by unit value, so a surrogate pair starting with D83D sorts before the single unit FF5E
// although its code point is higher. A string that is a prefix of the other sorts first.
int Zv_UNICODE_strcmp(const ZvCodeUnit* a, const ZvCodeUnit* b) {
    while (*a && *b && *a == *b) {
        ++a;
        ++b;
    }
    if (*a && *b) return *a < *b ? -1 : 1;
    if (*a) return 1;
    if (*b) return -1;
    return 0;
}

// The loop ends before testing the closing 0, so searching for 0 gives null, unlike C strchr.
ZvCodeUnit* Zv_UNICODE_strchr(const ZvCodeUnit* s, ZvCodeUnit c) {
    for (const ZvCodeUnit* p = s; *p; ++p)
        if (*p == c) return const_cast<ZvCodeUnit*>(p);
    return nullptr;
}

// ---- Case-insensitive C strings ----------------------------------------------------------

int ZvOS_mystrnicmp(const char* a, const char* b, Zv_ssize_t n) {
    // Without this exit the code below would still compare the first characters.
    if (n == 0) return 0;
    Zv_ssize_t i = 0;
    while (i < n - 1 && a[i] && b[i] && std::tolower((unsigned char)a[i]) == std::tolower((unsigned char)b[i])) ++i;
    // The loop stops at n - 1 at the latest, leaving the deciding pair to this line: abc and abd
    // with n 3 stop at i = 2 and give -1.
    return std::tolower((unsigned char)a[i]) - std::tolower((unsigned char)b[i]);
}

int ZvOS_mystricmp(const char* a, const char* b) {
    // Testing *a alone is enough: if b ends first, its 0 differs from the nonzero character in a.
    // The unsigned casts keep negative char values out of tolower, which does not accept them.
    while (*a && std::tolower((unsigned char)*a) == std::tolower((unsigned char)*b)) {
        ++a;
        ++b;
    }
    return std::tolower((unsigned char)*a) - std::tolower((unsigned char)*b);
}

}  // extern "C"
