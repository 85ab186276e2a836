// The dict hash table: open addressing with a probe sequence driven by the full hash,
// the exact-str and general lookups, growth, clearing, the free list and the native
// interface.
#include <string.h>

#include "zelvan.h"
#include "container_common.hpp"
#include "dictobject.hpp"
#include "str_hash.hpp"
#include "ref.hpp"
#include "obmalloc.hpp"

using zv::Ref;

namespace {

constexpr Zv_ssize_t kMinSize = ZV_DICT_MINSIZE;
constexpr int kPerturbShift = 5;
constexpr int kMaxFreeList = 80;

constinit ZvDictInstance* free_list[kMaxFreeList] = {};
constinit int numfree = 0;

// The deleted-slot marker: a private str recognised by identity, never handed out.
constinit ZvObject* dummy = nullptr;

ZvDictInstance* as_dict(ZvObject* o) { return reinterpret_cast<ZvDictInstance*>(o); }

[[gnu::no_icf]] ZvDictEntry* lookdict(ZvDictInstance* mp, ZvObject* key, Zv_hash_t hash);
constexpr auto lookdict_unicode = &zv::dict_exact_str_lookup;
[[gnu::no_icf]] ZvDictEntry* lookdict_watched(ZvDictInstance* mp, ZvObject* key, Zv_hash_t hash);
constexpr auto lookdict_unicode_watched = &zv::dict_watched_str_lookup;

void empty_to_minsize(ZvDictInstance* mp) {
    memset(mp->small_table, 0, sizeof(mp->small_table));
    mp->used = mp->fill = 0;
    mp->table = mp->small_table;
    mp->mask = kMinSize - 1;
}

#ifdef ZV_STR_NOT_INTERNED
ZvUnicodeInstance* as_str(ZvObject* o) { return reinterpret_cast<ZvUnicodeInstance*>(o); }

// n units at x and y are the same: word by word, never reading past the last unit.
inline bool same_units(const ZvCodeUnit* x, const ZvCodeUnit* y, Zv_ssize_t n) {
    size_t bytes = (size_t)n * sizeof(ZvCodeUnit);
    if (bytes > 32) return memcmp(x, y, bytes) == 0;
    const char* p = reinterpret_cast<const char*>(x);
    const char* q = reinterpret_cast<const char*>(y);
    for (; bytes >= 8; bytes -= 8, p += 8, q += 8) {
        uint64_t a, b;
        memcpy(&a, p, 8);
        memcpy(&b, q, 8);
        if (a != b) return false;
    }
    if (bytes >= 4) {
        uint32_t a, b;
        memcpy(&a, p, 4);
        memcpy(&b, q, 4);
        if (a != b) return false;
        bytes -= 4;
        p += 4;
        q += 4;
    }
    if (bytes) {
        uint16_t a, b;
        memcpy(&a, p, 2);
        memcpy(&b, q, 2);
        if (a != b) return false;
    }
    return true;
}

// The W-sized words at offsets 0 and last are the same in p and q.
template <class W>
[[gnu::always_inline]] inline bool first_and_last_equal(const char* p, const char* q, size_t last) {
    W a, b, c, d;
    memcpy(&a, p, sizeof a);
    memcpy(&b, q, sizeof b);
    memcpy(&c, p + last, sizeof c);
    memcpy(&d, q + last, sizeof d);
    return ((a ^ b) | (c ^ d)) == 0;
}

// same_units for n of at most 8, where both runs are terminated (x[n] == y[n] == 0): two
// loads from each side whatever n is, overlapping where the run is shorter than two loads,
// so that the only branch on n is whether it reaches four units. Keys of mixed lengths
// would otherwise mispredict a branch on n at nearly every lookup.
[[gnu::always_inline]] inline bool short_units_equal(const ZvCodeUnit* x, const ZvCodeUnit* y, size_t n) {
    const char* p = reinterpret_cast<const char*>(x);
    const char* q = reinterpret_cast<const char*>(y);
    // Four to eight units: the first and the last eight bytes.
    if (n >= 4) return first_and_last_equal<uint64_t>(p, q, 2 * n - 8);
    if (n == 0) return true;
    // One to three units and the terminator: four to eight bytes.
    return first_and_last_equal<uint32_t>(p, q, 2 * n - 2);
}

// Equality of two exact strs: it runs no code and cannot fail. A str is equal to itself,
// so short ones are compared whether or not they are the same object (see search_str).
[[gnu::always_inline]] inline bool unicode_eq(ZvObject* aa, ZvObject* bb) {
    ZvUnicodeInstance* a = as_str(aa);
    ZvUnicodeInstance* b = as_str(bb);
    size_t n = (size_t)a->length;
    if (n != (size_t)b->length) return false;
    if (n <= 8) return short_units_equal(a->units, b->units, n);
    return aa == bb || same_units(a->units, b->units, a->length);
}

#else
bool unicode_eq(ZvObject* a, ZvObject* b) { return ZvObject_RichCompareBool(a, b, ZV_CMP_EQUAL) > 0; }
#endif

inline bool is_exact_str(ZvObject* o) { return Zv_TYPE(o) == &ZvUnicode_Type; }

}  // namespace

