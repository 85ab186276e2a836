// Tuples: the shared empty tuple, free lists, hashing, resizing, slicing and comparison.
#include "test_types.hpp"
#include "gcmodule.hpp"
#include "ref.hpp"

using namespace zvtest;
using zv::Ref;

namespace {

// Exercises tuples through the public calls and, for hashing, comparison, iteration and sequence
// operations, through the slots of ZvTuple_Type. Items are mostly Key objects with chosen ids and
// hashes, handed over with ZvTuple_SET_ITEM, which takes the new reference. Pointer equality shows
// when an operation returns an existing tuple, and reference counts show who owns an item after a
// call. Expected errors are consumed with took_error, since the fixture's TearDown fails a test
// that leaves one pending.
class Tuple : public ContainerTest {};

ZvObject* keys_tuple(std::initializer_list<long> ids) {
    ZvObject* t = ZvTuple_New((Zv_ssize_t)ids.size());
    Zv_ssize_t i = 0;
    for (long id : ids) ZvTuple_SET_ITEM(t, i++, new_key(id));
    return t;
}

// Anything that is not a tuple is read as a list, and neither the index nor the item's type is
// checked.
long id_at(ZvObject* seq, Zv_ssize_t i) {
    ZvObject* item = ZvTuple_Check(seq) ? ZvTuple_GET_ITEM(seq, i) : ZvList_GET_ITEM(seq, i);
    return reinterpret_cast<Key*>(item)->id;
}

TEST_F(Tuple, EmptyTupleIsSharedAndNegativeSizeIsRefused) {
    Ref a = Ref::steal(ZvTuple_New(0));
    Ref b = Ref::steal(ZvTuple_New(0));
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(ZvTuple_New(-1), nullptr);
    EXPECT_TRUE(took_error(ZvExc_SystemError));
}

TEST_F(Tuple, HashFollowsTheMixingFormula) {
    Ref empty = Ref::steal(ZvTuple_New(0));
    // With no items the loop adds nothing, so the hash is the start value plus the final constant:
    // 3430008 + 97531 = 3527539.
    EXPECT_EQ(ZvTuple_Type.tp_hash(empty.get()), 3527539);
    // Two items with hashes 1 and 2, worked by hand in 64-bit wrapping arithmetic.
    Ref t = Ref::steal(ZvTuple_New(2));
    // The ids 10 and 11 differ from the hashes 1 and 2, so a match proves that the stored hashes
    // were mixed.
    ZvTuple_SET_ITEM(t.get(), 0, new_key(10, 1));
    ZvTuple_SET_ITEM(t.get(), 1, new_key(11, 2));
    uint64_t x = 0x345678;
    uint64_t mult = 1000003;
    x = (x ^ 1) * mult;
    // The 2 is twice the number of items still to come, here one. The multiplier therefore depends
    // on the length as well as the position.
    mult += 82520 + 2;
    x = (x ^ 2) * mult;
    x += 97531;
    EXPECT_EQ(ZvTuple_Type.tp_hash(t.get()), (Zv_hash_t)x);
}

TEST_F(Tuple, HashOfUnhashableItemFails) {
    Ref l = Ref::steal(ZvList_New(0));
    Ref t = Ref::steal(ZvTuple_Pack(1, l.get()));
    // -1 is the error value of a hash, and the item's TypeError passes through the tuple
    // unchanged.
    EXPECT_EQ(ZvTuple_Type.tp_hash(t.get()), -1);
    EXPECT_TRUE(took_error(ZvExc_TypeError));
}

TEST_F(Tuple, SetItemNeedsSoleOwnerAndAlwaysTakesTheItem) {
    Ref t = Ref::steal(ZvTuple_New(1));
    // A second reference to the tuple, which is what makes the first SetItem fail.
    Ref extra = Ref::borrow(t.get());
    ZvObject* item = new_key(1);
    // SetItem consumes one reference even when it fails. This extra one keeps the item alive so
    // that its count can be read afterwards: 2 before the call, 1 after.
    Zv_INCREF(item);
    EXPECT_EQ(ZvTuple_SetItem(t.get(), 0, item), -1);
    EXPECT_TRUE(took_error(ZvExc_SystemError));
    EXPECT_EQ(Zv_REFCNT(item), 1) << "the failed call must release the item";
    extra.reset();
    Zv_INCREF(item);
    // The tuple now has a sole owner, so this failure comes from the index: 1 is past the end of a
    // one-item tuple.
    EXPECT_EQ(ZvTuple_SetItem(t.get(), 1, item), -1);
    EXPECT_TRUE(took_error(ZvExc_IndexError));
    EXPECT_EQ(Zv_REFCNT(item), 1);
    // Hands over the test's last reference, so there is nothing left to release.
    EXPECT_EQ(ZvTuple_SetItem(t.get(), 0, item), 0);
    EXPECT_EQ(ZvTuple_GetItem(t.get(), 0), item);
    EXPECT_EQ(ZvTuple_GetItem(t.get(), -1), nullptr) << "no negative indexing";
    EXPECT_TRUE(took_error(ZvExc_IndexError));
}

TEST_F(Tuple, ResizeGrowsShrinksAndHandlesTheEmptyTuple) {
    ZvObject* t = ZvTuple_New(0);
    // The shared empty tuple cannot grow in place, so t is made to point at another tuple. Callers
    // must go on with the updated pointer.
    ASSERT_EQ(_ZvTuple_Resize(&t, 3), 0);
    ASSERT_EQ(ZvTuple_GET_SIZE(t), 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(ZvTuple_GET_ITEM(t, i), nullptr);
    ZvObject* kept = new_key(1);
    ZvObject* dropped = new_key(2);
    ZvTuple_SET_ITEM(t, 0, kept);
    ZvTuple_SET_ITEM(t, 1, dropped);
    // Keeps the item readable after the tuple lets go of it.
    Zv_INCREF(dropped);
    ZvObject* before = t;
    EXPECT_EQ(_ZvTuple_Resize(&t, 3), 0);
    EXPECT_EQ(t, before);
    // Cuts slot 1, which holds an item, and slot 2, which is still null, so releasing has to cope
    // with empty slots.
    ASSERT_EQ(_ZvTuple_Resize(&t, 1), 0);
    EXPECT_EQ(ZvTuple_GET_SIZE(t), 1);
    EXPECT_EQ(ZvTuple_GET_ITEM(t, 0), kept);
    EXPECT_EQ(Zv_REFCNT(dropped), 1) << "shrinking releases the cut items";
    EXPECT_TRUE(_ZvObject_GC_IS_TRACKED(t));
    ASSERT_EQ(_ZvTuple_Resize(&t, 25), 0);
    EXPECT_EQ(ZvTuple_GET_ITEM(t, 0), kept);
    EXPECT_EQ(ZvTuple_GET_ITEM(t, 24), nullptr);
    Zv_DECREF(t);
    Zv_DECREF(dropped);

    ZvObject* shared = ZvTuple_New(2);
    // Two owners make the tuple unresizable. The failed call gives up the caller's reference and
    // nulls p, which leaves the one released at the end.
    Zv_INCREF(shared);
    ZvObject* p = shared;
    EXPECT_EQ(_ZvTuple_Resize(&p, 4), -1);
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(took_error(ZvExc_SystemError));
    Zv_DECREF(shared);
}

TEST_F(Tuple, FreeListHoldsAtMost2000PerLength) {
    // No collection may free other tuples onto the lists while this one counts.
    int was_enabled = zv::gc_state().enabled;
    zv::gc_set_enabled(0);
    // Starts the count from empty lists, whatever earlier tests left there.
    ZvTuple_ClearFreeList();
    std::vector<ZvObject*> made;
    // All 2500 have to be alive together. Freeing them one at a time would let a single tuple be
    // reused again and again and the limit would not be reached.
    for (int i = 0; i < 2500; i++) made.push_back(ZvTuple_New(3));
    for (ZvObject* t : made) Zv_DECREF(t);
    Ref empty = Ref::steal(ZvTuple_New(0));
    // The call returns how many tuples it freed: 2000 of the 2500, the other 500 having gone past
    // the full list.
    EXPECT_EQ(ZvTuple_ClearFreeList(), 2000);
    EXPECT_EQ(ZvTuple_ClearFreeList(), 0);
    Ref again = Ref::steal(ZvTuple_New(0));
    EXPECT_EQ(again.get(), empty.get()) << "the empty tuple is not on the free lists";
    zv::gc_set_enabled(was_enabled);
}

TEST_F(Tuple, SlicingClipsAndReturnsItselfWhenWhole) {
    Ref t = Ref::steal(keys_tuple({1, 2, 3, 4}));
    struct Case { Zv_ssize_t lo, hi; std::vector<long> ids; };
    // A low bound of -5 becomes 0 and is not counted from the end, 100 becomes the length 4, and 3
    // to 1 gives an empty tuple instead of an error.
    for (const Case& c : std::vector<Case>{{-5, 2, {1, 2}}, {1, 100, {2, 3, 4}}, {3, 1, {}}, {2, 3, {3}}}) {
        Ref s = Ref::steal(ZvTuple_GetSlice(t.get(), c.lo, c.hi));
        ASSERT_EQ(ZvTuple_GET_SIZE(s.get()), (Zv_ssize_t)c.ids.size());
        for (size_t i = 0; i < c.ids.size(); i++) EXPECT_EQ(id_at(s.get(), i), c.ids[i]);
    }
    Ref whole = Ref::steal(ZvTuple_GetSlice(t.get(), 0, 4));
    EXPECT_EQ(whole.get(), t.get());
}

TEST_F(Tuple, ConcatAndRepeat) {
    ZvSequenceSlots* sq = ZvTuple_Type.tp_sequence_slots;
    Ref a = Ref::steal(keys_tuple({1, 2}));
    Ref b = Ref::steal(keys_tuple({3}));
    Ref ab = Ref::steal(sq->sq_add(a.get(), b.get()));
    ASSERT_EQ(ZvTuple_GET_SIZE(ab.get()), 3);
    EXPECT_EQ(id_at(ab.get(), 2), 3);
    Ref empty = Ref::steal(ZvTuple_New(0));
    Ref a_empty = Ref::steal(sq->sq_add(a.get(), empty.get()));
    EXPECT_NE(a_empty.get(), a.get()) << "concatenation always makes a new tuple";
    Ref l = Ref::steal(ZvList_New(0));
    EXPECT_EQ(sq->sq_add(a.get(), l.get()), nullptr);
    EXPECT_TRUE(took_error(ZvExc_TypeError));

    Ref once = Ref::steal(sq->sq_mul(a.get(), 1));
    // Tuples cannot change, so repeating once may return the same object with a new reference.
    EXPECT_EQ(once.get(), a.get());
    Ref empty5 = Ref::steal(sq->sq_mul(empty.get(), 5));
    EXPECT_EQ(empty5.get(), empty.get());
    Ref neg = Ref::steal(sq->sq_mul(a.get(), -3));
    EXPECT_EQ(ZvTuple_GET_SIZE(neg.get()), 0);
    Ref thrice = Ref::steal(sq->sq_mul(a.get(), 3));
    ASSERT_EQ(ZvTuple_GET_SIZE(thrice.get()), 6);
    // Three copies of 1 2 are 1 2 1 2 1 2, so indexes 4 and 5 check the last copy.
    EXPECT_EQ(id_at(thrice.get(), 4), 1);
    EXPECT_EQ(id_at(thrice.get(), 5), 2);
    // Twice this count is one more than ZV_SSIZE_T_MAX, so the size overflows and has to be
    // refused before anything is allocated.
    EXPECT_EQ(sq->sq_mul(a.get(), ZV_SSIZE_T_MAX / 2 + 1), nullptr);
    EXPECT_TRUE(took_error(ZvExc_MemoryError));
}

TEST_F(Tuple, RichCompareStopsAtTheFirstDifference) {
    struct Case { std::vector<long> v, w; int op; bool expect; };
    // When the common items are equal the length decides, as in the first case. In the third, 3
    // against 2 settles it and the extra 9 does not matter.
    const std::vector<Case> cases = {
        {{1, 2}, {1, 2, 0}, ZV_CMP_LESS, true},
        {{1, 2}, {1, 2}, ZV_CMP_EQUAL, true},
        {{1, 3}, {1, 2, 9}, ZV_CMP_GREATER, true},
        {{1, 3}, {1, 2}, ZV_CMP_NOT_EQUAL, true},
        {{}, {}, ZV_CMP_LESS_EQUAL, true},
        {{2}, {1, 5}, ZV_CMP_LESS, false},
    };
    for (const Case& c : cases) {
        ZvObject* v = ZvTuple_New((Zv_ssize_t)c.v.size());
        for (size_t i = 0; i < c.v.size(); i++) ZvTuple_SET_ITEM(v, i, new_key(c.v[i]));
        ZvObject* w = ZvTuple_New((Zv_ssize_t)c.w.size());
        for (size_t i = 0; i < c.w.size(); i++) ZvTuple_SET_ITEM(w, i, new_key(c.w[i]));
        Ref r = Ref::steal(ZvTuple_Type.tp_richcompare(v, w, c.op));
        EXPECT_EQ(r.get(), c.expect ? Zv_True : Zv_False) << "case " << (&c - cases.data());
        Zv_DECREF(v);
        Zv_DECREF(w);
    }
    Ref t = Ref::steal(keys_tuple({1}));
    Ref l = Ref::steal(ZvList_New(0));
    Ref r = Ref::steal(ZvTuple_Type.tp_richcompare(t.get(), l.get(), ZV_CMP_EQUAL));
    // A foreign type is answered with NotImplemented and no exception, which leaves the other
    // operand its chance.
    EXPECT_EQ(r.get(), Zv_NotImplemented);
}

TEST_F(Tuple, ContainsPutsTheSearchedElementOnTheLeft) {
    Ref t = Ref::steal(keys_tuple({1, 2, 3}));
    Ref probe = Ref::steal(new_key(3));
    // Static because the hook is a plain function pointer and its lambda cannot capture. It is
    // cleared next, as it keeps its value if the test runs again.
    static ZvObject* left_seen;
    left_seen = nullptr;
    key_compare_hook = [](Key* self, ZvObject*) {
        left_seen = reinterpret_cast<ZvObject*>(self);
        return 0;
    };
    EXPECT_EQ(ZvTuple_Type.tp_sequence_slots->sq_contains(t.get(), probe.get()), 1);
    EXPECT_EQ(left_seen, probe.get());
    key_compare_hook = [](Key*, ZvObject*) { return 1; };
    // An error is reported as -1, apart from 0 for absent and 1 for found.
    EXPECT_EQ(ZvTuple_Type.tp_sequence_slots->sq_contains(t.get(), probe.get()), -1);
    EXPECT_TRUE(took_error(ZvExc_RuntimeError));
}

TEST_F(Tuple, IteratorRunsOnceThenStaysExhausted) {
    Ref t = Ref::steal(keys_tuple({5, 6}));
    Ref it = Ref::steal(ZvTuple_Type.tp_iter(t.get()));
    ASSERT_TRUE(it);
    ZvUnaryFn next = Zv_TYPE(it.get())->tp_next;
    Ref a = Ref::steal(next(it.get()));
    Ref b = Ref::steal(next(it.get()));
    EXPECT_EQ(reinterpret_cast<Key*>(a.get())->id, 5);
    EXPECT_EQ(reinterpret_cast<Key*>(b.get())->id, 6);
    // Exhaustion is a null result with no exception set, which is why the next check looks at the
    // indicator.
    EXPECT_EQ(next(it.get()), nullptr);
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
    // The iterator lets go of its tuple when it ends, so the call after this one runs with no
    // tuple at all.
    EXPECT_EQ(reinterpret_cast<ZvTupleIterInstance*>(it.get())->seq, nullptr);
    EXPECT_EQ(next(it.get()), nullptr);
}

}  // namespace
