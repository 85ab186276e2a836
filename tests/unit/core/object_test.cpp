// The object header: exported reference counting, instance allocation with its size
// rules, and the deferred destruction of deeply nested containers.
#include <gtest/gtest.h>

#include "obmalloc.hpp"
#include "support/runtime.hpp"
#include "zelvan.h"

namespace {

// Both destroy functions add to this counter, so a test sets it to zero just before the releases
// it wants to count.
int g_destroyed = 0;
int no_refs(ZvObject*, ZvVisitFn, void*) { return 0; }
// The type is fetched first because the object's memory is gone after the last call. For a heap
// type the reference taken at allocation is given back here.
void counting_destroy(ZvObject* o) {
    ++g_destroyed;
    ZvTypeInstance* t = Zv_TYPE(o);
    if (t->tp_flags & ZV_TYPE_HEAP) Zv_DECREF(t);
    t->tp_free(o);
}

// The type is returned by value and lives on the test's stack, so its instances must be destroyed
// before the test returns. tp_free has to match the allocation: a collected object has a collector
// header as well, so it must go to ZvObject_GC_Del and not to ZvObject_Free.
ZvTypeInstance make_type(const char* name, Zv_ssize_t basic, Zv_ssize_t item, int64_t flags = ZV_TYPE_DEFAULT) {
    ZvTypeInstance t = {};
    t.ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0);
    t.tp_name = name;
    t.tp_basicsize = basic;
    t.tp_itemsize = item;
    t.tp_destroy = counting_destroy;
    t.tp_flags = flags;
    t.tp_allocate = ZvType_GenericAlloc;
    t.tp_free = (flags & ZV_TYPE_COLLECTED) ? ZvObject_GC_Del : ZvObject_Free;
    if (flags & ZV_TYPE_COLLECTED) t.tp_visit_refs = no_refs;
    return t;
}

TEST(ObjectHeader, ExportedRefcountingIgnoresNull) {
    Zv_IncRef(nullptr);
    Zv_DecRef(nullptr);
    ZvTypeInstance t = make_type("counted", sizeof(ZvObject), 0);
    ZvObject* o = _ZvObject_New(&t);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->refcount, 1);
    Zv_IncRef(o);
    EXPECT_EQ(o->refcount, 2);
    g_destroyed = 0;
    Zv_DecRef(o);
    EXPECT_EQ(g_destroyed, 0);
    Zv_DecRef(o);
    EXPECT_EQ(g_destroyed, 1);
}

TEST(ObjectHeader, InitOfNullMemoryRaisesMemoryError) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvTypeInstance t = make_type("x", sizeof(ZvObject), 0);
    EXPECT_EQ(ZvObject_Init(nullptr, &t), nullptr);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_MemoryError));
    ZvErr_Clear();
    EXPECT_EQ(ZvObject_InitVar(nullptr, &t, 3), nullptr);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_MemoryError));
    ZvErr_Clear();
}

TEST(ObjectHeader, GenericAllocSizesAndZeroing) {
    struct Case {
        Zv_ssize_t basic, item, n;
        size_t block;   // the pool block that the size lands in
    };
    // One spare item; the total rounded up to 8.
    for (Case c : {Case{24, 8, 0, 32}, {24, 8, 2, 48}, {24, 1, 3, 32}, {20, 0, 5, 24}, {24, 2, 0, 32}}) {
        // Worked sizes: 24 + 3 * 8 = 48 for two items of 8; 24 + 4 * 1 = 28, rounded to 32, for
        // three items of 1; 24 + 2 = 26, also 32, for no items of 2. With item size 0 the count is
        // ignored, so 20 becomes 24.
        ZvTypeInstance t = make_type("sized", c.basic, c.item);
        ZvObject* o = ZvType_GenericAlloc(&t, c.n);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(zv::obmalloc::pool_block_size(o), c.block) << c.basic << "+" << c.item << "x" << c.n;
        if (c.item) {
            EXPECT_EQ(Zv_SIZE(o), c.n);
        }
        auto* bytes = reinterpret_cast<unsigned char*>(o);
        // Starts after the header, and after item_count where the type has items, then runs to the
        // end of the block, so the spare item and the rounding bytes must be zero too.
        for (size_t i = sizeof(ZvObject) + (c.item ? sizeof(Zv_ssize_t) : 0); i < c.block; ++i)
            ASSERT_EQ(bytes[i], 0) << i;
        Zv_DECREF(o);
    }
    // Item size 0: item_count is not written, even with n given.
    ZvTypeInstance fixed = make_type("fixed", sizeof(ZvVarSizeObject), 0);
    ZvObject* o = ZvType_GenericAlloc(&fixed, 7);
    ASSERT_NE(o, nullptr);
    // The 0 comes from the zeroed memory; the 7 passed in was not stored.
    EXPECT_EQ(Zv_SIZE(o), 0);
    Zv_DECREF(o);
}

