// Sets and frozensets: the table, the frozenset hash, the native interface, the shared
// empty frozenset, the set-key rule, the algebra and the subset order.
#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "test_types.hpp"
#include "container_common.hpp"
#include "ref.hpp"

using namespace zvtest;
using zv::Ref;

namespace {

class Set : public ContainerTest {};

// An unchecked cast that lets the tests read the table fields directly; the object must be a set
// or a frozenset.
ZvSetInstance* as_set(ZvObject* o) { return reinterpret_cast<ZvSetInstance*>(o); }
// Valid only for keys made by new_key, since the object is read as a Key without a check.
long id_of(ZvObject* o) { return reinterpret_cast<Key*>(o)->id; }

// Returns a new reference. Filling a frozenset through ZvSet_Add works here because nobody else
// holds it yet; a shared one would be refused.
ZvObject* set_of(std::initializer_list<long> ids, bool frozen = false) {
    ZvObject* s = frozen ? ZvFrozenSet_New(nullptr) : ZvSet_New(nullptr);
    for (long id : ids) {
        Ref k = Ref::steal(new_key(id));
        ZvSet_Add(s, k.get());
    }
    return s;
}

// Walks the table entry by entry. The keys are borrowed, so nothing is released, and collecting
// the ids in a sorted set makes comparisons independent of table order.
std::set<long> ids_in(ZvObject* s) {
    std::set<long> out;
    Zv_ssize_t pos = 0;
    ZvObject* key;
    Zv_hash_t hash;
    while (_ZvSet_NextEntry(s, &pos, &key, &hash) == 1) out.insert(id_of(key));
    return out;
}

ZvCFunctionFn method(ZvTypeInstance* type, const char* name) {
    // The method table ends with an entry whose name is null.
    for (ZvMethodEntry* m = type->tp_method_entries; m->name; m++)
        if (std::strcmp(m->name, name) == 0) return m->function;
    return nullptr;
}

// Calls the C function straight from the type's method table. The name must be in that table,
// because a failed lookup would be called as a null pointer. Methods without an argument get null
// for `arg`.
ZvObject* call1(const char* name, ZvObject* self, ZvObject* arg) {
    return method(Zv_TYPE(self) == &ZvFrozenSet_Type ? &ZvFrozenSet_Type : &ZvSet_Type, name)(self, arg);
}

// Methods taking any number of arguments get them as a tuple.
ZvObject* call_many(const char* name, ZvObject* self, std::initializer_list<ZvObject*> args) {
    Ref t = Ref::steal(ZvTuple_New(static_cast<Zv_ssize_t>(args.size())));
    Zv_ssize_t i = 0;
    for (ZvObject* a : args) {
        // The tuple takes over one reference per item, and the caller keeps its own.
        Zv_INCREF(a);
        ZvTuple_SET_ITEM(t.get(), i++, a);
    }
    return call1(name, self, t.get());
}

TEST_F(Set, EmptyFrozensetHashAndOrderIndependence) {
    Ref empty = Ref::steal(ZvFrozenSet_New(nullptr));
    // The expected value is written out as arithmetic, so a changed hash formula fails here even
    // if all frozensets still agree with one another.
    uint64_t expect = 1927868237ULL * 69069ULL + 907133923ULL;
    EXPECT_EQ(ZvObject_Hash(empty.get()), static_cast<Zv_hash_t>(expect));
    // The same elements in another order, or after deletions, hash the same.
    Ref a = Ref::steal(set_of({1, 2, 3, 40, 500}, true));
    // Holds the same five ids in another order, plus 7 and 8, which are then discarded. Its table
    // therefore has a different history from that of `a`.
    Ref s = Ref::steal(set_of({500, 7, 40, 8, 3, 2, 1}));
    for (long gone : {7, 8}) {
        Ref k = Ref::steal(new_key(gone));
        ASSERT_EQ(ZvSet_Discard(s.get(), k.get()), 1);
    }
    Ref b = Ref::steal(ZvFrozenSet_New(s.get()));
    EXPECT_EQ(ZvObject_Hash(a.get()), ZvObject_Hash(b.get()));
    // The line above has already hashed `b`, so the field is filled whichever argument is
    // evaluated first.
    EXPECT_EQ(as_set(b.get())->hash, ZvObject_Hash(b.get())) << "cached";
    EXPECT_EQ(ZvObject_Hash(s.get()), -1);
    EXPECT_TRUE(took_error(ZvExc_TypeError)) << "a mutable set is unhashable";
}

TEST_F(Set, AddToAFrozensetOnlyWhileUnshared) {
    Ref f = Ref::steal(ZvFrozenSet_New(nullptr));
    Ref k = Ref::steal(new_key(1));
    // With a single reference the frozenset is still under construction, and adding is allowed.
    EXPECT_EQ(ZvSet_Add(f.get(), k.get()), 0);
    // Borrowing takes a second reference, so the frozenset now counts as shared. The key is
    // already present, yet the add must still fail rather than pass as a duplicate.
    Ref second = Ref::borrow(f.get());
    EXPECT_EQ(ZvSet_Add(f.get(), k.get()), -1);
    EXPECT_TRUE(took_error(ZvExc_SystemError));
    // Misuse of the other calls.
    EXPECT_EQ(ZvSet_Discard(f.get(), k.get()), -1);
    EXPECT_TRUE(took_error(ZvExc_SystemError));
    EXPECT_EQ(ZvSet_Clear(f.get()), -1);
    EXPECT_TRUE(took_error(ZvExc_SystemError));
    Ref l = Ref::steal(ZvList_New(0));
    EXPECT_EQ(ZvSet_Size(l.get()), -1);
    EXPECT_TRUE(took_error(ZvExc_SystemError));
    // The refused calls left the content alone.
    EXPECT_EQ(ZvSet_Size(f.get()), 1);
}

TEST_F(Set, RemovalNeverShrinksAndPopResumesItsScan) {
    Ref s = Ref::steal(ZvSet_New(nullptr));
    for (long i = 1; i <= 40; i++) {
        // The hash equals the id, so keys sit in the table in number order. The ascending pop
        // order expected below depends on this.
        Ref k = Ref::steal(new_key(i, i));
        ZvSet_Add(s.get(), k.get());
    }
    Zv_ssize_t mask = as_set(s.get())->mask;
    for (long i = 1; i <= 10; i++) {
        Ref k = Ref::steal(new_key(i, i));
        ASSERT_EQ(ZvSet_Discard(s.get(), k.get()), 1);
        // Discarding an absent key returns 0 and is no error.
        ASSERT_EQ(ZvSet_Discard(s.get(), k.get()), 0);
    }
    EXPECT_EQ(as_set(s.get())->mask, mask);
    std::vector<long> popped;
    Zv_ssize_t last_finger = 0;
    while (ZvSet_Size(s.get()) > 0) {
        Ref k = Ref::steal(ZvSet_Pop(s.get()));
        ASSERT_TRUE(k);
        popped.push_back(id_of(k.get()));
        // The pop finger is kept in the hash field of slot 0, which no key occupies here because
        // the hashes start at 1. It must move forward with each pop; a scan that began again at
        // the front would make emptying a big set quadratic.
        EXPECT_GT(as_set(s.get())->table[0].hash, last_finger);
        last_finger = as_set(s.get())->table[0].hash;
    }
    std::vector<long> expect;
    // Ids 1 to 10 were discarded, so 11 to 40 remain.
    for (long i = 11; i <= 40; i++) expect.push_back(i);
    EXPECT_EQ(popped, expect);
    // Popping down to empty leaves the table at its full size too.
    EXPECT_EQ(as_set(s.get())->mask, mask);
    EXPECT_EQ(ZvSet_Pop(s.get()), nullptr);
    EXPECT_TRUE(took_error(ZvExc_KeyError));
}

TEST_F(Set, IteratorReportsASizeChangeAgainAndAgain) {
    Ref s = Ref::steal(set_of({1, 2, 3}));
    Ref it = Ref::steal(ZvObject_GetIter(s.get()));
    // Takes one item, so that the iterator is in the middle of its walk when the set grows from
    // three keys to four.
    Ref first = Ref::steal(ZvIter_Next(it.get()));
    ASSERT_TRUE(first);
    Ref k = Ref::steal(new_key(9));
    ZvSet_Add(s.get(), k.get());
    // Asking twice shows that the error stays: the second call must not look like a normal end of
    // iteration.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(ZvIter_Next(it.get()), nullptr);
        EXPECT_TRUE(took_error(ZvExc_RuntimeError));
    }
}