namespace zv {

constinit uint64_t dict_watched_version = 1;
constinit uint64_t dict_keys_counter = 0;
constinit StrSearchRecord dict_last_str_search = {};

}  // namespace zv

namespace {

using zv::dict_key_hash;

// General lookup: the slot holding key, the slot where it would go, or NULL with the
// error of a comparison. A comparison can run code that changes the table; when the
// table or the compared slot changed, the lookup starts over on the current table.
[[gnu::always_inline]] inline ZvDictEntry* search_general(ZvDictInstance* mp, ZvObject* key, Zv_hash_t hash) {
restart:
    size_t mask = (size_t)mp->mask;
    ZvDictEntry* ep0 = mp->table;
    size_t i = (size_t)hash & mask;
    ZvDictEntry* ep = &ep0[i];
    if (ep->key == nullptr || ep->key == key) return ep;

    ZvDictEntry* freeslot;
    if (ep->key == dummy) {
        freeslot = ep;
    } else {
        if (ep->hash == hash) {
            ZvObject* startkey = ep->key;
            Zv_INCREF(startkey);
            int cmp = ZvObject_RichCompareBool(startkey, key, ZV_CMP_EQUAL);
            Zv_DECREF(startkey);
            if (cmp < 0) return nullptr;
            if (ep0 != mp->table || ep->key != startkey) goto restart;
            if (cmp > 0) return ep;
        }
        freeslot = nullptr;
    }
    for (size_t perturb = (size_t)hash;; perturb >>= kPerturbShift) {
        i = (i << 2) + i + perturb + 1;
        ep = &ep0[i & mask];
        if (ep->key == nullptr) return freeslot == nullptr ? ep : freeslot;
        if (ep->key == key) return ep;
        if (ep->hash == hash && ep->key != dummy) {
            ZvObject* startkey = ep->key;
            Zv_INCREF(startkey);
            int cmp = ZvObject_RichCompareBool(startkey, key, ZV_CMP_EQUAL);
            Zv_DECREF(startkey);
            if (cmp < 0) return nullptr;
            if (ep0 != mp->table || ep->key != startkey) goto restart;
            if (cmp > 0) return ep;
        } else if (ep->key == dummy && freeslot == nullptr) {
            freeslot = ep;
        }
    }
}

// Search of tables whose keys are all exact strs: equality cannot run code, so there is
// no restart. search_str_probe is the whole probe sequence, from the first slot. A slot
// whose hash matches is compared even when it holds the key itself (unicode_eq answers
// that too), so the key's identity is not a branch of its own.
[[gnu::noipa]] ZvDictEntry* search_str_probe(ZvDictInstance* mp, ZvObject* key, Zv_hash_t hash) {
    size_t mask = (size_t)mp->mask;
    ZvDictEntry* ep0 = mp->table;
    size_t i = (size_t)hash & mask;
    ZvDictEntry* ep = &ep0[i];
    ZvObject* k = ep->key;
    if (k == nullptr) return ep;
    ZvDictEntry* freeslot = nullptr;
    if (k == dummy)
        freeslot = ep;
    else if (ep->hash == hash && unicode_eq(k, key))
        return ep;
    for (size_t perturb = (size_t)hash;; perturb >>= kPerturbShift) {
        i = (i << 2) + i + perturb + 1;
        ep = &ep0[i & mask];
        k = ep->key;
        if (k == nullptr) return freeslot == nullptr ? ep : freeslot;
        if (k == dummy) {
            if (freeslot == nullptr) freeslot = ep;
        } else if (ep->hash == hash && unicode_eq(k, key)) {
            return ep;
        }
    }
}

// Most searches end at the first slot: an empty slot, or the key itself or an equal key of
// at most eight units (compared here without a call); for everything else search_str_first
// gives NULL and the search goes on with the probe.
// The key itself goes through the comparison too (a key equals itself): whether the
// stored key is the same object or only an equal one varies from lookup to lookup, and a
// branch on it would be mispredicted. The stored key's units are read at the place of
// inline units (checked against its pointer) so that the read need not wait for the
// record, and the value the caller reads next is fetched while the key is compared.
[[gnu::always_inline]] inline ZvDictEntry* search_str_first(ZvDictInstance* mp, ZvObject* key, Zv_hash_t hash) {
    ZvDictEntry* ep = &mp->table[(size_t)hash & (size_t)mp->mask];
    ZvObject* k = ep->key;
    if (k == nullptr) return ep;
    if (ep->hash == hash && k != dummy) {
        __builtin_prefetch(ep->value);
        ZvUnicodeInstance* a = as_str(k);
        ZvUnicodeInstance* b = as_str(key);
        const ZvCodeUnit* inline_units = reinterpret_cast<const ZvCodeUnit*>(a + 1);
        size_t n = (size_t)a->length;
        if (n == (size_t)b->length && n <= 8 && a->units == inline_units &&
            short_units_equal(inline_units, b->units, n))
            return ep;
        if (k == key) return ep;
    }
    return nullptr;
}

[[gnu::always_inline]] inline ZvDictEntry* search_str(ZvDictInstance* mp, ZvObject* key, Zv_hash_t hash) {
    ZvDictEntry* ep = search_str_first(mp, key, hash);
    return ep != nullptr ? ep : search_str_probe(mp, key, hash);
}

// The lookups a dict can have. The str lookup serves tables whose keys are all exact strs;
// the first key of another type switches the dict to the general lookup for good. The
// watched pair does the same searches at addresses of their own: it marks the dicts the
// global-name caches of the evaluation loop rely on, and every change to the set of keys
// or to the table of such a dict advances zv::dict_watched_version.
[[gnu::no_icf]] ZvDictEntry* lookdict(ZvDictInstance* mp, ZvObject* key, Zv_hash_t hash) {
    return search_general(mp, key, hash);
}

[[gnu::no_icf]] ZvDictEntry* lookdict_watched(ZvDictInstance* mp, ZvObject* key, Zv_hash_t hash) {
    return search_general(mp, key, hash);
}

}  // namespace

