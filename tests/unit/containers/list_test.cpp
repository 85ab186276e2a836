// Lists: the growth rule, slice and extended-slice assignment, the order of releases,
// extension, repetition and the iterators.
#include "test_types.hpp"
#include "container_common.hpp"
#include "ref.hpp"

using namespace zvtest;
using zv::Ref;

namespace {

// Adds nothing to the fixture it derives from; TEST_F takes the suite name from this class.
class List : public ContainerTest {};

// An unchecked cast for reading the allocated and items fields, so o must really be a list.
ZvListInstance* as_list(ZvObject* o) { return reinterpret_cast<ZvListInstance*>(o); }

// A list of keys with these ids.
ZvObject* keys_list(const std::vector<long>& ids) {
    // The list is created at its full length with empty slots, and ZvList_SET_ITEM hands each new
    // key's reference over to it. Nothing else may look at the list until the loop has filled
    // every slot.
    ZvObject* l = ZvList_New((Zv_ssize_t)ids.size());
    for (size_t i = 0; i < ids.size(); i++) ZvList_SET_ITEM(l, i, new_key(ids[i]));
    return l;
}

// Takes a list or a tuple; whatever is not a list is read as a tuple without a check. Items that
// are not keys, such as nodes, show up as -1.
std::vector<long> ids_of(ZvObject* seq) {
    std::vector<long> out;
    Zv_ssize_t n = Zv_SIZE(seq);
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* it = ZvList_Check(seq) ? ZvList_GET_ITEM(seq, i) : ZvTuple_GET_ITEM(seq, i);
        out.push_back(Zv_TYPE(it) == &KeyType ? reinterpret_cast<Key*>(it)->id : -1);
    }
    return out;
}

// A probe for tests that depend on ints. A failure is cleared, so that it does not show up in a
// later error check.
bool ints_work() {
    ZvObject* one = ZvLong_FromSsize_t(1);
    if (one == nullptr) {
        ZvErr_Clear();
        return false;
    }
    Zv_DECREF(one);
    return true;
}

// A slice of ints; kNone leaves a bound out.
constexpr Zv_ssize_t kNone = ZV_SSIZE_T_MIN;
ZvObject* slice(Zv_ssize_t start, Zv_ssize_t stop, Zv_ssize_t step) {
    // None is borrowed while a fresh int is stolen, and either way the Ref gives back just what it
    // took. All three are released on return, so the slice must hold references of its own.
    Ref a = start == kNone ? Ref::borrow(Zv_None) : Ref::steal(ZvLong_FromSsize_t(start));
    Ref b = stop == kNone ? Ref::borrow(Zv_None) : Ref::steal(ZvLong_FromSsize_t(stop));
    Ref c = step == kNone ? Ref::borrow(Zv_None) : Ref::steal(ZvLong_FromSsize_t(step));
    return ZvSlice_New(a.get(), b.get(), c.get());
}

TEST_F(List, AppendGrowsThroughTheCapacitySeries) {
    Ref l = Ref::steal(ZvList_New(0));
    Ref k = Ref::steal(new_key(0));
    EXPECT_EQ(as_list(l.get())->allocated, 0);
    // An empty list has no item block at all; the first append creates it.
    EXPECT_EQ(as_list(l.get())->items, nullptr);
    std::vector<Zv_ssize_t> seen;
    for (int i = 0; i < 106; i++) {
        ASSERT_EQ(ZvList_Append(l.get(), k.get()), 0);
        Zv_ssize_t cap = as_list(l.get())->allocated;
        // Notes a capacity just when it changes. The expected values fit n + n/8 + 3 for a new
        // length n below 9 and n + n/8 + 6 from 9 on: length 5 gives 8, length 9 gives 9 + 1 + 6 =
        // 16, and length 89 gives 89 + 11 + 6 = 106.
        if (seen.empty() || seen.back() != cap) seen.push_back(cap);
    }
    EXPECT_EQ(seen, (std::vector<Zv_ssize_t>{4, 8, 16, 25, 35, 46, 58, 72, 88, 106}));
}

// Removes the last item, by pop when argument parsing is available, else by deleting
// the one-item slice at the end; both shrink through the same resize rule.
void remove_last(ZvObject* l, bool by_pop) {
    if (by_pop) {
        ZvCFunctionFn pop = nullptr;
        // Finds pop by name in the type's method table, which ends with an entry whose name is
        // null.
        for (ZvMethodEntry* m = ZvList_Type.tp_method_entries; m->name; m++)
            if (strcmp(m->name, "pop") == 0) pop = m->function;
        ASSERT_NE(pop, nullptr);
        Ref noargs = Ref::steal(ZvTuple_New(0));
        Ref item = Ref::steal(pop(l, noargs.get()));
        ASSERT_NE(item.get(), nullptr);
    } else {
        Zv_ssize_t n = Zv_SIZE(l);
        // A null value deletes the range, here the single item from n - 1 up to n.
        ASSERT_EQ(ZvList_SetSlice(l, n - 1, n, nullptr), 0);
    }
}

