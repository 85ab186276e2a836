// The dict type over the table: merging, copying, the methods, equality, iterators and
// views.
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "test_types.hpp"
#include "container_common.hpp"
#include "dictobject.hpp"
#include "types/type_fixture.hpp"
#include "ref.hpp"

using namespace zvtest;
using zv::Ref;

namespace {

class DictType : public ContainerTest {};

// The cast is unchecked, so d must really be a dict or dict subclass. Tests use it to read mask,
// fill, used and table, which the calls used here do not return.
ZvDictInstance* as_dict(ZvObject* d) { return reinterpret_cast<ZvDictInstance*>(d); }

// Also an unchecked cast: o must be a Key. Passing Zv_None or Zv_True, which several tests store
// as values, would read memory that is no Key.
long id_of(ZvObject* o) { return reinterpret_cast<Key*>(o)->id; }

// A dict of keys with these ids, each mapped to a key with id * 10.
ZvObject* dict_of(std::initializer_list<long> ids) {
    // The caller owns the returned dict. Each key and value loses its creation reference at the
    // end of its loop pass, so only the references held by the dict keep them alive. For ids {1,
    // 3} the result maps key 1 to key 10 and key 3 to key 30.
    ZvObject* d = ZvDict_New();
    for (long id : ids) {
        Ref k = Ref::steal(new_key(id));
        Ref v = Ref::steal(new_key(id * 10));
        ZvDict_SetItem(d, k.get(), v.get());
    }
    return d;
}

// The value's id under the key id, or -1 when absent.
long value_id(ZvObject* d, long id) {
    // The probe is a fresh Key, so a hit depends on hash and equality and not on the identity of
    // the stored key. The looked-up value is borrowed and is not released here. Use this only on
    // dicts whose values are Keys, because id_of reads the value as one.
    Ref k = Ref::steal(new_key(id));
    ZvObject* v = ZvDict_GetItem(d, k.get());
    return v ? id_of(v) : -1;
}

// Scans the method table up to the entry with a null name and hands back the bare function.
// Callers then invoke it as (self, args) with no binding step in between, which suits entries that
// take exactly those two arguments; call_method goes through a bound function object instead.
ZvCFunctionFn method(const char* name) {
    for (ZvMethodEntry* m = ZvDict_Type.tp_method_entries; m->name; m++)
        if (std::strcmp(m->name, name) == 0) return m->function;
    return nullptr;
}

// Calls the method bound to self, whatever native convention its entry uses.
ZvObject* call_method(const char* name, ZvObject* self, ZvObject* args) {
    for (ZvMethodEntry* m = ZvDict_Type.tp_method_entries; m->name; m++) {
        if (std::strcmp(m->name, name) != 0) continue;
        // Binding the entry to self lets ZvCFunction_Call choose the calling convention. The
        // function object is released on return, while the result is passed on as a reference the
        // caller must own.
        Ref f = Ref::steal(ZvCFunction_NewEx(m, self, nullptr));
        return f ? ZvCFunction_Call(f.get(), args, nullptr) : nullptr;
    }
    // An unknown name also gives null, but no exception is set for it here. A test that expects a
    // null result should therefore check the pending error too, as the pop test does.
    return nullptr;
}

std::string text(ZvObject* s) {
    // The byte length is passed explicitly, so a zero byte inside the text would not cut the
    // string short.
    Ref b = Ref::steal(ZvUnicodeUCS2_AsUTF8String(s));
    return b ? std::string(ZvBytes_AsString(b.get()), ZvBytes_Size(b.get())) : "<error>";
}

// The message of the pending exception of class cls, taken; "<none>" if another.
std::string taken_message(ZvObject* cls) {
    // The fetch takes over the pending error and its references, so the error is gone afterwards
    // even when its class does not match. Tests rely on this to start the next step with no
    // exception set.
    ZvObject *t, *v, *tb;
    ZvErr_Fetch(&t, &v, &tb);
    std::string out = "<none>";
    if (t && ZvErr_GivenExceptionMatches(t, cls)) {
        // The error value may still be a plain string or may already be an exception instance, so
        // both forms are handled. For an instance the message is taken only when args holds
        // exactly one item; otherwise a matching error yields an empty string.
        ZvObject* m = v && ZvUnicode_Check(v) ? v : nullptr;
        if (!m && v && ZvExceptionInstance_Check(v)) {
            ZvObject* args = reinterpret_cast<ZvBaseExceptionInstance*>(v)->args;
            if (ZvTuple_GET_SIZE(args) == 1) m = ZvTuple_GET_ITEM(args, 0);
        }
        // m is borrowed from v or from its args tuple, so the text has to be copied out before v
        // is released below.
        out = m ? text(m) : "";
    }
    Zv_XDECREF(t);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
    return out;
}

TEST_F(DictType, MergeKeepsOrReplacesExistingKeys) {
    struct Case {
        int override;
        long value_of_1;
    };
    // Dict a is {1: 10, 3: 30} and b is {1: 7, 2: 20}. They share only key 1, so both rounds end
    // with three entries, and only the value of key 1 depends on override: 0 keeps 10, 1 takes 7.
    for (Case c : {Case{0, 10}, Case{1, 7}}) {
        Ref a = Ref::steal(dict_of({1, 3}));
        Ref b = Ref::steal(ZvDict_New());
        Ref k1 = Ref::steal(new_key(1));
        Ref k2 = Ref::steal(new_key(2));
        Ref v7 = Ref::steal(new_key(7));
        Ref v20 = Ref::steal(new_key(20));
        ZvDict_SetItem(b.get(), k1.get(), v7.get());
        ZvDict_SetItem(b.get(), k2.get(), v20.get());
        ASSERT_EQ(ZvDict_Merge(a.get(), b.get(), c.override), 0);
        EXPECT_EQ(ZvDict_Size(a.get()), 3);
        EXPECT_EQ(value_id(a.get(), 1), c.value_of_1);
        EXPECT_EQ(value_id(a.get(), 2), 20);
        EXPECT_EQ(value_id(a.get(), 3), 30);
    }
    // Updating a dict from itself must succeed and change nothing. The calls after it cover a
    // target that is no dict and a null source, which both fail with SystemError.
    Ref d = Ref::steal(dict_of({1, 2}));
    EXPECT_EQ(ZvDict_Update(d.get(), d.get()), 0);
    EXPECT_EQ(ZvDict_Size(d.get()), 2);
    Ref l = Ref::steal(ZvList_New(0));
    EXPECT_EQ(ZvDict_Merge(l.get(), d.get(), 1), -1);
    EXPECT_TRUE(took_error(ZvExc_SystemError));
    EXPECT_EQ(ZvDict_Merge(d.get(), nullptr, 1), -1);
    EXPECT_TRUE(took_error(ZvExc_SystemError));
}

TEST_F(DictType, MergeIntoAnEmptyDictKeepsTheStoredHashesAndGrowsOnce) {
    // Keys whose hash changed after insertion: the merge must not ask them again.
    Ref src = Ref::steal(ZvDict_New());
    std::vector<ZvObject*> keys;
    for (long i = 0; i < 40; i++) {
        ZvObject* k = new_key(i, i);
        ZvDict_SetItem(src.get(), k, Zv_None);
        keys.push_back(k);
    }
    // Each key was stored under its own id as hash. From here on, asking a key for its hash gives
    // 12345, so a merge that rehashed would file the entries where the probes below, made with the
    // old hashes, could not find them.
    for (ZvObject* k : keys) reinterpret_cast<Key*>(k)->hash = 12345;
    Ref dst = Ref::steal(ZvDict_New());
    ASSERT_EQ(ZvDict_Merge(dst.get(), src.get(), 0), 0);
    EXPECT_EQ(ZvDict_Size(dst.get()), 40);
    // Twice 40 entries is 80, and the next power of two above that is 128. The table size is mask
    // + 1.
    EXPECT_GE(as_dict(dst.get())->mask + 1, 128) << "resized once for twice the entries";
    for (ZvObject* k : keys) {
        Ref probe = Ref::steal(new_key(id_of(k), id_of(k)));  // the old hash finds it
        EXPECT_EQ(ZvDict_GetItem(dst.get(), probe.get()), Zv_None) << id_of(k);
        // This drops the creation reference that the vector has held since the keys were made. It
        // comes last in the pass because id_of(k) is still needed for the probe and the failure
        // message.
        Zv_DECREF(k);
    }
}

TEST_F(DictType, CopyIsAnExactDictWithTheSameItems) {
    Ref d = Ref::steal(dict_of({1, 2, 3}));
    Ref c = Ref::steal(ZvDict_Copy(d.get()));
    ASSERT_TRUE(c && ZvDict_CheckExact(c.get()));
    EXPECT_NE(c.get(), d.get());
    for (long id : {1, 2, 3}) EXPECT_EQ(value_id(c.get(), id), id * 10);
    // A non-dict argument gives null with SystemError, the same error class that a merge into a
    // non-dict reports.
    Ref t = Ref::steal(ZvTuple_New(0));
    EXPECT_EQ(ZvDict_Copy(t.get()), nullptr);
    EXPECT_TRUE(took_error(ZvExc_SystemError));
}

TEST_F(DictType, MergeFromPairSequences) {
    Ref k1 = Ref::steal(new_key(1));
    Ref k2 = Ref::steal(new_key(2));
    Ref v = Ref::steal(new_key(5));
    // One pair is a tuple and the other a list, so the merge has to accept either kind of sequence
    // as an element. Both keys map to the same value object, key 5.
    Ref pair_tuple = Ref::steal(ZvTuple_Pack(2, k1.get(), v.get()));
    Ref pair_list = Ref::steal(ZvList_New(0));
    ZvList_Append(pair_list.get(), k2.get());
    ZvList_Append(pair_list.get(), v.get());
    Ref seq = Ref::steal(ZvList_New(0));
    ZvList_Append(seq.get(), pair_tuple.get());
    ZvList_Append(seq.get(), pair_list.get());
    Ref d = Ref::steal(ZvDict_New());
    ASSERT_EQ(ZvDict_MergeFromSeq2(d.get(), seq.get(), 1), 0);
    EXPECT_EQ(value_id(d.get(), 1), 5);
    EXPECT_EQ(value_id(d.get(), 2), 5);

    // A three-item element is a sequence of the wrong length, which is a ValueError; an element
    // that is no sequence at all is a TypeError, tested next.
    Ref triple = Ref::steal(ZvTuple_Pack(3, k1.get(), v.get(), v.get()));
    Ref bad_len = Ref::steal(ZvList_New(0));
    ZvList_Append(bad_len.get(), triple.get());
    EXPECT_EQ(ZvDict_MergeFromSeq2(d.get(), bad_len.get(), 1), -1);
    EXPECT_EQ(taken_message(ZvExc_ValueError), "dictionary update sequence element #0 has length 3; 2 is required");

    // A valid pair comes first so that the failing element has index 1. The message must name #1,
    // which shows that the index follows the walk and is not fixed at 0.
    Ref not_seq = Ref::steal(ZvList_New(0));
    ZvList_Append(not_seq.get(), pair_tuple.get());
    ZvList_Append(not_seq.get(), k1.get());
    EXPECT_EQ(ZvDict_MergeFromSeq2(d.get(), not_seq.get(), 1), -1);
    EXPECT_EQ(taken_message(ZvExc_TypeError), "cannot convert dictionary update sequence element #1 to a sequence");
}

TEST_F(DictType, PopOnAnEmptyDictNeverHashesTheKey) {
    ASSERT_NE(method("pop"), nullptr);
    auto pop = [](ZvObject* self, ZvObject* args) { return call_method("pop", self, args); };
    // A list cannot be hashed, so it reveals whether pop hashes its key. On the empty dict the
    // default comes back without an error; on the one-entry dict the same arguments raise
    // TypeError, even though a default was given.
    Ref unhashable = Ref::steal(ZvList_New(0));
    Ref dflt = Ref::steal(new_key(9));
    Ref args = Ref::steal(ZvTuple_Pack(2, unhashable.get(), dflt.get()));
    Ref empty = Ref::steal(ZvDict_New());
    Ref r = Ref::steal(pop(empty.get(), args.get()));
    EXPECT_EQ(r.get(), dflt.get());
    Ref one = Ref::steal(dict_of({1}));
    EXPECT_EQ(pop(one.get(), args.get()), nullptr);
    EXPECT_TRUE(took_error(ZvExc_TypeError));
    // Without a default an empty dict says so.
    Ref just_key = Ref::steal(ZvTuple_Pack(1, unhashable.get()));
    EXPECT_EQ(pop(empty.get(), just_key.get()), nullptr);
    EXPECT_EQ(taken_message(ZvExc_KeyError), "pop(): dictionary is empty");
    // A present key: its value comes back and a deleted-slot marker stays.
    Ref k = Ref::steal(new_key(1));
    Ref key_only = Ref::steal(ZvTuple_Pack(1, k.get()));
    Ref v = Ref::steal(pop(one.get(), key_only.get()));
    ASSERT_NE(v.get(), nullptr);
    EXPECT_EQ(id_of(v.get()), 10);
    EXPECT_EQ(ZvDict_Size(one.get()), 0);
    // fill counts live entries and deleted markers together, so it stays 1 while the size drops to
    // 0. The marker has to stay because a probe for another key may need to pass through that
    // slot.
    EXPECT_EQ(as_dict(one.get())->fill, 1);
    // The dict is empty again by its size, so a repeated pop without a default raises KeyError in
    // spite of the marker left in the table.
    EXPECT_EQ(pop(one.get(), key_only.get()), nullptr);
    EXPECT_TRUE(took_error(ZvExc_KeyError));
}

TEST_F(DictType, PopitemResumesWhereTheLastScanStopped) {
    // popitem is called through its bare function with null arguments, as it needs nothing beyond
    // self.
    ZvCFunctionFn popitem = method("popitem");
    Ref d = Ref::steal(ZvDict_New());
    // Hash i puts key i in slot i once the table has more than 40 slots, so the scan order is
    // known in advance. The empty slot 0 matters because popitem keeps its resume position in that
    // slot's hash field; with a live key there, the field would hold that key's hash.
    for (long i = 1; i <= 40; i++) {  // slot 0 stays empty: hashes 1..40
        Ref k = Ref::steal(new_key(i, i));
        ZvDict_SetItem(d.get(), k.get(), Zv_None);
    }
    std::vector<long> taken;
    Zv_ssize_t last_finger = 0;
    while (ZvDict_Size(d.get()) > 0) {
        Ref item = Ref::steal(popitem(d.get(), nullptr));
        ASSERT_TRUE(item && ZvTuple_Check(item.get()));
        long id = id_of(ZvTuple_GET_ITEM(item.get(), 0));
        taken.push_back(id);
        // The finger in slot 0 is one past the slot just taken.
        Zv_ssize_t finger = as_dict(d.get())->table[0].hash;
        // Taking slot 1 leaves 2 in the finger, taking slot 2 leaves 3, and so on. A strictly
        // rising value shows that the scan does not start over on each call, which would make
        // emptying a large table quadratic.
        EXPECT_GT(finger, last_finger);
        last_finger = finger;
    }
    std::vector<long> expect;
    for (long i = 1; i <= 40; i++) expect.push_back(i);
    // Comparing the whole list also catches a skipped or repeated entry, which the rising finger
    // alone would not show.
    EXPECT_EQ(taken, expect);
    EXPECT_EQ(popitem(d.get(), nullptr), nullptr);
    EXPECT_EQ(taken_message(ZvExc_KeyError), "popitem(): dictionary is empty");
}

TEST_F(DictType, EqualityComparesValuesOfEqualKeys) {
    Ref a = Ref::steal(dict_of({1, 2, 3}));
    // b has the same items as a but was filled in reverse order, so equality must not depend on
    // insertion order. c differs in size, and d has the same size but key 4 in place of 3.
    Ref b = Ref::steal(dict_of({3, 2, 1}));
    Ref c = Ref::steal(dict_of({1, 2}));
    Ref d = Ref::steal(dict_of({1, 2, 4}));
    struct Case {
        ZvObject *x, *y;
        int equal;
    } cases[] = {{a.get(), b.get(), 1}, {a.get(), c.get(), 0}, {a.get(), d.get(), 0}, {a.get(), a.get(), 1}};
    for (const Case& k : cases) {
        EXPECT_EQ(ZvObject_RichCompareBool(k.x, k.y, ZV_CMP_EQUAL), k.equal);
        EXPECT_EQ(ZvObject_RichCompareBool(k.x, k.y, ZV_CMP_NOT_EQUAL), !k.equal);
    }
    // The slot is called directly to see NotImplemented itself, since the general comparison
    // function would go on to act on it.
    Ref ordering = Ref::steal(ZvDict_Type.tp_richcompare(a.get(), b.get(), ZV_CMP_LESS));
    EXPECT_EQ(ordering.get(), Zv_NotImplemented);
    // A value comparison that raises ends the comparison with its error.
    key_compare_hook = [](Key*, ZvObject*) { return 1; };
    // The two dicts hold separate Key objects, so identity cannot settle the comparison and the
    // hook is reached. With one key each, building them compares no keys, so it works while the
    // hook is installed.
    Ref e = Ref::steal(dict_of({1}));
    Ref f = Ref::steal(dict_of({1}));
    EXPECT_EQ(ZvDict_Type.tp_richcompare(e.get(), f.get(), ZV_CMP_EQUAL), nullptr);
    // The hook is shared by all Key comparisons, so it must be removed as soon as the call is
    // done; otherwise later lookups would raise as well.
    key_compare_hook = nullptr;
    EXPECT_TRUE(took_error(ZvExc_RuntimeError));
}

TEST_F(DictType, IteratorsReportASizeChangeAgainAndAgain) {
    Ref d = Ref::steal(dict_of({1, 2, 3}));
    Ref it = Ref::steal(ZvObject_GetIter(d.get()));
    ASSERT_TRUE(it);
    Ref first = Ref::steal(ZvIter_Next(it.get()));
    ASSERT_TRUE(first);
    Ref k = Ref::steal(new_key(50));
    // Key 50 is new, so the size goes from 3 to 4 after the iterator has handed out one entry.
    ZvDict_SetItem(d.get(), k.get(), Zv_None);
    // The first pass takes the error and clears it. The second shows that the iterator stays
    // invalid and reports the change again, rather than ending quietly or carrying on.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(ZvIter_Next(it.get()), nullptr);
        EXPECT_EQ(taken_message(ZvExc_RuntimeError), "dictionary changed size during iteration");
    }
    // Changing a value of an existing key is allowed.
    Ref d2 = Ref::steal(dict_of({1, 2}));
    Ref it2 = Ref::steal(ZvObject_GetIter(d2.get()));
    Ref k1 = Ref::steal(new_key(1));
    ZvDict_SetItem(d2.get(), k1.get(), Zv_True);
    int n = 0;
    while (Ref::steal(ZvIter_Next(it2.get()))) n++;
    EXPECT_EQ(n, 2);
    // A null from ZvIter_Next means either the end or an error, so the count of 2 alone does not
    // prove a normal end; the absence of a pending exception does.
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
}