TEST_F(Set, FreeListObjectsChangeKind) {
    ZvObject* s = ZvSet_New(nullptr);
    // The pointer `s` is dead from here on and serves only for the address comparison. No other
    // set may be created or freed before the next call, or the free list could hand out a
    // different object.
    Zv_DECREF(s);
    ZvObject* f = ZvFrozenSet_New(nullptr);
    EXPECT_EQ(f, s) << "the dead set came back as a frozenset";
    EXPECT_EQ(Zv_TYPE(f), &ZvFrozenSet_Type);
    EXPECT_EQ(ZvSet_Size(f), 0);
    // -1 means that no hash is cached. A value left over from the object's earlier life would give
    // the frozenset a wrong hash.
    EXPECT_EQ(as_set(f)->hash, -1);
    Zv_DECREF(f);
}

TEST_F(Set, TheEmptyFrozensetIsShared) {
    Ref noargs = Ref::steal(ZvTuple_New(0));
    Ref a = Ref::steal(ZvFrozenSet_Type.tp_new(&ZvFrozenSet_Type, noargs.get(), nullptr));
    Ref b = Ref::steal(ZvFrozenSet_Type.tp_new(&ZvFrozenSet_Type, noargs.get(), nullptr));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a.get(), b.get());
    // An empty iterable must lead to the same shared object as no argument at all.
    Ref empty_list = Ref::steal(ZvList_New(0));
    Ref from_empty_args = Ref::steal(ZvTuple_Pack(1, empty_list.get()));
    Ref c = Ref::steal(ZvFrozenSet_Type.tp_new(&ZvFrozenSet_Type, from_empty_args.get(), nullptr));
    EXPECT_EQ(c.get(), a.get());
    Ref full = Ref::steal(set_of({1}, true));
    Ref of_frozen_args = Ref::steal(ZvTuple_Pack(1, full.get()));
    Ref d = Ref::steal(ZvFrozenSet_Type.tp_new(&ZvFrozenSet_Type, of_frozen_args.get(), nullptr));
    EXPECT_EQ(d.get(), full.get()) << "a frozenset of a frozenset is itself";
    Ref fresh = Ref::steal(ZvFrozenSet_New(nullptr));
    // A new object is needed because native code may go on to fill it with ZvSet_Add, as set_of
    // does; filling the shared one would change every empty frozenset.
    EXPECT_NE(fresh.get(), a.get()) << "the native call always makes a new object";
}

