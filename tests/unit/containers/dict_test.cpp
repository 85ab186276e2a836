// The dict table: probe order, growth, deletion, the two lookups, and lookups that run
// code changing the dict.
#include <cstdio>

#include "test_types.hpp"
#include "dictobject.hpp"
#include "unicodeobject.hpp"
#include "ref.hpp"

using namespace zvtest;
using zv::Ref;

namespace {

// Drives the dict through its calls and then reads its fields directly: the slot array, its mask,
// and the counts fill and used. Many keys are test objects with a chosen id and hash, so the slot
// a key must land in can be worked out by hand. Hooks run code in the middle of an operation, when
// a key is compared or a node destroyed; they are plain functions without captures, so they reach
// the dict through globals set before the operation starts. Tests with str keys cover the separate
// lookup mode that a dict leaves once another key type is used.
class Dict : public ContainerTest {};

ZvDictInstance* as_dict(const Ref& d) { return reinterpret_cast<ZvDictInstance*>(d.get()); }

// Slot index of the entry whose key has this id, or -1.
Zv_ssize_t slot_of(const Ref& d, long id) {
    ZvDictInstance* mp = as_dict(d);
    // The mask is the slot count minus one, so the last slot is included.
    for (Zv_ssize_t i = 0; i <= mp->mask; i++) {
        ZvObject* k = mp->table[i].key;
        // The value is tested first because an empty slot has a null key and a deleted one holds a
        // marker key; neither has a value, so Zv_TYPE is not reached for them. The type check must
        // precede the cast, since other keys have no id.
        if (mp->table[i].value && Zv_TYPE(k) == &KeyType && reinterpret_cast<Key*>(k)->id == id) return i;
    }
    return -1;
}

// The dict takes its own reference to the key, and k drops the one made here on return. A failing
// ASSERT leaves only this helper, so the calling test goes on.
void put(const Ref& d, long id, Zv_hash_t hash, ZvObject* value = Zv_None) {
    Ref k = Ref::steal(new_key(id, hash));
    ASSERT_EQ(ZvDict_SetItem(d.get(), k.get(), value), 0);
}

TEST_F(Dict, CollidingKeysFollowTheProbeSequence) {
    // Hashes 0, 8 and 16 all start at slot 0 of 8. The second goes to 5*0 + 8 + 1 = 9,
    // slot 1; the third to 5*0 + 16 + 1 = 17 (slot 1, taken), then with the perturbation
    // shifted to 0: 5*17 + 1 = 86, slot 6.
    Ref d = Ref::steal(ZvDict_New());
    put(d, 1, 0);
    put(d, 2, 8);
    put(d, 3, 16);
    EXPECT_EQ(slot_of(d, 1), 0);
    EXPECT_EQ(slot_of(d, 2), 1);
    EXPECT_EQ(slot_of(d, 3), 6);
    // A negative hash is read as unsigned: -2 & 7 is slot 6, taken; then
    // 5*(2^64-2) + (2^64-2) + 1 = 2^64*6 - 11, slot 5.
    put(d, 4, -2);
    EXPECT_EQ(slot_of(d, 4), 5);
    // Iteration follows slot order.
    std::vector<long> order;
    // The position must start at 0 and is moved on by each call. The key and value handed out are
    // borrowed, so nothing is released here.
    Zv_ssize_t pos = 0;
    ZvObject *k, *v;
    while (ZvDict_Next(d.get(), &pos, &k, &v)) order.push_back(reinterpret_cast<Key*>(k)->id);
    // Slots 0, 1, 5 and 6 hold ids 1, 2, 4 and 3, so the key put in last comes out third.
    EXPECT_EQ(order, (std::vector<long>{1, 2, 4, 3}));
}

TEST_F(Dict, SixthKeyGrowsTheInlineTableTo32Slots) {
    Ref d = Ref::steal(ZvDict_New());
    // A table is rebuilt when three times fill reaches twice the slot count. Five keys give 15,
    // still under 16, so the eight inline slots remain.
    for (long i = 0; i < 5; i++) put(d, i, i);
    EXPECT_EQ(as_dict(d)->mask, 7);
    EXPECT_EQ(as_dict(d)->table, as_dict(d)->small_table);
    put(d, 5, 5);
    // The sixth key gives 18 >= 16, and the new size is the first power of two above 4 * 6 = 24,
    // which is 32.
    EXPECT_EQ(as_dict(d)->mask, 31);
    EXPECT_NE(as_dict(d)->table, as_dict(d)->small_table);
    // With 32 slots the hashes 0 to 5 select slots 0 to 5 directly, which shows that the rebuild
    // placed the old entries again under the new mask.
    for (long i = 0; i < 6; i++) EXPECT_EQ(slot_of(d, i), i);
    // Replacing a value adds no key and never grows.
    Zv_ssize_t fill = as_dict(d)->fill;
    put(d, 5, 5, Zv_True);
    EXPECT_EQ(as_dict(d)->fill, fill);
    EXPECT_EQ(as_dict(d)->used, 6);
}

TEST_F(Dict, PresizedTables) {
    struct Case { Zv_ssize_t n, mask; bool inline_table; };
    // The slot count is the smallest power of two strictly above n, and at least 8. So 6 still
    // fits the inline table, 8 needs 16 slots, and 100 needs 128.
    for (const Case& c : std::vector<Case>{{0, 7, true}, {5, 7, true}, {6, 7, true}, {8, 15, false}, {100, 127, false}}) {
        Ref d = Ref::steal(_ZvDict_NewPresized(c.n));
        EXPECT_EQ(as_dict(d)->mask, c.mask) << c.n;
        EXPECT_EQ(as_dict(d)->table == as_dict(d)->small_table, c.inline_table) << c.n;
    }
}

TEST_F(Dict, DeletionKeepsTheTableUntilTheNextGrowthRebuildsIt) {
    Ref d = Ref::steal(ZvDict_New());
    // 21 keys are as many as 32 slots take without growing: 21 * 3 = 63 is just under 64.
    for (long i = 0; i < 21; i++) put(d, i, i);
    ASSERT_EQ(as_dict(d)->mask, 31);
    for (long i = 0; i < 21; i++) {
        Ref k = Ref::steal(new_key(i));
        ASSERT_EQ(ZvDict_DelItem(d.get(), k.get()), 0);
    }
    EXPECT_EQ(as_dict(d)->used, 0);
    // fill counts slots that hold a live key or a deletion marker, so deleting lowers used alone.
    EXPECT_EQ(as_dict(d)->fill, 21);
    EXPECT_EQ(as_dict(d)->mask, 31);
    // The marker must not look like an empty slot: a probe stops at an empty one and would miss
    // keys stored further along the same sequence.
    EXPECT_TRUE(zv::dict_is_deleted_key(as_dict(d)->table[3].key));
    // Slot 31 is empty: fill becomes 22 and 66 >= 64 rebuilds for 4 * 1 entries.
    put(d, 99, 31);
    // Four entries fit in 8 slots, so the table shrinks back into the object itself.
    EXPECT_EQ(as_dict(d)->mask, 7);
    EXPECT_EQ(as_dict(d)->table, as_dict(d)->small_table);
    // Only live entries are carried over, so fill equals used again after a rebuild.
    EXPECT_EQ(as_dict(d)->fill, 1);
    EXPECT_EQ(as_dict(d)->used, 1);
}

// Here the same inline array is both source and target of the rebuild, which sets this case apart
// from the shrinking one above.
TEST_F(Dict, InlineTableWithDeletedSlotsIsRebuiltInPlace) {
    Ref d = Ref::steal(ZvDict_New());
    for (long i = 0; i < 5; i++) put(d, i, i);
    for (long i = 0; i < 5; i++) {
        Ref k = Ref::steal(new_key(i));
        ASSERT_EQ(ZvDict_DelItem(d.get(), k.get()), 0);
    }
    // fill 6 after this key: the rebuild for 4 entries stays inline and drops the markers.
    put(d, 10, 5);
    EXPECT_EQ(as_dict(d)->table, as_dict(d)->small_table);
    EXPECT_EQ(as_dict(d)->mask, 7);
    EXPECT_EQ(as_dict(d)->fill, 1);
    EXPECT_EQ(slot_of(d, 10), 5);
    // Null keys everywhere else prove that the markers are gone; one left behind would no longer
    // be counted in fill.
    for (int i = 0; i < 8; i++) {
        if (i != 5) {
            EXPECT_EQ(as_dict(d)->table[i].key, nullptr);
        }
    }
}

TEST_F(Dict, EqualKeyKeepsTheFirstKeyObject) {
    Ref d = Ref::steal(ZvDict_New());
    Ref first = Ref::steal(new_key(1));
    Ref second = Ref::steal(new_key(1));
    Ref v1 = Ref::steal(new_key(100));
    Ref v2 = Ref::steal(new_key(200));
    ZvDict_SetItem(d.get(), first.get(), v1.get());
    ZvDict_SetItem(d.get(), second.get(), v2.get());
    EXPECT_EQ(as_dict(d)->used, 1);
    // The second insertion finds an equal key and replaces just the value, so the slot keeps the
    // first key object.
    EXPECT_EQ(as_dict(d)->table[1].key, first.get());
    EXPECT_EQ(as_dict(d)->table[1].value, v2.get());
    EXPECT_EQ(Zv_REFCNT(second.get()), 1) << "the second key object is not kept";
    // Replacing the value releases the dict's reference to the old one, leaving only v1 itself.
    EXPECT_EQ(Zv_REFCNT(v1.get()), 1);
}

TEST_F(Dict, IdentityMatchNeedsNoComparison) {
    Ref d = Ref::steal(ZvDict_New());
    Ref k = Ref::steal(new_key(1));
    ZvDict_SetItem(d.get(), k.get(), Zv_None);
    key_compare_hook = [](Key*, ZvObject*) { return 1; };  // every comparison raises
    EXPECT_EQ(ZvDict_GetItemWithError(d.get(), k.get()), Zv_None);
    EXPECT_EQ(key_comparisons, 0);
    Ref other = Ref::steal(new_key(1));
    // An equal key that is another object has to be compared, and the hook makes that raise. A
    // null result can mean either an absent key or a failure, so the pending exception has to be
    // looked at to tell them apart.
    EXPECT_EQ(ZvDict_GetItemWithError(d.get(), other.get()), nullptr);
    EXPECT_TRUE(took_error(ZvExc_RuntimeError));
    Ref far = Ref::steal(new_key(2));
    EXPECT_EQ(ZvDict_GetItemWithError(d.get(), far.get()), nullptr) << "different hash: no comparison";
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
}

// The stored key's comparison adds enough keys to resize the table once.
ZvObject* g_dict;
// Returning 0 lets the comparison go on as usual. The first call inserts the keys; the second,
// from the restarted lookup, returns at once, so the table is not changed again under that lookup.
int grow_dict_once(Key*, ZvObject*) {
    static bool done;
    if (key_comparisons > 1 || done) return 0;
    done = true;
    for (long i = 0; i < 20; i++) {
        // Hashes 1000 to 1019 all differ from the stored key's 7, so these insertions compare no
        // keys and leave the count alone. With the stored key they make 21 entries, which 32 slots
        // hold without a second resize.
        ZvObject* k = new_key(1000 + i, 1000 + i);
        ZvDict_SetItem(g_dict, k, Zv_None);
        Zv_DECREF(k);
    }
    return 0;
}

TEST_F(Dict, LookupRestartsWhenAComparisonResizesTheTable) {
    Ref d = Ref::steal(ZvDict_New());
    // The global does not own the dict; d keeps it alive while the hook runs.
    g_dict = d.get();
    Ref stored = Ref::steal(new_key(1, 7));
    Ref value = Ref::steal(new_key(500));
    ZvDict_SetItem(d.get(), stored.get(), value.get());
    // Kept only to compare addresses afterwards, not to read entries through it.
    ZvDictEntry* old_table = as_dict(d)->table;
    key_compare_hook = grow_dict_once;
    Ref probe = Ref::steal(new_key(1, 7));
    EXPECT_EQ(ZvDict_GetItemWithError(d.get(), probe.get()), value.get());
    EXPECT_NE(as_dict(d)->table, old_table);
    EXPECT_EQ(key_comparisons, 2) << "one comparison in the old table, one after the restart";
}

int delete_stored_key(Key* self, ZvObject*) {
    if (key_comparisons > 1) return 0;
    ZvObject* k = reinterpret_cast<ZvObject*>(self);
    // Deletion drops the dict's reference to the key while its own comparison is still running, so
    // the hook holds one of its own until the call is over.
    Zv_INCREF(k);
    // The very object stored in the dict is passed, so it is found by identity and no nested
    // comparison starts.
    int rc = ZvDict_DelItem(g_dict, k);
    Zv_DECREF(k);
    return rc;
}

TEST_F(Dict, LookupRestartsWhenAComparisonDeletesTheEntry) {
    Ref d = Ref::steal(ZvDict_New());
    g_dict = d.get();
    Ref stored = Ref::steal(new_key(1, 7));
    ZvDict_SetItem(d.get(), stored.get(), Zv_None);
    key_compare_hook = delete_stored_key;
    Ref probe = Ref::steal(new_key(1, 7));
    // The restarted lookup meets a deletion marker in slot 7 and then an empty slot, so the key is
    // reported absent without an error.
    EXPECT_EQ(ZvDict_GetItemWithError(d.get(), probe.get()), nullptr);
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
    EXPECT_EQ(as_dict(d)->used, 0);
    // Insertion after such a restart lands in the freed slot.
    key_comparisons = 0;
    key_compare_hook = nullptr;
    ASSERT_EQ(ZvDict_SetItem(d.get(), probe.get(), Zv_True), 0);
    EXPECT_EQ(as_dict(d)->table[7].key, probe.get());
    // The marker in slot 7 was already counted in fill, so reusing it adds nothing.
    EXPECT_EQ(as_dict(d)->fill, 1);
}

TEST_F(Dict, ExactStrModeSwitchesForGoodOnAnyOtherKey) {
    Ref d = Ref::steal(ZvDict_New());
    Ref name = Ref::steal(ZvUnicodeUCS2_FromString("name"));
    ASSERT_EQ(ZvDict_SetItem(d.get(), name.get(), Zv_None), 0);
    EXPECT_TRUE(zv::dict_uses_exact_str_lookup(d.get()));
    Ref absent = Ref::steal(new_key(3));
    // A mere lookup with a key that is not a str is enough to switch the mode, even though nothing
    // is stored.
    EXPECT_EQ(ZvDict_Contains(d.get(), absent.get()), 0);
    EXPECT_FALSE(zv::dict_uses_exact_str_lookup(d.get()));
    ZvDict_Clear(d.get());
    // Clearing removes the entries but does not bring the str mode back; only a new dict starts in
    // it.
    EXPECT_FALSE(zv::dict_uses_exact_str_lookup(d.get()));
    Ref fresh = Ref::steal(ZvDict_New());
    EXPECT_TRUE(zv::dict_uses_exact_str_lookup(fresh.get()));
    EXPECT_EQ(ZvDict_GetItemString(d.get(), "name"), nullptr);
    ASSERT_EQ(ZvDict_SetItemString(fresh.get(), "name", Zv_True), 0);
    // Text and str lead to the same entry, so a value stored through one is found through the
    // other.
    EXPECT_EQ(ZvDict_GetItem(fresh.get(), name.get()), Zv_True);
    EXPECT_EQ(ZvDict_DelItemString(fresh.get(), "name"), 0);
    EXPECT_EQ(ZvDict_DelItemString(fresh.get(), "name"), -1);
    EXPECT_TRUE(took_error(ZvExc_KeyError));
}

// An exception value that is itself a tuple is taken as the argument list, so a bare (k, k) would
// turn into two arguments. Packed in a tuple of one, the whole key arrives as the single argument.
TEST_F(Dict, DeletingAnAbsentTupleKeyRaisesKeyErrorWithTheKeyWrapped) {
    Ref d = Ref::steal(ZvDict_New());
    Ref k = Ref::steal(new_key(1));
    Ref tkey = Ref::steal(ZvTuple_Pack(2, k.get(), k.get()));
    EXPECT_EQ(ZvDict_DelItem(d.get(), tkey.get()), -1);
    ZvObject *t, *v, *tb;
    // Fetching clears the error and hands over its references. The value may not have been turned
    // into an instance yet, hence the two ways of reaching the arguments below.
    ZvErr_Fetch(&t, &v, &tb);
    EXPECT_EQ(t, ZvExc_KeyError);
    ASSERT_NE(v, nullptr);
    ZvObject* args = ZvTuple_Check(v) ? v : nullptr;
    if (args == nullptr) {
        // A normalised instance: its args hold the wrapped key.
        args = reinterpret_cast<ZvBaseExceptionInstance*>(v)->args;
    }
    ASSERT_TRUE(ZvTuple_Check(args));
    ASSERT_EQ(ZvTuple_GET_SIZE(args), 1);
    // args is borrowed from v, so it has to be read before v is released.
    EXPECT_EQ(ZvTuple_GET_ITEM(args, 0), tkey.get());
    Zv_XDECREF(t);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
}

TEST_F(Dict, GetItemNeverRaisesAndKeepsAPendingException) {
    Ref d = Ref::steal(ZvDict_New());
    Ref k = Ref::steal(new_key(1));
    ZvDict_SetItem(d.get(), k.get(), Zv_None);
    Ref unhashable = Ref::steal(ZvList_New(0));
    Ref probe = Ref::steal(new_key(1));
    key_compare_hook = [](Key*, ZvObject*) { return 1; };

    EXPECT_EQ(ZvDict_GetItem(unhashable.get(), k.get()), nullptr) << "not a dict";
    // A list has no hash; the exception this raises is swallowed and the caller sees a plain miss.
    EXPECT_EQ(ZvDict_GetItem(d.get(), unhashable.get()), nullptr);
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
    EXPECT_EQ(ZvDict_GetItem(d.get(), probe.get()), nullptr);
    EXPECT_EQ(ZvErr_Occurred(), nullptr);

    // From here an exception is already set. It survives a raising comparison and a hit by
    // identity, but not a key whose hash fails, so a caller cannot count on it after passing an
    // unhashable key.
    ZvErr_SetString(ZvExc_ValueError, "pending");
    EXPECT_EQ(ZvDict_GetItem(d.get(), probe.get()), nullptr);
    EXPECT_TRUE(ZvErr_Occurred() == ZvExc_ValueError) << "a raising comparison keeps it";
    EXPECT_EQ(ZvDict_GetItem(d.get(), k.get()), Zv_None);
    EXPECT_TRUE(ZvErr_Occurred() == ZvExc_ValueError);
    EXPECT_EQ(ZvDict_GetItem(d.get(), unhashable.get()), nullptr);
    EXPECT_EQ(ZvErr_Occurred(), nullptr) << "a failing hash clears it";
}

TEST_F(Dict, NextWithNegativePositionAndNonDict) {
    Ref d = Ref::steal(ZvDict_New());
    put(d, 1, 1);
    Zv_ssize_t pos = -1;
    EXPECT_EQ(ZvDict_Next(d.get(), &pos, nullptr, nullptr), 0);
    EXPECT_EQ(pos, -1);
    Ref l = Ref::steal(ZvList_New(0));
    pos = 0;
    // Anything but a dict ends the iteration at once without an error, and the position stays 0
    // for the calls below.
    EXPECT_EQ(ZvDict_Next(l.get(), &pos, nullptr, nullptr), 0);
    Zv_hash_t h = 0;
    ZvObject* key = nullptr;
    ASSERT_EQ(_ZvDict_Next(d.get(), &pos, &key, nullptr, &h), 1);
    EXPECT_EQ(h, 1);
    // The key sits in slot 1, and the position returned is the slot after it.
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(_ZvDict_Next(d.get(), &pos, &key, nullptr, &h), 0);
    // The scan runs from slot 2 past the last slot to 8, and the position is set one beyond that
    // even when nothing is found.
    EXPECT_EQ(pos, 9);
}

ZvObject* g_cleared_dict;
Zv_ssize_t g_used_seen_by_release;
TEST_F(Dict, ClearEmptiesTheDictBeforeReleasingAnything) {
    // The first round has 4 keys in the inline table, the second 31 in an allocated one, so both
    // ways of clearing are covered.
    for (int big = 0; big <= 1; big++) {
        Ref d = Ref::steal(ZvDict_New());
        g_cleared_dict = d.get();
        // -1 shows that the hook never ran, which would otherwise look like an empty dict.
        g_used_seen_by_release = -1;
        for (long i = 0; i < (big ? 30 : 3); i++) put(d, i, i);
        ZvObject* n = new_node(1);
        put(d, 100, 100, n);
        // This leaves the dict as the sole owner, so the node is destroyed during the clear and
        // the hook sees the dict at that moment.
        Zv_DECREF(n);
        node_destroy_hook = [](Node*) { g_used_seen_by_release = reinterpret_cast<ZvDictInstance*>(g_cleared_dict)->used; };
        ZvDict_Clear(d.get());
        // The hook is global and reads a pointer that dies with d, so it is removed before d goes
        // out of scope.
        node_destroy_hook = nullptr;
        EXPECT_EQ(g_used_seen_by_release, 0);
        EXPECT_EQ(as_dict(d)->mask, 7);
        EXPECT_EQ(as_dict(d)->table, as_dict(d)->small_table);
        EXPECT_EQ(as_dict(d)->fill, 0);
    }
}

TEST_F(Dict, KeysValuesAndItemsInSlotOrder) {
    Ref d = Ref::steal(ZvDict_New());
    Ref v = Ref::steal(new_key(50));
    put(d, 1, 3, v.get());
    put(d, 2, 1, v.get());
    put(d, 3, 2, v.get());
    Ref keys = Ref::steal(ZvDict_Keys(d.get()));
    Ref values = Ref::steal(ZvDict_Values(d.get()));
    Ref items = Ref::steal(ZvDict_Items(d.get()));
    ASSERT_EQ(ZvList_GET_SIZE(keys.get()), 3);
    std::vector<long> ids;
    for (int i = 0; i < 3; i++) ids.push_back(reinterpret_cast<Key*>(ZvList_GET_ITEM(keys.get(), i))->id);
    // Hashes 3, 1 and 2 place ids 1, 2 and 3 in those slots, so walking the slots gives 2, 3, 1.
    EXPECT_EQ(ids, (std::vector<long>{2, 3, 1}));
    EXPECT_EQ(ZvList_GET_ITEM(values.get(), 0), v.get());
    ZvObject* pair = ZvList_GET_ITEM(items.get(), 2);
    // The three lists follow the same order and share the key and value objects, so index 2 is the
    // same entry in each.
    EXPECT_EQ(ZvTuple_GET_ITEM(pair, 0), ZvList_GET_ITEM(keys.get(), 2));
    EXPECT_EQ(ZvTuple_GET_ITEM(pair, 1), v.get());
    // A list passed as the dict raises SystemError; calls that return a pointer give null, and the
    // size gives -1.
    EXPECT_EQ(ZvDict_Keys(keys.get()), nullptr);
    EXPECT_TRUE(took_error(ZvExc_SystemError));
    EXPECT_EQ(ZvDict_Size(keys.get()), -1);
    EXPECT_TRUE(took_error(ZvExc_SystemError));
}

// Raw pointers are used because the test depends on the exact moment the last reference goes.
TEST_F(Dict, FreeListReusesCleanObjects) {
    ZvObject* d = ZvDict_New();
    for (long i = 0; i < 3; i++) {
        ZvObject* k = new_key(i);
        ZvDict_SetItem(d, k, Zv_None);
        Zv_DECREF(k);
    }
    ZvObject* stale = new_key(9);
    ZvDict_Contains(d, stale);  // switches the lookup
    Zv_DECREF(stale);
    Zv_DECREF(d);
    ZvObject* again = ZvDict_New();
    // The new dict reuses the object just released, so any state left over from its former life
    // would show in the checks that follow.
    EXPECT_EQ(again, d);
    EXPECT_EQ(ZvDict_Size(again), 0);
    EXPECT_EQ(reinterpret_cast<ZvDictInstance*>(again)->fill, 0);
    // Unlike clearing, reuse does put the str mode back.
    EXPECT_TRUE(zv::dict_uses_exact_str_lookup(again));
    Zv_ssize_t pos = 0;
    EXPECT_EQ(ZvDict_Next(again, &pos, nullptr, nullptr), 0);
    Zv_DECREF(again);
}


TEST_F(Dict, LookupByTextMatchesLookupByStr) {
    // Enough keys to grow the table, and deleted slots on the probe paths.
    Ref d = Ref::steal(ZvDict_New());
    char text[16];
    for (int i = 0; i < 200; i++) {
        std::snprintf(text, sizeof text, "k%d", i);
        Ref v = Ref::steal(ZvLong_FromLong(i));
        ASSERT_EQ(ZvDict_SetItemString(d.get(), text, v.get()), 0);
    }
    for (int i = 0; i < 200; i += 3) {
        std::snprintf(text, sizeof text, "k%d", i);
        ASSERT_EQ(ZvDict_DelItemString(d.get(), text), 0);
    }
    ASSERT_TRUE(zv::dict_uses_exact_str_lookup(d.get()));
    for (int i = 0; i < 200; i++) {
        std::snprintf(text, sizeof text, "k%d", i);
        ZvObject* v = ZvDict_GetItemString(d.get(), text);
        if (i % 3 == 0) {
            EXPECT_EQ(v, nullptr) << text;
        } else {
            ASSERT_NE(v, nullptr) << text;
            EXPECT_EQ(ZvLong_AsLong(v), i);
        }
    }
    EXPECT_EQ(ZvDict_GetItemString(d.get(), ""), nullptr);
    // k1 is present, so a comparison that stopped at the end of the stored key would wrongly match
    // here.
    EXPECT_EQ(ZvDict_GetItemString(d.get(), "k1x"), nullptr);
    // A key of the same units but longer, an empty key, and a non-ASCII key.
    Ref empty = Ref::steal(ZvUnicodeUCS2_FromString(""));
    ASSERT_EQ(ZvDict_SetItem(d.get(), empty.get(), Zv_True), 0);
    EXPECT_EQ(ZvDict_GetItemString(d.get(), ""), Zv_True);
    ASSERT_EQ(ZvDict_SetItemString(d.get(), "caf\xc3\xa9", Zv_False), 0);
    // The text is UTF-8, where five bytes make four units, so byte length and key length differ
    // for this key.
    EXPECT_EQ(ZvDict_GetItemString(d.get(), "caf\xc3\xa9"), Zv_False);
    EXPECT_EQ(ZvDict_GetItemString(d.get(), "caf"), nullptr);
    // Once a key of another type is in, the text goes through a str again.
    Ref other = Ref::steal(new_key(7));
    ASSERT_EQ(ZvDict_SetItem(d.get(), other.get(), Zv_None), 0);
    ASSERT_FALSE(zv::dict_uses_exact_str_lookup(d.get()));
    Ref v = Ref::borrow(ZvDict_GetItemString(d.get(), "k2"));
    ASSERT_TRUE(v);
    EXPECT_EQ(ZvLong_AsLong(v.get()), 2);
    // k3 was deleted above, since 3 is a multiple of 3, and stays absent on this path too.
    EXPECT_EQ(ZvDict_GetItemString(d.get(), "k3"), nullptr);
}

// A private str of the units text[0..n) with its hash cache set to hash: made longer and
// cut down, so that it is never one of the shared empty or one-unit strs.
Ref str_with_hash(const ZvCodeUnit* text, Zv_ssize_t n, Zv_hash_t hash) {
    ZvObject* s = _ZvUnicode_New(n + 2);
    if (s == nullptr) return Ref();
    for (Zv_ssize_t i = 0; i < n; i++) ZvUnicode_AS_UNICODE(s)[i] = text[i];
    if (_ZvUnicode_Resize(&s, n) < 0) {
        Zv_DECREF(s);
        return Ref();
    }
    // Written last, once the units and the length are final; a dict then uses this hash instead of
    // computing one.
    reinterpret_cast<ZvUnicodeInstance*>(s)->hash = hash;
    return Ref::steal(s);
}

TEST_F(Dict, StrKeysMatchOnlyEqualTextWhateverTheirLength) {
    // Every key has the same hash, so each lookup compares units, on the first slot and
    // along the probe: keys of lengths 0 to 12, found by themselves and by equal copies;
    // never by a text that differs in one unit, or that goes on past it with a U+0000.
    const Zv_hash_t hash = 12345;
    ZvCodeUnit text[16];
    // Unit 3 needs two bytes, so keys longer than three units are not plain ASCII.
    for (int i = 0; i < 16; i++) text[i] = static_cast<ZvCodeUnit>(i == 3 ? 0x2028 : 'a' + i);
    Ref d = Ref::steal(ZvDict_New());
    Ref keys[13];
    for (Zv_ssize_t n = 0; n <= 12; n++) {
        keys[n] = str_with_hash(text, n, hash);
        Ref v = Ref::steal(ZvLong_FromLong(static_cast<long>(n)));
        ASSERT_EQ(ZvDict_SetItem(d.get(), keys[n].get(), v.get()), 0);
    }
    ASSERT_TRUE(zv::dict_uses_exact_str_lookup(d.get()));
    // Each key is a prefix of the next, yet all 13 are stored apart, so none was taken for a
    // shorter one.
    ASSERT_EQ(as_dict(d)->used, 13);
    for (Zv_ssize_t n = 0; n <= 12; n++) {
        ZvObject* v = ZvDict_GetItem(d.get(), keys[n].get());
        ASSERT_NE(v, nullptr) << "the key itself, length " << n;
        EXPECT_EQ(ZvLong_AsLong(v), n);
        Ref copy = str_with_hash(text, n, hash);
        v = ZvDict_GetItem(d.get(), copy.get());
        ASSERT_NE(v, nullptr) << "an equal copy, length " << n;
        EXPECT_EQ(ZvLong_AsLong(v), n);
        for (Zv_ssize_t at = 0; at < n; at++) {
            ZvCodeUnit changed[16];
            for (int i = 0; i < 16; i++) changed[i] = text[i];
            // Flipping 0x100 leaves the low byte alone, turning 0x61 into 0x161, so a comparison
            // of low bytes only would find a false match.
            changed[at] = static_cast<ZvCodeUnit>(changed[at] ^ 0x100);
            Ref other = str_with_hash(changed, n, hash);
            EXPECT_EQ(ZvDict_GetItem(d.get(), other.get()), nullptr) << "length " << n << ", unit " << at;
        }
        ZvCodeUnit longer[16];
        for (int i = 0; i < 16; i++) longer[i] = text[i];
        // A comparison that treats zero as the end of the text would take this for the key of
        // length n. For n = 12 the index is still within the 16 units.
        longer[n] = 0;
        Ref nul = str_with_hash(longer, n + 1, hash);
        EXPECT_EQ(ZvDict_GetItem(d.get(), nul.get()), nullptr) << "length " << n << " and a U+0000";
    }
}

TEST_F(Dict, InterningByTextGivesTheInternedStr) {
    Ref a = Ref::steal(ZvUnicode_InternFromString("an_interned_name"));
    Ref b = Ref::steal(ZvUnicode_InternFromString("an_interned_name"));
    EXPECT_EQ(a.get(), b.get());
    Ref fresh = Ref::steal(ZvUnicodeUCS2_FromString("an_interned_name"));
    // Interning may swap the pointer for the shared str, so ownership is given up first and taken
    // back from whatever f holds afterwards.
    ZvObject* f = fresh.release();
    ZvUnicode_InternInPlace(&f);
    fresh = Ref::steal(f);
    EXPECT_EQ(fresh.get(), a.get());
    Ref c = Ref::steal(ZvUnicode_InternFromString("caf\xc3\xa9"));
    Ref e = Ref::steal(ZvUnicode_InternFromString("caf\xc3\xa9"));
    EXPECT_EQ(c.get(), e.get());
    // The length counts units, four here, not the five bytes of the text.
    EXPECT_EQ(ZvUnicode_GetSize(c.get()), 4);
}
}  // namespace