TEST_F(DictType, ItemIteratorReusesItsTupleWhenNobodyHoldsIt) {
    Ref d = Ref::steal(dict_of({1, 2, 3}));
    Ref items = Ref::steal(method("items")(d.get(), nullptr));
    ASSERT_TRUE(items);
    Ref it = Ref::steal(ZvObject_GetIter(items.get()));
    ZvObject* a = ZvIter_Next(it.get());
    // Kept only to compare addresses. After the release below, the iterator is the one holder left
    // of this tuple and may refill it.
    ZvObject* first_address = a;
    Zv_DECREF(a);
    Ref b = Ref::steal(ZvIter_Next(it.get()));
    EXPECT_EQ(b.get(), first_address) << "the released tuple was refilled";
    Ref c = Ref::steal(ZvIter_Next(it.get()));  // b is still held: a new tuple
    EXPECT_NE(c.get(), b.get());
    // Different keys in the two tuples show that b kept its contents while c was being produced.
    EXPECT_NE(id_of(ZvTuple_GET_ITEM(b.get(), 0)), id_of(ZvTuple_GET_ITEM(c.get(), 0)));
}

TEST_F(DictType, ViewsReadTheDictLive) {
    Ref d = Ref::steal(dict_of({1, 2}));
    Ref keys = Ref::steal(method("keys")(d.get(), nullptr));
    Ref items = Ref::steal(method("items")(d.get(), nullptr));
    Ref values = Ref::steal(method("values")(d.get(), nullptr));
    ASSERT_TRUE(keys && items && values);
    EXPECT_EQ(ZvObject_Size(keys.get()), 2);
    // This entry is added after the three views were made. Their sizes must go from 2 to 3, which
    // a snapshot taken at creation could not do.
    Ref k3 = Ref::steal(new_key(3));
    Ref v30 = Ref::steal(new_key(30));
    ZvDict_SetItem(d.get(), k3.get(), v30.get());
    EXPECT_EQ(ZvObject_Size(keys.get()), 3);
    EXPECT_EQ(ZvObject_Size(values.get()), 3);
    EXPECT_EQ(ZvSequence_Contains(keys.get(), k3.get()), 1);
    // An items view holds (key, value) pairs with an equal value, and nothing else.
    Ref v31 = Ref::steal(new_key(31));
    // Four candidates are tried against the stored item (3, 30): the exact pair, the right key
    // with value 31, a three-item tuple and the bare key. Only the first is contained; the others
    // must give 0 and not raise an error.
    Ref good = Ref::steal(ZvTuple_Pack(2, k3.get(), v30.get()));
    Ref wrong_value = Ref::steal(ZvTuple_Pack(2, k3.get(), v31.get()));
    Ref too_long = Ref::steal(ZvTuple_Pack(3, k3.get(), v30.get(), v30.get()));
    EXPECT_EQ(ZvSequence_Contains(items.get(), good.get()), 1);
    EXPECT_EQ(ZvSequence_Contains(items.get(), wrong_value.get()), 0);
    EXPECT_EQ(ZvSequence_Contains(items.get(), too_long.get()), 0);
    EXPECT_EQ(ZvSequence_Contains(items.get(), k3.get()), 0);
    // Keys views of dicts with the same keys are equal; a subset is smaller.
    Ref other = Ref::steal(dict_of({3, 2, 1}));
    Ref small = Ref::steal(dict_of({2}));
    Ref other_keys = Ref::steal(method("keys")(other.get(), nullptr));
    Ref small_keys = Ref::steal(method("keys")(small.get(), nullptr));
    EXPECT_EQ(ZvObject_RichCompareBool(keys.get(), other_keys.get(), ZV_CMP_EQUAL), 1);
    EXPECT_EQ(ZvObject_RichCompareBool(small_keys.get(), keys.get(), ZV_CMP_LESS), 1);
    EXPECT_EQ(ZvObject_RichCompareBool(keys.get(), small_keys.get(), ZV_CMP_GREATER_EQUAL), 1);
    EXPECT_EQ(ZvObject_RichCompareBool(keys.get(), small_keys.get(), ZV_CMP_LESS_EQUAL), 0);
    // Values views have no comparison of their own.
    EXPECT_EQ(ZvDictValues_Type.tp_richcompare, nullptr);
    // A view of something that is not a dict.
    Ref t = Ref::steal(ZvTuple_New(0));
    // The bare function is called with a tuple as self, so no method binding can reject it first.
    // The error seen comes from making the view.
    EXPECT_EQ(method("keys")(t.get(), nullptr), nullptr);
    EXPECT_EQ(taken_message(ZvExc_TypeError), "dict_keys() requires a dict argument, not 'tuple'");
}