TEST_F(Set, AMutableSetIsFoundAsTheEqualFrozenset) {
    Ref inner = Ref::steal(set_of({1, 2}, true));
    Ref outer = Ref::steal(ZvSet_New(nullptr));
    ZvSet_Add(outer.get(), inner.get());
    Ref probe = Ref::steal(set_of({2, 1}));
    // The probe is mutable and so has no hash of its own. The lookup treats it as a frozenset with
    // the same keys and finds `inner`.
    EXPECT_EQ(ZvSequence_Contains(outer.get(), probe.get()), 1);
    EXPECT_EQ(ids_in(probe.get()), (std::set<long>{1, 2})) << "the probe got its table back";
    EXPECT_EQ(ZvSet_Contains(outer.get(), probe.get()), -1) << "the native call applies no rule";
    EXPECT_TRUE(took_error(ZvExc_TypeError));
    Ref absent = Ref::steal(set_of({3}));
    EXPECT_EQ(call1("remove", outer.get(), absent.get()), nullptr);
    ZvObject *t, *v, *tb;
    // The fetch hands over three references and clears the pending error. The references are
    // released below with the null-tolerant form, since the traceback can be null.
    ZvErr_Fetch(&t, &v, &tb);
    EXPECT_EQ(t, ZvExc_KeyError);
    ASSERT_TRUE(v && ZvTuple_Check(v) && ZvTuple_GET_SIZE(v) == 1);
    EXPECT_EQ(ZvTuple_GET_ITEM(v, 0), absent.get()) << "the KeyError carries the mutable set";
    Zv_XDECREF(t);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
    // The same rule applies to discard: the mutable probe removes the equal frozenset, which
    // leaves the outer set empty.
    Ref r = Ref::steal(call1("discard", outer.get(), probe.get()));
    EXPECT_EQ(r.get(), Zv_None);
    EXPECT_EQ(ZvSet_Size(outer.get()), 0);
}