// Parses an empty tuple against one optional argument. That has to succeed when the parser works,
// and a failure is cleared so the caller can simply skip the pop round.
bool arg_parsing_works() {
    Ref noargs = Ref::steal(ZvTuple_New(0));
    Zv_ssize_t i = -1;
    if (ZvArg_ParseTuple(noargs.get(), "|n:probe", &i)) return true;
    ZvErr_Clear();
    return false;
}

TEST_F(List, RemovingFromTheEndShrinksOnlyBelowHalfTheCapacity) {
    for (bool by_pop : {false, true}) {
        if (by_pop && !arg_parsing_works()) continue;
        Ref l = Ref::steal(ZvList_New(0));
        Ref k = Ref::steal(new_key(0));
        for (int i = 0; i < 16; i++) ZvList_Append(l.get(), k.get());
        ASSERT_EQ(as_list(l.get())->allocated, 16);
        // Sixteen appends led to a capacity of 16 by way of 4 and 8. Eight removals leave exactly
        // half of it in use, the last length at which the block is kept.
        for (int i = 0; i < 8; i++) remove_last(l.get(), by_pop);
        EXPECT_EQ(Zv_SIZE(l.get()), 8);
        EXPECT_EQ(as_list(l.get())->allocated, 16) << "exactly half in use keeps the array";
        remove_last(l.get(), by_pop);
        EXPECT_EQ(Zv_SIZE(l.get()), 7);
        // Seven is below half of 16, so the list is resized by the growth formula to 7 + 0 + 3 =
        // 10, which leaves some room instead of an exact fit.
        EXPECT_EQ(as_list(l.get())->allocated, 7 + 7 / 8 + 3) << by_pop;
    }
}

struct SliceCase {
    // Both bounds go to ZvList_SetSlice as they are. It clips a negative bound to 0 and does not
    // count from the end: -3 to 2 becomes 0 to 2, so putting [7] there turns [0, 1, 2, 3, 4] into
    // [7, 2, 3, 4].
    Zv_ssize_t low, high;
    std::vector<long> value;  // ids; {-1} stands for "delete"
    std::vector<long> expect;
};

TEST_F(List, SliceAssignmentTable) {
    const std::vector<SliceCase> cases = {
        {1, 3, {7, 8, 9}, {0, 7, 8, 9, 3, 4}},   // grow in the middle
        {1, 4, {7}, {0, 7, 4}},                  // shrink in the middle
        {0, 0, {7, 8}, {7, 8, 0, 1, 2, 3, 4}},   // insert in front
        {5, 5, {7}, {0, 1, 2, 3, 4, 7}},         // append
        {-3, 2, {7}, {7, 2, 3, 4}},              // low clipped to 0
        {3, 1, {7}, {0, 1, 2, 7, 3, 4}},         // high below low becomes low
        {2, 100, {}, {0, 1}},                    // high clipped to the length
        {1, 3, {-1}, {0, 3, 4}},                 // deletion
        {0, 5, {}, {}},                          // everything replaced by nothing
    };
    for (const SliceCase& c : cases) {
        Ref l = Ref::steal(keys_list({0, 1, 2, 3, 4}));
        // An empty Ref passes null, which means delete, while an empty list in the table is a real
        // value with no items. The two take different arguments but both end up removing the
        // range.
        Ref v = c.value == std::vector<long>{-1} ? Ref() : Ref::steal(keys_list(c.value));
        ASSERT_EQ(ZvList_SetSlice(l.get(), c.low, c.high, v.get()), 0);
        // The case number comes from the distance between pointers, so c has to be a reference
        // into the vector and not a copy.
        EXPECT_EQ(ids_of(l.get()), c.expect) << "case " << (&c - cases.data());
    }
}