TEST_F(DictType, FromkeysOfADictUsesTheStoredHashes) {
    ZvCFunctionFn fromkeys = method("fromkeys");
    Ref src = Ref::steal(ZvDict_New());
    std::vector<Ref> keys;
    for (long i = 0; i < 10; i++) {
        keys.push_back(Ref::steal(new_key(i, i)));
        ZvDict_SetItem(src.get(), keys.back().get(), Zv_True);
    }
    // As in the merge test, the changed hash would show if the source keys were hashed again:
    // value_id probes with fresh keys and would miss entries filed under 777.
    for (Ref& k : keys) reinterpret_cast<Key*>(k.get())->hash = 777;
    Ref value = Ref::steal(new_key(42));
    Ref args = Ref::steal(ZvTuple_Pack(2, src.get(), value.get()));
    // fromkeys is a class method, so the type object takes the place of self and decides the type
    // of the result.
    Ref d = Ref::steal(fromkeys(reinterpret_cast<ZvObject*>(&ZvDict_Type), args.get()));
    if (!d) {
        ZvErr_Clear();
        GTEST_SKIP() << "calling the dict type needs the type call";
    }
    ASSERT_TRUE(ZvDict_CheckExact(d.get()));
    EXPECT_EQ(ZvDict_Size(d.get()), 10);
    for (long i = 0; i < 10; i++) EXPECT_EQ(value_id(d.get(), i), 42) << i;
}