TEST_F(Set, SubsetOrder) {
    Ref two = Ref::steal(set_of({1, 2}));
    // A frozenset, so the first two rows also compare across the two kinds.
    Ref three = Ref::steal(set_of({1, 2, 3}, true));
    Ref same = Ref::steal(set_of({2, 1}));
    Ref other = Ref::steal(set_of({7, 8}));
    // Subset order is only partial. In the last row neither set contains the other, so every
    // comparison except "not equal" is false.
    struct Case {
        ZvObject *a, *b;
        bool lt, le, eq, ne, gt, ge;
    } cases[] = {
        {two.get(), three.get(), true, true, false, true, false, false},
        {three.get(), two.get(), false, false, false, true, true, true},
        {two.get(), same.get(), false, true, true, false, false, true},
        {two.get(), other.get(), false, false, false, true, false, false},
    };
    for (const Case& c : cases) {
        // The operators must stay in the same sequence as the flags in `want`.
        int ops[] = {ZV_CMP_LESS, ZV_CMP_LESS_EQUAL, ZV_CMP_EQUAL, ZV_CMP_NOT_EQUAL, ZV_CMP_GREATER,
                     ZV_CMP_GREATER_EQUAL};
        bool want[] = {c.lt, c.le, c.eq, c.ne, c.gt, c.ge};
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(ZvObject_RichCompareBool(c.a, c.b, ops[i]), want[i]) << (&c - cases) << " op " << ops[i];
    }
    Ref l = Ref::steal(ZvList_New(0));
    for (int op = ZV_CMP_LESS; op <= ZV_CMP_GREATER_EQUAL; op++) {
        // Calls the slot directly, so that NotImplemented itself is seen. The list is refused for
        // all six operators, equality included.
        Ref r = Ref::steal(ZvSet_Type.tp_richcompare(two.get(), l.get(), op));
        EXPECT_EQ(r.get(), Zv_NotImplemented);
    }
}

TEST_F(Set, DifferentCachedHashesSettleEqualityWithoutComparing) {
    // Both sets hold one key, so their sizes can't settle the question.
    Ref a = Ref::steal(set_of({1}, true));
    Ref b = Ref::steal(set_of({2}, true));
    // Hashing both beforehand fills their cached hashes. Different hashes prove the sets unequal,
    // so no key has to be compared.
    ZvObject_Hash(a.get());
    ZvObject_Hash(b.get());
    key_comparisons = 0;
    key_compare_hook = [](Key*, ZvObject*) { return 1; };  // any comparison would raise
    EXPECT_EQ(ZvObject_RichCompareBool(a.get(), b.get(), ZV_CMP_EQUAL), 0);
    // The hook is global and would disturb later key comparisons if left in place.
    key_compare_hook = nullptr;
    EXPECT_EQ(key_comparisons, 0);
}