TEST_F(List, SliceAssignedFromItselfUsesACopy) {
    Ref a = Ref::steal(keys_list({0, 1, 2, 3}));
    // Positions 1 and 2 are replaced by the whole list as it was before the call: 0, then 0 1 2 3,
    // then 3. Reading the source while its items were being moved would give something else.
    ASSERT_EQ(ZvList_SetSlice(a.get(), 1, 3, a.get()), 0);
    EXPECT_EQ(ids_of(a.get()), (std::vector<long>{0, 0, 1, 2, 3, 3}));
    Ref t = Ref::steal(ZvList_AsTuple(a.get()));
    ASSERT_EQ(ZvList_SetSlice(a.get(), 0, 6, t.get()), 0);  // a tuple source works too
    EXPECT_EQ(ids_of(a.get()), ids_of(t.get()));
    Ref k = Ref::steal(new_key(1));
    // A key cannot be iterated over, so it is refused as a source even though the range to replace
    // is empty.
    EXPECT_EQ(ZvList_SetSlice(a.get(), 0, 0, k.get()), -1);
    EXPECT_TRUE(took_error(ZvExc_TypeError));
}

// What the release of a replaced item sees of the list.
ZvObject* g_list;
// The hooks below capture nothing, so they reach the list and the record of what they saw through
// these globals.
std::vector<long> g_seen;
TEST_F(List, ReplacedItemsAreReleasedAfterTheNewLayoutIsInPlace) {
    for (int many = 0; many <= 1; many++) {  // the inline recycle buffer and a heap one
        Ref l = Ref::steal(keys_list({0, 1, 2}));
        g_list = l.get();
        // Two removed items fit the inline buffer; twelve exceed its eight places and need the
        // heap.
        Zv_ssize_t n_nodes = many ? 12 : 2;
        for (Zv_ssize_t i = 0; i < n_nodes; i++) {
            ZvObject* n = new_node(50 + i);
            // Inserting each node at position 1 pushes the earlier ones back, so node 50 ends up
            // last: with two nodes the list is [0, 51, 50, 1, 2]. After the release below the list
            // is the sole owner, and replacing the slice destroys the nodes at once.
            ZvList_Insert(l.get(), 1, n);
            Zv_DECREF(n);
        }
        g_seen.clear();
        node_destroy_hook = [](Node*) {
            // Writes the length and then the ids, five numbers for each release when the list is
            // already [0, 9, 1, 2]. The check below steps through the record in fives.
            g_seen.push_back((long)Zv_SIZE(g_list));
            for (long id : ids_of(g_list)) g_seen.push_back(id);
        };
        Ref v = Ref::steal(keys_list({9}));
        ASSERT_EQ(ZvList_SetSlice(l.get(), 1, 1 + n_nodes, v.get()), 0);
        node_destroy_hook = nullptr;
        ASSERT_EQ(freed_nodes.size(), (size_t)n_nodes);
        // Node 50 had the highest position of the replaced range, so seeing it freed first proves
        // the backward order.
        EXPECT_EQ(freed_nodes.front(), 50) << "released from the last position to the first";
        // Every release saw the finished list [0, 9, 1, 2].
        for (size_t i = 0; i < g_seen.size(); i += 5)
            EXPECT_EQ(std::vector<long>(g_seen.begin() + i, g_seen.begin() + i + 5),
                      (std::vector<long>{4, 0, 9, 1, 2}));
        // Emptied so that the count of freed nodes in the second round starts from zero.
        freed_nodes.clear();
    }
}

TEST_F(List, ClearLeavesAnEmptyListBeforeReleasing) {
    Ref l = Ref::steal(keys_list({0, 1}));
    g_list = l.get();
    ZvObject* n = new_node(1);
    ZvList_Append(l.get(), n);
    Zv_DECREF(n);
    g_seen.clear();
    node_destroy_hook = [](Node*) {
        // Runs while tp_clear_refs is dropping the node. By then the list must already have length
        // 0 and a null item pointer, so that code run by a release finds a valid empty list and
        // not one half taken apart.
        g_seen.push_back((long)Zv_SIZE(g_list));
        g_seen.push_back(as_list(g_list)->items == nullptr);
    };
    ASSERT_EQ(ZvList_Type.tp_clear_refs(l.get()), 0);
    EXPECT_EQ(g_seen, (std::vector<long>{0, 1}));
}