TEST_F(DictType, SizeofCountsTheHeapTable) {
    ZvCFunctionFn size_of = method("__sizeof__");
    Ref small = Ref::steal(dict_of({1}));
    Ref big = Ref::steal(dict_of({1, 2, 3, 4, 5, 6}));
    Ref s1 = Ref::steal(size_of(small.get(), nullptr));
    Ref s2 = Ref::steal(size_of(big.get(), nullptr));
    // With one key the size is the fixed 248. With six keys the entries have moved to a heap
    // table, which adds 24 * 32 = 768 and gives 1016. These totals depend on the structure layout
    // and change with it.
    EXPECT_EQ(ZvLong_AsLong(s1.get()), 248);
    EXPECT_EQ(ZvLong_AsLong(s2.get()), 248 + 24 * 32);
}


TEST_F(DictType, KeysAndItemsViewsMeetSets) {
    Ref d = Ref::steal(dict_of({1, 2, 3}));
    Ref keys = Ref::steal(method("keys")(d.get(), nullptr));
    Ref same = Ref::steal(ZvSet_New(nullptr));
    Ref part = Ref::steal(ZvSet_New(nullptr));
    for (long id : {3, 2, 1}) {
        Ref k = Ref::steal(new_key(id));
        ZvSet_Add(same.get(), k.get());
        // part receives only keys 1 and 2, which makes it a strict subset of the view, while same
        // matches the view completely.
        if (id != 3) ZvSet_Add(part.get(), k.get());
    }
    EXPECT_EQ(ZvObject_RichCompareBool(keys.get(), same.get(), ZV_CMP_EQUAL), 1);
    EXPECT_EQ(ZvObject_RichCompareBool(keys.get(), part.get(), ZV_CMP_GREATER), 1);
    // & in either order gives a set made from the left operand.
    ZvNumberSlots* nb = ZvDictKeys_Type.tp_number_slots;
    // The number slots of the keys view are called directly with the view on either side, so they
    // must cope with a left operand that is a set. Both results hold keys 1 and 2.
    Ref left_view = Ref::steal(nb->nb_and(keys.get(), part.get()));
    Ref left_set = Ref::steal(nb->nb_and(part.get(), keys.get()));
    for (ZvObject* r : {left_view.get(), left_set.get()}) {
        ASSERT_TRUE(r && Zv_TYPE(r) == &ZvSet_Type);
        EXPECT_EQ(ZvSet_Size(r), 2);
    }
    Ref minus = Ref::steal(nb->nb_sub(keys.get(), part.get()));
    ASSERT_TRUE(minus);
    Ref three = Ref::steal(new_key(3));
    EXPECT_EQ(ZvSet_Size(minus.get()), 1);
    EXPECT_EQ(ZvSet_Contains(minus.get(), three.get()), 1);
    // Items views hold pairs.
    Ref items = Ref::steal(method("items")(d.get(), nullptr));
    Ref empty = Ref::steal(ZvSet_New(nullptr));
    // Joining with an empty set turns the items view into a set of its pairs. The pairs are hashed
    // on the way, which works here because both keys and values are hashable Keys.
    Ref all_items = Ref::steal(ZvDictItems_Type.tp_number_slots->nb_or(items.get(), empty.get()));
    ASSERT_TRUE(all_items);
    EXPECT_EQ(ZvSet_Size(all_items.get()), 3);
}

