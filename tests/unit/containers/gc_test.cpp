// The cycle collector on native nodes: what is freed, what survives, counts and flags.
#include "test_types.hpp"
#include "gcmodule.hpp"
#include "ref.hpp"

using namespace zvtest;
using zv::Ref;

namespace {

class Collector : public ContainerTest {
protected:
    // The state is saved before anything is changed. Automatic collection is then switched off so
    // that only a test's own calls collect, and freed_nodes is cleared last because the collection
    // may itself free nodes left over from earlier.
    void SetUp() override {
        ContainerTest::SetUp();
        saved_ = zv::gc_state();
        zv::gc_set_enabled(0);
        zv::gc_set_debug(0);
        ZvGC_Collect();  // start from an empty young generation
        freed_nodes.clear();
    }
    // Thresholds and the enabled flag return to their saved values, and debugging is simply set to
    // 0. The garbage list is emptied through a null slice assignment, as objects left there would
    // stay alive into later tests; the list may not exist, hence the check.
    void TearDown() override {
        zv::gc_set_debug(0);
        for (int g = 0; g < ZV_GC_NUM_GENERATIONS; g++) zv::gc_set_threshold(g, saved_.threshold[g]);
        zv::gc_set_enabled(saved_.enabled);
        if (ZvObject* garbage = zv::gc_garbage()) ZvList_SetSlice(garbage, 0, ZvList_GET_SIZE(garbage), nullptr);
        ContainerTest::TearDown();
    }
    zv::GCState saved_;
};

// The generation list is circular and head is a sentinel, so the walk starts after it and stops on
// coming back to it. Only header addresses are compared.
bool on_list(ZvGCHeader* head, ZvObject* op) {
    for (ZvGCHeader* g = head->next; g != head; g = g->next)
        if (g == ZV_AS_GC(op)) return true;
    return false;
}

TEST_F(Collector, TwoNodeCycleIsFreedAndCounted) {
    ZvObject* a = new_node(1);
    ZvObject* b = new_node(2);
    link(a, b);
    link(b, a);
    // Each node still has the reference held by the other, so dropping the test's own references
    // frees nothing and only the collector can reclaim the pair.
    Zv_DECREF(a);
    Zv_DECREF(b);
    EXPECT_TRUE(freed_nodes.empty());
    EXPECT_EQ(ZvGC_Collect(), 2);
    EXPECT_EQ(freed_nodes.size(), 2u);
    zv::GCState s = zv::gc_state();
    EXPECT_EQ(s.count[0], 0);
    EXPECT_EQ(s.count[1], 0);
    EXPECT_EQ(s.count[2], 0);
}

TEST_F(Collector, CycleHeldFromOutsideSurvivesAndIsPromoted) {
    ZvObject* a = new_node(1);
    ZvObject* b = new_node(2);
    link(a, b);
    link(b, a);
    Zv_DECREF(b);  // a is still held by the test
    EXPECT_EQ(zv::gc_collect_generation(0), 0);
    EXPECT_TRUE(freed_nodes.empty());
    EXPECT_TRUE(on_list(zv::gc_generation_head(1), a));
    EXPECT_TRUE(on_list(zv::gc_generation_head(1), b));
    EXPECT_EQ(zv::gc_state().count[1], 1);  // one generation-0 collection since
    // With the outside reference gone the pair is garbage, but it now sits in generation 1, so
    // that generation has to be collected to find it.
    Zv_DECREF(a);
    EXPECT_EQ(zv::gc_collect_generation(1), 2);
    EXPECT_EQ(freed_nodes.size(), 2u);
}

TEST_F(Collector, NodeReachableThroughLaterObjectIsKept) {
    // The walk meets x (unreferenced from outside, refs 0) before y, which the test holds
    // and which refers to x: x must be moved back to the young list and survive.
    ZvObject* x = new_node(1);
    ZvObject* y = new_node(2);
    link(y, x);
    Zv_DECREF(x);
    EXPECT_EQ(ZvGC_Collect(), 0);
    EXPECT_TRUE(freed_nodes.empty());
    // No collection is needed here: releasing y frees it, which drops the last reference to x.
    Zv_DECREF(y);
    EXPECT_EQ(freed_nodes.size(), 2u);
}

TEST_F(Collector, FinaliserKeepsItsWholeCycleAndGoesToGarbage) {
    ZvObject* a = new_node(1, &FinalNodeType);
    ZvObject* b = new_node(2);
    link(a, b);
    link(b, a);
    Zv_DECREF(a);
    Zv_DECREF(b);
    // The result counts both unreachable nodes although neither is freed. Only a, which has the
    // finaliser, is put on the garbage list; b is merely kept alive by a and moves to the oldest
    // generation.
    EXPECT_EQ(ZvGC_Collect(), 2);
    EXPECT_TRUE(freed_nodes.empty());
    ZvObject* garbage = zv::gc_garbage();
    ASSERT_NE(garbage, nullptr);
    ASSERT_EQ(ZvList_GET_SIZE(garbage), 1);
    EXPECT_EQ(ZvList_GET_ITEM(garbage, 0), a);
    EXPECT_TRUE(on_list(zv::gc_generation_head(2), b));
    // Breaking the cycle by hand frees both.
    node_clear(a);
    ZvList_SetSlice(garbage, 0, 1, nullptr);
    EXPECT_EQ(freed_nodes.size(), 2u);
}

TEST_F(Collector, SaveAllKeepsEveryUnreachableObject) {
    zv::gc_set_debug(ZV_GC_DEBUG_SAVEALL);
    ZvObject* a = new_node(1);
    ZvObject* b = new_node(2);
    link(a, b);
    link(b, a);
    Zv_DECREF(a);
    Zv_DECREF(b);
    EXPECT_EQ(ZvGC_Collect(), 2);
    EXPECT_TRUE(freed_nodes.empty());
    ZvObject* garbage = zv::gc_garbage();
    ASSERT_EQ(ZvList_GET_SIZE(garbage), 2);
    zv::gc_set_debug(0);
    // Here the garbage list holds both nodes, so clearing a only cuts the cycle. Both are freed
    // once the slice is deleted.
    node_clear(a);
    ZvList_SetSlice(garbage, 0, 2, nullptr);
    EXPECT_EQ(freed_nodes.size(), 2u);
}

TEST_F(Collector, AllocationStartsCollectionPastThreshold) {
    zv::gc_set_enabled(1);
    // SetUp left the count at 0 and the two cycle nodes raise it to 2, so only a few more
    // allocations are needed to pass 5.
    zv::gc_set_threshold(0, 5);
    ZvObject* a = new_node(1);
    ZvObject* b = new_node(2);
    link(a, b);
    link(b, a);
    Zv_DECREF(a);
    Zv_DECREF(b);
    // Releasing a node lowers the count again, so the new nodes stay alive until the
    // count passes the threshold; the cycle is freed only by a collection.
    std::vector<ZvObject*> alive;
    for (int i = 0; i < 10 && freed_nodes.empty(); i++) alive.push_back(new_node(100 + i));
    // Collection is switched off before the checks and releases so that nothing more is freed
    // behind them.
    zv::gc_set_enabled(0);
    EXPECT_NE(std::find(freed_nodes.begin(), freed_nodes.end(), 1), freed_nodes.end());
    EXPECT_LE(alive.size(), 5u) << "the collection started late";
    for (ZvObject* o : alive) Zv_DECREF(o);
}

TEST_F(Collector, ZeroThresholdOrDisabledNeverCollects) {
    for (int enabled = 0; enabled <= 1; enabled++) {
        freed_nodes.clear();
        zv::gc_set_enabled(enabled);
        // The two rounds test separate switches: first disabled with threshold 5, which 20
        // allocations would easily pass, then enabled with threshold 0.
        zv::gc_set_threshold(0, enabled ? 0 : 5);
        ZvObject* a = new_node(1);
        link(a, a);
        Zv_DECREF(a);
        std::vector<ZvObject*> alive;
        for (int i = 0; i < 20; i++) alive.push_back(new_node(100 + i));
        EXPECT_EQ(std::find(freed_nodes.begin(), freed_nodes.end(), 1), freed_nodes.end());
        zv::gc_set_enabled(0);
        // The live nodes go first, so the self-linked node is the only garbage left and the
        // collection must return exactly 1.
        for (ZvObject* o : alive) Zv_DECREF(o);
        EXPECT_EQ(ZvGC_Collect(), 1);
    }
}

TEST_F(Collector, CountOfGenerationZeroNeverGoesNegative) {
    ZvObject* a = new_node(1);
    ZvGC_Collect();
    EXPECT_EQ(zv::gc_state().count[0], 0);
    // The collection reset the count to 0, so freeing an older object has nothing to take away and
    // the count must stop at 0.
    Zv_DECREF(a);  // allocated before the collection
    EXPECT_EQ(zv::gc_state().count[0], 0);
    ZvObject* b = new_node(2);
    EXPECT_EQ(zv::gc_state().count[0], 1);
    Zv_DECREF(b);
    EXPECT_EQ(zv::gc_state().count[0], 0);
}

TEST_F(Collector, FullCollectionWaitsForAQuarterOfTheLongLived) {
    // Other tests and the run time leave long-lived objects behind: count from them.
    Zv_ssize_t before = zv::gc_state().long_lived_size;
    std::vector<ZvObject*> keep;
    for (int i = 0; i < 40; i++) keep.push_back(new_node(i));
    ZvGC_Collect();
    // The full collection has just refreshed this figure, which is the base for the quarter rule.
    // With 400 long-lived objects, for example, at least 100 more must be pending before the next
    // full collection.
    const Zv_ssize_t long_lived = zv::gc_state().long_lived_size;
    ASSERT_GE(long_lived, before + 40);
    // Every allocation past one starts a collection; generations 1 and 2 are always due.
    zv::gc_set_threshold(0, 1);
    zv::gc_set_threshold(1, 0);
    zv::gc_set_threshold(2, 0);
    zv::gc_set_enabled(1);
    Zv_ssize_t pending_before_full = -1, last_pending = 0;
    // Every node is kept alive, so pending grows as survivors reach the oldest generation. A drop
    // means that a full collection has reset it, and the previous sample is the level it had
    // reached. The loop bound only stops a run in which no full collection happens.
    for (Zv_ssize_t i = 0; i < 8 * long_lived + 400 && pending_before_full < 0; i++) {
        keep.push_back(new_node(100 + i));
        zv::GCState s = zv::gc_state();
        if (s.long_lived_pending < last_pending) pending_before_full = last_pending;
        last_pending = s.long_lived_pending;
    }
    zv::gc_set_enabled(0);
    EXPECT_GE(pending_before_full, long_lived / 4) << "a full collection ran before a quarter was promoted";
    EXPECT_GT(zv::gc_state().long_lived_size, long_lived);
    for (ZvObject* o : keep) Zv_DECREF(o);
}

TEST_F(Collector, UntrackTwiceIsHarmlessTrackTwiceIsFatal) {
    ZvObject* a = new_node(1);
    ZvObject_GC_UnTrack(a);
    ZvObject_GC_UnTrack(a);
    EXPECT_FALSE(_ZvObject_GC_IS_TRACKED(a));
    ZvObject_GC_Track(a);
    // GoogleTest runs the death statement in a child process, so in this process a is still
    // tracked once and can be released normally.
    EXPECT_DEATH(ZvObject_GC_Track(a), "GC object already tracked");
    Zv_DECREF(a);
}

TEST_F(Collector, AtomOnlyTuplesAndDictsLeaveTheLists) {
    ZvObject* k = new_key(1);
    Ref atoms = Ref::steal(ZvTuple_Pack(2, k, k));
    Ref holder = Ref::steal(ZvList_New(0));
    Ref with_list = Ref::steal(ZvTuple_Pack(2, k, holder.get()));
    Ref unfilled = Ref::steal(ZvTuple_New(2));
    ZvTuple_SET_ITEM(unfilled.get(), 0, k);
    // Setting a tuple item takes over a reference, so one is added for the slot and the test keeps
    // its own until the end.
    Zv_INCREF(k);
    Ref nested = Ref::steal(ZvTuple_Pack(1, atoms.get()));
    EXPECT_TRUE(_ZvObject_GC_IS_TRACKED(atoms.get()));
    ZvGC_Collect();
    EXPECT_FALSE(_ZvObject_GC_IS_TRACKED(atoms.get()));
    EXPECT_TRUE(_ZvObject_GC_IS_TRACKED(with_list.get()));
    EXPECT_TRUE(_ZvObject_GC_IS_TRACKED(unfilled.get())) << "a NULL slot may still be filled";
    // The outer tuple is examined before or after the inner one; a second pass settles it.
    ZvGC_Collect();
    EXPECT_FALSE(_ZvObject_GC_IS_TRACKED(nested.get()));

    // A dict starts untracked and stays so while it holds only atoms. Storing a list makes it
    // tracked at once; after the list is replaced, it is the next collection that takes the dict
    // off the lists again.
    Ref d = Ref::steal(ZvDict_New());
    EXPECT_FALSE(_ZvObject_GC_IS_TRACKED(d.get()));
    ZvDict_SetItem(d.get(), k, k);
    EXPECT_FALSE(_ZvObject_GC_IS_TRACKED(d.get()));
    ZvDict_SetItem(d.get(), k, holder.get());
    EXPECT_TRUE(_ZvObject_GC_IS_TRACKED(d.get()));
    ZvGC_Collect();
    EXPECT_TRUE(_ZvObject_GC_IS_TRACKED(d.get()));
    ZvDict_SetItem(d.get(), k, k);
    ZvGC_Collect();
    EXPECT_FALSE(_ZvObject_GC_IS_TRACKED(d.get()));
    Zv_DECREF(k);
}

TEST_F(Collector, CycleThroughContainersIsFreed) {
    // list -> dict -> tuple -> list
    Ref l = Ref::steal(ZvList_New(0));
    Ref d = Ref::steal(ZvDict_New());
    ZvObject* k = new_key(7);
    Ref t = Ref::steal(ZvTuple_Pack(1, l.get()));
    ZvDict_SetItem(d.get(), k, t.get());
    ZvList_Append(l.get(), d.get());
    Zv_DECREF(k);
    // Lists, dicts and tuples leave no entry in freed_nodes, so a node hung on the cycle serves as
    // a witness. The result of 4 is the list, the dict, the tuple and this node; the key is not
    // counted.
    Ref probe = Ref::steal(new_node(1));
    ZvList_Append(l.get(), probe.get());
    l.reset();
    d.reset();
    t.reset();
    probe.reset();
    EXPECT_TRUE(freed_nodes.empty());
    EXPECT_EQ(ZvGC_Collect(), 4);
    EXPECT_EQ(freed_nodes.size(), 1u);
}

bool contains(ZvObject* list, ZvObject* op) {
    for (Zv_ssize_t i = 0; i < ZvList_GET_SIZE(list); i++)
        if (ZvList_GET_ITEM(list, i) == op) return true;
    return false;
}

TEST_F(Collector, ObjectListingsLeaveOutHalfBuiltTuplesAndThemselves) {
    ZvObject* k = new_key(1);
    Ref target = Ref::steal(new_node(1));
    Ref holder = Ref::steal(new_node(2));
    Ref filled = Ref::steal(ZvTuple_Pack(3, target.get(), holder.get(), k));  // refers to both
    Zv_DECREF(k);
    Ref half = Ref::steal(ZvTuple_New(2));
    Zv_INCREF(target.get());
    // The slot takes over the reference added above. The tuple now refers to target yet still has
    // a null slot, so it would qualify as a referrer if half-built tuples were not left out.
    ZvTuple_SET_ITEM(half.get(), 0, target.get());  // slot 1 still NULL
    link(holder.get(), target.get());
    link(target.get(), holder.get());

    Ref all = Ref::steal(zv::gc_get_objects());
    ASSERT_NE(all.get(), nullptr);
    EXPECT_TRUE(contains(all.get(), filled.get()));
    EXPECT_TRUE(contains(all.get(), target.get()));
    EXPECT_FALSE(contains(all.get(), half.get()));
    EXPECT_FALSE(contains(all.get(), all.get()));

    // The tuple passed as the argument refers to both nodes itself, and must not be reported as
    // one of their referrers.
    Ref objs = Ref::steal(ZvTuple_Pack(2, target.get(), holder.get()));
    Ref referrers = Ref::steal(zv::gc_get_referrers(objs.get()));
    ASSERT_NE(referrers.get(), nullptr);
    EXPECT_TRUE(contains(referrers.get(), filled.get()));
    EXPECT_TRUE(contains(referrers.get(), holder.get()));
    EXPECT_TRUE(contains(referrers.get(), target.get()));
    EXPECT_FALSE(contains(referrers.get(), half.get())) << "a half-built tuple reached the listing";
    EXPECT_FALSE(contains(referrers.get(), objs.get()));
    EXPECT_TRUE(contains(referrers.get(), all.get())) << "the earlier listing holds both";
    // filled refers to both target and holder, but must be listed once and not once for each
    // match.
    Zv_ssize_t times = 0;
    for (Zv_ssize_t i = 0; i < ZvList_GET_SIZE(referrers.get()); i++)
        times += ZvList_GET_ITEM(referrers.get(), i) == filled.get();
    EXPECT_EQ(times, 1);

    Zv_INCREF(k);
    ZvTuple_SET_ITEM(half.get(), 1, k);  // filled now: it shows up
    Ref again = Ref::steal(zv::gc_get_objects());
    EXPECT_TRUE(contains(again.get(), half.get()));
    // This cuts the cycle between target and holder, so the Refs can free both when the test ends
    // without another collection.
    node_clear(target.get());
}

}  // namespace