namespace zv {

[[gnu::no_icf]] ZvDictEntry* dict_exact_str_lookup(ZvDictInstance* mp, ZvObject* key, Zv_hash_t hash) {
    if (!is_exact_str(key)) [[unlikely]] {
        mp->lookup = lookdict;
        return lookdict(mp, key, hash);
    }
    return search_str(mp, key, hash);
}

[[gnu::no_icf]] ZvDictEntry* dict_watched_str_lookup(ZvDictInstance* mp, ZvObject* key, Zv_hash_t hash) {
    if (!is_exact_str(key)) [[unlikely]] {
        // The caches only trust dicts with str keys: their lookups run no code.
        mp->lookup = lookdict_watched;
        zv::dict_watched_version++;
        return lookdict_watched(mp, key, hash);
    }
    return search_str(mp, key, hash);
}

}  // namespace zv

namespace {

inline bool is_watched(ZvDictInstance* mp) {
    return mp->lookup == lookdict_unicode_watched || mp->lookup == lookdict_watched;
}

// The dict's keys or table are about to change (or have changed): a new stamp of its keys,
// and for a watched dict a new watched version.
inline void keys_changed(ZvDictInstance* mp) {
    zv::dict_keys_restamp(mp);
    if (is_watched(mp)) [[unlikely]]
        zv::dict_watched_version++;
}

[[gnu::always_inline]] inline void maintain_tracking(ZvDictInstance* mp, ZvObject* key, ZvObject* value) {
    ZvObject* op = reinterpret_cast<ZvObject*>(mp);
    if (!_ZvObject_GC_IS_TRACKED(op) && (zv::may_be_tracked(key) || zv::may_be_tracked(value)))
        _ZvObject_GC_TRACK(op);
}

// Stores value, taking over one reference to it, under key at ep, the entry the search for
// key gave (NULL: the search failed). With KeyOwned the caller's reference to key is taken
// over too (released when the key is already there); without it the dict takes a
// reference of its own only when it adds the key. Never resizes.
template <bool KeyOwned>
int store_found(ZvDictInstance* mp, ZvDictEntry* ep, ZvObject* key, Zv_hash_t hash, ZvObject* value) {
    if (ep == nullptr) {
        if constexpr (KeyOwned) Zv_DECREF(key);
        Zv_DECREF(value);
        return -1;
    }
    maintain_tracking(mp, key, value);
    if (ep->value != nullptr) {
        ZvObject* old_value = ep->value;
        ep->value = value;
        Zv_DECREF(old_value);
        if constexpr (KeyOwned) Zv_DECREF(key);
    } else {
        keys_changed(mp);
        if (ep->key == nullptr) {
            mp->fill++;
        } else {
            Zv_DECREF(dummy);
        }
        if constexpr (!KeyOwned) Zv_INCREF(key);
        ep->key = key;
        ep->hash = hash;
        ep->value = value;
        mp->used++;
    }
    return 0;
}

// Takes over one reference each to key and value. Never resizes.
int insertdict(ZvDictInstance* mp, ZvObject* key, Zv_hash_t hash, ZvObject* value) {
    return store_found<true>(mp, mp->lookup(mp, key, hash), key, hash, value);
}

// For rebuilding a table that has no deleted slots and cannot already hold the key.
void insertdict_clean(ZvDictInstance* mp, ZvObject* key, Zv_hash_t hash, ZvObject* value) {
    maintain_tracking(mp, key, value);
    size_t mask = (size_t)mp->mask;
    ZvDictEntry* ep0 = mp->table;
    size_t i = (size_t)hash & mask;
    ZvDictEntry* ep = &ep0[i];
    for (size_t perturb = (size_t)hash; ep->key != nullptr; perturb >>= kPerturbShift) {
        i = (i << 2) + i + perturb + 1;
        ep = &ep0[i & mask];
    }
    mp->fill++;
    ep->key = key;
    ep->hash = hash;
    ep->value = value;
    mp->used++;
}

int dictresize(ZvDictInstance* mp, Zv_ssize_t minused) {
    Zv_ssize_t newsize;
    for (newsize = kMinSize; newsize <= minused && newsize > 0; newsize <<= 1) {
    }
    if (newsize <= 0) {
        ZvErr_NoMemory();
        return -1;
    }
    ZvDictEntry* oldtable = mp->table;
    bool is_oldtable_malloced = oldtable != mp->small_table;
    size_t oldsize = (size_t)mp->mask + 1;
    ZvDictEntry small_copy[kMinSize];
    ZvDictEntry* newtable;
    if (newsize == kMinSize) {
        newtable = mp->small_table;
        if (newtable == oldtable) {
            if (mp->fill == mp->used) return 0;
            // Deleted slots in the inline table: rebuild from a copy of it.
            memcpy(small_copy, oldtable, sizeof(small_copy));
            oldtable = small_copy;
        }
    } else {
        if ((size_t)newsize > (size_t)ZV_SSIZE_T_MAX / sizeof(ZvDictEntry)) {
            ZvErr_NoMemory();
            return -1;
        }
        newtable = static_cast<ZvDictEntry*>(zv::obmalloc::table_alloc((size_t)newsize * sizeof(ZvDictEntry)));
        if (newtable == nullptr) {
            ZvErr_NoMemory();
            return -1;
        }
    }
    keys_changed(mp);
    mp->table = newtable;
    mp->mask = newsize - 1;
    if (newtable == mp->small_table) memset(newtable, 0, sizeof(mp->small_table));
    Zv_ssize_t i = mp->fill;
    mp->used = 0;
    mp->fill = 0;
    for (ZvDictEntry* ep = oldtable; i > 0; ep++) {
        if (ep->value != nullptr) {
            --i;
            insertdict_clean(mp, ep->key, ep->hash, ep->value);
        } else if (ep->key != nullptr) {
            --i;
            Zv_DECREF(ep->key);  // the marker
        }
    }
    if (is_oldtable_malloced) zv::obmalloc::table_free(oldtable, oldsize * sizeof(ZvDictEntry));
    return 0;
}

[[gnu::noinline, gnu::cold]] void set_key_error(ZvObject* arg) {
    ZvObject* tup = ZvTuple_Pack(1, arg);
    if (tup == nullptr) return;
    ZvErr_SetObject(ZvExc_KeyError, tup);
    Zv_DECREF(tup);
}

ZvObject* bad_call() {
    ZV_BAD_INTERNAL_CALL();
    return nullptr;
}

// ---- Type slots (the dict type's own methods and views build on these) -----------------

void dict_dealloc(ZvObject* obj) {
    ZvDictInstance* mp = as_dict(obj);
    _ZvObject_GC_UnTrack(obj);
    ZV_TRASHCAN_BEGIN(obj)
    // The loop that asks ahead for searches reads the dict of the last one.
    if (zv::dict_last_str_search.dict == obj) zv::dict_last_str_search.dict = nullptr;
    keys_changed(mp);
    Zv_ssize_t fill = mp->fill;
    for (ZvDictEntry* ep = mp->table; fill > 0; ep++) {
        if (ep->key) {
            --fill;
            Zv_DECREF(ep->key);
            Zv_XDECREF(ep->value);
        }
    }
    if (mp->table != mp->small_table) zv::obmalloc::table_free(mp->table, ((size_t)mp->mask + 1) * sizeof(ZvDictEntry));
    if (numfree < kMaxFreeList && ZvDict_CheckExact(mp))
        free_list[numfree++] = mp;
    else
        Zv_TYPE(mp)->tp_free(obj);
    ZV_TRASHCAN_END;
}

// Visits the key and value of every active slot in table order (the table is read again
// after each visit, as ZvDict_Next would).
int dict_traverse(ZvObject* op, ZvVisitFn visit, void* arg) {
    ZvDictInstance* mp = as_dict(op);
    for (Zv_ssize_t i = 0; i <= mp->mask; ++i) {
        ZvDictEntry* ep = &mp->table[i];
        if (ep->value == nullptr) continue;
        ZvObject* pk = ep->key;
        ZvObject* pv = ep->value;
        Zv_VISIT(pk);
        Zv_VISIT(pv);
    }
    return 0;
}

int dict_tp_clear(ZvObject* op) {
    ZvDict_Clear(op);
    return 0;
}

Zv_ssize_t dict_length(ZvObject* mp) { return as_dict(mp)->used; }

ZvObject* dict_subscript(ZvObject* mp, ZvObject* key) {
    Zv_hash_t hash = dict_key_hash(key);
    if (hash == -1) return nullptr;
    ZvDictEntry* ep = as_dict(mp)->lookup(as_dict(mp), key, hash);
    if (ep == nullptr) return nullptr;
    if (ep->value == nullptr) {
        // A subclass may supply the value of an absent key; an exact dict never asks.
        if (!ZvDict_CheckExact(mp)) {
            static ZvObject* missing_name = nullptr;
            ZvObject* missing = _ZvObject_LookupSpecial(mp, "__missing__", &missing_name);
            if (missing != nullptr) {
                ZvObject* res = ZvObject_CallFunctionObjArgs(missing, key, nullptr);
                Zv_DECREF(missing);
                return res;
            }
            if (ZvErr_Occurred()) return nullptr;
        }
        set_key_error(key);
        return nullptr;
    }
    Zv_INCREF(ep->value);
    return ep->value;
}

int dict_ass_sub(ZvObject* mp, ZvObject* v, ZvObject* w) {
    if (w == nullptr) return ZvDict_DelItem(mp, v);
    return ZvDict_SetItem(mp, v, w);
}

constinit ZvSequenceSlots dict_as_sequence = {
    .sq_contains = ZvDict_Contains,
};

constinit ZvMappingSlots dict_as_mapping = {
    .mp_len = dict_length,
    .mp_getitem = dict_subscript,
    .mp_setitem = dict_ass_sub,
};

}  // namespace