TEST_F(Set, AlgebraMethodsTakeAnyIterableOperatorsOnlySets) {
    Ref a = Ref::steal(set_of({1, 2, 3, 4}));
    Ref b = Ref::steal(set_of({3, 4, 5}, true));
    Ref d = Ref::steal(ZvDict_New());
    for (long id : {4, 6}) {
        Ref k = Ref::steal(new_key(id));
        ZvDict_SetItem(d.get(), k.get(), Zv_None);
    }
    Ref l = Ref::steal(ZvList_New(0));
    for (long id : {1, 9}) {
        Ref k = Ref::steal(new_key(id));
        ZvList_Append(l.get(), k.get());
    }
    // `a` is {1, 2, 3, 4}, `b` is {3, 4, 5}, the dict has keys 4 and 6, and the list has 1 and 9.
    // The difference with the dict thus drops only 4. These methods leave `a` unchanged, so each
    // row starts from the same four keys.
    struct Case {
        const char* name;
        ZvObject* other;
        std::set<long> expect;
    } cases[] = {
        {"union", b.get(), {1, 2, 3, 4, 5}},
        {"union", d.get(), {1, 2, 3, 4, 6}},
        {"intersection", b.get(), {3, 4}},
        {"intersection", l.get(), {1}},
        {"difference", b.get(), {1, 2}},
        {"difference", d.get(), {1, 2, 3}},
        {"difference", l.get(), {2, 3, 4}},
    };
    for (const Case& c : cases) {
        Ref r = Ref::steal(call_many(c.name, a.get(), {c.other}));
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(Zv_TYPE(r.get()), &ZvSet_Type);
        EXPECT_EQ(ids_in(r.get()), c.expect) << c.name << " " << (&c - cases);
    }
    // This method takes its one argument directly, not in a tuple. Only 1 is common to both sides,
    // which leaves 2, 3, 4 and 9.
    Ref sym = Ref::steal(call1("symmetric_difference", a.get(), l.get()));
    EXPECT_EQ(ids_in(sym.get()), (std::set<long>{2, 3, 4, 9}));
    // Results take the base type of the left operand.
    Ref fr = Ref::steal(call_many("union", b.get(), {a.get()}));
    EXPECT_EQ(Zv_TYPE(fr.get()), &ZvFrozenSet_Type);
    // Operators refuse what is not set-like.
    ZvNumberSlots* nb = ZvSet_Type.tp_number_slots;
    // The union method accepts any iterable, but the operator must refuse this list.
    Ref refused = Ref::steal(nb->nb_or(a.get(), l.get()));
    EXPECT_EQ(refused.get(), Zv_NotImplemented);
    Ref ored = Ref::steal(nb->nb_xor(a.get(), b.get()));
    EXPECT_EQ(ids_in(ored.get()), (std::set<long>{1, 2, 5}));
    // In-place operators return the left operand itself.
    Ref same = Ref::steal(nb->nb_iand(a.get(), b.get()));
    EXPECT_EQ(same.get(), a.get());
    EXPECT_EQ(ids_in(a.get()), (std::set<long>{3, 4}));
}

TEST_F(Set, IntersectionKeepsTheObjectsOfTheWalkedOperand) {
    // Both sets hold a key with id 1, equal but not the same object, so the result shows which
    // operand it came from.
    Ref small = Ref::steal(set_of({1}));
    Ref big = Ref::steal(set_of({1, 2, 3}));
    Zv_ssize_t pos = 0;
    ZvObject* small_key;
    Zv_hash_t h;
    _ZvSet_NextEntry(small.get(), &pos, &small_key, &h);
    // Called on the big set, yet the result holds the small set's key: the smaller operand is
    // walked and its keys are looked up in the larger one.
    Ref r = Ref::steal(call_many("intersection", big.get(), {small.get()}));
    pos = 0;
    ZvObject* got;
    ASSERT_EQ(_ZvSet_NextEntry(r.get(), &pos, &got, &h), 1);
    EXPECT_EQ(got, small_key);
}