TEST_F(DictType, FromkeysOfASetUsesTheStoredHashes) {
    ZvCFunctionFn fromkeys = method("fromkeys");
    Ref src = Ref::steal(ZvSet_New(nullptr));
    std::vector<Ref> keys;
    for (long i = 0; i < 10; i++) {
        keys.push_back(Ref::steal(new_key(i, i)));
        ZvSet_Add(src.get(), keys.back().get());
    }
    for (Ref& k : keys) reinterpret_cast<Key*>(k.get())->hash = 777;
    // No value is passed this time, so every key must map to None. Reading from a set is a
    // separate source type from the dict used in the earlier fromkeys test.
    Ref args = Ref::steal(ZvTuple_Pack(1, src.get()));
    Ref d = Ref::steal(fromkeys(reinterpret_cast<ZvObject*>(&ZvDict_Type), args.get()));
    if (!d) {
        ZvErr_Clear();
        GTEST_SKIP() << "calling the dict type needs the type call";
    }
    EXPECT_EQ(ZvDict_Size(d.get()), 10);
    for (long i = 0; i < 10; i++) {
        Ref probe = Ref::steal(new_key(i, i));
        EXPECT_EQ(ZvDict_GetItem(d.get(), probe.get()), Zv_None) << i;
    }
}


// ---- A dict subclass with __missing__ ----------------------------------------------------