extern "C" {

ZvTypeInstance ZvDict_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "dict",
    .tp_basicsize = sizeof(ZvDictInstance),
    .tp_itemsize = 0,
    .tp_destroy = dict_dealloc,
    .tp_repr = zv::dict_repr,
    .tp_sequence_slots = &dict_as_sequence,
    .tp_mapping_slots = &dict_as_mapping,
    .tp_hash = ZvObject_HashNotImplemented,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DICT_SUBCLASS | ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "dict() -> new empty dictionary\n"
              "dict(mapping) -> new dictionary initialized from a mapping object's\n"
              "    (key, value) pairs\n"
              "dict(iterable) -> new dictionary initialized as if via:\n"
              "    d = {}\n"
              "    for k, v in iterable:\n"
              "        d[k] = v\n"
              "dict(**kwargs) -> new dictionary initialized with the name=value pairs\n"
              "    in the keyword argument list.  For example:  dict(one=1, two=2)",
    .tp_visit_refs = dict_traverse,
    .tp_clear_refs = dict_tp_clear,
    .tp_richcompare = zv::dict_richcompare,
    .tp_iter = zv::dict_iter,
    .tp_method_entries = zv::dict_methods,
    .tp_init = zv::dict_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = zv::dict_new,
    .tp_free = ZvObject_GC_Del,
};

