// Internal calls of the dict table for the dict type's methods, views and merging.
#pragma once

#include "zelvan.h"

namespace zv {

// The key's hash: the cached hash of an exact str, else ZvObject_Hash (-1: error set).
inline Zv_hash_t dict_key_hash(ZvObject* key) {
    if (Zv_TYPE(key) == &ZvUnicode_Type) {
        Zv_hash_t h = reinterpret_cast<ZvUnicodeInstance*>(key)->hash;
        if (h != -1) return h;
    }
    return ZvObject_Hash(key);
}
// The dict's current lookup: the entry holding key or where it would go; NULL on error.
inline ZvDictEntry* dict_lookup_entry(ZvObject* d, ZvObject* key, Zv_hash_t hash) {
    auto* mp = reinterpret_cast<ZvDictInstance*>(d);
    return mp->lookup(mp, key, hash);
}
// The live entry of the interned str key (hash its hash) in mp, a dict with str lookup, or
// NULL when there is none, for a table whose first slot for the hash holds another key: a
// search that compares keys by identity and leaves the table's own search only for a key
// of the same hash.
ZvDictEntry* dict_find_interned_past(ZvDictInstance* mp, ZvObject* key, Zv_hash_t hash);
// The entry of a dict with str lookup whose key equals the ASCII text of n bytes (hash:
// its str hash), or NULL; NULL too for a dict with other keys. Only reads the table. When
// there is no such key and slot is given, *slot is the entry the dict's own search would
// give for storing it (the first deleted slot on the way, else the empty one that ends
// it), or NULL for a dict with other keys.
ZvDictEntry* dict_find_ascii(ZvObject* d, const char* text, size_t n, Zv_hash_t hash, ZvDictEntry** slot = nullptr);
// dict.get: the value for key in d, or dflt when there is none, as a new reference; NULL
// with the error of the key's hash or comparison.
ZvObject* dict_get_default(ZvObject* d, ZvObject* key, ZvObject* dflt);
// The rest of dict_set_item_taking once the search for key gave ep (NULL: it failed).
int dict_store_found(ZvObject* d, ZvDictEntry* ep, ZvObject* key, Zv_hash_t hash, ZvObject* value);
// dict_set_item_taking once the search for key gave ep (NULL: it failed).
inline int dict_store_taking_at(ZvObject* d, ZvDictEntry* ep, ZvObject* key, Zv_hash_t hash, ZvObject* value) {
    if (ep != nullptr && ep->value != nullptr && (_ZvObject_GC_IS_TRACKED(d) || !ZvObject_IS_COLLECTED(value))) {
        ZvObject* old = ep->value;
        ep->value = value;
        Zv_DECREF(old);
        return 0;
    }
    return dict_store_found(d, ep, key, hash, value);
}
// ZvDict_SetItem with the key's hash known, taking over the reference to value (released
// on failure too): one search, then the value replaced in place or the key added, and the
// table grown as the growth rule says. A present key whose new value the collector's
// tracking of the dict already covers is served here without a call: a key the dict holds
// cannot be one that would make an untracked dict tracked.
inline int dict_set_item_taking(ZvObject* d, ZvObject* key, Zv_hash_t hash, ZvObject* value) {
    auto* mp = reinterpret_cast<ZvDictInstance*>(d);
    return dict_store_taking_at(d, mp->lookup(mp, key, hash), key, hash, value);
}
// Stores key and value, taking over one reference to each. The callers presize the
// table, but the comparisons of the search can run code that adds to the source the
// callers fill it from: the table still grows when it is two-thirds full.
int dict_insert(ZvObject* d, ZvObject* key, Zv_hash_t hash, ZvObject* value);
int dict_resize(ZvObject* d, Zv_ssize_t minused);
// The lookup of tables whose keys are all exact strs (what dict_has_str_lookup tests).
// Functions rather than pointers, so that a test of a dict's lookup compares it with a
// constant address instead of loading one.
ZvDictEntry* dict_exact_str_lookup(ZvDictInstance* d, ZvObject* key, Zv_hash_t hash);
// The same lookup for a dict that global-name caches rely on (see dict_watch).
ZvDictEntry* dict_watched_str_lookup(ZvDictInstance* d, ZvObject* key, Zv_hash_t hash);
// Advanced whenever a watched dict's set of keys or its table changes, or it is freed: an
// entry pointer taken from a watched dict stays valid (its value read in place) while
// this is unchanged.
extern uint64_t dict_watched_version;
// Marks d as watched when its keys are all exact strs (true); false for the general lookup.
bool dict_watch(ZvDictInstance* d);
// For changes made outside the dict's own calls (pop, popitem): before the table changes.
void dict_keys_changed(ZvDictInstance* d);
// Every dict carries a stamp of its set of keys in the alignment word of its collector
// header, which the collector leaves alone: a new dict takes a fresh stamp, and so does a
// dict whenever a key is added or removed, its table rebuilt or cleared, or the dict freed
// (the same points that advance dict_watched_version for a watched dict). Stamps come from
// one counter and are never 0, so a stamp names one set of keys of one dict: while a dict
// still has a stamp seen before, it holds exactly the keys it held then.
extern uint64_t dict_keys_counter;
inline uint64_t dict_keys_stamp(ZvDictInstance* d) { return ZV_AS_GC(d)->pad_; }
inline void dict_keys_restamp(ZvDictInstance* d) { ZV_AS_GC(d)->pad_ = ++dict_keys_counter; }
// What the last dict.get of an exact str key in a dict with the str lookup searched: the
// dict, the key object, the entry the search gave and the dict's stamp then. While the
// dict keeps that stamp the entry is still in its table, and when it holds a key equal to
// an exact str, it is that str's entry: the str search runs no code, and the dict holds
// no other key equal to it.
struct StrSearchRecord {
    ZvObject* dict;
    ZvObject* key;
    ZvDictEntry* entry;
    uint64_t keys_stamp;
};
extern StrSearchRecord dict_last_str_search;
// key is an exact str with the text of the active entry ep's key.
bool dict_entry_has_text_of(const ZvDictEntry* ep, ZvObject* key);
// The entry of key in the exact dict d when the last dict.get searched for that very key
// object in d, found it, and d's keys have not changed since; NULL otherwise. The key
// object may have been freed and made again or changed in place since the search, so its
// text is compared, the entry's key itself included (a branch on that would be
// mispredicted).
inline ZvDictEntry* dict_entry_searched_before(ZvObject* d, ZvObject* key) {
    const StrSearchRecord& r = dict_last_str_search;
    if (r.key != key || r.dict != d || r.keys_stamp != dict_keys_stamp(reinterpret_cast<ZvDictInstance*>(d)))
        return nullptr;
    ZvDictEntry* ep = r.entry;
    if (ep->value == nullptr || !dict_entry_has_text_of(ep, key)) return nullptr;
    return ep;
}
// A loop over a list that searches one dict for each item in turn (the last dict.get was
// for the item before the one it takes now) asks ahead for the memory those searches will
// read: the first table slot of the item eight places on, and the key and value of
// the item half as far ahead when its first slot, asked for that many items ago, holds
// its hash. Without it each search waits for the slot and then for the key's record in
// turn. It only reads (a live list's items, a live dict's table; a freed dict clears the
// record) and changes nothing. A small table stays in the caches, and is left alone.
void dict_prefetch_searches_at(ZvDictInstance* mp, ZvObject* const* items, Zv_ssize_t i, Zv_ssize_t n);
inline constexpr Zv_ssize_t kSearchAheadFromSlots = 8192;   // a table past the nearer caches
inline void dict_prefetch_searches(ZvObject* const* items, Zv_ssize_t i, Zv_ssize_t n) {
    const StrSearchRecord& r = dict_last_str_search;
    if (i != 0 && items[i - 1] == r.key && r.dict != nullptr &&
        reinterpret_cast<ZvDictInstance*>(r.dict)->mask >= kSearchAheadFromSlots - 1)
        dict_prefetch_searches_at(reinterpret_cast<ZvDictInstance*>(r.dict), items, i, n);
}
// A dict whose keys are all exact strs, watched or not.
inline bool dict_has_str_lookup(ZvDictInstance* d) {
    return d->lookup == dict_exact_str_lookup || d->lookup == dict_watched_str_lookup;
}
inline bool dict_uses_exact_str_lookup(ZvObject* d) { return dict_has_str_lookup(reinterpret_cast<ZvDictInstance*>(d)); }
bool dict_is_deleted_key(ZvObject* key);
// KeyError whose arguments are exactly (key,).
void dict_set_key_error(ZvObject* key);

}  // namespace zv

namespace zv {

// The marker that a deleted slot holds as its key (one reference per deleted slot).
ZvObject* dict_deleted_marker();

// The dict type's slots and methods, which live with the views and iterators.
ZvObject* dict_repr(ZvObject* d);
ZvObject* dict_richcompare(ZvObject* a, ZvObject* b, int op);
ZvObject* dict_iter(ZvObject* d);
int dict_init(ZvObject* self, ZvObject* args, ZvObject* kwds);
ZvObject* dict_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds);
extern ZvMethodEntry dict_methods[];

}  // namespace zv
