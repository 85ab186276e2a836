// Building dicts from other objects: merging a dict or any mapping, merging an iterable
// of pairs, and copying.
#include "zelvan.h"
#include "container_common.hpp"
#include "dictobject.hpp"
#include "methodobject.hpp"
#include "ref.hpp"

namespace {

using zv::Ref;

// The cast checks nothing, so the callers pass only objects already known to be dicts or instances
// of a subclass.
ZvDictInstance* as_dict(ZvObject* o) { return reinterpret_cast<ZvDictInstance*>(o); }

// Gives back -1 so that a merge can return the call directly; dict_fromkeys discards the number
// and returns NULL.
int changed_size() {
    ZvErr_SetString(ZvExc_RuntimeError, "dictionary changed size during iteration");
    return -1;
}

// Entries of the dict b into a, with their stored hashes.
int merge_from_dict(ZvObject* a, ZvObject* b, int override) {
    ZvDictInstance* mp = as_dict(a);
    ZvDictInstance* other = as_dict(b);
    // Merging a dict into itself would change nothing, and going on would resize the very table
    // the loop reads.
    if (a == b || other->used == 0) return 0;
    // An empty target cannot hold any of the keys: every entry goes in.
    if (mp->used == 0) override = 1;
    // One resize up front, so that the insertions seldom need to grow the table.
    if ((mp->fill + other->used) * 3 >= (mp->mask + 1) * 2) {
        // fill counts deleted slots too (dict_pop lowers used but not fill), so it decides whether
        // room is short, while the request is made from the live entries alone. With mask 7, fill
        // 3 and 3 entries to come, 6 * 3 = 18 reaches 8 * 2 = 16 and the table is resized; with
        // fill 2 it is 15 and the table stays.
        if (zv::dict_resize(a, (mp->used + other->used) * 2) != 0) return -1;
    }
    // b's table is read afresh at every step and its entry held while a is searched:
    // comparisons may change b. One that changes its size ends the merge, which could
    // otherwise chase the entries it adds forever.
    Zv_ssize_t n_other = other->used;
    // i counts slots, not entries, so the walk runs to the mask and passes over the gaps.
    for (Zv_ssize_t i = 0; i <= other->mask; i++) {
        ZvDictEntry* entry = &other->table[i];
        // A null value marks a slot that was never used as well as a deleted one, whose key is the
        // marker; neither may be copied.
        if (entry->value == nullptr) continue;
        ZvObject* key = entry->key;
        ZvObject* value = entry->value;
        Zv_hash_t hash = entry->hash;
        // These two references also pay for dict_insert, which takes over one to each; the branch
        // that skips a present key has to give them back itself.
        Zv_INCREF(key);
        Zv_INCREF(value);
        // Without override a key that a already holds keeps its value. The value found is only
        // tested against NULL, so there is no reference to release for it.
        if (!override && ZvDict_GetItem(a, key) != nullptr) {
            Zv_DECREF(key);
            Zv_DECREF(value);
        } else if (zv::dict_insert(a, key, hash, value) != 0) {
            // dict_insert has already taken over both references, so nothing is released here.
            // Entries merged before the failure stay in a.
            return -1;
        }
        // Tested after either branch, because the search for a present key can run comparisons
        // just as an insertion can.
        if (other->used != n_other) return changed_size();
    }
    return 0;
}

// Keys of any other mapping, each looked up in b.
int merge_from_mapping(ZvObject* a, ZvObject* b, int override) {
    // Only a keys method and subscripting are asked of b, and the keys may come as any iterable
    // object.
    Ref keys = Ref::steal(ZvMapping_Keys(b));
    if (!keys) return -1;
    Ref iter = Ref::steal(ZvObject_GetIter(keys.get()));
    if (!iter) return -1;
    for (;;) {
        Ref key = Ref::steal(ZvIter_Next(iter.get()));
        // NULL ends the loop both at the end of the keys and on an error; the test of
        // ZvErr_Occurred after the loop tells the two apart.
        if (!key) break;
        if (!override && ZvDict_GetItem(a, key.get()) != nullptr) continue;
        // Fetched only once the key is known to be stored, so without override b is never
        // subscripted for a key that a already has.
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
    // An instance of a dict subclass counts as a dict here: its table is read directly, and a keys
    // or __getitem__ method that the subclass defines is not called.
    return ZvDict_Check(b) ? merge_from_dict(a, b, override) : merge_from_mapping(a, b, override);
}

int ZvDict_Update(ZvObject* a, ZvObject* b) { return ZvDict_Merge(a, b, 1); }

// Pairs are stored in the order they come, so override decides which duplicate wins: for ("a", 1)
// then ("a", 2), a nonzero override leaves 2 and zero leaves 1, provided d had no "a" before.
// Pairs stored before a bad element stay in d.
int ZvDict_MergeFromSeq2(ZvObject* d, ZvObject* seq, int override) {
    Ref iter = Ref::steal(ZvObject_GetIter(seq));
    if (!iter) return -1;
    for (Zv_ssize_t i = 0;; i++) {
        Ref item = Ref::steal(ZvIter_Next(iter.get()));
        if (!item) break;
        Ref fast = Ref::steal(ZvSequence_Fast(item.get(), ""));
        if (!fast) {
            // Only a TypeError is reworded to name the element's position, counted from 0. Another
            // error, such as one raised while the element is iterated, goes on unchanged.
            if (ZvErr_ExceptionMatches(ZvExc_TypeError))
                ZvErr_Format(ZvExc_TypeError,
                             "cannot convert dictionary update sequence element #%zd to a sequence", i);
            return -1;
        }
        Zv_ssize_t n = ZvSequence_Fast_GET_SIZE(fast.get());
        // Any sequence of length 2 serves as a pair, even a string: "ab" stores the value "b"
        // under the key "a".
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

// The result is a plain dict even when o is an instance of a subclass, and it shares its keys and
// values with o.
ZvObject* ZvDict_Copy(ZvObject* o) {
    if (o == nullptr || !ZvDict_Check(o)) {
        ZV_BAD_INTERNAL_CALL();
        return nullptr;
    }
    Ref copy = Ref::steal(ZvDict_New());
    // The copy is empty, so the merge makes room for all of o in one step where the small table is
    // too short.
    if (!copy || ZvDict_Merge(copy.get(), o, 1) != 0) return nullptr;
    return copy.release();
}

}  // extern "C"

// ---- The dict type: construction, text form, equality, methods ----------------------------

namespace {

Zv_hash_t key_hash(ZvObject* key) { return zv::dict_key_hash(key); }

// The update shared by construction and the update method.
int dict_update_common(ZvObject* self, ZvObject* args, ZvObject* kwds, const char* name) {
    ZvObject* arg = nullptr;
    // name appears only in the error message, so that dict(...) and update(...) each report under
    // their own name.
    if (!ZvArg_UnpackTuple(args, name, 0, 1, &arg)) return -1;
    if (arg != nullptr) {
        // The mere presence of a keys attribute decides how the argument is read: as a mapping if
        // it has one, else as an iterable of pairs.
        int r = ZvObject_HasAttrString(arg, "keys") ? ZvDict_Merge(self, arg, 1)
                                                     : ZvDict_MergeFromSeq2(self, arg, 1);
        if (r < 0) return -1;
    }
    // Keywords are merged last and so win: dict({"a": 1}, a=2) gives {"a": 2}. If this merge
    // fails, what the positional argument added stays.
    if (kwds != nullptr) return ZvDict_Merge(self, kwds, 1);
    return 0;
}

ZvObject* dict_contains_method(ZvObject* self, ZvObject* key) {
    // The answer is 1, 0 or -1, and -1 has to be caught before it is turned into a bool, where it
    // would read as True.
    int r = ZvDict_Contains(self, key);
    if (r < 0) return nullptr;
    return ZvBool_FromLong(r);
}

ZvObject* dict_getitem_method(ZvObject* self, ZvObject* key) {
    // The dict's own subscript: a subclass's slot would come back here through __getitem__.
    return ZvDict_Type.tp_mapping_slots->mp_getitem(self, key);
}

ZvObject* dict_sizeof(ZvObject* self, ZvObject*) {
    ZvDictInstance* mp = as_dict(self);
    Zv_ssize_t size = static_cast<Zv_ssize_t>(sizeof(ZvDictInstance));
    // The small table is part of the instance and already counted in its size. A separate table
    // adds mask + 1 entries, so 32 of them for a mask of 31.
    if (mp->table != mp->small_table) size += static_cast<Zv_ssize_t>(sizeof(ZvDictEntry)) * (mp->mask + 1);
    return ZvLong_FromSsize_t(size);
}

ZvObject* dict_get(ZvObject* self, ZvObject* const* args, Zv_ssize_t nargs) {
    ZvObject *key, *dflt = Zv_None;
    if (!zv::unpack_args(args, nargs, "get", 1, 2, &key, &dflt)) return nullptr;
    return zv::dict_get_default(self, key, dflt);
}

ZvObject* dict_setdefault(ZvObject* self, ZvObject* const* args, Zv_ssize_t nargs) {
    ZvObject *key, *dflt = Zv_None;
    if (!zv::unpack_args(args, nargs, "setdefault", 1, 2, &key, &dflt)) return nullptr;
    Zv_hash_t hash = key_hash(key);
    // -1 is never a valid hash: it means that hashing failed, as for a list used as the key, and
    // that the error is set.
    if (hash == -1) return nullptr;
    ZvDictEntry* ep = zv::dict_lookup_entry(self, key, hash);
    // NULL is an error of a key comparison; an absent key gives an entry whose value is NULL.
    if (ep == nullptr) return nullptr;
    ZvObject* v = ep->value;
    if (v == nullptr) {
        // The store searches again by itself, and it may rebuild the table, so ep must not be used
        // after this call. That is why the result is taken from dflt and not from the entry.
        if (ZvDict_SetItem(self, key, dflt) != 0) return nullptr;
        v = dflt;
    }
    // v is borrowed, from the dict or from the arguments, while the caller expects a reference of
    // its own.
    Zv_INCREF(v);
    return v;
}

ZvObject* dict_pop(ZvObject* self, ZvObject* const* args, Zv_ssize_t nargs) {
    // A NULL dflt stands for "no default given", which keeps pop(k) apart from pop(k, None): the
    // first raises KeyError for an absent key, the second returns None.
    ZvObject *key, *dflt = nullptr;
    if (!zv::unpack_args(args, nargs, "pop", 1, 2, &key, &dflt)) return nullptr;
    ZvDictInstance* mp = as_dict(self);
    if (mp->used == 0) {
        // Nothing to find: the key is not even hashed.
        if (dflt != nullptr) {
            Zv_INCREF(dflt);
            return dflt;
        }
        ZvErr_SetString(ZvExc_KeyError, "pop(): dictionary is empty");
        return nullptr;
    }
    Zv_hash_t hash = key_hash(key);
    if (hash == -1) return nullptr;
    ZvDictEntry* ep = zv::dict_lookup_entry(self, key, hash);
    if (ep == nullptr) return nullptr;
    if (ep->value == nullptr) {
        if (dflt != nullptr) {
            Zv_INCREF(dflt);
            return dflt;
        }
        zv::dict_set_key_error(key);
        return nullptr;
    }
    // Has to come before the entry is touched, so that cached entry pointers and the key stamp are
    // already out of date when the slot changes.
    zv::dict_keys_changed(mp);
    ZvObject* marker = zv::dict_deleted_marker();
    ZvObject* old_key = ep->key;
    ZvObject* old_value = ep->value;
    Zv_INCREF(marker);
    // The slot gets the marker instead of a null key, so that a search for another key that once
    // passed over this slot still goes on beyond it. The slot stays in use as far as fill is
    // concerned.
    ep->key = marker;
    ep->value = nullptr;
    mp->used--;
    // Released last, when the entry and the count agree again: freeing the key may run code that
    // uses this dict.
    Zv_DECREF(old_key);
    // The reference that the table held passes to the caller, so the count is left as it is.
    return old_value;
}

ZvObject* dict_popitem(ZvObject* self, ZvObject*) {
    // The tuple comes first: allocating it may run a collection that changes the dict.
    ZvObject* res = ZvTuple_New(2);
    if (res == nullptr) return nullptr;
    ZvDictInstance* mp = as_dict(self);
    // This test also guarantees that the scan below ends, since it stops only at a slot with a
    // value.
    if (mp->used == 0) {
        Zv_DECREF(res);
        ZvErr_SetString(ZvExc_KeyError, "popitem(): dictionary is empty");
        return nullptr;
    }
    // Slot 0's hash field, unused while that slot is empty, remembers where the last
    // scan stopped, so repeated calls do not rescan the front of the table.
    ZvDictEntry* ep = &mp->table[0];
    Zv_ssize_t i = 0;
    if (ep->value == nullptr) {
        i = ep->hash;
        // The field may still hold a real hash, or a position from before the table shrank; any
        // number outside 1 to mask restarts the scan at slot 1.
        if (i > mp->mask || i < 1) i = 1;
        while ((ep = &mp->table[i])->value == nullptr) {
            // The wrap goes to 1 because slot 0 was found without a value before the scan began.
            if (++i > mp->mask) i = 1;
        }
    }
    // The tuple takes over the table's own references to key and value, so neither count changes.
    ZvTuple_SET_ITEM(res, 0, ep->key);
    ZvTuple_SET_ITEM(res, 1, ep->value);
    zv::dict_keys_changed(mp);
    ZvObject* marker = zv::dict_deleted_marker();
    Zv_INCREF(marker);
    ep->key = marker;
    ep->value = nullptr;
    mp->used--;
    // Slot 0 has no value on either path, so its hash field is free for this. After taking slot 5
    // it holds 6. After the last slot of a table with mask 7 it holds 8, which the next call turns
    // into 1.
    mp->table[0].hash = i + 1;
    return res;
}

// Declared ahead for the method table; the bodies stand at the end, after the view types they
// need.
ZvObject* dict_keys_method(ZvObject* self, ZvObject*);
ZvObject* dict_items_method(ZvObject* self, ZvObject*);
ZvObject* dict_values_method(ZvObject* self, ZvObject*);

ZvObject* dict_update(ZvObject* self, ZvObject* args, ZvObject* kwds) {
    if (dict_update_common(self, args, kwds, "update") < 0) return nullptr;
    Zv_RETURN_NONE;
}

// Room for n entries more in the empty dict d, keeping at least one slot empty.
int presize(ZvObject* d, Zv_ssize_t n) {
    // What d already holds is added in, since a class called by fromkeys may return a filled dict.
    // For an empty d and 10 keys the request is 10 * 3 / 2 + 1 = 16, and 10 entries stay below
    // two-thirds of 16 slots.
    Zv_ssize_t have = as_dict(d)->used;
    return zv::dict_resize(d, (have + n) * 3 / 2 + 1);
}

ZvObject* dict_fromkeys(ZvObject* cls, ZvObject* args) {
    ZvObject *seq, *value = Zv_None;
    if (!ZvArg_UnpackTuple(args, "fromkeys", 1, 2, &seq, &value)) return nullptr;
    // A subclass can return anything from this call, so the type of the result is tested before a
    // direct path is taken.
    Ref d = Ref::steal(ZvObject_CallObject(cls, nullptr));
    if (!d) return nullptr;
    // Both must be exact dicts: a subclass may define its own iteration or item assignment, which
    // the direct copy would bypass.
    if (ZvDict_CheckExact(d.get()) && ZvDict_CheckExact(seq)) {
        // The source's keys with their stored hashes, into a target presized for what it
        // holds already and what comes. The comparisons of an insert can change the
        // source: a change of its size ends the copy.
        Zv_ssize_t n_seq = as_dict(seq)->used;
        if (presize(d.get(), n_seq) < 0) return nullptr;
        Zv_ssize_t pos = 0;
        ZvObject *key, *ignored;
        Zv_hash_t hash;
        while (_ZvDict_Next(seq, &pos, &key, &ignored, &hash)) {
            // dict_insert takes over one reference to each, and the one value is shared by all the
            // keys, so every round needs a new reference to it as well.
            Zv_INCREF(key);
            Zv_INCREF(value);
            if (zv::dict_insert(d.get(), key, hash, value) != 0) return nullptr;
            // The comma discards the -1 and returns NULL. The partly filled dict is released with
            // d.
            if (as_dict(seq)->used != n_seq) return changed_size(), nullptr;
        }
        return d.release();
    }
    // A set stores the hashes of its elements too, so it gets the same direct copy, with the error
    // text for sets.
    if (ZvDict_CheckExact(d.get()) && ZvAnySet_CheckExact(seq)) {
        Zv_ssize_t n_seq = ZvSet_Size(seq);
        if (presize(d.get(), n_seq) < 0) return nullptr;
        Zv_ssize_t pos = 0;
        ZvObject* key;
        Zv_hash_t hash;
        while (_ZvSet_NextEntry(seq, &pos, &key, &hash) == 1) {
            Zv_INCREF(key);
            Zv_INCREF(value);
            if (zv::dict_insert(d.get(), key, hash, value) != 0) return nullptr;
            if (ZvSet_Size(seq) != n_seq) {
                ZvErr_SetString(ZvExc_RuntimeError, "Set changed size during iteration");
                return nullptr;
            }
        }
        return d.release();
    }
    Ref it = Ref::steal(ZvObject_GetIter(seq));
    if (!it) return nullptr;
    // For an exact dict the store goes straight to the table; for other results it goes through
    // item assignment, so that a subclass's __setitem__ is called for each key.
    bool exact = ZvDict_CheckExact(d.get());
    for (;;) {
        Ref key = Ref::steal(ZvIter_Next(it.get()));
        if (!key) break;
        int r = exact ? ZvDict_SetItem(d.get(), key.get(), value) : ZvObject_SetItem(d.get(), key.get(), value);
        if (r < 0) return nullptr;
    }
    // Reached at the end of the iteration and also when the iterator failed, which would otherwise
    // pass for a complete result.
    if (ZvErr_Occurred()) return nullptr;
    return d.release();
}

ZvObject* dict_clear_method(ZvObject* self, ZvObject*) {
    ZvDict_Clear(self);
    Zv_RETURN_NONE;
}

ZvObject* dict_copy_method(ZvObject* self, ZvObject*) { return ZvDict_Copy(self); }

}  // namespace

namespace zv {

// The signature of each function must fit its flags: METH_VECTOR entries get an argument array and
// a count through vector_entry, update also gets keywords and is therefore cast, and fromkeys gets
// the class as its first argument. The entry of nulls ends the table.
ZvMethodEntry dict_methods[] = {
    {"__contains__", dict_contains_method, METH_ONE_ARG | METH_OVERRIDE,
     "D.__contains__(k) -> True if D has a key k, else False"},
    {"__getitem__", dict_getitem_method, METH_ONE_ARG | METH_OVERRIDE, "x.__getitem__(y) <==> x[y]"},
    {"__sizeof__", dict_sizeof, METH_NO_ARGS, "D.__sizeof__() -> size of D in memory, in bytes"},
    {"get", zv::vector_entry(dict_get), zv::METH_VECTOR, "D.get(k[,d]) -> D[k] if k in D, else d.  d defaults to None."},
    {"setdefault", zv::vector_entry(dict_setdefault), zv::METH_VECTOR,
     "D.setdefault(k[,d]) -> D.get(k,d), also set D[k]=d if k not in D"},
    {"pop", zv::vector_entry(dict_pop), zv::METH_VECTOR,
     "D.pop(k[,d]) -> v, remove specified key and return the corresponding value.\n"
     "If key is not found, d is returned if given, otherwise KeyError is raised"},
    {"popitem", dict_popitem, METH_NO_ARGS,
     "D.popitem() -> (k, v), remove and return some (key, value) pair as a\n"
     "2-tuple; but raise KeyError if D is empty."},
    {"keys", dict_keys_method, METH_NO_ARGS, "D.keys() -> a set-like object providing a view on D's keys"},
    {"items", dict_items_method, METH_NO_ARGS, "D.items() -> a set-like object providing a view on D's items"},
    {"values", dict_values_method, METH_NO_ARGS, "D.values() -> an object providing a view on D's values"},
    {"update", reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(dict_update)),
     METH_POSITIONAL | METH_WITH_KEYWORDS,
     "D.update(E, **F) -> None.  Update D from dict/iterable E and F.\n"
     "If E has a .keys() method, does:     for k in E: D[k] = E[k]\n"
     "If E lacks .keys() method, does:     for (k, v) in E: D[k] = v\n"
     "In either case, this is followed by: for k in F: D[k] = F[k]"},
    {"fromkeys", dict_fromkeys, METH_POSITIONAL | METH_CLASS,
     "dict.fromkeys(S[,v]) -> New dict with keys from S and values equal to v.\n"
     "v defaults to None."},
    {"clear", dict_clear_method, METH_NO_ARGS, "D.clear() -> None.  Remove all items from D."},
    {"copy", dict_copy_method, METH_NO_ARGS, "D.copy() -> a shallow copy of D"},
    {nullptr, nullptr, 0, nullptr},
};

// The arguments are ignored here; dict_init reads them. The dict must already be usable when this
// returns, because a subclass's own __init__ may never call dict_init.
ZvObject* dict_new(ZvTypeInstance* type, ZvObject*, ZvObject*) {
    ZvObject* self = type->tp_allocate(type, 0);
    if (self == nullptr) return nullptr;
    ZvDictInstance* mp = as_dict(self);
    mp->table = mp->small_table;
    // The mask is the number of slots less one, so it is also the last valid index, which the
    // table walks rely on.
    mp->mask = ZV_DICT_MINSIZE - 1;
    // The exact-str lookup, as every new dict starts with: borrow it from a fresh one.
    ZvObject* probe = ZvDict_New();
    if (probe == nullptr) {
        Zv_DECREF(self);
        return nullptr;
    }
    mp->lookup = as_dict(probe)->lookup;
    Zv_DECREF(probe);
    // A new dict can get the address of a freed one, and the fresh stamp keeps it from matching a
    // search recorded for the old dict.
    zv::dict_keys_restamp(mp);
    // An exact dict starts outside the collector's care, as it holds nothing to follow yet.
    // Instances of subclasses stay tracked.
    if (type == &ZvDict_Type) ZvObject_GC_UnTrack(self);
    return self;
}

int dict_init(ZvObject* self, ZvObject* args, ZvObject* kwds) {
    // Nothing is cleared first, so calling __init__ again on a filled dict adds to it.
    return dict_update_common(self, args, kwds, "dict");
}

ZvObject* dict_repr(ZvObject* self) {
    int entered = Zv_ReprEnter(self);
    // A positive result means that the repr of this dict is already running further up: a dict
    // that holds itself under "a" prints as {'a': {...}}. A negative one is an error.
    if (entered != 0) return entered > 0 ? ZvUnicodeUCS2_FromString("{...}") : nullptr;
    ZvObject* result = nullptr;
    if (as_dict(self)->used == 0) {
        result = ZvUnicodeUCS2_FromString("{}");
    } else {
        Ref pieces = Ref::steal(ZvList_New(0));
        Ref colon = Ref::steal(ZvUnicodeUCS2_FromString(": "));
        // Failures are kept in ok and not returned at once, because every path from here has to
        // reach Zv_ReprLeave; otherwise the dict would print as {...} from then on.
        bool ok = pieces && colon;
        Zv_ssize_t pos = 0;
        ZvObject *key, *value;
        // Each repr may change the dict: the walk reads the table afresh at every step.
        while (ok && ZvDict_Next(self, &pos, &key, &value)) {
            // Both are held for the whole step, since the repr of the key can remove the entry and
            // with it the last reference to the value.
            Ref k = Ref::borrow(key);
            Ref v = Ref::borrow(value);
            ZvObject* s = zv::guarded_repr(key, " while getting the repr of a dict");
            if (s != nullptr) {
                // The append gives up a reference to its right operand, and colon is needed again
                // for the next entry.
                Zv_INCREF(colon.get());
                ZvUnicodeUCS2_AppendAndDel(&s, colon.get());
            }
            if (s != nullptr) {
                ZvObject* vr = zv::guarded_repr(value, " while getting the repr of a dict");
                if (vr == nullptr)
                    Zv_CLEAR(s);
                else
                    ZvUnicodeUCS2_AppendAndDel(&s, vr);
            }
            // The list takes its own reference to the piece, so s is released below whether or not
            // the append succeeded.
            ok = s != nullptr && ZvList_Append(pieces.get(), s) == 0;
            Zv_XDECREF(s);
        }
        // The pieces are counted because the dict may have been emptied since used was read; it
        // then prints as {}.
        if (ok && ZvList_GET_SIZE(pieces.get()) > 0)
            result = zv::join_repr_pieces(pieces.release(), "{", "}");
        else if (ok)
            result = ZvUnicodeUCS2_FromString("{}");
    }
    Zv_ReprLeave(self);
    return result;
}

}  // namespace zv

namespace {

// 1 when a and b hold equal items, 0 when not, -1 on an error.
int dict_equal(ZvObject* a, ZvObject* b) {
    ZvDictInstance* x = as_dict(a);
    // Equal sizes make a one-way check enough: if each key of a is in b with an equal value and
    // the counts agree, b has no key left over.
    if (x->used != as_dict(b)->used) return 0;
    for (Zv_ssize_t i = 0; i <= x->mask; i++) {
        ZvDictEntry* ep = &x->table[i];
        if (ep->value == nullptr) continue;
        // Held because the lookup and the comparison can run code that removes this entry from a.
        Ref a_value = Ref::borrow(ep->value);
        Ref key = Ref::borrow(ep->key);
        ZvObject* b_value = ZvDict_GetItemWithError(b, key.get());
        key.reset();
        // No value and no error means that b lacks the key, which settles the answer as unequal.
        if (b_value == nullptr) return ZvErr_Occurred() ? -1 : 0;
        int cmp = ZvObject_RichCompareBool(a_value.get(), b_value, ZV_CMP_EQUAL);
        // Both 0 (values differ) and -1 (the comparison failed) end the walk and are already the
        // result to return.
        if (cmp <= 0) return cmp;
    }
    return 1;
}

}  // namespace

namespace zv {

ZvObject* dict_richcompare(ZvObject* a, ZvObject* b, int op) {
    // Dicts have no order, so the ordering operators are declined here just like operands that are
    // not dicts.
    if (!ZvDict_Check(a) || !ZvDict_Check(b) || (op != ZV_CMP_EQUAL && op != ZV_CMP_NOT_EQUAL))
        Zv_RETURN_NOTIMPLEMENTED;
    int r = dict_equal(a, b);
    if (r < 0) return nullptr;
    return ZvBool_FromLong(op == ZV_CMP_EQUAL ? r : !r);
}

}  // namespace zv

// ---- Iterators ------------------------------------------------------------------------------

namespace {

ZvDictIterInstance* as_iter(ZvObject* o) { return reinterpret_cast<ZvDictIterInstance*>(o); }

ZvObject* new_dict_iter(ZvObject* dict, ZvTypeInstance* type) {
    ZvDictIterInstance* di = ZvObject_GC_New(ZvDictIterInstance, type);
    if (di == nullptr) return nullptr;
    Zv_INCREF(dict);
    di->dict = as_dict(dict);
    // Kept to notice a change of size later, while remaining counts down for the length hint only.
    di->expected_used = as_dict(dict)->used;
    di->remaining = as_dict(dict)->used;
    di->index = 0;
    // Set before anything can fail, because the deallocator releases this field even when the
    // tuple could not be made.
    di->result = nullptr;
    if (type == &ZvDictIterItem_Type) {
        // The tuple starts with two real objects, so that dictiter_nextitem can release the old
        // items without testing them for NULL.
        di->result = ZvTuple_Pack(2, Zv_None, Zv_None);
        if (di->result == nullptr) {
            Zv_DECREF(di);
            return nullptr;
        }
    }
    // Tracked only now that the fields are set: a collection may visit them from here on.
    ZvObject_GC_Track(di);
    return reinterpret_cast<ZvObject*>(di);
}

void dictiter_dealloc(ZvObject* o) {
    // Taken out of the collector's lists first, since the releases below can start a collection
    // that would visit a half-dismantled iterator. The dict is NULL by then if the iterator ran to
    // its end.
    ZvObject_GC_UnTrack(o);
    Zv_XDECREF(as_iter(o)->dict);
    Zv_XDECREF(as_iter(o)->result);
    ZvObject_GC_Del(o);
}

int dictiter_traverse(ZvObject* o, ZvVisitFn visit, void* arg) {
    Zv_VISIT(reinterpret_cast<ZvObject*>(as_iter(o)->dict));
    Zv_VISIT(as_iter(o)->result);
    return 0;
}

ZvObject* dictiter_len(ZvObject* o, ZvObject*) {
    ZvDictIterInstance* di = as_iter(o);
    // A dict of 5 entries gives 3 after two steps. The hint is 0 once the iterator has run out or
    // the dict's size has changed.
    Zv_ssize_t n = di->dict && di->expected_used == di->dict->used ? di->remaining : 0;
    return ZvLong_FromSsize_t(n);
}

ZvMethodEntry dictiter_methods[] = {
    {"__length_hint__", dictiter_len, METH_NO_ARGS, "Private method returning an estimate of len(list(it))."},
    {nullptr, nullptr, 0, nullptr},
};

// The next active slot, or NULL when exhausted or after a size change (error set then).
ZvDictEntry* dictiter_step(ZvDictIterInstance* di) {
    ZvDictInstance* d = di->dict;
    // The dict was let go at the end of the iteration, so an exhausted iterator stays exhausted
    // even if the dict grows later.
    if (d == nullptr) return nullptr;
    // Only the size is compared, so giving a new value to a present key during the loop is
    // allowed.
    if (di->expected_used != d->used) {
        ZvErr_SetString(ZvExc_RuntimeError, "dictionary changed size during iteration");
        di->expected_used = -1;  // every later step raises again
        return nullptr;
    }
    Zv_ssize_t i = di->index;
    if (i >= 0) {
        for (; i <= d->mask; i++)
            if (d->table[i].value != nullptr) break;
    }
    if (i < 0 || i > d->mask) {
        di->index = d->mask + 1;
        // Cleared before the release, because freeing the dict may run code that steps this same
        // iterator again.
        di->dict = nullptr;
        Zv_DECREF(d);
        return nullptr;
    }
    di->index = i + 1;
    di->remaining--;
    // The pointer leads into the dict's table, so callers take their references before doing
    // anything that could run other code or change the table.
    return &d->table[i];
}

ZvObject* dictiter_nextkey(ZvObject* o) {
    ZvDictEntry* ep = dictiter_step(as_iter(o));
    if (ep == nullptr) return nullptr;
    Zv_INCREF(ep->key);
    return ep->key;
}

ZvObject* dictiter_nextvalue(ZvObject* o) {
    ZvDictEntry* ep = dictiter_step(as_iter(o));
    if (ep == nullptr) return nullptr;
    Zv_INCREF(ep->value);
    return ep->value;
}

ZvObject* dictiter_nextitem(ZvObject* o) {
    ZvDictIterInstance* di = as_iter(o);
    ZvDictEntry* ep = dictiter_step(di);
    if (ep == nullptr) return nullptr;
    ZvObject* key = ep->key;
    ZvObject* value = ep->value;
    Zv_INCREF(key);
    Zv_INCREF(value);
    ZvObject* result = di->result;
    // A count of 1 means that only the iterator holds the tuple, as in a loop that unpacks each
    // pair at once. If the caller kept the last pair, refilling would change it under the caller's
    // hands.
    if (Zv_REFCNT(result) == 1) {
        // Nobody else holds the last result: refill it instead of making a new tuple.
        Zv_INCREF(result);
        ZvObject* old_key = ZvTuple_GET_ITEM(result, 0);
        ZvObject* old_value = ZvTuple_GET_ITEM(result, 1);
        ZvTuple_SET_ITEM(result, 0, key);
        ZvTuple_SET_ITEM(result, 1, value);
        // Released only after the new items are in place, since this can run code. If that code
        // steps the iterator again, the tuple's count is already 2 and it gets a tuple of its own.
        Zv_DECREF(old_key);
        Zv_DECREF(old_value);
        return result;
    }
    // The new tuple is not stored in the iterator; reuse of the old one resumes as soon as nobody
    // else holds it.
    result = ZvTuple_New(2);
    if (result == nullptr) {
        Zv_DECREF(key);
        Zv_DECREF(value);
        return nullptr;
    }
    ZvTuple_SET_ITEM(result, 0, key);
    ZvTuple_SET_ITEM(result, 1, value);
    return result;
}

// The three iterator types differ only in name and step function. A step that returns NULL without
// an error ends the iteration.
#define ZV_DICT_ITER_TYPE(NAME, TPNAME, NEXT)                        \
    ZvTypeInstance NAME = {                                          \
        .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),         \
        .tp_name = TPNAME,                                           \
        .tp_basicsize = sizeof(ZvDictIterInstance),                  \
        .tp_destroy = dictiter_dealloc,                              \
        .tp_getattr_obj = ZvObject_GenericGetAttr,                   \
        .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,         \
        .tp_visit_refs = dictiter_traverse,                          \
        .tp_iter = ZvObject_SelfIter,                                \
        .tp_next = NEXT,                                             \
        .tp_method_entries = dictiter_methods,                       \
    };

}  // namespace

extern "C" {
ZV_DICT_ITER_TYPE(ZvDictIterKey_Type, "dict_keyiterator", dictiter_nextkey)
ZV_DICT_ITER_TYPE(ZvDictIterValue_Type, "dict_valueiterator", dictiter_nextvalue)
ZV_DICT_ITER_TYPE(ZvDictIterItem_Type, "dict_itemiterator", dictiter_nextitem)
}  // extern "C"

namespace zv {

ZvObject* dict_iter(ZvObject* d) { return new_dict_iter(d, &ZvDictIterKey_Type); }

}  // namespace zv

// ---- Views ----------------------------------------------------------------------------------


namespace zv {

// True for a set or frozenset, exact or a subclass.
bool is_any_set(ZvObject* o);

// What a keys or items view compares with: any set, or exactly a keys or items view.
bool dictview_comparable(ZvObject* o) { return is_any_set(o) || ZvDictViewSet_Check(o); }

}  // namespace zv

namespace {

ZvDictViewInstance* as_view(ZvObject* o) { return reinterpret_cast<ZvDictViewInstance*>(o); }
ZvObject* view_dict(ZvObject* o) { return reinterpret_cast<ZvObject*>(as_view(o)->dict); }

// A view copies nothing: it holds a reference to the dict and reads it anew for each operation, so
// later changes to the dict show through it.
ZvObject* new_view(ZvObject* dict, ZvTypeInstance* type) {
    if (dict == nullptr) {
        ZV_BAD_INTERNAL_CALL();
        return nullptr;
    }
    if (!ZvDict_Check(dict)) {
        ZvErr_Format(ZvExc_TypeError, "%s() requires a dict argument, not '%s'", type->tp_name,
                     Zv_TYPE(dict)->tp_name);
        return nullptr;
    }
    ZvDictViewInstance* dv = ZvObject_GC_New(ZvDictViewInstance, type);
    if (dv == nullptr) return nullptr;
    Zv_INCREF(dict);
    dv->dict = as_dict(dict);
    ZvObject_GC_Track(dv);
    return reinterpret_cast<ZvObject*>(dv);
}

void dictview_dealloc(ZvObject* o) {
    ZvObject_GC_UnTrack(o);
    Zv_XDECREF(as_view(o)->dict);
    ZvObject_GC_Del(o);
}

int dictview_traverse(ZvObject* o, ZvVisitFn visit, void* arg) {
    Zv_VISIT(view_dict(o));
    return 0;
}

// Read from the dict at each call, so a view made while the dict was empty reports 1 after one key
// is added.
Zv_ssize_t dictview_len(ZvObject* o) { return as_view(o)->dict->used; }

ZvObject* dictview_repr(ZvObject* o) {
    // The contents are listed first and the list's repr is placed after the type name, as in
    // dict_keys([1, 2]).
    Ref items = Ref::steal(ZvSequence_List(o));
    if (!items) return nullptr;
    return ZvUnicodeUCS2_FromFormat("%s(%R)", Zv_TYPE(o)->tp_name, items.get());
}

ZvObject* dictkeys_iter(ZvObject* o) { return new_dict_iter(view_dict(o), &ZvDictIterKey_Type); }
ZvObject* dictitems_iter(ZvObject* o) { return new_dict_iter(view_dict(o), &ZvDictIterItem_Type); }
ZvObject* dictvalues_iter(ZvObject* o) { return new_dict_iter(view_dict(o), &ZvDictIterValue_Type); }

int dictkeys_contains(ZvObject* o, ZvObject* key) { return ZvDict_Contains(view_dict(o), key); }

int dictitems_contains(ZvObject* o, ZvObject* item) {
    // Anything but a tuple of two cannot be an item, so the answer is no and not an error: [1, 2]
    // is not in the items of {1: 2}.
    if (!ZvTuple_Check(item) || ZvTuple_GET_SIZE(item) != 2) return 0;
    ZvObject* found = ZvDict_GetItem(view_dict(o), ZvTuple_GET_ITEM(item, 0));
    if (found == nullptr) return ZvErr_Occurred() ? -1 : 0;
    // Finding the key is not enough: for {1: 2} the pair (1, 3) gets this far and fails on the
    // value.
    return ZvObject_RichCompareBool(ZvTuple_GET_ITEM(item, 1), found, ZV_CMP_EQUAL);
}

// 1 when every item of x is in y, 0 at the first miss, -1 on an error.
int all_contained_in(ZvObject* x, ZvObject* y) {
    Ref it = Ref::steal(ZvObject_GetIter(x));
    if (!it) return -1;
    for (;;) {
        Ref item = Ref::steal(ZvIter_Next(it.get()));
        // Running out without a miss gives 1, so an empty x is contained in everything.
        if (!item) return ZvErr_Occurred() ? -1 : 1;
        int r = ZvSequence_Contains(y, item.get());
        if (r <= 0) return r;
    }
}

ZvObject* dictview_richcompare(ZvObject* self, ZvObject* other, int op) {
    // A list, a values view or any other operand is declined, which lets the other side try the
    // comparison.
    if (!zv::dictview_comparable(other)) Zv_RETURN_NOTIMPLEMENTED;
    Zv_ssize_t len_self = ZvObject_Size(self);
    if (len_self < 0) return nullptr;
    Zv_ssize_t len_other = ZvObject_Size(other);
    if (len_other < 0) return nullptr;
    int ok = 0;
    switch (op) {
        case ZV_CMP_NOT_EQUAL:
        case ZV_CMP_EQUAL:
            // Keys, items and set elements are distinct, so equal lengths and containment one way
            // prove equality. With different lengths nothing is iterated.
            ok = len_self == len_other ? all_contained_in(self, other) : 0;
            // Inverted only when there was no error: !(-1) is 0 and would turn a failure into an
            // answer.
            if (ok >= 0 && op == ZV_CMP_NOT_EQUAL) ok = !ok;
            break;
        case ZV_CMP_LESS:
            // A proper subset is smaller and wholly contained: the keys {1, 2} are less than the
            // set {1, 2, 3}, but not less than {1, 2}.
            ok = len_self < len_other ? all_contained_in(self, other) : 0;
            break;
        case ZV_CMP_LESS_EQUAL:
            ok = len_self <= len_other ? all_contained_in(self, other) : 0;
            break;
        case ZV_CMP_GREATER:
            // The operands change places here, as it is the other side that has to be contained.
            ok = len_self > len_other ? all_contained_in(other, self) : 0;
            break;
        case ZV_CMP_GREATER_EQUAL:
            ok = len_self >= len_other ? all_contained_in(other, self) : 0;
            break;
        default:
            break;
    }
    if (ok < 0) return nullptr;
    return ZvBool_FromLong(ok);
}

// The set operations: a set made from the left operand, updated by the right one.
ZvObject* view_set_operation(ZvObject* left, ZvObject* right, const char* method) {
    // left need not be a view: these functions also run when the view is the right operand, as in
    // [1] | d.keys(), and any iterable will do. Its elements must be hashable, so an items view
    // with a list among its values raises TypeError.
    Ref result = Ref::steal(ZvSet_New(left));
    if (!result) return nullptr;
    // The method changes result in place; what it returns matters only as a sign of success.
    Ref r = Ref::steal(ZvObject_CallMethod(result.get(), method, "O", right));
    if (!r) return nullptr;
    return result.release();
}

ZvObject* dictview_sub(ZvObject* a, ZvObject* b) { return view_set_operation(a, b, "difference_update"); }
ZvObject* dictview_and(ZvObject* a, ZvObject* b) { return view_set_operation(a, b, "intersection_update"); }
ZvObject* dictview_or(ZvObject* a, ZvObject* b) { return view_set_operation(a, b, "update"); }
ZvObject* dictview_xor(ZvObject* a, ZvObject* b) {
    return view_set_operation(a, b, "symmetric_difference_update");
}

// Shared by the keys and items views. The results are ordinary sets, independent of the dict from
// then on.
constinit ZvNumberSlots dictview_as_number = {
    .nb_sub = dictview_sub,
    .nb_and = dictview_and,
    .nb_xor = dictview_xor,
    .nb_or = dictview_or,
};

constinit ZvSequenceSlots dictkeys_as_sequence = {
    .sq_len = dictview_len,
    .sq_contains = dictkeys_contains,
};

constinit ZvSequenceSlots dictitems_as_sequence = {
    .sq_len = dictview_len,
    .sq_contains = dictitems_contains,
};

// There is no containment slot, so an "in" test on a values view falls back to iterating and
// comparing each value, in time that grows with the table.
constinit ZvSequenceSlots dictvalues_as_sequence = {
    .sq_len = dictview_len,
};

ZvMethodEntry no_methods[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace

extern "C" {

ZvTypeInstance ZvDictKeys_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "dict_keys",
    .tp_basicsize = sizeof(ZvDictViewInstance),
    .tp_destroy = dictview_dealloc,
    .tp_repr = dictview_repr,
    .tp_number_slots = &dictview_as_number,
    .tp_sequence_slots = &dictkeys_as_sequence,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_visit_refs = dictview_traverse,
    .tp_richcompare = dictview_richcompare,
    .tp_iter = dictkeys_iter,
    .tp_method_entries = no_methods,
};

// Differs from the keys view only in its name, its iterator and its containment test, which takes
// a pair instead of a key.
ZvTypeInstance ZvDictItems_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "dict_items",
    .tp_basicsize = sizeof(ZvDictViewInstance),
    .tp_destroy = dictview_dealloc,
    .tp_repr = dictview_repr,
    .tp_number_slots = &dictview_as_number,
    .tp_sequence_slots = &dictitems_as_sequence,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_visit_refs = dictview_traverse,
    .tp_richcompare = dictview_richcompare,
    .tp_iter = dictitems_iter,
    .tp_method_entries = no_methods,
};

// Values may repeat and need not be hashable, so this view has neither set operators nor a
// comparison by content: d.values() == d.values() is False, as the two views are different
// objects.
ZvTypeInstance ZvDictValues_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "dict_values",
    .tp_basicsize = sizeof(ZvDictViewInstance),
    .tp_destroy = dictview_dealloc,
    .tp_repr = dictview_repr,
    .tp_sequence_slots = &dictvalues_as_sequence,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_visit_refs = dictview_traverse,
    .tp_iter = dictvalues_iter,
    .tp_method_entries = no_methods,
};

}  // extern "C"

namespace {

// Each call makes a new view object, even for the same dict.
ZvObject* dict_keys_method(ZvObject* self, ZvObject*) { return new_view(self, &ZvDictKeys_Type); }
ZvObject* dict_items_method(ZvObject* self, ZvObject*) { return new_view(self, &ZvDictItems_Type); }
ZvObject* dict_values_method(ZvObject* self, ZvObject*) { return new_view(self, &ZvDictValues_Type); }

}  // namespace
