// The str record: allocation with its free list, the shared empty and one-unit strs,
// resizing, start-up and shutdown, comparison, hashing and interning.
#include "unicodeobject.hpp"
#include "dictobject.hpp"
#include "str_hash.hpp"

#include <cstring>


namespace zv {

namespace {

// Strs of at most kInlineMax units keep them in the record's own block, right after the
// record, so reading the characters touches the memory the record is in. Longer strs,
// and a str grown in place past the length it was made with, use a separate buffer.
constexpr Zv_ssize_t kInlineMax = 99;
// Records of strs with a separate buffer are kept (without the buffer) for reuse.
constexpr int kMaxFree = 1024;
// Blocks of inline strs of up to kRecycleMaxUnits units are kept by block size (8-byte
// steps), up to kMaxFreePerClass of each size.
constexpr Zv_ssize_t kRecycleMaxUnits = 35;
constexpr int kMaxFreePerClass = 128;

constexpr size_t inline_block_bytes(Zv_ssize_t length) {
    return sizeof(ZvUnicodeInstance) + (size_t)(length + 1) * sizeof(ZvCodeUnit);
}
constexpr size_t block_class(Zv_ssize_t length) { return (inline_block_bytes(length) + 7) / 8; }
constexpr size_t kFirstClass = block_class(0);
constexpr size_t kClassCount = block_class(kRecycleMaxUnits) - kFirstClass + 1;

ZvUnicodeInstance* unicode_empty = nullptr;
ZvUnicodeInstance* unicode_latin1[256];
ZvUnicodeInstance* free_list = nullptr;
int numfree = 0;
ZvUnicodeInstance* free_blocks[kClassCount];
int numfree_blocks[kClassCount];
ZvObject* interned = nullptr;

constexpr char kSourceName[] = "Objects/unicodeobject";

// The free lists link records through their first word.
inline ZvUnicodeInstance*& free_link(ZvUnicodeInstance* s) {
    return *reinterpret_cast<ZvUnicodeInstance**>(s);
}

inline ZvCodeUnit* inline_units(ZvUnicodeInstance* s) { return reinterpret_cast<ZvCodeUnit*>(s + 1); }
// Subclass instances always have a separate buffer, which may lie right after a record as
// small as the exact one; an exact str's record block always reaches past s + 1 (see
// _ZvUnicode_New), so no separate buffer can start there.
inline bool has_inline_units(ZvUnicodeInstance* s) {
    return s->units == inline_units(s) && Zv_TYPE(s) == &ZvUnicode_Type;
}

// The block of a str with inline units has room for length units and the terminator.
// Blocks come from the pools in 8-byte steps and only ever serve strs no longer than the
// one they were taken for, so a block is at least the rounded size for the current length.
constexpr size_t rounded_block(Zv_ssize_t length) { return (inline_block_bytes(length) + 7) & ~(size_t)7; }
inline bool fits_inline(ZvUnicodeInstance* s, Zv_ssize_t length) {
    return length <= kInlineMax && rounded_block(length) <= rounded_block(s->length);
}

inline bool is_shared(ZvUnicodeInstance* s) {
    if (s == unicode_empty) return true;
    return s->length == 1 && s->units[0] < 256 && unicode_latin1[s->units[0]] == s;
}

// Grows or shrinks the unit buffer in place; shared strs are refused. Inline units shrink
// where they are and move to a separate buffer to grow.
int unicode_resize(ZvUnicodeInstance* s, Zv_ssize_t length) {
    if (s->length != length) {
        if (is_shared(s)) {
            ZvErr_SetString(ZvExc_SystemError, "can't resize shared str objects");
            return -1;
        }
        const size_t bytes = (size_t)(length + 1) * sizeof(ZvCodeUnit);
        if (!has_inline_units(s)) {
            void* grown = ZvObject_Realloc(s->units, bytes);
            if (!grown) {
                ZvErr_NoMemory();
                return -1;
            }
            s->units = static_cast<ZvCodeUnit*>(grown);
        } else if (length > s->length && !fits_inline(s, length)) {
            auto* moved = static_cast<ZvCodeUnit*>(ZvObject_Malloc(bytes));
            if (!moved) {
                ZvErr_NoMemory();
                return -1;
            }
            std::memcpy(moved, s->units, (size_t)s->length * sizeof(ZvCodeUnit));
            s->units = moved;
        }
        s->units[length] = 0;
        s->length = length;
    }
    Zv_CLEAR(s->utf8_bytes);
    s->hash = -1;
    return 0;
}

// The parts of unicode_dealloc off its common path: leaving the interned dict, dropping
// the cached UTF-8 bytes, and the strs with a separate buffer.
[[gnu::noinline]] void dealloc_forget_interned(ZvObject* self) {
    switch (as_str(self)->interned) {
    case ZV_STR_INTERNED_MORTAL:
        // The dict's two references were never counted: give them back before it drops them.
        self->refcount = 3;
        if (ZvDict_DelItem(interned, self) != 0) Zv_FatalError("deletion of interned string failed");
        break;
    case ZV_STR_INTERNED_IMMORTAL:
        Zv_FatalError("Immortal interned string died.");
    default:
        Zv_FatalError("Inconsistent interned string state.");
    }
}

[[gnu::noinline]] void dealloc_drop_utf8(ZvUnicodeInstance* s) { Zv_CLEAR(s->utf8_bytes); }

[[gnu::noinline]] void dealloc_separate(ZvObject* self) {
    ZvUnicodeInstance* s = as_str(self);
    ZvObject_Free(s->units);
    if (Zv_TYPE(self) == &ZvUnicode_Type && numfree < kMaxFree) {
        s->units = nullptr;
        free_link(s) = free_list;
        free_list = s;
        ++numfree;
        return;
    }
    Zv_TYPE(self)->tp_free(self);
}

void unicode_dealloc(ZvObject* self) {
    ZvUnicodeInstance* s = as_str(self);
    if (s->interned != ZV_STR_NOT_INTERNED) [[unlikely]]
        dealloc_forget_interned(self);
    if (s->utf8_bytes) [[unlikely]]
        dealloc_drop_utf8(s);
    if (!has_inline_units(s)) return dealloc_separate(self);
    if (s->length <= kRecycleMaxUnits) {
        size_t c = block_class(s->length) - kFirstClass;
        if (numfree_blocks[c] < kMaxFreePerClass) {
            free_link(s) = free_blocks[c];
            free_blocks[c] = s;
            ++numfree_blocks[c];
            return;
        }
    }
    ZvObject_Free(s);
}

int unicode_compare(ZvUnicodeInstance* a, ZvUnicodeInstance* b) {
    Zv_ssize_t n = a->length < b->length ? a->length : b->length;
    const ZvCodeUnit* x = a->units;
    const ZvCodeUnit* y = b->units;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    if (a->length == b->length) return 0;
    return a->length < b->length ? -1 : 1;
}

Zv_hash_t unicode_hash(ZvObject* self) {
    ZvUnicodeInstance* s = as_str(self);
    if (s->hash != -1) return s->hash;
    return s->hash = units_hash(s->units, (size_t)s->length);
}

ZvObject* unicode_str(ZvObject* self) {
    if (ZvUnicode_CheckExact(self)) {
        Zv_INCREF(self);
        return self;
    }
    return ZvUnicodeUCS2_FromUnicode(str_units(self), str_length(self));
}

}  // namespace

ZvObject* str_empty_borrowed() { return reinterpret_cast<ZvObject*>(unicode_empty); }

ZvObject* interned_dict_borrowed() { return interned; }
void drop_interned_dict() { Zv_CLEAR(interned); }

BloomMask bloom_linebreak = 0;

BloomMask make_bloom_mask(const ZvCodeUnit* units, Zv_ssize_t count) {
    BloomMask mask = 0;
    for (Zv_ssize_t i = 0; i < count; ++i) mask |= bloom_bit(units[i]);
    return mask;
}

int unicode_member(ZvCodeUnit unit, const ZvCodeUnit* units, Zv_ssize_t count) {
    for (Zv_ssize_t i = 0; i < count; ++i)
        if (units[i] == unit) return 1;
    return 0;
}

// The one-unit str of a unit below 256, made on first use.
ZvObject* str_latin1_char(ZvCodeUnit u) {
    ZvUnicodeInstance* s = unicode_latin1[u];
    if (!s) {
        ZvObject* made = _ZvUnicode_New(1);
        if (!made) return nullptr;
        str_units(made)[0] = u;
        s = unicode_latin1[u] = as_str(made);
    }
    Zv_INCREF(s);
    return reinterpret_cast<ZvObject*>(s);
}

}  // namespace zv

