// Building dicts from other objects: merging a dict or any mapping, merging an iterable
// of pairs, and copying.
#include "zelvan.h"
#include "container_common.hpp"
#include "dictobject.hpp"
#include "ref.hpp"

namespace {

using zv::Ref;

ZvDictInstance* as_dict(ZvObject* o) { return reinterpret_cast<ZvDictInstance*>(o); }

// Entries of the dict b into a, with their stored hashes.
int merge_from_dict(ZvObject* a, ZvObject* b, int override) {
    ZvDictInstance* mp = as_dict(a);
    ZvDictInstance* other = as_dict(b);
    if (a == b || other->used == 0) return 0;
    // An empty target cannot hold any of the keys: every entry goes in.
    if (mp->used == 0) override = 1;
    // One resize up front; no growth check runs between the insertions.
    if ((mp->fill + other->used) * 3 >= (mp->mask + 1) * 2) {
        if (zv::dict_resize(a, (mp->used + other->used) * 2) != 0) return -1;
    }
    // b's table is read afresh at every step: comparisons may change it.
    for (Zv_ssize_t i = 0; i <= other->mask; i++) {
        ZvDictEntry* entry = &other->table[i];
        if (entry->value == nullptr) continue;
        if (!override && ZvDict_GetItem(a, entry->key) != nullptr) continue;
        Zv_INCREF(entry->key);
        Zv_INCREF(entry->value);
        if (zv::dict_insert(a, entry->key, entry->hash, entry->value) != 0) return -1;
    }
    return 0;
}

// Keys of any other mapping, each looked up in b.
int merge_from_mapping(ZvObject* a, ZvObject* b, int override) {
    Ref keys = Ref::steal(ZvMapping_Keys(b));
    if (!keys) return -1;
    Ref iter = Ref::steal(ZvObject_GetIter(keys.get()));
    if (!iter) return -1;
    for (;;) {
        Ref key = Ref::steal(ZvIter_Next(iter.get()));
        if (!key) break;
        if (!override && ZvDict_GetItem(a, key.get()) != nullptr) continue;
        Ref value = Ref::steal(ZvObject_GetItem(b, key.get()));
        if (!value) return -1;
        if (ZvDict_SetItem(a, key.get(), value.get()) < 0) return -1;
    }
    return ZvErr_Occurred() ? -1 : 0;
}

}  // namespace

extern "C" {

int ZvDict_Merge(ZvObject* a, ZvObject* b, int override) {
    if (a == nullptr || !ZvDict_Check(a) || b == nullptr) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    return ZvDict_Check(b) ? merge_from_dict(a, b, override) : merge_from_mapping(a, b, override);
}

int ZvDict_Update(ZvObject* a, ZvObject* b) { return ZvDict_Merge(a, b, 1); }

int ZvDict_MergeFromSeq2(ZvObject* d, ZvObject* seq, int override) {
    Ref iter = Ref::steal(ZvObject_GetIter(seq));
    if (!iter) return -1;
    for (Zv_ssize_t i = 0;; i++) {
        Ref item = Ref::steal(ZvIter_Next(iter.get()));
        if (!item) break;
        Ref fast = Ref::steal(ZvSequence_Fast(item.get(), ""));
        if (!fast) {
            if (ZvErr_ExceptionMatches(ZvExc_TypeError))
                ZvErr_Format(ZvExc_TypeError,
                             "cannot convert dictionary update sequence element #%zd to a sequence", i);
            return -1;
        }
        Zv_ssize_t n = ZvSequence_Fast_GET_SIZE(fast.get());
        if (n != 2) {
            ZvErr_Format(ZvExc_ValueError,
                         "dictionary update sequence element #%zd has length %zd; 2 is required", i, n);
            return -1;
        }
        ZvObject* key = ZvSequence_Fast_GET_ITEM(fast.get(), 0);
        ZvObject* value = ZvSequence_Fast_GET_ITEM(fast.get(), 1);
        if (override || ZvDict_GetItem(d, key) == nullptr) {
            if (ZvDict_SetItem(d, key, value) < 0) return -1;
        }
    }
    return ZvErr_Occurred() ? -1 : 0;
}

ZvObject* ZvDict_Copy(ZvObject* o) {
    if (o == nullptr || !ZvDict_Check(o)) {
        ZV_BAD_INTERNAL_CALL();
        return nullptr;
    }
    Ref copy = Ref::steal(ZvDict_New());
    if (!copy || ZvDict_Merge(copy.get(), o, 1) != 0) return nullptr;
    return copy.release();
}

}  // extern "C"