// A set of the keys from..to-1.
ZvObject* range_set(long from, long to) {
    ZvObject* s = ZvSet_New(nullptr);
    for (long i = from; i < to; i++) {
        Ref k = Ref::steal(new_key(i));
        ZvSet_Add(s, k.get());
    }
    return s;
}

TEST_F(Set, DifferenceUpdateRebuildsOnceDeletedSlotsReachAFifth) {
    Ref s = Ref::steal(range_set(0, 85));
    ASSERT_EQ(as_set(s.get())->mask, 127);
    // 25 deleted slots: 125 < 127, the table stays.
    Ref first = Ref::steal(range_set(0, 25));
    // The Ref takes the returned object and releases it at once, so the result isn't leaked.
    Ref::steal(call_many("difference_update", s.get(), {first.get()})).reset();
    // `fill` counts live and deleted slots together: 60 + 25 = 85.
    EXPECT_EQ(as_set(s.get())->fill, 85);
    // One more: 130 >= 127, rebuilt without the deleted slots.
    Ref second = Ref::steal(range_set(25, 26));
    Ref::steal(call_many("difference_update", s.get(), {second.get()})).reset();
    // 85 - 26 = 59 keys. After the rebuild `fill` equals the size, so no deleted slot is left.
    EXPECT_EQ(ZvSet_Size(s.get()), 59);
    EXPECT_EQ(as_set(s.get())->fill, 59);
    // Removing nearly everything shrinks the table.
    Ref most = Ref::steal(range_set(26, 80));
    // Removes the 54 keys from 26 to 79, leaving five. The rebuild picks a table to suit those
    // five.
    Ref::steal(call_many("difference_update", s.get(), {most.get()})).reset();
    EXPECT_EQ(ZvSet_Size(s.get()), 5);
    EXPECT_LT(as_set(s.get())->mask, 127);
    EXPECT_EQ(ids_in(s.get()), (std::set<long>{80, 81, 82, 83, 84}));
}

TEST_F(Set, UpdateFromADictUsesTheStoredHashes) {
    Ref d = Ref::steal(ZvDict_New());
    std::vector<Ref> keys;
    for (long i = 0; i < 20; i++) {
        keys.push_back(Ref::steal(new_key(i, i)));
        ZvDict_SetItem(d.get(), keys.back().get(), Zv_None);
    }
    // The dict stored hashes 0 to 19 when the keys went in; now each key itself reports 5. If the
    // set hashed the keys again, it would file them all under 5, and the probes below, which carry
    // the old hashes, would miss them.
    for (Ref& k : keys) reinterpret_cast<Key*>(k.get())->hash = 5;
    Ref s = Ref::steal(ZvSet_New(d.get()));
    ASSERT_TRUE(s);
    EXPECT_EQ(ZvSet_Size(s.get()), 20);
    for (long i = 0; i < 20; i++) {
        Ref probe = Ref::steal(new_key(i, i));
        EXPECT_EQ(ZvSet_Contains(s.get(), probe.get()), 1) << i;
    }
}