struct MissingCallable {
    ZvObject ob_base;
};
// Shared by every call of the callable, so a test must reset it before counting.
int g_missing_calls = 0;
ZvObject* missing_call(ZvObject*, ZvObject* args, ZvObject*) {
    ++g_missing_calls;
    // The value for an absent key k is a key with id k.id + 1000.
    return new_key(id_of(ZvTuple_GET_ITEM(args, 0)) + 1000);
}
// Pairs with the ZvObject_Malloc in missing_dict_type; the object owns nothing but its own memory.
void missing_destroy(ZvObject* o) { ZvObject_Free(o); }
ZvTypeInstance MissingCallableType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "missingcallable",
    .tp_basicsize = sizeof(MissingCallable),
    .tp_destroy = missing_destroy,
    .tp_call = missing_call,
    .tp_flags = ZV_TYPE_HAS_VERSION,
};

// A subclass of dict whose namespace holds __missing__; it lives for the process, as
// readied types are linked into their base.
ZvTypeInstance* missing_dict_type() {
    static ZvTypeInstance type;
    // The ready flag doubles as the mark that the type has been built, so later calls return the
    // same object and do not overwrite a type already linked to its base.
    if (type.tp_flags & ZV_TYPE_READY) return &type;
    // The structure copy brings over all the slots of dict. What must not be shared is then
    // replaced: the reference count, the ready state, and the pointers to bases, method order,
    // subclasses, weak references and namespace, which belong to the original type.
    type = ZvDict_Type;
    type.ob_base.base.refcount = 1;
    type.tp_name = "missingdict";
    type.tp_base = &ZvDict_Type;
    type.tp_flags &= ~(ZV_TYPE_READY | ZV_TYPE_DICT_SUBCLASS);
    type.tp_bases = type.tp_mro = type.tp_subclasses = type.tp_weakrefs = nullptr;
    type.tp_dict = ZvDict_New();
    auto* callable = static_cast<MissingCallable*>(ZvObject_Malloc(sizeof(MissingCallable)));
    callable->ob_base.refcount = 1;
    callable->ob_base.type = &MissingCallableType;
    ZvDict_SetItemString(type.tp_dict, "__missing__", reinterpret_cast<ZvObject*>(callable));
    // The type's namespace now holds its own reference, so the creation reference can go.
    Zv_DECREF(callable);
    if (ZvType_Ready(&type) < 0) return nullptr;
    return &type;
}