using namespace zv;

namespace zv {
namespace {

// The fields of a new str of length units (terminated, not yet hashed or interned) whose
// header is already set.
inline ZvObject* init_str_fields(ZvUnicodeInstance* s, ZvCodeUnit* units, Zv_ssize_t length) {
    s->units = units;
    units[0] = 0;
    units[length] = 0;
    s->length = length;
    s->hash = -1;
    s->interned = ZV_STR_NOT_INTERNED;
    s->utf8_bytes = nullptr;
    return reinterpret_cast<ZvObject*>(s);
}

// Sets up a block as a str of length inline units.
inline ZvObject* init_inline_str(ZvUnicodeInstance* s, Zv_ssize_t length) {
    s->ob_base.type = &ZvUnicode_Type;
    _Zv_NewReference(reinterpret_cast<ZvObject*>(s));
    return init_str_fields(s, inline_units(s), length);
}

// _ZvUnicode_New for the lengths its inline path leaves: 0, above kRecycleMaxUnits, and
// the errors.
[[gnu::noinline]] ZvObject* unicode_new_other(Zv_ssize_t length) {
    if (length == 0 && unicode_empty) {
        Zv_INCREF(unicode_empty);
        return reinterpret_cast<ZvObject*>(unicode_empty);
    }
    if ((size_t)length > (size_t)ZV_UNICODE_MAX_LENGTH) return ZvErr_NoMemory();
    ZvUnicodeInstance* s;
    if (length <= kInlineMax) {
        s = static_cast<ZvUnicodeInstance*>(ZvObject_Malloc(inline_block_bytes(length)));
        if (!s) return ZvErr_NoMemory();
        return init_inline_str(s, length);
    }
    // The header is set only once the buffer is had, so a failure frees a bare block.
    // The record block is as large as an inline str's of no units (see has_inline_units).
    if (free_list) {
        s = free_list;
        free_list = free_link(s);
        --numfree;
    } else {
        s = static_cast<ZvUnicodeInstance*>(ZvObject_Malloc(inline_block_bytes(0)));
        if (!s) return ZvErr_NoMemory();
    }
    auto* units = static_cast<ZvCodeUnit*>(ZvObject_Malloc((size_t)(length + 1) * sizeof(ZvCodeUnit)));
    if (!units) {
        ZvErr_NoMemory();
        ZvObject_Free(s);
        return nullptr;
    }
    ZvObject_Init(reinterpret_cast<ZvObject*>(s), &ZvUnicode_Type);
    return init_str_fields(s, units, length);
}

}  // namespace
}  // namespace zv