TEST_F(Set, SizeofCountsTheSeparateTable) {
    Ref s = Ref::steal(set_of({1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(as_set(s.get())->mask, 31);
    Ref n = Ref::steal(call1("__sizeof__", s.get(), nullptr));
    // The object with its built-in small table takes 200 bytes, as the one-key set below shows.
    // The separate table adds 32 slots of 16 bytes, and 200 + 512 = 712.
    EXPECT_EQ(ZvLong_AsLong(n.get()), 712);
    Ref small = Ref::steal(set_of({1}));
    Ref m = Ref::steal(call1("__sizeof__", small.get(), nullptr));
    EXPECT_EQ(ZvLong_AsLong(m.get()), 200);
}

TEST_F(Set, TextOfEmptySets) {
    Ref s = Ref::steal(ZvSet_New(nullptr));
    Ref f = Ref::steal(ZvFrozenSet_New(nullptr));
    Ref rs = Ref::steal(ZvObject_Repr(s.get()));
    Ref rf = Ref::steal(ZvObject_Repr(f.get()));
    if (!rs || !rf || ZvUnicodeUCS2_GetSize(rs.get()) == 0) {
        // Drops the error of a failed repr, so that it doesn't stay pending after the skip.
        ZvErr_Clear();
        GTEST_SKIP() << "needs str formatting";
    }
    Ref bs = Ref::steal(ZvUnicodeUCS2_AsUTF8String(rs.get()));
    Ref bf = Ref::steal(ZvUnicodeUCS2_AsUTF8String(rf.get()));
    EXPECT_STREQ(ZvBytes_AsString(bs.get()), "set()");
    EXPECT_STREQ(ZvBytes_AsString(bf.get()), "frozenset()");
}


// Random adds, discards, pops and rebuilds against a reference set: the table stays
// consistent through growth, deleted slots, the pop finger and rebuilds.
TEST_F(Set, RandomOperationsAgreeWithAReferenceSet) {
    std::mt19937 rng(2024);
    Ref s = Ref::steal(ZvSet_New(nullptr));
    std::set<long> ref;
    for (int step = 0; step < 20000; step++) {
        // Only 300 ids over 20000 steps, so duplicate adds and successful discards both come up
        // often.
        long id = static_cast<long>(rng() % 300);
        // Colliding hashes for a third of the keys exercise long probe chains.
        Zv_hash_t hash = id % 3 == 0 ? 7 : id;
        // The hash depends on the id alone. Equal keys must have equal hashes, or the lookups
        // would fail for reasons that have nothing to do with the table.
        Ref k = Ref::steal(new_key(id, hash));
        switch (rng() % 5) {
            case 0:
            case 1:
                ASSERT_EQ(ZvSet_Add(s.get(), k.get()), 0);
                ref.insert(id);
                break;
            case 2:
                // The erase updates the reference set and tells in the same step whether the key
                // was there.
                ASSERT_EQ(ZvSet_Discard(s.get(), k.get()), ref.erase(id) ? 1 : 0) << step;
                break;
            case 3:
                if (!ref.empty()) {
                    Ref popped = Ref::steal(ZvSet_Pop(s.get()));
                    ASSERT_TRUE(popped);
                    // Pop may return any key, so the test only asks that the reference set held
                    // it, and removes it there as well.
                    ASSERT_EQ(ref.erase(id_of(popped.get())), 1u) << step;
                }
                break;
            case 4:
                ASSERT_EQ(ZvSet_Contains(s.get(), k.get()), ref.count(id) ? 1 : 0) << step;
                break;
        }
        ASSERT_EQ(ZvSet_Size(s.get()), static_cast<Zv_ssize_t>(ref.size())) << step;
        ZvSetInstance* so = as_set(s.get());
        // A probe for an absent key ends at an empty slot. Deleted slots count in `fill` and don't
        // end it, so a table without an empty slot could make a lookup run forever.
        ASSERT_LT(so->fill, so->mask + 1) << "no empty slot left";
        if (step % 1000 == 999) {
            ASSERT_EQ(ids_in(s.get()), ref) << step;
            // A copy through the merge path and a frozenset through the update path agree.
            Ref copy = Ref::steal(ZvSet_New(s.get()));
            Ref frozen = Ref::steal(ZvFrozenSet_New(copy.get()));
            ASSERT_EQ(ids_in(frozen.get()), ref);
            ASSERT_EQ(ZvObject_RichCompareBool(s.get(), frozen.get(), ZV_CMP_EQUAL), 1);
        }
    }
}

}  // namespace
