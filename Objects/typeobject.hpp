// Functions shared by the files of the type type: class creation lives apart from the
// type record that installs it.
#pragma once

#include <cstdint>

#include "zelvan.h"

namespace zv {

// type(x) and type(name, bases, dict): the tp_new of type.
ZvObject* type_new(ZvTypeInstance* metatype, ZvObject* args, ZvObject* kwargs);

// The instance deallocator every class installs.
void subtype_dealloc(ZvObject* self);

// ---- The method cache ---------------------------------------------------------------
// Direct-mapped: entry (version, name) remembers the MRO lookup result of a type whose
// tag is version. Names are owned so that their addresses cannot be reused while an
// entry still remembers them; values are borrowed and only read while the tag is valid.
struct CacheEntry {
    uint32_t version;
    ZvObject* name;
    ZvObject* value;
};

inline constexpr int kCacheBits = 10;
inline constexpr Zv_ssize_t kMaxCacheableName = 100;
extern CacheEntry method_cache[1 << kCacheBits];
// Advanced whenever version tags start again from 0 (ZvType_ClearCache, the tag counter
// wrapping): a tag remembered together with this value names the same state of a type
// only while the value is unchanged.
extern uint32_t type_tag_epoch;
// type_tag_epoch in the high half of a word, kept equal to it (see type_tag_stamp).
extern uint64_t type_tag_era;

// One word for a type and the state of it that its tag names: type_tag_epoch in the high
// half, the tag in the low one. A type whose tag is not valid has tag 0, which is never a
// valid tag, and within an epoch (never 0) each valid tag is handed to one type only: a
// stamp taken while a type's tag was valid equals the stamp of a type exactly while that
// type keeps that tag, and a zeroed stamp equals none.
[[gnu::always_inline]] inline uint64_t type_tag_stamp(ZvTypeInstance* type) {
    return type_tag_era | type->tp_version;
}

inline bool cacheable_name(ZvObject* name) {
    return Zv_TYPE(name) == &ZvUnicode_Type && ZvUnicode_GET_SIZE(name) <= kMaxCacheableName;
}

// Names that differ only in their last character have hashes that differ only in the low
// bits; the multiplicative step carries such differences into the index bits.
inline uint32_t cache_index(uint32_t version, ZvObject* name) {
    auto hash = static_cast<uint64_t>(reinterpret_cast<ZvUnicodeInstance*>(name)->hash);
    uint32_t h = static_cast<uint32_t>(hash) ^ static_cast<uint32_t>(hash >> 32);
    return ((h ^ version) * 0x9E3779B9u) >> (32 - kCacheBits);
}

// _ZvType_Lookup with the cache probe done inline; a miss takes the full lookup.
inline ZvObject* type_lookup(ZvTypeInstance* type, ZvObject* name) {
    if (ZvType_HasFeature(type, ZV_TYPE_VERSION_VALID) && cacheable_name(name)) [[likely]] {
        const CacheEntry& e = method_cache[cache_index(type->tp_version, name)];
        if (e.version == type->tp_version && e.name == name) return e.value;
    }
    return _ZvType_Lookup(type, name);
}

}  // namespace zv

namespace zv {

// The records behind type.__instancecheck__, type.__subclasscheck__ and object.__class__:
// isinstance and issubclass recognise them to skip the generic call when a class keeps
// the inherited behaviour.
extern const ZvMethodEntry* const type_instancecheck_entry;
extern const ZvMethodEntry* const type_subclasscheck_entry;
extern const ZvGetSetEntry* const object_class_entry;

inline bool is_descr_of(ZvObject* descr, ZvTypeInstance* descr_type, const void* entry) {
    return Zv_TYPE(descr) == descr_type && reinterpret_cast<ZvDescrInstance*>(descr)->entry == entry;
}

}  // namespace zv

namespace zv {

// True for the types that builtin_type_call makes from an array: range, str with one
// value and enumerate with one or two.
inline bool array_callable_type(ZvObject* type, int nargs) {
    return type == reinterpret_cast<ZvObject*>(&ZvRange_Type) ||
           (type == reinterpret_cast<ZvObject*>(&ZvUnicode_Type) && nargs == 1) ||
           (type == reinterpret_cast<ZvObject*>(&ZvEnum_Type) && (nargs == 1 || nargs == 2));
}

// type(args...) for an array_callable_type, positional values only: what ZvObject_Call
// would give, including its recursion level, without an argument tuple.
ZvObject* builtin_type_call(ZvObject* type, ZvObject* const* args, int nargs);

// A call of a class made by type that keeps object's __new__ and has its own __init__
// (slot_tp_init), with positional values only: true with *result set (the instance, or
// NULL with an error) when handled here; false, having done nothing, otherwise.
bool class_call_array(ZvObject* callable, ZvObject* const* args, int nargs, ZvObject** result);

}  // namespace zv

namespace zv {

// ZvType_IsSubtype with the walk of a readied type's MRO inline.
inline bool is_subtype(ZvTypeInstance* a, ZvTypeInstance* b) {
    if (ZvObject* mro = a->tp_mro) [[likely]] {
        auto* t = reinterpret_cast<ZvTupleInstance*>(mro);
        for (Zv_ssize_t i = 0, n = ZvTuple_GET_SIZE(mro); i < n; i++) {
            if (t->items[i] == reinterpret_cast<ZvObject*>(b)) return true;
        }
        return false;
    }
    return ZvType_IsSubtype(a, b);
}

}  // namespace zv

namespace zv {

// A method, class-method, member or get-set descriptor (descr_type says which) of owner for
// the record entry, under the interned name the caller holds (a new reference is taken).
ZvObject* descr_new_interned(ZvTypeInstance* descr_type, ZvTypeInstance* owner, const void* entry,
                             ZvObject* interned);

}  // namespace zv

namespace zv {

// Readying a type: stores value (a new reference, taken over in every case) under the
// interned name in the type's dict unless the dict holds the name already and replace is
// false. One search serves the test and the store. 1: stored, 0: the name was there (value
// dropped), -1: error.
int type_dict_add(ZvObject* dict, ZvObject* name, ZvObject* value, bool replace = false);

}  // namespace zv

namespace zv {

// The interned names of the slot table's rows that the readying looks up in every type's
// dict; the table holds them.
struct SlotNames {
    ZvObject* eq;
    ZvObject* hash;
    ZvObject* new_;
};
const SlotNames& slot_names();

}  // namespace zv