TEST_F(List, ExtendedSliceDeletionAndAssignment) {
    if (!ints_work()) GTEST_SKIP() << "needs ints";
    ZvMappingSlots* mp = ZvList_Type.tp_mapping_slots;
    struct Case { Zv_ssize_t start, stop, step; std::vector<long> expect; };
    // Against [0, 1, 2, 3, 4], step -2 visits 4, 2, 0 and so removes the same items as step 2.
    // Start 1 with step 3 removes positions 1 and 4, and going back from the end to stop 1 removes
    // 4, 3 and 2 but keeps 1.
    const std::vector<Case> deletions = {
        {kNone, kNone, 2, {1, 3}},
        {kNone, kNone, -2, {1, 3}},
        {1, kNone, 3, {0, 2, 3}},
        {kNone, 1, -1, {0, 1}},
        {3, 0, 1, {0, 1, 2, 3, 4}},  // empty
    };
    for (const Case& c : deletions) {
        Ref l = Ref::steal(keys_list({0, 1, 2, 3, 4}));
        Ref s = Ref::steal(slice(c.start, c.stop, c.step));
        // In the mapping slot, too, a null value means deletion.
        ASSERT_EQ(mp->mp_setitem(l.get(), s.get(), nullptr), 0);
        EXPECT_EQ(ids_of(l.get()), c.expect) << "deletion " << (&c - deletions.data());
    }
    Ref l = Ref::steal(keys_list({0, 1, 2, 3, 4}));
    Ref every_other = Ref::steal(slice(kNone, kNone, 2));
    Ref three = Ref::steal(keys_list({7, 8, 9}));
    // Positions 0, 2 and 4 take 7, 8 and 9 in turn, while 1 and 3 stay where they are.
    ASSERT_EQ(mp->mp_setitem(l.get(), every_other.get(), three.get()), 0);
    EXPECT_EQ(ids_of(l.get()), (std::vector<long>{7, 1, 8, 3, 9}));
    Ref backwards = Ref::steal(slice(kNone, kNone, -1));
    // The list is its own source, so it has to be copied first. Written in place, [7, 1, 8, 3, 9]
    // would overwrite positions 4 and 3 before reading them and end as [7, 1, 8, 1, 7].
    ASSERT_EQ(mp->mp_setitem(l.get(), backwards.get(), l.get()), 0);
    EXPECT_EQ(ids_of(l.get()), (std::vector<long>{9, 3, 8, 1, 7}));
    Ref one = Ref::steal(keys_list({1}));
    // With a step other than 1 the number of values must equal the number of positions; here one
    // value meets three positions.
    EXPECT_EQ(mp->mp_setitem(l.get(), every_other.get(), one.get()), -1);
    EXPECT_TRUE(took_error(ZvExc_ValueError));
    Ref zero_step = Ref::steal(slice(kNone, kNone, 0));
    EXPECT_EQ(mp->mp_setitem(l.get(), zero_step.get(), one.get()), -1);
    EXPECT_TRUE(took_error(ZvExc_ValueError));

    // Reading backwards gives the reverse of [9, 3, 8, 1, 7], which also shows that the two
    // refused assignments changed nothing.
    Ref got = Ref::steal(mp->mp_getitem(l.get(), backwards.get()));
    EXPECT_EQ(ids_of(got.get()), (std::vector<long>{7, 1, 8, 3, 9}));
}