TEST_F(DictType, MissingSuppliesAbsentKeysOfASubclassOnSubscriptsOnly) {
    ZvTypeInstance* type = missing_dict_type();
    if (!type) {
        ZvErr_Clear();
        GTEST_SKIP() << "the type cannot be readied yet";
    }
    Ref noargs = Ref::steal(ZvTuple_New(0));
    Ref d = Ref::steal(type->tp_new(type, noargs.get(), nullptr));
    ASSERT_TRUE(d && ZvDict_Check(d.get()));
    Ref present = Ref::steal(new_key(1));
    Ref absent = Ref::steal(new_key(2));
    ZvDict_SetItem(d.get(), present.get(), Zv_True);
    g_missing_calls = 0;
    Ref v = Ref::steal(ZvObject_GetItem(d.get(), absent.get()));
    ASSERT_TRUE(v);
    // The absent key has id 2, so the callable supplies 2 + 1000 = 1002.
    EXPECT_EQ(id_of(v.get()), 1002);
    EXPECT_EQ(ZvDict_Size(d.get()), 1) << "__missing__ does not store";
    Ref p = Ref::steal(ZvObject_GetItem(d.get(), present.get()));
    EXPECT_EQ(p.get(), Zv_True);
    Ref get_args = Ref::steal(ZvTuple_Pack(1, absent.get()));
    Ref got = Ref::steal(call_method("get", d.get(), get_args.get()));
    EXPECT_EQ(got.get(), Zv_None) << "get never calls __missing__";
    // One call in total: the subscript of the absent key made it, while the subscript of the
    // present key and the get added none.
    EXPECT_EQ(g_missing_calls, 1);
    // An exact dict raises KeyError.
    Ref plain = Ref::steal(ZvDict_New());
    EXPECT_EQ(ZvObject_GetItem(plain.get(), absent.get()), nullptr);
    EXPECT_TRUE(took_error(ZvExc_KeyError));
    EXPECT_EQ(g_missing_calls, 1);
}