ZvObject* ZvDict_New(void) {
    if (dummy == nullptr) {
        dummy = ZvUnicodeUCS2_FromString("<dummy key>");
        if (dummy == nullptr) return nullptr;
    }
    ZvDictInstance* mp;
    if (numfree) {
        mp = free_list[--numfree];
        _Zv_NewReference(reinterpret_cast<ZvObject*>(mp));
        if (mp->fill) {
            empty_to_minsize(mp);
        } else {
            mp->table = mp->small_table;
            mp->mask = kMinSize - 1;
        }
    } else {
        mp = ZvObject_GC_New(ZvDictInstance, &ZvDict_Type);
        if (mp == nullptr) return nullptr;
        empty_to_minsize(mp);
    }
    mp->lookup = lookdict_unicode;
    zv::dict_keys_restamp(mp);
    return reinterpret_cast<ZvObject*>(mp);
}

ZvObject* _ZvDict_NewPresized(Zv_ssize_t minused) {
    ZvObject* op = ZvDict_New();
    if (minused > 5 && op != nullptr && dictresize(as_dict(op), minused) == -1) {
        Zv_DECREF(op);
        return nullptr;
    }
    return op;
}

ZvObject* ZvDict_GetItem(ZvObject* op, ZvObject* key) {
    if (!ZvDict_Check(op)) return nullptr;
    ZvDictInstance* mp = as_dict(op);
    Zv_hash_t hash = dict_key_hash(key);
    if (hash == -1) {
        ZvErr_Clear();
        return nullptr;
    }
    ZvDictEntry* ep;
    ZvThreadState* tstate = _ZvThreadState_Current;
    if (tstate != nullptr && tstate->error_type != nullptr) {
        // Keep the pending exception; whatever the lookup raises is dropped.
        ZvObject *err_type, *err_value, *err_tb;
        ZvErr_Fetch(&err_type, &err_value, &err_tb);
        ep = mp->lookup(mp, key, hash);
        ZvErr_Restore(err_type, err_value, err_tb);
        if (ep == nullptr) return nullptr;
    } else {
        ep = mp->lookup(mp, key, hash);
        if (ep == nullptr) {
            ZvErr_Clear();
            return nullptr;
        }
    }
    return ep->value;
}

ZvObject* ZvDict_GetItemWithError(ZvObject* op, ZvObject* key) {
    if (op == nullptr || !ZvDict_Check(op)) return bad_call();
    Zv_hash_t hash = dict_key_hash(key);
    if (hash == -1) return nullptr;
    ZvDictEntry* ep = as_dict(op)->lookup(as_dict(op), key, hash);
    return ep == nullptr ? nullptr : ep->value;
}

int ZvDict_SetItem(ZvObject* op, ZvObject* key, ZvObject* value) {
    if (op == nullptr || !ZvDict_Check(op)) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    Zv_hash_t hash = dict_key_hash(key);
    if (hash == -1) return -1;
    Zv_INCREF(value);
    return zv::dict_set_item_taking(op, key, hash, value);
}

int ZvDict_DelItem(ZvObject* op, ZvObject* key) {
    if (op == nullptr || !ZvDict_Check(op)) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    Zv_hash_t hash = dict_key_hash(key);
    if (hash == -1) return -1;
    ZvDictInstance* mp = as_dict(op);
    ZvDictEntry* ep = mp->lookup(mp, key, hash);
    if (ep == nullptr) return -1;
    if (ep->value == nullptr) {
        set_key_error(key);
        return -1;
    }
    ZvObject* old_key = ep->key;
    keys_changed(mp);
    Zv_INCREF(dummy);
    ep->key = dummy;
    ZvObject* old_value = ep->value;
    ep->value = nullptr;
    mp->used--;
    Zv_DECREF(old_value);
    Zv_DECREF(old_key);
    return 0;
}