TEST_F(List, SliceIndicesNormalisation) {
    if (!ints_work()) GTEST_SKIP() << "needs ints";
    // The first four fields are the input, and the e_ fields are what must come out for a sequence
    // of length len.
    struct Case { Zv_ssize_t start, stop, step, len; Zv_ssize_t e_start, e_stop, e_step, e_slicelen; };
    // For length 10, start 10 with step -3 is clipped to 9 and visits 9, 6 and 3, hence 3 items.
    // Bounds -3 and -1 count from the end and become 7 and 9. When stepping back with no stop
    // given, the resulting stop of -1 means just before position 0 and must not be counted from
    // the end again.
    const std::vector<Case> cases = {
        {kNone, kNone, -1, 10, 9, -1, -1, 10},
        {-100, kNone, 1, 10, 0, 10, 1, 10},
        {kNone, 100, kNone, 10, 0, 10, 1, 10},
        {10, 0, -3, 10, 9, 0, -3, 3},
        {-3, -1, kNone, 10, 7, 9, 1, 2},
        {5, 2, 1, 10, 5, 2, 1, 0},
        {ZV_SSIZE_T_MAX, kNone, -1, 4, 3, -1, -1, 4},
        {kNone, kNone, kNone, 0, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        Ref s = Ref::steal(slice(c.start, c.stop, c.step));
        Zv_ssize_t start, stop, step, slicelength;
        ASSERT_EQ(ZvSlice_GetIndicesEx(s.get(), c.len, &start, &stop, &step, &slicelength), 0);
        const size_t n = &c - cases.data();
        EXPECT_EQ(start, c.e_start) << n;
        EXPECT_EQ(stop, c.e_stop) << n;
        EXPECT_EQ(step, c.e_step) << n;
        EXPECT_EQ(slicelength, c.e_slicelen) << n;
    }
}

TEST_F(List, InsertClipsItsPosition) {
    Ref l = Ref::steal(keys_list({0, 1, 2}));
    Ref a = Ref::steal(new_key(7));
    Ref b = Ref::steal(new_key(8));
    Ref c = Ref::steal(new_key(9));
    // Far out of range positions are clipped to the two ends: -100 gives [7, 0, 1, 2] and 100 then
    // adds 8 at the back. Position -1 counts from the end and becomes 4, so 9 lands in front of
    // the last item and not behind it.
    ZvList_Insert(l.get(), -100, a.get());
    ZvList_Insert(l.get(), 100, b.get());
    ZvList_Insert(l.get(), -1, c.get());
    EXPECT_EQ(ids_of(l.get()), (std::vector<long>{7, 0, 1, 2, 9, 8}));
    EXPECT_EQ(ZvList_Insert(l.get(), 0, nullptr), -1);
    EXPECT_TRUE(took_error(ZvExc_SystemError));
}

TEST_F(List, InterfaceRefusesNegativeIndexesAndNonLists) {
    Ref l = Ref::steal(keys_list({0}));
    // Unlike indexing in the language, this call does not count a negative index from the end.
    EXPECT_EQ(ZvList_GetItem(l.get(), -1), nullptr);
    EXPECT_TRUE(took_error(ZvExc_IndexError));
    ZvObject* k = new_key(5);
    // The extra reference is there for ZvList_SetItem to consume. The count goes from 2 back to 1
    // although index 1 is out of range for a list of one item, so callers must not release the
    // item again after a failure.
    Zv_INCREF(k);
    EXPECT_EQ(ZvList_SetItem(l.get(), 1, k), -1);
    EXPECT_TRUE(took_error(ZvExc_IndexError));
    EXPECT_EQ(Zv_REFCNT(k), 1) << "a failed store still takes the item";
    Ref t = Ref::steal(ZvTuple_New(0));
    EXPECT_EQ(ZvList_Append(t.get(), k), -1);
    EXPECT_TRUE(took_error(ZvExc_SystemError));
    EXPECT_EQ(ZvList_New(-1), nullptr);
    EXPECT_TRUE(took_error(ZvExc_SystemError));
    Zv_DECREF(k);
}

TEST_F(List, RepeatAndInPlaceRepeat) {
    ZvSequenceSlots* sq = ZvList_Type.tp_sequence_slots;
    Ref l = Ref::steal(keys_list({1, 2}));
    Ref twice = Ref::steal(sq->sq_mul(l.get(), 2));
    EXPECT_EQ(ids_of(twice.get()), (std::vector<long>{1, 2, 1, 2}));
    // A negative count acts like 0, and the result is still a new list.
    Ref neg = Ref::steal(sq->sq_mul(l.get(), -1));
    EXPECT_NE(neg.get(), l.get());
    EXPECT_EQ(Zv_SIZE(neg.get()), 0);
    // Two items times the largest size overflows, which must be noticed before anything is
    // allocated.
    EXPECT_EQ(sq->sq_mul(l.get(), ZV_SSIZE_T_MAX), nullptr);
    EXPECT_TRUE(took_error(ZvExc_MemoryError));

    // The in-place form returns the list itself with a new reference, so l and same each own one.
    Ref same = Ref::steal(sq->sq_imul(l.get(), 3));
    EXPECT_EQ(same.get(), l.get());
    EXPECT_EQ(ids_of(l.get()), (std::vector<long>{1, 2, 1, 2, 1, 2}));
    // The length is 6 by now, and six times a quarter of the maximum is past the limit.
    EXPECT_EQ(sq->sq_imul(l.get(), ZV_SSIZE_T_MAX / 4), nullptr);
    EXPECT_TRUE(took_error(ZvExc_MemoryError));
    EXPECT_EQ(Zv_SIZE(l.get()), 6) << "a refused repeat leaves the list alone";
    Ref emptied = Ref::steal(sq->sq_imul(l.get(), 0));
    EXPECT_EQ(emptied.get(), l.get());
    EXPECT_EQ(Zv_SIZE(l.get()), 0);
}

TEST_F(List, ExtendFromListsTuplesItselfAndIterators) {
    Ref l = Ref::steal(keys_list({0, 1}));
    // A snapshot of [0, 1] taken before l grows, used below as a source that stays the same.
    Ref t = Ref::steal(ZvList_AsTuple(l.get()));
    // The number of items to add has to be fixed at the start; a loop running up to the growing
    // end of the same list would not finish.
    Ref none = Ref::steal(_ZvList_Extend(l.get(), l.get()));
    EXPECT_EQ(none.get(), Zv_None);
    EXPECT_EQ(ids_of(l.get()), (std::vector<long>{0, 1, 0, 1}));
    // Extending returns None as a new reference, which is dropped at once; a failure would show in
    // the ids checked next.
    Ref::steal(_ZvList_Extend(l.get(), t.get())).reset();
    EXPECT_EQ(ids_of(l.get()), (std::vector<long>{0, 1, 0, 1, 0, 1}));
    // A tuple iterator goes the general way, through the length hint.
    Ref it = Ref::steal(ZvTuple_Type.tp_iter(t.get()));
    Ref::steal(_ZvList_Extend(l.get(), it.get())).reset();
    EXPECT_EQ(ids_of(l.get()), (std::vector<long>{0, 1, 0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
    Ref k = Ref::steal(new_key(1));
    EXPECT_EQ(_ZvList_Extend(l.get(), k.get()), nullptr);
    EXPECT_TRUE(took_error(ZvExc_TypeError));
}

TEST_F(List, ComparisonOfDifferentLengthsNeedsNoItemComparison) {
    Ref a = Ref::steal(keys_list({1, 2}));
    Ref b = Ref::steal(keys_list({1, 2, 3}));
    Ref eq = Ref::steal(ZvList_Type.tp_richcompare(a.get(), b.get(), ZV_CMP_EQUAL));
    EXPECT_EQ(eq.get(), Zv_False);
    // Lengths 2 and 3 settle equality on their own, so no key has been compared yet. The counter
    // keeps running, and the 2 expected below belongs to the less-than test alone.
    EXPECT_EQ(key_comparisons, 0);
    // Ordering has to look for the first difference: 1 and 1, then 2 and 2 are equal, and after
    // these two comparisons the shorter list counts as the smaller.
    Ref lt = Ref::steal(ZvList_Type.tp_richcompare(a.get(), b.get(), ZV_CMP_LESS));
    EXPECT_EQ(lt.get(), Zv_True);
    EXPECT_EQ(key_comparisons, 2);
    Ref c = Ref::steal(keys_list({1, 5}));
    // The first difference, 5 against 2 at position 1, decides, although c is the shorter list.
    Ref gt = Ref::steal(ZvList_Type.tp_richcompare(c.get(), b.get(), ZV_CMP_GREATER));
    EXPECT_EQ(gt.get(), Zv_True);
}

TEST_F(List, ReverseAndIterators) {
    Ref l = Ref::steal(keys_list({1, 2, 3}));
    ASSERT_EQ(ZvList_Reverse(l.get()), 0);
    EXPECT_EQ(ids_of(l.get()), (std::vector<long>{3, 2, 1}));

    Ref fwd = Ref::steal(ZvList_Type.tp_iter(l.get()));
    Ref k = Ref::steal(new_key(4));
    ZvList_Append(l.get(), k.get());  // seen by a forward iterator not yet exhausted
    std::vector<long> got;
    while (ZvObject* o = ZvListIter_Type.tp_next(fwd.get())) {
        got.push_back(reinterpret_cast<Key*>(o)->id);
        Zv_DECREF(o);
    }
    EXPECT_EQ(got, (std::vector<long>{3, 2, 1, 4}));
    ZvList_Append(l.get(), k.get());
    // The item appended above would have been next, but an iterator that has once reported the end
    // must not start again.
    EXPECT_EQ(ZvListIter_Type.tp_next(fwd.get()), nullptr) << "exhausted stays exhausted";

    ZvCFunctionFn reversed = nullptr;
    for (ZvMethodEntry* m = ZvList_Type.tp_method_entries; m->name; m++)
        if (strcmp(m->name, "__reversed__") == 0) reversed = m->function;
    // The method takes no arguments, so null is passed in their place.
    Ref rev = Ref::steal(reversed(l.get(), nullptr));
    ZvObject* first = ZvListRevIter_Type.tp_next(rev.get());
    EXPECT_EQ(first, k.get());
    Zv_DECREF(first);
    // Empties the list under a live iterator, whose next position is 3. It has to notice that this
    // lies past the new length and stop without touching the released items; index -1 marks it as
    // finished.
    ZvList_Type.tp_clear_refs(l.get());
    EXPECT_EQ(ZvListRevIter_Type.tp_next(rev.get()), nullptr);
    EXPECT_EQ(reinterpret_cast<ZvListRevIterInstance*>(rev.get())->index, -1);
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
}

TEST_F(List, FailedShrinkKeepsTheBlockAndTheList) {
    // Asking for failure 0 arms nothing, and the result tells whether injection is available at
    // all.
    if (!_ZvMem_FailNthAllocation(0)) GTEST_SKIP() << "needs allocation-failure injection";
    struct Case {
        long length;
        Zv_ssize_t low, high;
        Zv_ssize_t failing;  // which allocation of the deletion is the shrinking one
    };
    // Up to eight removed items are set aside on the stack; more take a heap buffer
    // first, so the shrink is the second allocation.
    for (const Case& c : {Case{9, 2, 9, 1}, Case{40, 2, 40, 2}}) {
        Ref l = Ref::steal(ZvList_New(0));
        for (long i = 0; i < c.length; i++) {
            Ref k = Ref::steal(new_key(i));
            ZvList_Append(l.get(), k.get());
        }
        // Nine appends give capacity 16 and forty give 46. Going down to two items is below half
        // in both cases, so each deletion tries to shrink the block.
        ZvObject** block = as_list(l.get())->items;
        Zv_ssize_t cap = as_list(l.get())->allocated;
        // Armed right before the deletion, since an allocation in between would use up the count
        // and make the wrong one fail.
        _ZvMem_FailNthAllocation(c.failing);
        ASSERT_EQ(ZvList_SetSlice(l.get(), c.low, c.high, nullptr), 0) << "shrinking never fails";
        // Zero pending means that the planned failure really took place; otherwise the checks
        // below would pass without testing anything.
        EXPECT_EQ(_ZvMem_PendingFailure(), 0) << "the shrink did not ask for memory";
        // Disarmed before the code below allocates again.
        _ZvMem_FailNthAllocation(0);
        EXPECT_EQ(Zv_SIZE(l.get()), 2);
        // The old block and its capacity must be kept as a pair. A smaller capacity recorded for a
        // block that had not changed, or the reverse, would mislead the next resize.
        EXPECT_EQ(as_list(l.get())->items, block);
        EXPECT_EQ(as_list(l.get())->allocated, cap);
        EXPECT_EQ(ids_of(l.get()), (std::vector<long>{0, 1}));
        // The kept block still grows normally.
        Ref k = Ref::steal(new_key(2));
        ASSERT_EQ(ZvList_Append(l.get(), k.get()), 0);
        EXPECT_EQ(ids_of(l.get()), (std::vector<long>{0, 1, 2}));
    }
}

// Gives null when the name is not in the table, so callers must check before calling the result.
ZvCFunctionFn list_method(const char* name) {
    for (ZvMethodEntry* m = ZvList_Type.tp_method_entries; m->name; m++)
        if (strcmp(m->name, name) == 0) return m->function;
    return nullptr;
}

// Errors are cleared and turned into "<error>", so a failed repr shows up as a plain text
// mismatch.
std::string repr_text(ZvObject* o) {
    Ref r = Ref::steal(ZvObject_Repr(o));
    if (!r) {
        ZvErr_Clear();
        return "<error>";
    }
    Ref b = Ref::steal(ZvUnicodeUCS2_AsUTF8String(r.get()));
    if (!b) {
        ZvErr_Clear();
        return "<error>";
    }
    // Copies the bytes by their explicit size before b gives up the object that holds them.
    return std::string(ZvBytes_AsString(b.get()), ZvBytes_Size(b.get()));
}

// True once str joining and appending are the real ones.
bool text_joins_work() {
    Ref a = Ref::steal(ZvUnicodeUCS2_FromString("a"));
    Ref sep = Ref::steal(ZvUnicodeUCS2_FromString("-"));
    Ref parts = Ref::steal(ZvTuple_Pack(2, a.get(), a.get()));
    ZvObject* s = ZvUnicodeUCS2_FromString("x");
    // The call replaces s with the joined text and consumes the appended string. After a failure s
    // may be null, hence the test of s below and the XDECREF.
    ZvUnicodeUCS2_AppendAndDel(&s, ZvUnicodeUCS2_FromString("y"));
    bool ok = s && repr_text(s) != "" && ZvUnicodeUCS2_GetSize(s) == 2;
    Zv_XDECREF(s);
    Ref joined = Ref::steal(ZvUnicodeUCS2_Join(sep.get(), parts.get()));
    // Joining two "a" with "-" gives "a-a", so a length of 3 shows that the separator was put in
    // once.
    ok = ok && joined && ZvUnicodeUCS2_GetSize(joined.get()) == 3;
    ZvErr_Clear();
    return ok;
}

TEST_F(List, ReprOfNestedAndSelfContainingContainers) {
    if (!ints_work()) GTEST_SKIP() << "needs ints";
    if (!text_joins_work()) GTEST_SKIP() << "needs str joining";
    Ref one = Ref::steal(ZvLong_FromLong(1));
    Ref two = Ref::steal(ZvLong_FromLong(2));
    Ref empty_list = Ref::steal(ZvList_New(0));
    Ref empty_tuple = Ref::steal(ZvTuple_New(0));
    Ref single = Ref::steal(ZvTuple_Pack(1, two.get()));
    Ref l = Ref::steal(ZvList_New(0));
    ZvList_Append(l.get(), one.get());
    ZvList_Append(l.get(), single.get());
    ZvList_Append(l.get(), empty_tuple.get());
    ZvList_Append(l.get(), empty_list.get());
    struct Case {
        ZvObject* o;
        const char* text;
    } cases[] = {
        {empty_list.get(), "[]"},
        {empty_tuple.get(), "()"},
        {single.get(), "(2,)"},
        {l.get(), "[1, (2,), (), []]"},
    };
    for (const Case& c : cases) EXPECT_EQ(repr_text(c.o), c.text);
    // The guard: a list inside itself, directly and through a tuple.
    Ref pair = Ref::steal(ZvTuple_Pack(2, one.get(), l.get()));
    // From here on l contains itself, and it also contains pair, which contains l.
    ZvList_Append(l.get(), l.get());
    ZvList_Append(l.get(), pair.get());
    EXPECT_EQ(repr_text(l.get()), "[1, (2,), (), [], [...], (1, [...])]");
    // Starting from the tuple, its inner copy prints as (...), while the list prints once in full
    // and marks just its own inner copy as [...]. A container is cut short only while it is still
    // being printed further out.
    EXPECT_EQ(repr_text(pair.get()), "(1, [1, (2,), (), [], [...], (...)])");
    // The guard is released afterwards: the same list prints in full again.
    EXPECT_EQ(repr_text(l.get()), "[1, (2,), (), [], [...], (1, [...])]");
    // Emptying the list breaks the cycles from l to itself and through pair; otherwise their
    // reference counts would never reach zero.
    ZvList_SetSlice(l.get(), 0, Zv_SIZE(l.get()), nullptr);
}

TEST_F(List, CountRemoveAndContainsCompareByEquality) {
    Ref l = Ref::steal(keys_list({3, 1, 3, 2}));
    // A separate object from the two keys with id 3 in the list, so it can be found by comparing
    // but not by identity.
    Ref three = Ref::steal(new_key(3));
    Ref absent = Ref::steal(new_key(9));
    ZvCFunctionFn count = list_method("count");
    ZvCFunctionFn remove = list_method("remove");
    ASSERT_TRUE(count && remove);
    Ref n = Ref::steal(count(l.get(), three.get()));
    if (!ints_work()) GTEST_SKIP() << "needs ints";
    ASSERT_NE(n.get(), nullptr);
    EXPECT_EQ(ZvLong_AsLong(n.get()), 2);
    EXPECT_EQ(ZvSequence_Contains(l.get(), three.get()), 1);
    EXPECT_EQ(ZvSequence_Contains(l.get(), absent.get()), 0);
    // remove takes the first equal item only.
    Ref r = Ref::steal(remove(l.get(), three.get()));
    EXPECT_EQ(r.get(), Zv_None);
    EXPECT_EQ(ids_of(l.get()), (std::vector<long>{1, 3, 2}));
    // Removing an item that is not there is an error, not a silent no-op, and must leave the list
    // alone.
    EXPECT_EQ(remove(l.get(), absent.get()), nullptr);
    EXPECT_TRUE(took_error(ZvExc_ValueError));
    EXPECT_EQ(ids_of(l.get()), (std::vector<long>{1, 3, 2}));
    // A raising comparison stops the search and leaves the list as it was.
    key_compare_hook = [](Key*, ZvObject*) { return 1; };
    // The hook makes the comparison fail, and that error must come out as it is; treating it as
    // "not equal" would end in the ValueError for a missing item instead.
    EXPECT_EQ(remove(l.get(), three.get()), nullptr);
    EXPECT_TRUE(took_error(ZvExc_RuntimeError));
    // The hook is global, so it is taken out again before other comparisons can run into it.
    key_compare_hook = nullptr;
    EXPECT_EQ(ids_of(l.get()), (std::vector<long>{1, 3, 2}));
}

}  // namespace