TEST_F(DictType, ConstructionAppliesTheMappingThenTheKeywords) {
    zvtest::ready_core_types();
    Ref mapping = Ref::steal(dict_of({1, 2}));
    Ref kwargs = Ref::steal(ZvDict_New());
    Ref k2 = Ref::steal(new_key(2));
    Ref k3 = Ref::steal(new_key(3));
    Ref v = Ref::steal(new_key(99));
    // The mapping gives {1: 10, 2: 20} and the keywords give 2 and 3 the value 99. Key 2 is in
    // both, so its final value reveals the order in which they are applied. Calling tp_init
    // directly allows keyword names that are not strings.
    ZvDict_SetItem(kwargs.get(), k2.get(), v.get());
    ZvDict_SetItem(kwargs.get(), k3.get(), v.get());
    Ref args = Ref::steal(ZvTuple_Pack(1, mapping.get()));
    Ref d = Ref::steal(ZvDict_New());
    ASSERT_EQ(ZvDict_Type.tp_init(d.get(), args.get(), kwargs.get()), 0);
    EXPECT_EQ(value_id(d.get(), 1), 10);
    EXPECT_EQ(value_id(d.get(), 2), 99) << "the keyword value wins";
    EXPECT_EQ(value_id(d.get(), 3), 99);
    // A list of pairs takes the other path.
    Ref pair = Ref::steal(ZvTuple_Pack(2, k3.get(), k2.get()));
    Ref pairs = Ref::steal(ZvList_New(0));
    ZvList_Append(pairs.get(), pair.get());
    Ref pair_args = Ref::steal(ZvTuple_Pack(1, pairs.get()));
    Ref e = Ref::steal(ZvDict_New());
    ASSERT_EQ(ZvDict_Type.tp_init(e.get(), pair_args.get(), nullptr), 0);
    EXPECT_EQ(value_id(e.get(), 3), 2);
}


// Random stores, deletions, pops and lookups against a reference map: the table stays
// consistent through growth, deleted slots, the popitem finger and rebuilds.
TEST_F(DictType, RandomOperationsAgreeWithAReferenceMap) {
    // The fixed seed makes every run repeat the same operations, so a failure at a printed step
    // can be reproduced.
    std::mt19937 rng(99);
    Ref d = Ref::steal(ZvDict_New());
    std::map<long, long> ref;
    ZvCFunctionFn popitem = method("popitem");
    for (int step = 0; step < 20000; step++) {
        long id = static_cast<long>(rng() % 300);
        // The hash depends only on the id, so a key made anew in a later step still finds its
        // stored equal. The 75 ids divisible by 4 share one hash and form long probe chains, where
        // a badly handled deleted slot would lose entries.
        Zv_hash_t hash = id % 4 == 0 ? -9 : id;  // a quarter of the keys collide
        Ref k = Ref::steal(new_key(id, hash));
        // Stores get two of the five cases, so the table fills up against deletions and pops. The
        // remaining case is a lookup.
        switch (rng() % 5) {
            case 0:
            case 1: {
                long value = static_cast<long>(rng() % 1000);
                Ref v = Ref::steal(new_key(value));
                ASSERT_EQ(ZvDict_SetItem(d.get(), k.get(), v.get()), 0);
                ref[id] = value;
                break;
            }
            case 2:
                // erase returns the number removed, so one call updates the reference map and also
                // tells whether the delete must succeed or raise KeyError.
                if (ref.erase(id)) {
                    ASSERT_EQ(ZvDict_DelItem(d.get(), k.get()), 0) << step;
                } else {
                    ASSERT_EQ(ZvDict_DelItem(d.get(), k.get()), -1) << step;
                    ASSERT_TRUE(took_error(ZvExc_KeyError));
                }
                break;
            case 3:
                if (!ref.empty()) {
                    Ref item = Ref::steal(popitem(d.get(), nullptr));
                    ASSERT_TRUE(item);
                    long key_id = id_of(ZvTuple_GET_ITEM(item.get(), 0));
                    // popitem chooses the entry itself, so the test checks the pair it returned
                    // instead of predicting it. The count comes before the subscript because
                    // operator[] would insert a missing key into the reference map.
                    ASSERT_EQ(ref.count(key_id), 1u) << step;
                    ASSERT_EQ(ref[key_id], id_of(ZvTuple_GET_ITEM(item.get(), 1))) << step;
                    ref.erase(key_id);
                }
                break;
            case 4: {
                ZvObject* v = ZvDict_GetItem(d.get(), k.get());
                auto it = ref.find(id);
                if (it == ref.end()) {
                    ASSERT_EQ(v, nullptr) << step;
                } else {
                    ASSERT_NE(v, nullptr) << step;
                    ASSERT_EQ(id_of(v), it->second) << step;
                }
                break;
            }
        }
        ZvDictInstance* mp = as_dict(d.get());
        ASSERT_EQ(mp->used, static_cast<Zv_ssize_t>(ref.size())) << step;
        // A lookup of an absent key stops at an empty slot. fill includes deleted markers, so live
        // entries and markers together must leave at least one slot empty, or such a lookup would
        // never end.
        ASSERT_LT(mp->fill, mp->mask + 1) << "no empty slot left";
        // The full comparison walks the whole table, so it runs only at steps 999, 1999 and so on,
        // 20 times in all. It finds stray or lost entries that the random lookups may not have
        // hit.
        if (step % 1000 == 999) {
            std::map<long, long> seen;
            Zv_ssize_t pos = 0;
            ZvObject *key, *value;
            while (ZvDict_Next(d.get(), &pos, &key, &value)) seen[id_of(key)] = id_of(value);
            ASSERT_EQ(seen, ref) << step;
            // The copy is built afresh without the deleted slots, so equality also has to hold
            // between tables of different layout.
            Ref copy = Ref::steal(ZvDict_Copy(d.get()));
            ASSERT_EQ(ZvObject_RichCompareBool(copy.get(), d.get(), ZV_CMP_EQUAL), 1);
        }
    }
}

}  // namespace