void ZvDict_Clear(ZvObject* op) {
    if (!ZvDict_Check(op)) return;
    ZvDictInstance* mp = as_dict(op);
    ZvDictEntry* table = mp->table;
    bool table_is_malloced = table != mp->small_table;
    size_t table_bytes = ((size_t)mp->mask + 1) * sizeof(ZvDictEntry);
    Zv_ssize_t fill = mp->fill;
    ZvDictEntry small_copy[kMinSize];
    keys_changed(mp);
    // Empty the dict first: releasing a key or value can run code that looks at it.
    if (table_is_malloced) {
        empty_to_minsize(mp);
    } else if (fill > 0) {
        memcpy(small_copy, table, sizeof(small_copy));
        table = small_copy;
        empty_to_minsize(mp);
    }
    for (ZvDictEntry* ep = table; fill > 0; ++ep) {
        if (ep->key) {
            --fill;
            Zv_DECREF(ep->key);
            Zv_XDECREF(ep->value);
        }
    }
    if (table_is_malloced) zv::obmalloc::table_free(table, table_bytes);
}

int _ZvDict_Next(ZvObject* op, Zv_ssize_t* ppos, ZvObject** pkey, ZvObject** pvalue, Zv_hash_t* phash) {
    if (!ZvDict_Check(op)) return 0;
    Zv_ssize_t i = *ppos;
    if (i < 0) return 0;
    ZvDictEntry* ep = as_dict(op)->table;
    Zv_ssize_t mask = as_dict(op)->mask;
    while (i <= mask && ep[i].value == nullptr) i++;
    *ppos = i + 1;
    if (i > mask) return 0;
    if (phash) *phash = ep[i].hash;
    if (pkey) *pkey = ep[i].key;
    if (pvalue) *pvalue = ep[i].value;
    return 1;
}

int ZvDict_Next(ZvObject* op, Zv_ssize_t* ppos, ZvObject** pkey, ZvObject** pvalue) {
    return _ZvDict_Next(op, ppos, pkey, pvalue, nullptr);
}

Zv_ssize_t ZvDict_Size(ZvObject* mp) {
    if (mp == nullptr || !ZvDict_Check(mp)) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    return as_dict(mp)->used;
}

}  // extern "C"

namespace {

enum class Part { Keys, Values, Items };

ZvObject* dict_list(ZvObject* op, Part part) {
    if (op == nullptr || !ZvDict_Check(op)) return bad_call();
    ZvDictInstance* mp = as_dict(op);
    for (;;) {
        Zv_ssize_t n = mp->used;
        Ref v = Ref::steal(ZvList_New(n));
        if (!v) return nullptr;
        if (part == Part::Items) {
            for (Zv_ssize_t i = 0; i < n; i++) {
                ZvObject* item = ZvTuple_New(2);
                if (item == nullptr) return nullptr;
                ZvList_SET_ITEM(v.get(), i, item);
            }
        }
        // The allocations above can run a collection, and that can run code that
        // changes the dict.
        if (n != mp->used) continue;
        ZvDictEntry* ep = mp->table;
        Zv_ssize_t mask = mp->mask;
        for (Zv_ssize_t i = 0, j = 0; i <= mask; i++) {
            if (ep[i].value == nullptr) continue;
            if (part == Part::Items) {
                ZvObject* item = ZvList_GET_ITEM(v.get(), j);
                Zv_INCREF(ep[i].key);
                Zv_INCREF(ep[i].value);
                ZvTuple_SET_ITEM(item, 0, ep[i].key);
                ZvTuple_SET_ITEM(item, 1, ep[i].value);
            } else {
                ZvObject* o = part == Part::Keys ? ep[i].key : ep[i].value;
                Zv_INCREF(o);
                ZvList_SET_ITEM(v.get(), j, o);
            }
            j++;
        }
        return v.release();
    }
}

}  // namespace