extern "C" {

ZvObject* _ZvUnicode_New(Zv_ssize_t length) {
    if ((size_t)length - 1 < (size_t)kRecycleMaxUnits) [[likely]] {
        size_t c = block_class(length) - kFirstClass;
        ZvUnicodeInstance* s = free_blocks[c];
        if (s) {
            free_blocks[c] = free_link(s);
            --numfree_blocks[c];
        } else {
            s = static_cast<ZvUnicodeInstance*>(ZvObject_Malloc(inline_block_bytes(length)));
            if (!s) return ZvErr_NoMemory();
        }
        return init_inline_str(s, length);
    }
    return unicode_new_other(length);
}

int _ZvUnicode_Resize(ZvObject** pstr, Zv_ssize_t length) {
    // Growth inside the block of a private str with inline units (in-place concatenation):
    // what the steps below come to for it.
    if (pstr && *pstr && Zv_REFCNT(*pstr) == 1) {
        ZvUnicodeInstance* s = as_str(*pstr);
        if (s->length >= 2 && length > s->length && has_inline_units(s) && fits_inline(s, length)) {
            s->units[length] = 0;
            s->length = length;
            Zv_CLEAR(s->utf8_bytes);
            s->hash = -1;
            return 0;
        }
    }
    if (!pstr || !*pstr || !ZvUnicode_Check(*pstr) || Zv_REFCNT(*pstr) != 1 || length < 0) {
        _ZvErr_BadInternalCall(kSourceName, __LINE__);
        return -1;
    }
    ZvUnicodeInstance* s = as_str(*pstr);
    if ((size_t)length > (size_t)ZV_UNICODE_MAX_LENGTH) {
        ZvErr_NoMemory();
        return -1;
    }
    if (s->length != length && (s == unicode_empty || s->length == 1)) {
        ZvObject* fresh = _ZvUnicode_New(length);
        if (!fresh) return -1;
        Zv_ssize_t keep = s->length < length ? s->length : length;
        std::memcpy(str_units(fresh), s->units, (size_t)keep * sizeof(ZvCodeUnit));
        Zv_DECREF(*pstr);
        *pstr = fresh;
        return 0;
    }
    // Text built in a separate buffer and cut down to a length that fits inline is moved
    // into a new record with inline units; only the caller can see the str.
    if (length < s->length && length >= 1 && length <= kInlineMax && ZvUnicode_CheckExact(*pstr) &&
        !has_inline_units(s) && s->interned == ZV_STR_NOT_INTERNED) {
        ZvObject* fresh = _ZvUnicode_New(length);
        if (!fresh) return -1;
        std::memcpy(str_units(fresh), s->units, (size_t)length * sizeof(ZvCodeUnit));
        Zv_DECREF(*pstr);
        *pstr = fresh;
        return 0;
    }
    return unicode_resize(s, length);
}

int ZvUnicodeUCS2_Resize(ZvObject** pstr, Zv_ssize_t length) { return _ZvUnicode_Resize(pstr, length); }

ZvCodeUnit ZvUnicodeUCS2_GetMax(void) { return 0xFFFF; }

void _ZvUnicodeUCS2_Init(void) {
    static const ZvCodeUnit linebreak[] = {0x000A, 0x000D, 0x001C, 0x001D,
                                           0x001E, 0x0085, 0x2028, 0x2029};
    free_list = nullptr;
    numfree = 0;
    for (size_t c = 0; c < kClassCount; ++c) {
        free_blocks[c] = nullptr;
        numfree_blocks[c] = 0;
    }
    ZvObject* empty = _ZvUnicode_New(0);
    if (!empty) return;
    unicode_empty = as_str(empty);
    for (auto& slot : unicode_latin1) slot = nullptr;
    if (ZvType_Ready(&ZvUnicode_Type) < 0) Zv_FatalError("Can't initialize 'unicode'");
    if (ZvType_Ready(&ZvEncodingMap_Type) < 0) Zv_FatalError("Can't initialize encoding map type");
    bloom_linebreak = make_bloom_mask(linebreak, 8);
}

int ZvUnicodeUCS2_ClearFreelist(void) {
    int freed = numfree;
    while (free_list) {
        ZvUnicodeInstance* s = free_list;
        free_list = free_link(s);
        ZvObject_Free(s);
        --numfree;
    }
    for (size_t c = 0; c < kClassCount; ++c) {
        freed += numfree_blocks[c];
        while (free_blocks[c]) {
            ZvUnicodeInstance* s = free_blocks[c];
            free_blocks[c] = free_link(s);
            ZvObject_Free(s);
        }
        numfree_blocks[c] = 0;
    }
    return freed;
}

void _ZvUnicodeUCS2_Fini(void) {
    Zv_CLEAR(unicode_empty);
    for (auto& slot : unicode_latin1) Zv_CLEAR(slot);
    ZvUnicodeUCS2_ClearFreelist();
}

// ---- Basic value slots ------------------------------------------------------------------

ZvObject* ZvUnicodeUCS2_RichCompare(ZvObject* a, ZvObject* b, int op) {
    if (!ZvUnicode_Check(a) || !ZvUnicode_Check(b)) Zv_RETURN_NOTIMPLEMENTED;
    ZvUnicodeInstance* x = as_str(a);
    ZvUnicodeInstance* y = as_str(b);
    if (x->length != y->length) {
        if (op == ZV_CMP_EQUAL) return ZvBool_FromLong(0);
        if (op == ZV_CMP_NOT_EQUAL) return ZvBool_FromLong(1);
    }
    int c = a == b ? 0 : unicode_compare(x, y);
    long r;
    switch (op) {
    case ZV_CMP_LESS: r = c == -1; break;
    case ZV_CMP_LESS_EQUAL: r = c <= 0; break;
    case ZV_CMP_EQUAL: r = c == 0; break;
    case ZV_CMP_NOT_EQUAL: r = c != 0; break;
    case ZV_CMP_GREATER: r = c == 1; break;
    case ZV_CMP_GREATER_EQUAL: r = c >= 0; break;
    default: ZvErr_BadArgument(); return nullptr;
    }
    return ZvBool_FromLong(r);
}

int ZvUnicodeUCS2_Compare(ZvObject* a, ZvObject* b) {
    if (ZvUnicode_Check(a) && ZvUnicode_Check(b)) return unicode_compare(as_str(a), as_str(b));
    ZvErr_Format(ZvExc_TypeError, "Can't compare %.100s and %.100s", Zv_TYPE(a)->tp_name,
                 Zv_TYPE(b)->tp_name);
    return -1;
}

int ZvUnicode_CompareWithASCIIString(ZvObject* str, const char* cstr) {
    ZvUnicodeInstance* s = as_str(str);
    const ZvCodeUnit* p = s->units;
    Zv_ssize_t i = 0;
    for (; p[i] && cstr[i]; ++i) {
        if (p[i] != (ZvCodeUnit)(signed char)cstr[i])
            return (int)p[i] < (int)(signed char)cstr[i] ? -1 : 1;
    }
    if (i != s->length) return 1;  // stopped at an embedded U+0000: the str is longer
    if (p[i]) return 1;
    if (cstr[i]) return -1;
    return 0;
}

// ---- Interning --------------------------------------------------------------------------

// Enters s, an exact str not interned (one reference, taken over) of hash hash, in the
// interned table at ep, the entry the table's search for it gave. A table that cannot
// take s leaves it as it is.
static ZvObject* intern_at(ZvObject* s, Zv_hash_t hash, ZvDictEntry* ep) {
    Zv_INCREF(s);
    if (dict_store_found(interned, ep, s, hash, s) < 0) {
        ZvErr_Clear();
        return s;
    }
    // The table's two references are not counted, so the str dies with its last user.
    s->refcount -= 2;
    as_str(s)->interned = ZV_STR_INTERNED_MORTAL;
    return s;
}

// The interned str equal to the exact str s, which is not interned itself (one reference,
// taken over); hash is its hash. One search finds the equal str or the place for s: the
// table's keys are exact strs, whose comparisons run no code and leave a pending
// exception alone. A table that cannot take s leaves it as it is.
static ZvObject* intern_str(ZvObject* s, Zv_hash_t hash) {
    ZvDictEntry* ep = dict_lookup_entry(interned, s, hash);
    if (ep && ep->value) {
        ZvObject* canonical = ep->value;
        Zv_INCREF(canonical);
        Zv_DECREF(s);
        return canonical;
    }
    if (!ep) {
        ZvErr_Clear();
        return s;
    }
    return intern_at(s, hash, ep);
}

void ZvUnicode_InternInPlace(ZvObject** pstr) {
    ZvObject* s = pstr ? *pstr : nullptr;
    if (!s || !ZvUnicode_Check(s)) Zv_FatalError("ZvUnicode_InternInPlace: unicode strings only please!");
    if (!ZvUnicode_CheckExact(s) || as_str(s)->interned) return;
    if (!interned) {
        // Start-up alone interns over a thousand names: the table starts at the size they need.
        interned = _ZvDict_NewPresized(1024);
        if (!interned) {
            ZvErr_Clear();
            return;
        }
    }
    Zv_hash_t hash = dict_key_hash(s);
    if (hash == -1) {
        ZvErr_Clear();
        return;
    }
    *pstr = intern_str(s, hash);
}

void ZvUnicode_InternImmortal(ZvObject** pstr) {
    ZvUnicode_InternInPlace(pstr);
    ZvUnicodeInstance* s = as_str(*pstr);
    if (s->interned == ZV_STR_INTERNED_MORTAL) {
        s->interned = ZV_STR_INTERNED_IMMORTAL;
        Zv_INCREF(*pstr);
    }
}

ZvObject* ZvUnicode_InternFromString(const char* cstr) {
    size_t n;
    Zv_hash_t hash;
    if (interned && ascii_text_hash(cstr, &n, &hash) && n > 0) return zv::intern_ascii_hashed(cstr, n, hash);
    ZvObject* s = ZvUnicodeUCS2_FromString(cstr);
    if (!s) return nullptr;
    ZvUnicode_InternInPlace(&s);
    return s;
}

// ---- The type record --------------------------------------------------------------------

ZvTypeInstance ZvUnicode_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "str",
    .tp_basicsize = sizeof(ZvUnicodeInstance),
    .tp_itemsize = 0,
    .tp_destroy = unicode_dealloc,
    .tp_repr = zv::unicode_repr,
    .tp_number_slots = &zv::unicode_as_number,
    .tp_sequence_slots = &zv::unicode_as_sequence,
    .tp_mapping_slots = &zv::unicode_as_mapping,
    .tp_hash = unicode_hash,
    .tp_str = unicode_str,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_STR_SUBCLASS | ZV_TYPE_HAS_VERSION | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "str(string[, encoding[, errors]]) -> str\n\n"
              "Create a new string object from the given encoded string.\n"
              "encoding defaults to the current default string encoding.\n"
              "errors can be 'strict', 'replace' or 'ignore' and defaults to 'strict'.",
    .tp_richcompare = ZvUnicodeUCS2_RichCompare,
    .tp_iter = zv::unicode_iter,
    .tp_method_entries = zv::unicode_methods,
    .tp_new = zv::unicode_new,
    .tp_free = ZvObject_Free,
};

}  // extern "C"

// Most names are interned already: the str is found by the text, without making one. A
// new name of two or more characters is made from the bytes with the hash already known
// (one character goes through the shared one-character strs) and entered where the search
// ended: making it runs no code that could change the table.
ZvObject* zv::intern_ascii_hashed(const char* text, size_t n, Zv_hash_t hash) {
    ZvDictEntry* slot = nullptr;
    ZvDictEntry* ep = interned ? dict_find_ascii(interned, text, n, hash, &slot) : nullptr;
    if (ep) {
        Zv_INCREF(ep->key);
        return ep->key;
    }
    ZvObject* s;
    if (interned && n >= 2 && n <= (size_t)ZV_SSIZE_T_MAX / 2) {
        if (!(s = _ZvUnicode_New((Zv_ssize_t)n))) return nullptr;
        ZvCodeUnit* u = str_units(s);
        widen_bytes(u, text, n);
        as_str(s)->hash = hash;
        return slot ? intern_at(s, hash, slot) : intern_str(s, hash);
    }
    if (!(s = ZvUnicodeUCS2_FromStringAndSize(text, (Zv_ssize_t)n))) return nullptr;
    ZvUnicode_InternInPlace(&s);
    return s;
}

static_assert(sizeof(ZvUnicodeInstance) == 56);