TEST(ObjectHeader, SizeOverflowIsMemoryError) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // ZV_SSIZE_T_MAX / 16 is the closest case: times 16 it is 15 below the maximum, and only
    // adding the basic size of 24 takes it over.
    ZvTypeInstance t = make_type("big", 24, 16);
    // Sizes whose arithmetic overflows, so nothing huge ever reaches malloc.
    for (Zv_ssize_t n : {ZV_SSIZE_T_MAX, ZV_SSIZE_T_MAX / 16, ZV_SSIZE_T_MAX / 8}) {
        EXPECT_EQ(ZvType_GenericAlloc(&t, n), nullptr) << n;
        EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_MemoryError)) << n;
        ZvErr_Clear();
        EXPECT_EQ(_ZvObject_NewVar(&t, n), nullptr) << n;
        EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_MemoryError)) << n;
        ZvErr_Clear();
    }
    // _ZvObject_NewVar keeps no spare item.
    ZvVarSizeObject* v = _ZvObject_NewVar(&t, 1);
    ASSERT_NE(v, nullptr);
    // 24 + 1 * 16 = 40, where a spare item would make it 56.
    EXPECT_EQ(zv::obmalloc::pool_block_size(v), 40u);
    EXPECT_EQ(v->item_count, 1);
    Zv_DECREF(v);
}

TEST(ObjectHeader, InstancesOfAClassHoldItsType) {
    ZvTypeInstance t = make_type("cls", sizeof(ZvObject), 0, ZV_TYPE_DEFAULT | ZV_TYPE_HEAP);
    // The count is compared with its starting value: allocation adds one reference to the heap
    // type, and counting_destroy drops it again.
    Zv_ssize_t before = t.ob_base.base.refcount;
    ZvObject* o = ZvType_GenericNew(&t, nullptr, nullptr);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(t.ob_base.base.refcount, before + 1);
    Zv_DECREF(o);
    EXPECT_EQ(t.ob_base.base.refcount, before);
}

TEST(ObjectHeader, CollectedInstancesAreTrackedAtOnce) {
    ZvTypeInstance t = make_type("gc", sizeof(ZvObject), 0, ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED);
    ZvObject* o = ZvType_GenericAlloc(&t, 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(ZV_AS_GC(o)->refs, ZV_GC_REACHABLE);
    // counting_destroy does not untrack, unlike box_destroy, so the test does it before the last
    // release.
    ZvObject_GC_UnTrack(o);
    Zv_DECREF(o);
}

// A container holding one reference, destroyed under the trashcan protocol; it records
// how many of its destructors are active at once.
struct Box {
    ZvObject ob;
    ZvObject* inner;
};
int g_depth = 0;
int g_max_depth = 0;
// Zv_VISIT is given only the field and picks up visit and arg by name, so these parameters must
// keep their names.
int box_visit(ZvObject* o, ZvVisitFn visit, void* arg) {
    Zv_VISIT(reinterpret_cast<Box*>(o)->inner);
    return 0;
}
// Untracking comes before the guarded part, so a box whose destruction is put off is no longer
// tracked while it waits. The destroyed count sits inside that part and goes up only when the box
// is really freed. The depth count sits outside it, so it balances on both paths.
void box_destroy(ZvObject* o) {
    ++g_depth;
    if (g_depth > g_max_depth) g_max_depth = g_depth;
    ZvObject_GC_UnTrack(o);
    ZV_TRASHCAN_BEGIN(o)
    Zv_XDECREF(reinterpret_cast<Box*>(o)->inner);
    ++g_destroyed;
    ZvObject_GC_Del(o);
    ZV_TRASHCAN_END;
    --g_depth;
}

TEST(ObjectHeader, DeepNestDestroyedWithBoundedStack) {
    ZvTypeInstance t = make_type("box", sizeof(Box), 0, ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED);
    t.tp_destroy = box_destroy;
    t.tp_visit_refs = box_visit;
    ZvObject* outer = nullptr;
    constexpr int kDepth = 100000;
    for (int i = 0; i < kDepth; ++i) {
        ZvObject* b = ZvType_GenericAlloc(&t, 0);
        ASSERT_NE(b, nullptr);
        // Each new box takes over the reference to the previous one, so releasing the outermost
        // box sets off the destruction of the whole chain.
        reinterpret_cast<Box*>(b)->inner = outer;
        outer = b;
    }
    g_destroyed = g_depth = g_max_depth = 0;
    Zv_DECREF(outer);
    EXPECT_EQ(g_destroyed, kDepth);
    // The extra level is the call that finds the limit reached and only puts its box off.
    EXPECT_LE(g_max_depth, ZV_TRASHCAN_LIMIT + 1);
    EXPECT_GE(g_max_depth, ZV_TRASHCAN_LIMIT);   // the limit is really reached
    // Nothing may be left waiting, and the nesting count must be back at zero for the next
    // container.
    EXPECT_EQ(_ZvTrash_delete_nesting, 0);
    EXPECT_EQ(_ZvTrash_delete_later, nullptr);
}

TEST(ObjectHeader, LiveObjectCountSeesALeak) {
    if (_Zv_LiveObjects() < 0) GTEST_SKIP() << "needs a ZV_TESTING build";
    ZvTypeInstance t = make_type("leak", sizeof(ZvObject), 0);
    // Other objects may be alive already, so only the difference is checked.
    Zv_ssize_t before = _Zv_LiveObjects();
    ZvObject* o = _ZvObject_New(&t);
    EXPECT_EQ(_Zv_LiveObjects(), before + 1);
    Zv_DECREF(o);
    EXPECT_EQ(_Zv_LiveObjects(), before);
}

TEST(ObjectHeader, FailedAllocationIsMemoryError) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // Makes the next allocation fail. make_type allocates nothing, so the failure falls on
    // _ZvObject_New.
    if (!_ZvMem_FailNthAllocation(1)) GTEST_SKIP() << "needs a ZV_TESTING build";
    ZvTypeInstance t = make_type("x", sizeof(ZvObject), 0);
    EXPECT_EQ(_ZvObject_New(&t), nullptr);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_MemoryError));
    ZvErr_Clear();
}

}  // namespace