extern "C" {

ZvObject* ZvDict_Keys(ZvObject* mp) { return dict_list(mp, Part::Keys); }
ZvObject* ZvDict_Values(ZvObject* mp) { return dict_list(mp, Part::Values); }
ZvObject* ZvDict_Items(ZvObject* mp) { return dict_list(mp, Part::Items); }

int ZvDict_Contains(ZvObject* op, ZvObject* key) {
    Zv_hash_t hash = dict_key_hash(key);
    if (hash == -1) return -1;
    ZvDictEntry* ep = as_dict(op)->lookup(as_dict(op), key, hash);
    if (ep == nullptr) return -1;
    return ep->value != nullptr;
}

int _ZvDict_Contains(ZvObject* op, ZvObject* key, Zv_hash_t hash) {
    ZvDictEntry* ep = as_dict(op)->lookup(as_dict(op), key, hash);
    if (ep == nullptr) return -1;
    return ep->value != nullptr;
}

ZvObject* ZvDict_GetItemString(ZvObject* v, const char* key) {
    // A dict whose keys are all strs is searched by the text itself.
    size_t n;
    Zv_hash_t hash;
    if (ZvDict_Check(v) && zv::dict_has_str_lookup(as_dict(v)) && zv::ascii_text_hash(key, &n, &hash)) {
        ZvDictEntry* ep = zv::dict_find_ascii(v, key, n, hash);
        return ep ? ep->value : nullptr;
    }
    ZvObject* kv = ZvUnicodeUCS2_FromString(key);
    if (kv == nullptr) return nullptr;
    ZvObject* rv = ZvDict_GetItem(v, kv);
    Zv_DECREF(kv);
    return rv;
}

int ZvDict_SetItemString(ZvObject* v, const char* key, ZvObject* item) {
    ZvObject* kv = ZvUnicode_InternFromString(key);
    if (kv == nullptr) return -1;
    int err = ZvDict_SetItem(v, kv, item);
    Zv_DECREF(kv);
    return err;
}

int ZvDict_DelItemString(ZvObject* v, const char* key) {
    ZvObject* kv = ZvUnicodeUCS2_FromString(key);
    if (kv == nullptr) return -1;
    int err = ZvDict_DelItem(v, kv);
    Zv_DECREF(kv);
    return err;
}

void _ZvDict_MaybeUntrack(ZvObject* op) {
    if (!ZvDict_CheckExact(op) || !_ZvObject_GC_IS_TRACKED(op)) return;
    ZvDictInstance* mp = as_dict(op);
    ZvDictEntry* ep = mp->table;
    for (Zv_ssize_t i = 0; i <= mp->mask; i++) {
        ZvObject* value = ep[i].value;
        if (value == nullptr) continue;
        if (zv::may_be_tracked(value) || zv::may_be_tracked(ep[i].key)) return;
    }
    _ZvObject_GC_UNTRACK(op);
}

void ZvDict_Fini(void) {
    while (numfree) {
        ZvDictInstance* op = free_list[--numfree];
        ZvObject_GC_Del(op);
    }
}

}  // extern "C"

