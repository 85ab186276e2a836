// Sets and frozensets: the hash table of keys (the dict's design without values), the
// frozenset hash, the iterator, creation with the shared free list, the native interface,
// and the two types with their methods, operators and comparisons.
#include <string.h>

#include <utility>

#include "zelvan.h"
#include "container_common.hpp"
#include "dictobject.hpp"
#include "ref.hpp"

using zv::Ref;

// Implements hash sets as open-addressing tables of keys with stored hashes. A set begins with its
// inline small_table and a lookup function for exact strs, and changes to the general lookup at
// the first other key. Insertion, removal and membership tests go through that function; removal
// leaves the shared dummy marker so that probe chains stay whole, and resizing sweeps the markers
// out. The algebra, operators and comparisons are built on these steps and on set_next, reusing
// stored hashes where the other operand is a set or dict. Dead sets are kept on a free list that
// make_new_set draws from.
extern "C" ZV_API int _ZvArg_NoKeywords(const char* funcname, ZvObject* kwargs);

namespace {

// Slot count of the inline table and the start of the doubling in set_table_resize. It has to be a
// power of two, since mask is the size minus one and selects a slot by its bits.
constexpr Zv_ssize_t kMinSize = ZV_SET_MINSIZE;
// The number of hash bits by which perturb is shifted down at each probe, so that the higher bits
// also influence the path.
constexpr int kPerturbShift = 5;
constexpr int kMaxFreeList = 80;

// The first numfree entries are valid. They are dead sets, already untracked, with their keys and
// any separate table released, but with their memory kept.
constinit ZvSetInstance* free_list[kMaxFreeList] = {};
constinit int numfree = 0;

// The deleted-slot marker, private to the set table and recognised by identity.
constinit ZvObject* dummy = nullptr;
// The one empty frozenset that the constructor hands out.
constinit ZvObject* emptyfrozenset = nullptr;

ZvSetInstance* as_set(ZvObject* o) { return reinterpret_cast<ZvSetInstance*>(o); }
ZvObject* as_obj(ZvSetInstance* s) { return reinterpret_cast<ZvObject*>(s); }

// A slot has one of three states: null key (unused since the last rebuild), dummy (deleted) or a
// real key. Probing ends at the first kind and passes over the second.
inline bool is_active(const ZvSetEntry* e) { return e->key != nullptr && e->key != dummy; }
// Compares the type itself, so str subclasses, which may override equality, do not count.
inline bool is_exact_str(ZvObject* o) { return Zv_TYPE(o) == &ZvUnicode_Type; }

// Plain function forms of the type checks: this one accepts sets and frozensets, is_set accepts
// just the mutable kind.
bool any_set(ZvObject* o) { return ZvAnySet_Check(o); }
bool is_set(ZvObject* o) { return ZvSet_Check(o); }

// ---- Lookup ---------------------------------------------------------------------------

ZvSetEntry* set_lookkey(ZvSetInstance* so, ZvObject* key, Zv_hash_t hash);

// The general lookup: the slot holding key, where it would go, or NULL with the error of
// a comparison; it starts over when a comparison changed the table or the slot.
ZvSetEntry* set_lookkey(ZvSetInstance* so, ZvObject* key, Zv_hash_t hash) {
// Mask and table are read again after a restart, because a comparison may have run code that
// resized the set.
restart:
    size_t mask = (size_t)so->mask;
    ZvSetEntry* table = so->table;
    size_t i = (size_t)hash & mask;
    ZvSetEntry* entry = &table[i];
    // Identity settles the common hit without calling the key's equality.
    if (entry->key == nullptr || entry->key == key) return entry;
    ZvSetEntry* freeslot;
    if (entry->key == dummy) {
        // Remembers the first deleted slot on the path, so an insertion can reuse it once the key
        // is known to be absent.
        freeslot = entry;
    } else {
        // Equal keys must have equal hashes, so the costly comparison runs just for slots whose
        // stored hash matches.
        if (entry->hash == hash) {
            ZvObject* startkey = entry->key;
            // The comparison can run arbitrary code that removes this key from the set; the extra
            // reference keeps it alive until the call is over.
            Zv_INCREF(startkey);
            int cmp = ZvObject_RichCompareBool(startkey, key, ZV_CMP_EQUAL);
            Zv_DECREF(startkey);
            if (cmp < 0) return nullptr;
            // If the table moved or the slot now holds another key, the answer no longer describes
            // the set, so the search begins again.
            if (table != so->table || entry->key != startkey) goto restart;
            if (cmp > 0) return entry;
        }
        freeslot = nullptr;
    }
    // With mask 7 and hash 9 the slots are 1, then (5 * 1 + 9 + 1) & 7 = 7, then, with perturb
    // down to 0, (5 * 15 + 1) & 7 = 4. i itself stays unmasked. Once perturb is 0 the recurrence
    // reaches all slots, so the loop ends as long as one slot has a null key.
    for (size_t perturb = (size_t)hash;; perturb >>= kPerturbShift) {
        i = (i << 2) + i + perturb + 1;
        entry = &table[i & mask];
        // A null key proves absence. An earlier deleted slot is preferred, which shortens later
        // probes and does not raise fill.
        if (entry->key == nullptr) return freeslot == nullptr ? entry : freeslot;
        if (entry->key == key) return entry;
        // A deleted slot keeps its old hash, so the marker has to be excluded before the keys are
        // compared.
        if (entry->hash == hash && entry->key != dummy) {
            ZvObject* startkey = entry->key;
            Zv_INCREF(startkey);
            int cmp = ZvObject_RichCompareBool(startkey, key, ZV_CMP_EQUAL);
            Zv_DECREF(startkey);
            if (cmp < 0) return nullptr;
            if (table != so->table || entry->key != startkey) goto restart;
            if (cmp > 0) return entry;
        } else if (entry->key == dummy && freeslot == nullptr) {
            freeslot = entry;
        }
    }
}

// Exact-str equality: runs no code and cannot fail.
bool unicode_eq(ZvObject* a, ZvObject* b) {
    auto* x = reinterpret_cast<ZvUnicodeInstance*>(a);
    auto* y = reinterpret_cast<ZvUnicodeInstance*>(b);
    // The length test is cheap and also makes the memcmp below valid for both buffers.
    if (x->length != y->length) return false;
    return x->length == 0 || memcmp(x->units, y->units, (size_t)x->length * sizeof(ZvCodeUnit)) == 0;
}

// For tables of exact strs only; the first other key switches to the general lookup for good.
ZvSetEntry* set_lookkey_unicode(ZvSetInstance* so, ZvObject* key, Zv_hash_t hash) {
    // From here on the set may come to hold keys whose equality runs code, so the lookup pointer
    // is changed before the search. A mere membership test with such a key changes it as well.
    if (!is_exact_str(key)) {
        so->lookup = set_lookkey;
        return set_lookkey(so, key, hash);
    }
    size_t mask = (size_t)so->mask;
    ZvSetEntry* table = so->table;
    size_t i = (size_t)hash & mask;
    ZvSetEntry* entry = &table[i];
    // No reference is taken around comparisons in this function, and no restart is needed, because
    // unicode_eq cannot touch the set.
    if (entry->key == nullptr || entry->key == key) return entry;
    ZvSetEntry* freeslot;
    if (entry->key == dummy) {
        freeslot = entry;
    } else {
        if (entry->hash == hash && unicode_eq(entry->key, key)) return entry;
        freeslot = nullptr;
    }
    for (size_t perturb = (size_t)hash;; perturb >>= kPerturbShift) {
        i = (i << 2) + i + perturb + 1;
        entry = &table[i & mask];
        if (entry->key == nullptr) return freeslot == nullptr ? entry : freeslot;
        // The hash test comes before the marker and content tests, so most colliding slots are
        // passed after one integer comparison.
        if (entry->key == key || (entry->hash == hash && entry->key != dummy && unicode_eq(entry->key, key)))
            return entry;
        if (entry->key == dummy && freeslot == nullptr) freeslot = entry;
    }
}

// ---- Insertion, resize, removal --------------------------------------------------------

// Takes over the reference to key on success only.
int set_insert_key(ZvSetInstance* so, ZvObject* key, Zv_hash_t hash) {
    // The lookup decides which of the three cases applies: a null slot, a deleted slot to reuse,
    // or an equal key already present.
    ZvSetEntry* entry = so->lookup(so, key, hash);
    if (entry == nullptr) return -1;
    if (entry->key == nullptr) {
        // fill counts active and deleted slots together, used counts the active ones. A null slot
        // raises both.
        so->fill++;
        entry->key = key;
        entry->hash = hash;
        so->used++;
    } else if (entry->key == dummy) {
        // The slot was already part of fill when it was deleted, so only used goes up.
        entry->key = key;
        entry->hash = hash;
        so->used++;
        // Each deleted slot holds a reference to the marker; overwriting it gives that reference
        // back.
        Zv_DECREF(dummy);
    } else {
        // The key object already in the set stays, and the reference of the equal newcomer is
        // dropped. This counts as success, so the caller must not drop it again.
        Zv_DECREF(key);
    }
    return 0;
}

// Into a table with no deleted slots that cannot hold the key yet: no comparisons.
void set_insert_clean(ZvSetInstance* so, ZvObject* key, Zv_hash_t hash) {
    // Follows the same probe sequence as the lookup functions, which must be able to find the key
    // here later.
    size_t mask = (size_t)so->mask;
    size_t i = (size_t)hash & mask;
    ZvSetEntry* entry = &so->table[i];
    for (size_t perturb = (size_t)hash; entry->key != nullptr; perturb >>= kPerturbShift) {
        i = (i << 2) + i + perturb + 1;
        entry = &so->table[i & mask];
    }
    so->fill++;
    entry->key = key;
    entry->hash = hash;
    so->used++;
}

// Rebuilds the table with more than minused slots. It moves the keys without changing their
// reference counts, and it drops deleted slots, so afterwards fill equals used.
int set_table_resize(ZvSetInstance* so, Zv_ssize_t minused) {
    Zv_ssize_t newsize;
    // Picks the first doubling of kMinSize strictly above minused: from 8, a minused of 24 gives
    // 32, and so does 16.
    for (newsize = kMinSize; newsize <= minused && newsize > 0; newsize <<= 1) {
    }
    if (newsize <= 0) {
        ZvErr_NoMemory();
        return -1;
    }
    ZvSetEntry* oldtable = so->table;
    bool is_oldtable_malloced = oldtable != so->small_table;
    ZvSetEntry small_copy[kMinSize];
    ZvSetEntry* newtable;
    if (newsize == kMinSize) {
        newtable = so->small_table;
        if (newtable == oldtable) {
            // Same inline table and no deleted slots: a rebuild would change nothing.
            if (so->fill == so->used) return 0;
            // Old and new table are the same memory here, so the entries have to be saved before
            // the memset wipes them.
            memcpy(small_copy, oldtable, sizeof(small_copy));
            oldtable = small_copy;
        }
    } else {
        // Keeps the byte count of the allocation below from overflowing.
        if ((size_t)newsize > (size_t)ZV_SSIZE_T_MAX / sizeof(ZvSetEntry)) {
            ZvErr_NoMemory();
            return -1;
        }
        newtable = static_cast<ZvSetEntry*>(ZvMem_Malloc((size_t)newsize * sizeof(ZvSetEntry)));
        if (newtable == nullptr) {
            ZvErr_NoMemory();
            return -1;
        }
    }
    // Everything that can fail is behind this line, so an error return leaves the set as it was.
    so->table = newtable;
    so->mask = newsize - 1;
    // All keys become null, which is the mark of a free slot for set_insert_clean.
    memset(newtable, 0, sizeof(ZvSetEntry) * (size_t)newsize);
    // Counts the occupied slots still to be moved. The loop ends when the last is found, so it
    // needs no bound on the table size.
    Zv_ssize_t i = so->fill;
    so->used = 0;
    so->fill = 0;
    for (ZvSetEntry* entry = oldtable; i > 0; entry++) {
        if (entry->key == nullptr) continue;
        --i;
        if (entry->key == dummy)
            Zv_DECREF(dummy);
        else
            set_insert_clean(so, entry->key, entry->hash);
    }
    // Freed last, since the loop above read its entries.
    if (is_oldtable_malloced) ZvMem_Free(oldtable);
    return 0;
}

// The growth rule after an insertion that added a key.
int grow_if_needed(ZvSetInstance* so, Zv_ssize_t n_used) {
    // Grows when two thirds of the slots are filled. With 8 slots, fill 5 gives 15 < 16 and stays;
    // fill 6 gives 18 >= 16 and grows, and used 6 then asks for more than 24 slots, which makes
    // 32. Deleted slots count too, because they lengthen probes, and this also keeps null slots
    // available to end them.
    if (!(so->used > n_used && so->fill * 3 >= (so->mask + 1) * 2)) return 0;
    // Beyond 50000 keys the factor drops from four to two, to limit the memory left unused.
    return set_table_resize(so, so->used > 50000 ? so->used * 2 : so->used * 4);
}

int set_add_entry(ZvSetInstance* so, ZvObject* key, Zv_hash_t hash) {
    Zv_ssize_t n_used = so->used;
    // The caller's reference stays with the caller; the table receives its own, which is dropped
    // again if the insertion fails.
    Zv_INCREF(key);
    if (set_insert_key(so, key, hash) != 0) {
        Zv_DECREF(key);
        return -1;
    }
    return grow_if_needed(so, n_used);
}

int set_add_key(ZvSetInstance* so, ZvObject* key) {
    Zv_hash_t hash = zv::dict_key_hash(key);
    // -1 is reserved for a failed hash, so no key has it as a real hash value.
    if (hash == -1) return -1;
    return set_add_entry(so, key, hash);
}

// 1 removed, 0 absent, -1 error.
int set_discard_entry(ZvSetInstance* so, ZvObject* key, Zv_hash_t hash) {
    // May compare keys and so run code; a null slot pointer means that such a comparison raised.
    ZvSetEntry* entry = so->lookup(so, key, hash);
    if (entry == nullptr) return -1;
    if (!is_active(entry)) return 0;
    ZvObject* old_key = entry->key;
    // Leaves the marker instead of a null key, since a null would cut the probe path to keys
    // stored behind this slot.
    Zv_INCREF(dummy);
    entry->key = dummy;
    // fill stays as it is: the slot is still occupied for probing until it is reused or the table
    // is rebuilt.
    so->used--;
    // Comes last because releasing the key can run code that looks at this set, which by now is
    // consistent.
    Zv_DECREF(old_key);
    return 1;
}

int set_discard_key(ZvSetInstance* so, ZvObject* key) {
    // dict_key_hash raises for an unhashable key, and the removal is not attempted.
    Zv_hash_t hash = zv::dict_key_hash(key);
    if (hash == -1) return -1;
    return set_discard_entry(so, key, hash);
}

// 1 present, 0 absent, -1 error.
int set_contains_entry(ZvSetInstance* so, ZvObject* key, Zv_hash_t hash) {
    ZvSetEntry* entry = so->lookup(so, key, hash);
    if (entry == nullptr) return -1;
    // The slot returned by a lookup may be null or deleted, and both mean that the key is absent.
    return is_active(entry) ? 1 : 0;
}

int set_contains_key(ZvSetInstance* so, ZvObject* key) {
    // Unlike set_contains, this leaves the TypeError of an unhashable set as the result.
    Zv_hash_t hash = zv::dict_key_hash(key);
    if (hash == -1) return -1;
    return set_contains_entry(so, key, hash);
}

// Empties the set before releasing anything, so a release sees a valid, empty set.
int set_clear_internal(ZvObject* obj) {
    ZvSetInstance* so = as_set(obj);
    // table, fill and the malloc flag are saved now, because the fields are reset before the keys
    // are released.
    ZvSetEntry* table = so->table;
    bool table_is_malloced = table != so->small_table;
    ZvSetEntry small_copy[kMinSize];
    Zv_ssize_t fill = so->fill;
    if (table_is_malloced) {
        // The inline table may still hold entries from before the set moved to a separate one, so
        // it is wiped before coming into use again.
        memset(so->small_table, 0, sizeof(so->small_table));
    } else if (fill > 0) {
        // The entries live inside the object itself, so they are copied out to be released after
        // the reset.
        memcpy(small_copy, table, sizeof(small_copy));
        table = small_copy;
        memset(so->small_table, 0, sizeof(so->small_table));
    } else {
        // An inline table with fill 0 holds neither keys nor markers, so there is nothing to
        // release.
        return 0;
    }
    so->fill = so->used = 0;
    so->mask = kMinSize - 1;
    so->table = so->small_table;
    so->hash = -1;
    // fill counts the occupied slots, deleted ones included, so the markers' references are
    // released in this loop too.
    for (ZvSetEntry* entry = table; fill > 0; ++entry) {
        if (entry->key) {
            --fill;
            Zv_DECREF(entry->key);
        }
    }
    // The set stopped pointing at this block above, so code run by a key's release could not reach
    // it.
    if (table_is_malloced) ZvMem_Free(table);
    return 0;
}

// The next active slot from *pos: 1 with the slot, 0 at the end (pos past the table).
int set_next(ZvSetInstance* so, Zv_ssize_t* pos, ZvSetEntry** entry_out) {
    // The position is a slot number, and table and mask are read anew at each call. Start with 0;
    // the order is that of the slots, not of insertion.
    Zv_ssize_t i = *pos;
    for (; i <= so->mask; i++) {
        if (is_active(&so->table[i])) {
            *pos = i + 1;
            *entry_out = &so->table[i];
            return 1;
        }
    }
    *pos = so->mask + 2;
    // The final position is past the last slot, so calling again on an unchanged table reports the
    // end again.
    return 0;
}

ZvObject* set_pop(ZvSetInstance* so) {
    // Must come first: the scan below wraps around and would not end without an active slot.
    if (so->used == 0) {
        ZvErr_SetString(ZvExc_KeyError, "pop from an empty set");
        return nullptr;
    }
    // Slot 0's hash field, while that slot is not active, remembers where the last scan
    // stopped.
    ZvSetEntry* entry = &so->table[0];
    Zv_ssize_t i = 0;
    if (!is_active(entry)) {
        // The field may instead hold a leftover key hash, or a position from a larger table.
        // Anything outside 1 to mask therefore starts at slot 1.
        i = entry->hash;
        if (i > so->mask || i < 1) i = 1;
        while (!is_active(entry = &so->table[i])) {
            // Wraps to slot 1, not 0, because slot 0 was just found inactive.
            if (++i > so->mask) i = 1;
        }
    }
    // The table's reference passes to the caller, so the key's count is not changed.
    ZvObject* key = entry->key;
    Zv_INCREF(dummy);
    entry->key = dummy;
    so->used--;
    // Slot 0 is inactive by now: it was either just emptied or inactive from the start. After a
    // key is taken from slot 5 this stores 6, so a run of pops does not rescan the empty front of
    // the table.
    so->table[0].hash = i + 1;
    return key;
}

// Exchanges the contents of two sets without touching any key's count. Object identity, type,
// reference count and weak references stay where they are.
void set_swap_bodies(ZvSetInstance* a, ZvSetInstance* b) {
    Zv_ssize_t t;
    t = a->fill, a->fill = b->fill, b->fill = t;
    t = a->used, a->used = b->used, b->used = t;
    t = a->mask, a->mask = b->mask, b->mask = t;
    ZvSetEntry* table_a = a->table;
    ZvSetEntry* table_b = b->table;
    bool a_inline = table_a == a->small_table;
    bool b_inline = table_b == b->small_table;
    // A separate table can change hands by pointer, but an inline one belongs to its object. The
    // receiver therefore points at its own small_table, whose contents are exchanged below.
    a->table = b_inline ? a->small_table : table_b;
    b->table = a_inline ? b->small_table : table_a;
    auto lookup = a->lookup;
    // The lookup function goes with the keys: the str version must not end up on a table that
    // holds other kinds.
    a->lookup = b->lookup;
    b->lookup = lookup;
    if (a_inline || b_inline) {
        ZvSetEntry tmp[kMinSize];
        memcpy(tmp, a->small_table, sizeof(tmp));
        memcpy(a->small_table, b->small_table, sizeof(tmp));
        memcpy(b->small_table, tmp, sizeof(tmp));
    }
    // A cached hash describes the contents and moves with them between two frozensets. In any
    // other pairing it is reset, since a mutable set must not keep one.
    if (ZvFrozenSet_Check(as_obj(a)) && ZvFrozenSet_Check(as_obj(b))) {
        Zv_hash_t h = a->hash;
        a->hash = b->hash;
        b->hash = h;
    } else {
        a->hash = -1;
        b->hash = -1;
    }
}

int set_merge(ZvSetInstance* so, ZvObject* otherset) {
    ZvSetInstance* other = as_set(otherset);
    // Merging a set into itself adds nothing and would walk the table being changed.
    if (other == so || other->used == 0) return 0;
    // One resize up front, as if no key were shared. An empty set of 8 slots receiving 6 keys has
    // 18 >= 16 and asks for more than 12 slots, so it gets 16 and does not grow step by step.
    if ((so->fill + other->used) * 3 >= (so->mask + 1) * 2) {
        if (set_table_resize(so, (so->used + other->used) * 2) != 0) return -1;
    }
    for (Zv_ssize_t i = 0; i <= other->mask; i++) {
        ZvSetEntry* entry = &other->table[i];
        if (!is_active(entry)) continue;
        // set_insert_key takes over this reference when it succeeds. The stored hash is passed
        // along, so keys are not hashed again.
        Zv_INCREF(entry->key);
        if (set_insert_key(so, entry->key, entry->hash) != 0) {
            Zv_DECREF(entry->key);
            return -1;
        }
    }
    return 0;
}

// Sets and exact dicts supply keys with their hashes; anything else is iterated and hashed key by
// key. Keys added before an error stay in the set.
int set_update_internal(ZvSetInstance* so, ZvObject* other) {
    if (any_set(other)) return set_merge(so, other);
    // Dict subclasses go to the iterator path, where an overridden iteration takes effect.
    if (ZvDict_CheckExact(other)) {
        Zv_ssize_t dictsize = ZvDict_Size(other);
        // The same presizing rule as in set_merge, assuming that no dict key is in the set yet.
        if ((so->fill + dictsize) * 3 >= (so->mask + 1) * 2) {
            if (set_table_resize(so, (so->used + dictsize) * 2) != 0) return -1;
        }
        Zv_ssize_t pos = 0;
        ZvObject *key, *value;
        Zv_hash_t hash;
        while (_ZvDict_Next(other, &pos, &key, &value, &hash))
            if (set_add_entry(so, key, hash) != 0) return -1;
        return 0;
    }
    Ref it = Ref::steal(ZvObject_GetIter(other));
    if (!it) return -1;
    for (;;) {
        Ref key = Ref::steal(ZvIter_Next(it.get()));
        // Null means either the end or an error; the check after the loop tells which.
        if (!key) break;
        if (set_add_key(so, key.get()) != 0) return -1;
    }
    return ZvErr_Occurred() ? -1 : 0;
}

// ---- Creation and destruction ----------------------------------------------------------

ZvObject* make_new_set(ZvTypeInstance* type, ZvObject* iterable) {
    // The marker is created with the first set. It is compared by address, so a user's string with
    // the same text is not mistaken for it.
    if (dummy == nullptr) {
        dummy = ZvUnicodeUCS2_FromString("<dummy key>");
        if (dummy == nullptr) return nullptr;
    }
    ZvSetInstance* so;
    // Subclass instances may be larger, so recycled objects serve the two exact types alone. Both
    // have the same layout, which lets a dead frozenset come back as a set.
    if (numfree && (type == &ZvSet_Type || type == &ZvFrozenSet_Type)) {
        so = free_list[--numfree];
        Zv_TYPE(so) = type;
        _Zv_NewReference(as_obj(so));
        // set_dealloc releases the keys but leaves their pointers in the slots, so they have to be
        // wiped before reuse.
        memset(so->small_table, 0, sizeof(so->small_table));
        so->fill = so->used = 0;
        so->mask = kMinSize - 1;
        so->table = so->small_table;
        so->hash = -1;
        // set_dealloc took the object off the collector's list, so it is put back once its fields
        // are valid.
        ZvObject_GC_Track(so);
    } else {
        ZvObject* o = type->tp_allocate(type, 0);
        if (o == nullptr) return nullptr;
        so = as_set(o);
        // fill, used and the slots are not set on this path, so it relies on tp_allocate returning
        // zeroed memory.
        so->table = so->small_table;
        so->mask = kMinSize - 1;
        so->hash = -1;
    }
    // An empty table trivially holds just strs, and the pointer changes by itself at the first
    // other key.
    so->lookup = set_lookkey_unicode;
    so->weak_refs = nullptr;
    if (iterable != nullptr && set_update_internal(so, iterable) != 0) {
        // Dropping the only reference also releases the keys inserted before the failure.
        Zv_DECREF(so);
        return nullptr;
    }
    return as_obj(so);
}

// Results of operations take the base type of their left operand.
ZvObject* make_new_set_basetype(ZvTypeInstance* type, ZvObject* iterable) {
    // A subclass of set gives a plain set, and anything else a plain frozenset, so operators do
    // not call subclass constructors.
    if (type != &ZvSet_Type && type != &ZvFrozenSet_Type)
        type = ZvType_IsSubtype(type, &ZvSet_Type) ? &ZvSet_Type : &ZvFrozenSet_Type;
    return make_new_set(type, iterable);
}

void set_dealloc(ZvObject* obj) {
    ZvSetInstance* so = as_set(obj);
    // The collector must not visit the set while its keys are being released.
    ZvObject_GC_UnTrack(obj);
    // Sets nested deeply inside one another would otherwise release each other recursively and
    // could use up the C stack.
    ZV_TRASHCAN_BEGIN(obj)
    if (so->weak_refs != nullptr) ZvObject_ClearWeakRefs(obj);
    Zv_ssize_t fill = so->fill;
    // As in set_clear_internal, fill bounds the loop and the markers are released along with the
    // keys.
    for (ZvSetEntry* entry = so->table; fill > 0; entry++) {
        if (entry->key) {
            --fill;
            Zv_DECREF(entry->key);
        }
    }
    if (so->table != so->small_table) ZvMem_Free(so->table);
    // Kept for make_new_set if there is room. Subclass instances go to their own tp_free.
    if (numfree < kMaxFreeList && (Zv_TYPE(so) == &ZvSet_Type || Zv_TYPE(so) == &ZvFrozenSet_Type))
        free_list[numfree++] = so;
    else
        Zv_TYPE(so)->tp_free(obj);
    ZV_TRASHCAN_END;
}

int set_traverse(ZvObject* obj, ZvVisitFn visit, void* arg) {
    // set_next skips deleted slots, so the collector sees the real keys and not the marker.
    Zv_ssize_t pos = 0;
    ZvSetEntry* entry;
    while (set_next(as_set(obj), &pos, &entry)) Zv_VISIT(entry->key);
    return 0;
}

Zv_hash_t frozenset_hash(ZvObject* self) {
    ZvSetInstance* so = as_set(self);
    // -1 means not computed yet. The cache holds because a finished frozenset does not change.
    if (so->hash != -1) return so->hash;
    uint64_t h = (uint64_t)(so->used + 1) * 1927868237ULL;
    Zv_ssize_t pos = 0;
    ZvSetEntry* entry;
    while (set_next(so, &pos, &entry)) {
        uint64_t e = (uint64_t)entry->hash;
        // XOR makes the result independent of slot order, so equal sets with different tables hash
        // alike. Each hash is scrambled first, since close values combined directly would tend to
        // cancel out.
        h ^= ((e ^ 89869747ULL) ^ (e << 16)) * 3644798167ULL;
    }
    h = h * 69069ULL + 907133923ULL;
    Zv_hash_t r = (Zv_hash_t)h;
    // -1 would read as an error to callers and as an empty cache here, so another fixed value
    // takes its place.
    if (r == -1) r = 590923713;
    so->hash = r;
    return r;
}

// ---- The iterator ----------------------------------------------------------------------

ZvSetIterInstance* as_iter(ZvObject* o) { return reinterpret_cast<ZvSetIterInstance*>(o); }

ZvObject* set_iter(ZvObject* obj) {
    ZvSetIterInstance* si = ZvObject_GC_New(ZvSetIterInstance, &ZvSetIter_Type);
    if (si == nullptr) return nullptr;
    Zv_INCREF(obj);
    si->set = as_set(obj);
    // The size at the start is kept to notice insertions and removals between steps; remaining
    // serves the length hint.
    si->expected_used = as_set(obj)->used;
    si->remaining = as_set(obj)->used;
    si->index = 0;
    // Tracking waits until the set pointer is filled in, because the collector may visit the
    // iterator from then on.
    ZvObject_GC_Track(si);
    return reinterpret_cast<ZvObject*>(si);
}

void setiter_dealloc(ZvObject* o) {
    ZvObject_GC_UnTrack(o);
    // The pointer is null once the iterator has run out, as setiter_next drops the set at the end.
    Zv_XDECREF(as_iter(o)->set);
    ZvObject_GC_Del(o);
}

int setiter_traverse(ZvObject* o, ZvVisitFn visit, void* arg) {
    Zv_VISIT(reinterpret_cast<ZvObject*>(as_iter(o)->set));
    return 0;
}

ZvObject* setiter_len(ZvObject* o, ZvObject*) {
    ZvSetIterInstance* si = as_iter(o);
    // After exhaustion or a change of size there is nothing left to count on, so the hint is 0.
    Zv_ssize_t n = si->set && si->expected_used == si->set->used ? si->remaining : 0;
    return ZvLong_FromSsize_t(n);
}

ZvObject* setiter_next(ZvObject* o) {
    ZvSetIterInstance* si = as_iter(o);
    ZvSetInstance* so = si->set;
    // An exhausted iterator stays exhausted, even if the set gains keys later.
    if (so == nullptr) return nullptr;
    // Counts are compared, not contents, so one removal together with one insertion passes this
    // test.
    if (si->expected_used != so->used) {
        ZvErr_SetString(ZvExc_RuntimeError, "Set changed size during iteration");
        // used cannot be -1, so further calls raise the same error even if the set returns to its
        // old size.
        si->expected_used = -1;
        return nullptr;
    }
    Zv_ssize_t i = si->index;
    for (; i <= so->mask; i++)
        if (is_active(&so->table[i])) break;
    if (i > so->mask) {
        si->index = so->mask + 1;
        // Cleared before the release, so that neither code run by it nor setiter_dealloc drops the
        // set a second time.
        si->set = nullptr;
        Zv_DECREF(so);
        return nullptr;
    }
    si->index = i + 1;
    si->remaining--;
    ZvObject* key = so->table[i].key;
    // The set keeps its own reference, so the caller needs a new one.
    Zv_INCREF(key);
    return key;
}

ZvMethodEntry setiter_methods[] = {
    {"__length_hint__", setiter_len, METH_NO_ARGS, "Private method returning an estimate of len(list(it))."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

namespace zv {
bool is_any_set(ZvObject* o) { return ZvAnySet_Check(o); }
}  // namespace zv

// ---- The native interface --------------------------------------------------------------

extern "C" {

// A null iterable gives an empty set.
ZvObject* ZvSet_New(ZvObject* iterable) { return make_new_set(&ZvSet_Type, iterable); }

ZvObject* ZvFrozenSet_New(ZvObject* iterable) { return make_new_set(&ZvFrozenSet_Type, iterable); }

Zv_ssize_t ZvSet_Size(ZvObject* anyset) {
    if (anyset == nullptr || !any_set(anyset)) {
        // Null or an object of another type is a caller's mistake, answered with an internal-call
        // error and -1. The functions below guard themselves the same way.
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    return as_set(anyset)->used;
}

int ZvSet_Clear(ZvObject* set) {
    // Frozensets are refused here, because their contents and cached hash must not change.
    if (set == nullptr || !is_set(set)) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    return set_clear_internal(set);
}

int ZvSet_Contains(ZvObject* anyset, ZvObject* key) {
    if (anyset == nullptr || !any_set(anyset)) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    // Takes the direct path: a mutable set as key raises TypeError here, whereas the in operator
    // looks it up as a frozenset.
    return set_contains_key(as_set(anyset), key);
}

int ZvSet_Discard(ZvObject* set, ZvObject* key) {
    if (set == nullptr || !is_set(set)) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    // Returns 1 when the key was removed, 0 when it was absent and -1 on error, so absence raises
    // nothing.
    return set_discard_key(as_set(set), key);
}

int ZvSet_Add(ZvObject* anyset, ZvObject* key) {
    // A frozenset may still be filled while its creator holds the only reference.
    if (anyset == nullptr ||
        !(is_set(anyset) || (ZvFrozenSet_Check(anyset) && Zv_REFCNT(anyset) == 1))) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    // The caller keeps its reference to key, as set_add_entry takes a separate one for the table.
    return set_add_key(as_set(anyset), key);
}

int _ZvSet_NextEntry(ZvObject* set, Zv_ssize_t* pos, ZvObject** key, Zv_hash_t* hash) {
    if (set == nullptr || !any_set(set)) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    ZvSetEntry* entry;
    // Start with *pos at 0 and do not touch it between calls. The key handed out is borrowed and
    // must not be released by the caller.
    if (!set_next(as_set(set), pos, &entry)) return 0;
    *key = entry->key;
    *hash = entry->hash;
    return 1;
}

ZvObject* ZvSet_Pop(ZvObject* set) {
    if (set == nullptr || !is_set(set)) {
        ZV_BAD_INTERNAL_CALL();
        return nullptr;
    }
    // The caller owns the returned key. An empty set gives null with KeyError.
    return set_pop(as_set(set));
}

int _ZvSet_Update(ZvObject* set, ZvObject* iterable) {
    if (set == nullptr || !is_set(set)) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    // Accepts any iterable. After an error the keys added so far remain.
    return set_update_internal(as_set(set), iterable);
}

void ZvSet_Fini(void) {
    while (numfree) {
        // These sets were emptied and untracked when they died, so just their memory is left to
        // free.
        ZvSetInstance* so = free_list[--numfree];
        ZvObject_GC_Del(so);
    }
    // Cleared to null, so make_new_set and frozenset_new would create both objects again on
    // demand.
    Zv_CLEAR(dummy);
    Zv_CLEAR(emptyfrozenset);
}

}  // extern "C"

// ---- The two types ---------------------------------------------------------------------

namespace {

// The set-key rule: a set that cannot be hashed is looked up as the equal frozenset.
// op runs on the target with the key; a TypeError of hashing a set key retries it with a
// temporary frozenset that borrows the key's table.
template <typename Op>
int with_set_key_rule(ZvSetInstance* so, ZvObject* key, Op op) {
    // The first attempt runs with the key as given, so ordinary keys pay nothing for the rule.
    int rv = op(so, key);
    // The retry is limited to a failure with TypeError on a set key; other results and errors go
    // straight back.
    if (rv >= 0 || !is_set(key) || !ZvErr_ExceptionMatches(ZvExc_TypeError)) return rv;
    ZvErr_Clear();
    ZvObject* tmp = make_new_set(&ZvFrozenSet_Type, nullptr);
    if (tmp == nullptr) return -1;
    // The temporary takes over the key's contents without copying, and the key is empty until they
    // are swapped back. The swap also leaves the temporary with no cached hash, so it is computed
    // from these contents.
    set_swap_bodies(as_set(key), as_set(tmp));
    rv = op(so, tmp);
    // Has to run whether op succeeded or not, since otherwise the caller's set would lose its
    // contents when tmp is released.
    set_swap_bodies(as_set(key), as_set(tmp));
    Zv_DECREF(tmp);
    return rv;
}

int set_contains(ZvObject* so, ZvObject* key) {
    // s in t with a set s therefore works although s is unhashable: it finds an equal frozenset
    // among the keys of t.
    return with_set_key_rule(as_set(so), key, [](ZvSetInstance* s, ZvObject* k) { return set_contains_key(s, k); });
}

Zv_ssize_t set_len(ZvObject* so) { return as_set(so)->used; }

// Built through set_merge with stored hashes. A copy of a subclass instance is a plain set or
// frozenset.
ZvObject* set_copy(ZvObject* so, ZvObject*) { return make_new_set_basetype(Zv_TYPE(so), so); }

ZvObject* frozenset_copy(ZvObject* so, ZvObject*) {
    // An exact frozenset cannot change, so the same object serves as its copy.
    if (ZvFrozenSet_CheckExact(so)) {
        Zv_INCREF(so);
        return so;
    }
    return set_copy(so, nullptr);
}

ZvObject* set_add(ZvObject* so, ZvObject* key) {
    // The set-key rule is not applied here: adding a mutable set raises TypeError, as a key that
    // can change has no stable hash.
    if (set_add_key(as_set(so), key) != 0) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* set_clear(ZvObject* so, ZvObject*) {
    set_clear_internal(so);
    Zv_RETURN_NONE;
}

ZvObject* set_direct_contains(ZvObject* so, ZvObject* key) {
    // Negative results become null with the error set; 0 and 1 become False and True.
    int r = set_contains(so, key);
    if (r < 0) return nullptr;
    return ZvBool_FromLong(r);
}

ZvObject* set_discard(ZvObject* so, ZvObject* key) {
    // Both results, removed and absent, give None; that is the difference from set_remove.
    int r = with_set_key_rule(as_set(so), key, [](ZvSetInstance* s, ZvObject* k) { return set_discard_key(s, k); });
    if (r < 0) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* set_remove(ZvObject* so, ZvObject* key) {
    int r = with_set_key_rule(as_set(so), key, [](ZvSetInstance* s, ZvObject* k) { return set_discard_key(s, k); });
    if (r < 0) return nullptr;
    if (r == 0) {
        // The error carries the key the caller passed, not the temporary frozenset of the second
        // attempt.
        zv::dict_set_key_error(key);
        return nullptr;
    }
    Zv_RETURN_NONE;
}

ZvObject* set_pop_method(ZvObject* so, ZvObject*) { return set_pop(as_set(so)); }

ZvObject* set_sizeof(ZvObject* so, ZvObject*) {
    Zv_ssize_t size = static_cast<Zv_ssize_t>(sizeof(ZvSetInstance));
    // The inline table is already part of the instance size, so only a separate one is added.
    if (as_set(so)->table != as_set(so)->small_table)
        size += static_cast<Zv_ssize_t>(sizeof(ZvSetEntry)) * (as_set(so)->mask + 1);
    return ZvLong_FromSsize_t(size);
}

ZvObject* set_reduce(ZvObject* so, ZvObject*) {
    // The keys travel as a list inside the argument tuple, so calling the type with it rebuilds
    // the set. The third value carries the instance dict of a subclass, or None.
    Ref keys = Ref::steal(ZvSequence_List(so));
    if (!keys) return nullptr;
    Ref args = Ref::steal(ZvTuple_Pack(1, keys.get()));
    if (!args) return nullptr;
    Ref dict = Ref::steal(ZvObject_GetAttrString(so, "__dict__"));
    if (!dict) {
        // Plain sets have no __dict__, and a missing attribute is not an error here.
        ZvErr_Clear();
        dict = Ref::borrow(Zv_None);
    }
    return ZvTuple_Pack(3, reinterpret_cast<ZvObject*>(Zv_TYPE(so)), args.get(), dict.get());
}

// ---- Algebra -----------------------------------------------------------------------------

int set_difference_update_internal(ZvSetInstance* so, ZvObject* other) {
    // Subtracting a set from itself empties it, and the shortcut avoids deleting from the table
    // being walked.
    if (as_obj(so) == other) return set_clear_internal(as_obj(so));
    if (any_set(other)) {
        Zv_ssize_t pos = 0;
        ZvSetEntry* entry;
        // The stored hashes of the other set are reused. On the iterator path each key is hashed
        // by set_discard_key.
        while (set_next(as_set(other), &pos, &entry))
            if (set_discard_entry(so, entry->key, entry->hash) < 0) return -1;
    } else {
        Ref it = Ref::steal(ZvObject_GetIter(other));
        if (!it) return -1;
        for (;;) {
            Ref key = Ref::steal(ZvIter_Next(it.get()));
            if (!key) break;
            if (set_discard_key(so, key.get()) < 0) return -1;
        }
        if (ZvErr_Occurred()) return -1;
    }
    // Many deletions: rebuild, which may shrink the table.
    if ((so->fill - so->used) * 5 >= so->mask)
        return set_table_resize(so, so->used > 50000 ? so->used * 2 : so->used * 4);
    // Too few deleted slots to pay for a rebuild: with mask 31, 6 of them give 30 and stay, while
    // 7 give 35 and rebuild.
    return 0;
}

ZvObject* set_difference(ZvObject* so, ZvObject* other) {
    // A general iterable cannot be probed, so its items are removed from a copy. Sets and exact
    // dicts are probed instead, which costs one lookup per key of so, however large the other
    // operand is.
    if (!any_set(other) && !ZvDict_CheckExact(other)) {
        Ref result = Ref::steal(set_copy(so, nullptr));
        if (!result) return nullptr;
        if (set_difference_update_internal(as_set(result.get()), other) != 0) return nullptr;
        return result.release();
    }
    Ref result = Ref::steal(make_new_set_basetype(Zv_TYPE(so), nullptr));
    if (!result) return nullptr;
    Zv_ssize_t pos = 0;
    ZvSetEntry* entry;
    while (set_next(as_set(so), &pos, &entry)) {
        // Both probes take the stored hash, so no key of so is hashed again.
        int r = ZvDict_CheckExact(other) ? _ZvDict_Contains(other, entry->key, entry->hash)
                                         : set_contains_entry(as_set(other), entry->key, entry->hash);
        if (r < 0) return nullptr;
        if (!r && set_add_entry(as_set(result.get()), entry->key, entry->hash) != 0) return nullptr;
    }
    return result.release();
}

ZvObject* set_difference_multi(ZvObject* so, ZvObject* args) {
    if (ZvTuple_GET_SIZE(args) == 0) return set_copy(so, nullptr);
    // The first operand yields a fresh set, so the remaining ones can be subtracted from it in
    // place.
    Ref result = Ref::steal(set_difference(so, ZvTuple_GET_ITEM(args, 0)));
    if (!result) return nullptr;
    for (Zv_ssize_t i = 1; i < ZvTuple_GET_SIZE(args); i++)
        if (set_difference_update_internal(as_set(result.get()), ZvTuple_GET_ITEM(args, i)) != 0) return nullptr;
    return result.release();
}

ZvObject* set_difference_update(ZvObject* so, ZvObject* args) {
    // Works directly on so: if a later argument fails, the removals of the earlier ones remain.
    for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(args); i++)
        if (set_difference_update_internal(as_set(so), ZvTuple_GET_ITEM(args, i)) != 0) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* set_intersection(ZvObject* so, ZvObject* other) {
    // The result must be a new object even when both operands are the same set.
    if (so == other) return set_copy(so, nullptr);
    Ref result = Ref::steal(make_new_set_basetype(Zv_TYPE(so), nullptr));
    if (!result) return nullptr;
    if (any_set(other)) {
        // Walk the smaller one; the result holds the objects of the walked operand.
        ZvObject* walked = as_set(so)->used < as_set(other)->used ? so : other;
        // With equal sizes other is walked, since the test asks for strictly smaller.
        ZvObject* probed = walked == so ? other : so;
        Zv_ssize_t pos = 0;
        ZvSetEntry* entry;
        while (set_next(as_set(walked), &pos, &entry)) {
            int r = set_contains_entry(as_set(probed), entry->key, entry->hash);
            if (r < 0) return nullptr;
            if (r && set_add_entry(as_set(result.get()), entry->key, entry->hash) != 0) return nullptr;
        }
        return result.release();
    }
    Ref it = Ref::steal(ZvObject_GetIter(other));
    if (!it) return nullptr;
    for (;;) {
        Ref key = Ref::steal(ZvIter_Next(it.get()));
        if (!key) break;
        // Duplicates in the iterable need no care, because adding a key twice leaves the result as
        // it is.
        Zv_hash_t hash = ZvObject_Hash(key.get());
        if (hash == -1) return nullptr;
        int r = set_contains_entry(as_set(so), key.get(), hash);
        if (r < 0) return nullptr;
        if (r && set_add_entry(as_set(result.get()), key.get(), hash) != 0) return nullptr;
    }
    if (ZvErr_Occurred()) return nullptr;
    return result.release();
}

ZvObject* set_intersection_multi(ZvObject* so, ZvObject* args) {
    if (ZvTuple_GET_SIZE(args) == 0) return set_copy(so, nullptr);
    // Starts from so itself without copying. At least one round follows, and it replaces this with
    // a new set, so so is not returned.
    Ref result = Ref::borrow(so);
    for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(args); i++) {
        Ref next = Ref::steal(set_intersection(result.get(), ZvTuple_GET_ITEM(args, i)));
        if (!next) return nullptr;
        // Releases the previous intermediate set and keeps the new one.
        result = std::move(next);
    }
    return result.release();
}

ZvObject* set_intersection_update_multi(ZvObject* so, ZvObject* args) {
    Ref tmp = Ref::steal(set_intersection_multi(so, args));
    if (!tmp) return nullptr;
    // Only the complete result replaces the table, so a failure leaves so unchanged.
    set_swap_bodies(as_set(so), as_set(tmp.get()));
    // tmp now holds the former contents of so and releases them when it goes out of scope.
    Zv_RETURN_NONE;
}

ZvObject* set_isdisjoint(ZvObject* so, ZvObject* other) {
    // A set shares all its elements with itself, so it is disjoint from itself just when empty.
    if (so == other) return ZvBool_FromLong(as_set(so)->used == 0);
    // The exact check sends subclasses to the iterator path, so an overridden iteration is
    // respected.
    if (ZvAnySet_CheckExact(other)) {
        ZvObject* walked = as_set(so)->used < as_set(other)->used ? so : other;
        ZvObject* probed = walked == so ? other : so;
        Zv_ssize_t pos = 0;
        ZvSetEntry* entry;
        while (set_next(as_set(walked), &pos, &entry)) {
            int r = set_contains_entry(as_set(probed), entry->key, entry->hash);
            if (r < 0) return nullptr;
            // One common key decides the answer, so the walk stops there.
            if (r) Zv_RETURN_FALSE;
        }
        Zv_RETURN_TRUE;
    }
    Ref it = Ref::steal(ZvObject_GetIter(other));
    if (!it) return nullptr;
    for (;;) {
        Ref key = Ref::steal(ZvIter_Next(it.get()));
        if (!key) break;
        Zv_hash_t hash = ZvObject_Hash(key.get());
        if (hash == -1) return nullptr;
        int r = set_contains_entry(as_set(so), key.get(), hash);
        if (r < 0) return nullptr;
        if (r) Zv_RETURN_FALSE;
    }
    if (ZvErr_Occurred()) return nullptr;
    Zv_RETURN_TRUE;
}

ZvObject* set_issubset(ZvObject* so, ZvObject* other) {
    if (!any_set(other)) {
        // Other iterables are collected into a set first, which removes duplicates and makes the
        // size test below meaningful.
        Ref tmp = Ref::steal(make_new_set(&ZvSet_Type, other));
        if (!tmp) return nullptr;
        return set_issubset(so, tmp.get());
    }
    // A set with more elements cannot be contained in a smaller one, so no lookup is needed.
    if (as_set(so)->used > as_set(other)->used) Zv_RETURN_FALSE;
    Zv_ssize_t pos = 0;
    ZvSetEntry* entry;
    while (set_next(as_set(so), &pos, &entry)) {
        int r = set_contains_entry(as_set(other), entry->key, entry->hash);
        if (r < 0) return nullptr;
        if (!r) Zv_RETURN_FALSE;
    }
    Zv_RETURN_TRUE;
}

ZvObject* set_issuperset(ZvObject* so, ZvObject* other) {
    if (!any_set(other)) {
        Ref tmp = Ref::steal(make_new_set(&ZvSet_Type, other));
        if (!tmp) return nullptr;
        return set_issuperset(so, tmp.get());
    }
    // Containment read from the other side; the size test in set_issubset then applies to other.
    return set_issubset(other, so);
}

int set_symmetric_difference_update_internal(ZvSetInstance* so, ZvObject* other) {
    if (as_obj(so) == other) return set_clear_internal(as_obj(so));
    // Flips membership: a present key is removed, an absent one added. The discard's 0 or 1 tells
    // which case applied, so no separate test is needed.
    auto toggle = [so](ZvObject* key, Zv_hash_t hash) {
        int r = set_discard_entry(so, key, hash);
        if (r < 0) return -1;
        if (r == 0 && set_add_entry(so, key, hash) != 0) return -1;
        return 0;
    };
    if (ZvDict_CheckExact(other)) {
        Zv_ssize_t pos = 0;
        ZvObject *key, *value;
        Zv_hash_t hash;
        while (_ZvDict_Next(other, &pos, &key, &value, &hash)) {
            // Toggling can run key comparisons that change the source, so the key is held until
            // both steps are done.
            Ref held = Ref::borrow(key);
            if (toggle(key, hash) < 0) return -1;
        }
        return 0;
    }
    // Duplicates have to go first, or a repeated item would be toggled back. For {1, 2} and [2, 2,
    // 3] the source is {2, 3}: 2 is removed and 3 added, giving {1, 3}.
    Ref source = any_set(other) ? Ref::borrow(other) : Ref::steal(make_new_set_basetype(Zv_TYPE(as_obj(so)), other));
    if (!source) return -1;
    Zv_ssize_t pos = 0;
    ZvSetEntry* entry;
    while (set_next(as_set(source.get()), &pos, &entry)) {
        Ref held = Ref::borrow(entry->key);
        if (toggle(entry->key, entry->hash) < 0) return -1;
    }
    return 0;
}

ZvObject* set_symmetric_difference_update(ZvObject* so, ZvObject* other) {
    if (set_symmetric_difference_update_internal(as_set(so), other) != 0) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* set_symmetric_difference(ZvObject* so, ZvObject* other) {
    // Starts from a set of other and toggles the keys of so into it. The operation is symmetric,
    // so the order does not matter, while the type still comes from so.
    Ref result = Ref::steal(make_new_set_basetype(Zv_TYPE(so), other));
    if (!result) return nullptr;
    if (set_symmetric_difference_update_internal(as_set(result.get()), so) != 0) return nullptr;
    return result.release();
}

ZvObject* set_union(ZvObject* so, ZvObject* args) {
    Ref result = Ref::steal(make_new_set_basetype(Zv_TYPE(so), so));
    if (!result) return nullptr;
    for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(args); i++) {
        ZvObject* other = ZvTuple_GET_ITEM(args, i);
        // The result already holds everything in so.
        if (other == so) continue;
        if (set_update_internal(as_set(result.get()), other) != 0) return nullptr;
    }
    return result.release();
}

ZvObject* set_update(ZvObject* so, ZvObject* args) {
    // Each argument is merged in turn, and those merged before a failure stay in the set.
    for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(args); i++)
        if (set_update_internal(as_set(so), ZvTuple_GET_ITEM(args, i)) != 0) return nullptr;
    Zv_RETURN_NONE;
}

// ---- Operators ---------------------------------------------------------------------------

#define ZV_BOTH_SETS(a, b) \
    if (!any_set(a) || !any_set(b)) Zv_RETURN_NOTIMPLEMENTED

ZvObject* set_or(ZvObject* a, ZvObject* b) {
    // NotImplemented lets the other operand's type try the operation. The named methods accept any
    // iterable, the operators insist on sets.
    ZV_BOTH_SETS(a, b);
    Ref result = Ref::steal(set_copy(a, nullptr));
    if (!result) return nullptr;
    // a | a is already complete after the copy.
    if (a != b && set_update_internal(as_set(result.get()), b) != 0) return nullptr;
    return result.release();
}

ZvObject* set_and(ZvObject* a, ZvObject* b) {
    ZV_BOTH_SETS(a, b);
    return set_intersection(a, b);
}

ZvObject* set_sub(ZvObject* a, ZvObject* b) {
    ZV_BOTH_SETS(a, b);
    return set_difference(a, b);
}

ZvObject* set_xor(ZvObject* a, ZvObject* b) {
    ZV_BOTH_SETS(a, b);
    return set_symmetric_difference(a, b);
}

ZvObject* set_ior(ZvObject* a, ZvObject* b) {
    if (!any_set(b)) Zv_RETURN_NOTIMPLEMENTED;
    if (set_update_internal(as_set(a), b) != 0) return nullptr;
    // An in-place operator returns its result, so the set itself is handed back with a new
    // reference.
    Zv_INCREF(a);
    return a;
}

ZvObject* set_iand(ZvObject* a, ZvObject* b) {
    if (!any_set(b)) Zv_RETURN_NOTIMPLEMENTED;
    // The update function expects an argument tuple, as it also serves as the intersection_update
    // method.
    Ref args = Ref::steal(ZvTuple_Pack(1, b));
    if (!args) return nullptr;
    Ref r = Ref::steal(set_intersection_update_multi(a, args.get()));
    if (!r) return nullptr;
    Zv_INCREF(a);
    return a;
}

ZvObject* set_isub(ZvObject* a, ZvObject* b) {
    if (!any_set(b)) Zv_RETURN_NOTIMPLEMENTED;
    // Subtracting a set from itself is handled inside, so a -= a ends empty.
    if (set_difference_update_internal(as_set(a), b) != 0) return nullptr;
    Zv_INCREF(a);
    return a;
}

ZvObject* set_ixor(ZvObject* a, ZvObject* b) {
    if (!any_set(b)) Zv_RETURN_NOTIMPLEMENTED;
    // The check above means that just sets get here, so the conversion of iterables inside is not
    // used.
    if (set_symmetric_difference_update_internal(as_set(a), b) != 0) return nullptr;
    Zv_INCREF(a);
    return a;
}

// ---- Comparison, text form, construction -------------------------------------------------

ZvObject* set_richcompare(ZvObject* v, ZvObject* w, int op) {
    if (!any_set(w)) Zv_RETURN_NOTIMPLEMENTED;
    ZvSetInstance* a = as_set(v);
    ZvSetInstance* b = as_set(w);
    switch (op) {
        case ZV_CMP_EQUAL:
            if (a->used != b->used) Zv_RETURN_FALSE;
            // Two cached hashes that differ settle it without comparing elements.
            if (a->hash != -1 && b->hash != -1 && a->hash != b->hash) Zv_RETURN_FALSE;
            // With equal sizes, one set containing the other means that they are equal.
            return set_issubset(v, w);
        case ZV_CMP_NOT_EQUAL: {
            // Derived from equality, so both operators agree; an error passes through instead of
            // counting as unequal.
            Ref r = Ref::steal(set_richcompare(v, w, ZV_CMP_EQUAL));
            if (!r) return nullptr;
            return ZvBool_FromLong(r.get() != Zv_True);
        }
        case ZV_CMP_LESS_EQUAL:
            return set_issubset(v, w);
        case ZV_CMP_GREATER_EQUAL:
            return set_issuperset(v, w);
        case ZV_CMP_LESS:
            // A strict subset has to be smaller, which also rules out equal sets before any
            // lookup.
            if (a->used >= b->used) Zv_RETURN_FALSE;
            return set_issubset(v, w);
        case ZV_CMP_GREATER:
            if (a->used <= b->used) Zv_RETURN_FALSE;
            return set_issuperset(v, w);
        default:
            Zv_RETURN_NOTIMPLEMENTED;
    }
}

ZvObject* set_repr(ZvObject* so) {
    const char* name = Zv_TYPE(so)->tp_name;
    int entered = Zv_ReprEnter(so);
    // A positive value means that this set is already being printed further up, so a short form
    // ends the recursion; a negative one is an error. Neither case reaches Zv_ReprLeave.
    if (entered != 0) return entered > 0 ? ZvUnicodeUCS2_FromFormat("%s(...)", name) : nullptr;
    ZvObject* result = nullptr;
    if (as_set(so)->used == 0) {
        result = ZvUnicodeUCS2_FromFormat("%s()", name);
    } else {
        // The elements are formatted by way of a list, which supplies separators and element
        // reprs.
        Ref keys = Ref::steal(ZvSequence_List(so));
        Ref listrepr = keys ? Ref::steal(ZvObject_Repr(keys.get())) : Ref();
        if (listrepr) {
            // The list's brackets become braces.
            auto* lr = reinterpret_cast<ZvUnicodeInstance*>(listrepr.get());
            // The buffer is edited in place, so it has to be a private copy and not the list's own
            // string.
            Ref braced = Ref::steal(ZvUnicodeUCS2_FromUnicode(lr->units, lr->length));
            if (braced) {
                auto* br = reinterpret_cast<ZvUnicodeInstance*>(braced.get());
                br->units[0] = '{';
                br->units[br->length - 1] = '}';
                // [1, 2] becomes {1, 2} for an exact set; other types wrap it with their name, as
                // in frozenset({1, 2}).
                result = Zv_TYPE(so) == &ZvSet_Type ? braced.release()
                                                    : ZvUnicodeUCS2_FromFormat("%s(%U)", name, braced.get());
            }
        }
    }
    // Reached after success and failure alike, since a leftover entry would make the next repr
    // print the short form.
    Zv_ReprLeave(so);
    return result;
}

ZvObject* set_new(ZvTypeInstance* type, ZvObject*, ZvObject* kwds) {
    // Keywords are refused for the exact type alone, so a subclass can accept them in its own
    // __init__. The iterable is left for set_init.
    if (type == &ZvSet_Type && !_ZvArg_NoKeywords("set()", kwds)) return nullptr;
    return make_new_set(type, nullptr);
}

int set_init(ZvObject* self, ZvObject* args, ZvObject*) {
    ZvObject* iterable = nullptr;
    if (!ZvArg_UnpackTuple(args, Zv_TYPE(self)->tp_name, 0, 1, &iterable)) return -1;
    // Calling __init__ again replaces the contents instead of adding to them.
    set_clear_internal(self);
    as_set(self)->hash = -1;
    if (iterable == nullptr) return 0;
    return set_update_internal(as_set(self), iterable);
}

ZvObject* frozenset_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    ZvObject* iterable = nullptr;
    if (type == &ZvFrozenSet_Type && !_ZvArg_NoKeywords("frozenset()", kwds)) return nullptr;
    if (!ZvArg_UnpackTuple(args, type->tp_name, 0, 1, &iterable)) return nullptr;
    // A subclass gets a new object each time, even when empty, because it can carry its own
    // attributes.
    if (type != &ZvFrozenSet_Type) return make_new_set(type, iterable);
    if (iterable != nullptr) {
        // An immutable exact frozenset can stand for its own copy.
        if (ZvFrozenSet_CheckExact(iterable)) {
            Zv_INCREF(iterable);
            return iterable;
        }
        ZvObject* result = make_new_set(type, iterable);
        // Emptiness is known just after the iterable has been read. An empty result is dropped in
        // favour of the shared object, and an error is passed on.
        if (result == nullptr || as_set(result)->used) return result;
        Zv_DECREF(result);
    }
    if (emptyfrozenset == nullptr) {
        emptyfrozenset = make_new_set(type, nullptr);
        if (emptyfrozenset == nullptr) return nullptr;
    }
    // The static variable keeps one reference, so the shared object survives its users.
    Zv_INCREF(emptyfrozenset);
    return emptyfrozenset;
}

constinit ZvNumberSlots set_as_number = {
    .nb_sub = set_sub,
    .nb_and = set_and,
    .nb_xor = set_xor,
    .nb_or = set_or,
    .nb_isub = set_isub,
    .nb_iand = set_iand,
    .nb_ixor = set_ixor,
    .nb_ior = set_ior,
};

// No in-place slots: s |= t on a frozenset falls back to nb_or and binds the name to a new object.
constinit ZvNumberSlots frozenset_as_number = {
    .nb_sub = set_sub,
    .nb_and = set_and,
    .nb_xor = set_xor,
    .nb_or = set_or,
};

// Shared by both types, so the set-key rule of set_contains applies to frozensets as well.
constinit ZvSequenceSlots set_as_sequence = {
    .sq_len = set_len,
    .sq_contains = set_contains,
};


// Entries marked METH_POSITIONAL receive a tuple and take any number of operands; those with
// METH_ONE_ARG receive the object itself.
ZvMethodEntry set_methods[] = {
    {"add", set_add, METH_ONE_ARG, "Add an element to a set.\n\nThis has no effect if the element is already present."},
    {"clear", set_clear, METH_NO_ARGS, "Remove all elements from this set."},
    {"__contains__", set_direct_contains, METH_ONE_ARG | METH_OVERRIDE, "x.__contains__(y) <==> y in x."},
    {"copy", set_copy, METH_NO_ARGS, "Return a shallow copy of a set."},
    {"discard", set_discard, METH_ONE_ARG,
     "Remove an element from a set if it is a member.\n\nIf the element is not a member, do nothing."},
    {"difference", set_difference_multi, METH_POSITIONAL,
     "Return the difference of two or more sets as a new set.\n\n(i.e. all elements that are in this set but not the others.)"},
    {"difference_update", set_difference_update, METH_POSITIONAL, "Remove all elements of another set from this set."},
    {"intersection", set_intersection_multi, METH_POSITIONAL,
     "Return the intersection of two or more sets as a new set.\n\n(i.e. elements that are common to all of the sets.)"},
    {"intersection_update", set_intersection_update_multi, METH_POSITIONAL,
     "Update a set with the intersection of itself and another."},
    {"isdisjoint", set_isdisjoint, METH_ONE_ARG, "Return True if two sets have a null intersection."},
    {"issubset", set_issubset, METH_ONE_ARG, "Report whether another set contains this set."},
    {"issuperset", set_issuperset, METH_ONE_ARG, "Report whether this set contains another set."},
    {"pop", set_pop_method, METH_NO_ARGS, "Remove and return an arbitrary set element.\nRaises KeyError if the set is empty."},
    {"__reduce__", set_reduce, METH_NO_ARGS, "Return state information for pickling."},
    {"remove", set_remove, METH_ONE_ARG,
     "Remove an element from a set; it must be a member.\n\nIf the element is not a member, raise a KeyError."},
    {"__sizeof__", set_sizeof, METH_NO_ARGS, "S.__sizeof__() -> size of S in memory, in bytes"},
    {"symmetric_difference", set_symmetric_difference, METH_ONE_ARG,
     "Return the symmetric difference of two sets as a new set.\n\n(i.e. all elements that are in exactly one of the sets.)"},
    {"symmetric_difference_update", set_symmetric_difference_update, METH_ONE_ARG,
     "Update a set with the symmetric difference of itself and another."},
    {"union", set_union, METH_POSITIONAL, "Return the union of sets as a new set.\n\n(i.e. all elements that are in either set.)"},
    {"update", set_update, METH_POSITIONAL, "Update a set with the union of itself and others."},
    {nullptr, nullptr, 0, nullptr},
};

// Leaves out the methods that change the set, and uses frozenset_copy so that an exact frozenset
// is not duplicated.
ZvMethodEntry frozenset_methods[] = {
    {"__contains__", set_direct_contains, METH_ONE_ARG | METH_OVERRIDE, "x.__contains__(y) <==> y in x."},
    {"copy", frozenset_copy, METH_NO_ARGS, "Return a shallow copy of a set."},
    {"difference", set_difference_multi, METH_POSITIONAL,
     "Return the difference of two or more sets as a new set.\n\n(i.e. all elements that are in this set but not the others.)"},
    {"intersection", set_intersection_multi, METH_POSITIONAL,
     "Return the intersection of two or more sets as a new set.\n\n(i.e. elements that are common to all of the sets.)"},
    {"isdisjoint", set_isdisjoint, METH_ONE_ARG, "Return True if two sets have a null intersection."},
    {"issubset", set_issubset, METH_ONE_ARG, "Report whether another set contains this set."},
    {"issuperset", set_issuperset, METH_ONE_ARG, "Report whether this set contains another set."},
    {"__reduce__", set_reduce, METH_NO_ARGS, "Return state information for pickling."},
    {"__sizeof__", set_sizeof, METH_NO_ARGS, "S.__sizeof__() -> size of S in memory, in bytes"},
    {"symmetric_difference", set_symmetric_difference, METH_ONE_ARG,
     "Return the symmetric difference of two sets as a new set.\n\n(i.e. all elements that are in exactly one of the sets.)"},
    {"union", set_union, METH_POSITIONAL, "Return the union of sets as a new set.\n\n(i.e. all elements that are in either set.)"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

extern "C" {

// Hashing a set raises TypeError, which with_set_key_rule waits for. Construction has two steps:
// tp_new makes an empty set and tp_init fills it.
ZvTypeInstance ZvSet_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "set",
    .tp_basicsize = sizeof(ZvSetInstance),
    .tp_destroy = set_dealloc,
    .tp_repr = set_repr,
    .tp_number_slots = &set_as_number,
    .tp_sequence_slots = &set_as_sequence,
    .tp_hash = ZvObject_HashNotImplemented,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "set() -> new empty set object\nset(iterable) -> new set object\n\n"
              "Build an unordered collection of unique elements.",
    .tp_visit_refs = set_traverse,
    .tp_clear_refs = set_clear_internal,
    .tp_richcompare = set_richcompare,
    .tp_weakrefoffset = offsetof(ZvSetInstance, weak_refs),
    .tp_iter = set_iter,
    .tp_method_entries = set_methods,
    .tp_init = set_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = set_new,
    .tp_free = ZvObject_GC_Del,
};

// Has no tp_init entry: the contents are set in frozenset_new, so a later __init__ call cannot
// alter them.
ZvTypeInstance ZvFrozenSet_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "frozenset",
    .tp_basicsize = sizeof(ZvSetInstance),
    .tp_destroy = set_dealloc,
    .tp_repr = set_repr,
    .tp_number_slots = &frozenset_as_number,
    .tp_sequence_slots = &set_as_sequence,
    .tp_hash = frozenset_hash,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "frozenset() -> empty frozenset object\nfrozenset(iterable) -> frozenset object\n\n"
              "Build an immutable unordered collection of unique elements.",
    .tp_visit_refs = set_traverse,
    .tp_clear_refs = set_clear_internal,
    .tp_richcompare = set_richcompare,
    .tp_weakrefoffset = offsetof(ZvSetInstance, weak_refs),
    .tp_iter = set_iter,
    .tp_method_entries = frozenset_methods,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = frozenset_new,
    .tp_free = ZvObject_GC_Del,
};

// Takes part in garbage collection because it holds its set, which may in turn lead back to the
// iterator. set_iter makes the instances.
ZvTypeInstance ZvSetIter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "set_iterator",
    .tp_basicsize = sizeof(ZvSetIterInstance),
    .tp_destroy = setiter_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_visit_refs = setiter_traverse,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = setiter_next,
    .tp_method_entries = setiter_methods,
};

}  // extern "C"