namespace zv {

ZvDictEntry* dict_find_interned_past(ZvDictInstance* mp, ZvObject* key, Zv_hash_t hash) {
    size_t mask = (size_t)mp->mask;
    ZvDictEntry* ep0 = mp->table;
    ZvObject* const deleted = dummy;
    size_t i = (size_t)hash & mask;
    ZvDictEntry* ep = &ep0[i];
    for (size_t perturb = (size_t)hash;; perturb >>= kPerturbShift) {
        if (ep->hash == hash && ep->key != deleted) {
            // Another key of the same hash may equal this one: the table's search decides.
            ep = mp->lookup(mp, key, hash);
            return ep->value != nullptr ? ep : nullptr;
        }
        i = (i << 2) + i + perturb + 1;
        ep = &ep0[i & mask];
        ZvObject* k = ep->key;
        if (k == key) return ep->value != nullptr ? ep : nullptr;
        if (k == nullptr) return nullptr;
    }
}

namespace {

// The value of ep (a search's result) as a new reference, or dflt's for a key not there.
inline ZvObject* new_value_or(ZvDictEntry* ep, ZvObject* dflt) {
    ZvObject* v = ep->value != nullptr ? ep->value : dflt;
    Zv_INCREF(v);
    return v;
}

// The value of ep, the str search's result for key in mp, as a new reference, or dflt's for
// a key not there; the search is kept for a store that follows (see
// dict_entry_searched_before).
inline ZvObject* str_search_value_or(ZvDictInstance* mp, ZvObject* key, ZvDictEntry* ep, ZvObject* dflt) {
    dict_last_str_search = {reinterpret_cast<ZvObject*>(mp), key, ep, dict_keys_stamp(mp)};
    return new_value_or(ep, dflt);
}

// dict_get_default past the first slot of the str search.
[[gnu::noinline]] ZvObject* get_default_probed(ZvDictInstance* mp, ZvObject* key, Zv_hash_t hash, ZvObject* dflt) {
    return str_search_value_or(mp, key, search_str_probe(mp, key, hash), dflt);
}

// dict_get_default for an exact str whose hash is not cached yet: the hash made and kept
// as the str's own hash function does, then the str search.
[[gnu::noinline]] ZvObject* get_default_unhashed(ZvDictInstance* mp, ZvObject* key, ZvObject* dflt) {
    ZvUnicodeInstance* s = as_str(key);
    Zv_hash_t hash = s->hash = units_hash(s->units, (size_t)s->length);
    return str_search_value_or(mp, key, search_str(mp, key, hash), dflt);
}

// dict_get_default for the searches its inline path leaves: other keys and other lookups.
[[gnu::noinline]] ZvObject* get_default_other(ZvDictInstance* mp, ZvObject* key, ZvObject* dflt) {
    Zv_hash_t hash = dict_key_hash(key);
    if (hash == -1) return nullptr;
    ZvDictEntry* ep = mp->lookup(mp, key, hash);
    return ep != nullptr ? new_value_or(ep, dflt) : nullptr;
}

}  // namespace

ZvObject* dict_get_default(ZvObject* d, ZvObject* key, ZvObject* dflt) {
    ZvDictInstance* mp = as_dict(d);
    // An exact str key in a dict of str keys: the str search without a call when the hash
    // is cached and the search ends at the first slot (the dict's lookup would test the
    // key's type again).
    if (is_exact_str(key) && mp->lookup == lookdict_unicode) [[likely]] {
        Zv_hash_t hash = as_str(key)->hash;
        if (hash == -1) [[unlikely]]
            return get_default_unhashed(mp, key, dflt);
        if (ZvDictEntry* ep = search_str_first(mp, key, hash)) [[likely]]
            return str_search_value_or(mp, key, ep, dflt);
        return get_default_probed(mp, key, hash, dflt);
    }
    return get_default_other(mp, key, dflt);
}

// Out of line: inlined into the evaluation loop, the register pressure there loses the gain.
[[gnu::noinline]] void dict_prefetch_searches_at(ZvDictInstance* mp, ZvObject* const* items, Zv_ssize_t i, Zv_ssize_t n) {
    // Far enough ahead for the slot to arrive before the key is asked for, and the key
    // before its search.
    constexpr Zv_ssize_t kSearchAhead = 8;
    if (i + kSearchAhead < n) {
        ZvObject* k = items[i + kSearchAhead];
        if (Zv_TYPE(k) == &ZvUnicode_Type) {
            Zv_hash_t h = as_str(k)->hash;
            if (h != -1) __builtin_prefetch(&mp->table[(size_t)h & (size_t)mp->mask]);
        }
    }
    if (i + kSearchAhead / 2 < n) {
        ZvObject* k = items[i + kSearchAhead / 2];
        if (Zv_TYPE(k) == &ZvUnicode_Type) {
            Zv_hash_t h = as_str(k)->hash;
            ZvDictEntry* ep = &mp->table[(size_t)h & (size_t)mp->mask];
            if (h != -1 && ep->hash == h && ep->key != nullptr) {
                // The key is compared by its length and its first units, inline after the
                // record for a short str: the span between lies in at most two lines.
                __builtin_prefetch(reinterpret_cast<char*>(ep->key) + offsetof(ZvUnicodeInstance, length));
                __builtin_prefetch(reinterpret_cast<char*>(ep->key) + sizeof(ZvUnicodeInstance) + 7);
                __builtin_prefetch(ep->value);
            }
        }
    }
}

bool dict_entry_has_text_of(const ZvDictEntry* ep, ZvObject* key) {
    return is_exact_str(key) && as_str(key)->hash == ep->hash && unicode_eq(ep->key, key);
}

// After a store into mp, which held n_used entries before it: grows the table only when
// a key was added and it is two-thirds full. Resizing for four times the live entries
// (twice above 50000) keeps rebuilds rare and also drops the deleted slots.
static int grow_if_added(ZvDictInstance* mp, Zv_ssize_t n_used) {
    if (!(mp->used > n_used && mp->fill * 3 >= (mp->mask + 1) * 2)) return 0;
    return dictresize(mp, (mp->used > 50000 ? 2 : 4) * mp->used);
}

int dict_insert(ZvObject* d, ZvObject* key, Zv_hash_t hash, ZvObject* value) {
    ZvDictInstance* mp = as_dict(d);
    Zv_ssize_t n_used = mp->used;
    if (insertdict(mp, key, hash, value) != 0) return -1;
    return grow_if_added(mp, n_used);
}

int dict_store_found(ZvObject* d, ZvDictEntry* ep, ZvObject* key, Zv_hash_t hash, ZvObject* value) {
    ZvDictInstance* mp = as_dict(d);
    Zv_ssize_t n_used = mp->used;
    if (store_found<false>(mp, ep, key, hash, value) != 0) return -1;
    return grow_if_added(mp, n_used);
}

int dict_resize(ZvObject* d, Zv_ssize_t minused) { return dictresize(as_dict(d), minused); }

ZvDictEntry* dict_find_ascii(ZvObject* d, const char* text, size_t n, Zv_hash_t hash, ZvDictEntry** slot) {
    ZvDictInstance* mp = as_dict(d);
    if (slot) *slot = nullptr;
    if (!dict_has_str_lookup(mp)) return nullptr;
    size_t mask = (size_t)mp->mask;
    size_t i = (size_t)hash & mask;
    ZvDictEntry* freeslot = nullptr;
    for (size_t perturb = (size_t)hash;; perturb >>= kPerturbShift) {
        ZvDictEntry* ep = &mp->table[i & mask];
        ZvObject* k = ep->key;
        if (k == nullptr) {
            if (slot) *slot = freeslot ? freeslot : ep;
            return nullptr;
        }
        if (k == dummy) {
            if (!freeslot) freeslot = ep;
        } else if (ep->hash == hash) {
            ZvUnicodeInstance* s = as_str(k);
            if ((size_t)s->length == n && units_equal_bytes(s->units, text, n)) return ep;
        }
        i = (i << 2) + i + perturb + 1;
    }
}

bool dict_watch(ZvDictInstance* d) {
    if (d->lookup == lookdict_unicode) d->lookup = lookdict_unicode_watched;
    return d->lookup == lookdict_unicode_watched;
}

void dict_keys_changed(ZvDictInstance* d) { keys_changed(d); }

bool dict_is_deleted_key(ZvObject* key) { return key == dummy; }

ZvObject* dict_deleted_marker() { return dummy; }

void dict_set_key_error(ZvObject* key) { set_key_error(key); }

}  // namespace zv
