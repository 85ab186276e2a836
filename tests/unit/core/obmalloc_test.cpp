// The small-object allocator: size classes, pool and arena boundaries, the ownership
// test on foreign blocks, and the resize rules.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "obmalloc.hpp"
#include "zelvan.h"

namespace {

namespace om = zv::obmalloc;

// Blocks allocated by a test, released at its end.
struct Blocks {
    std::vector<void*> v;
    void* add(size_t n) {
        void* p = ZvObject_Malloc(n);
        if (p) v.push_back(p);
        return p;
    }
    ~Blocks() {
        for (void* p : v) ZvObject_Free(p);
    }
};

size_t arenas_in_use() {
    ZvAllocatorStats s;
    _ZvObject_AllocatorStats(&s);
    return s.arenas_in_use;
}

// Allocates blocks of the size until one comes from an arena made during this call: the
// first block of a pool that has never served anything, whatever earlier tests left.
void* first_block_of_new_arena(Blocks& bl, size_t size) {
    size_t before = arenas_in_use();
    for (;;) {
        void* p = bl.add(size);
        if (!p) return nullptr;
        if (arenas_in_use() > before) return p;
    }
}

TEST(Allocator, SizeClassesAndLimits) {
    struct Case {
        size_t request;
        size_t block;   // 0: served by malloc
    };
    for (Case c : {Case{1, 8}, {8, 8}, {9, 16}, {24, 24}, {25, 32}, {255, 256}, {256, 256}, {257, 0},
                   {4096, 0}}) {
        void* p = ZvObject_Malloc(c.request);
        ASSERT_NE(p, nullptr) << c.request;
        EXPECT_EQ(om::pool_block_size(p), c.block) << c.request;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        std::memset(p, 0xAB, c.request);
        ZvObject_Free(p);
    }
    // Zero bytes: a distinct 1-byte malloc block that free accepts.
    void* a = ZvObject_Malloc(0);
    void* b = ZvObject_Malloc(0);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(om::pool_block_size(a), 0u);
    ZvObject_Free(a);
    ZvObject_Free(b);
    ZvObject_Free(nullptr);
    // Above the largest signed size: NULL, from both entry points, the old block intact.
    size_t huge = static_cast<size_t>(ZV_SSIZE_T_MAX) + 1;
    EXPECT_EQ(ZvObject_Malloc(huge), nullptr);
    EXPECT_EQ(ZvObject_Malloc(SIZE_MAX), nullptr);
    char* p = static_cast<char*>(ZvObject_Malloc(16));
    std::strcpy(p, "kept");
    EXPECT_EQ(ZvObject_Realloc(p, huge), nullptr);
    EXPECT_STREQ(p, "kept");
    ZvObject_Free(p);
    EXPECT_EQ(ZvMem_Malloc(huge), nullptr);
    EXPECT_EQ(ZvErr_Occurred(), nullptr);   // never raises
}

TEST(Allocator, PoolFillsThenNextPoolAndFullPoolComesFirstAgain) {
    Blocks bl;
    // Fill whatever 8-byte pools are partly used, then start on a fresh pool.
    void* first = first_block_of_new_arena(bl, 8);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(first) % om::kPoolSize, om::kPoolHeaderSize);
    uintptr_t pool = reinterpret_cast<uintptr_t>(first) & ~(om::kPoolSize - 1);
    // 506 blocks of 8 bytes fit a pool; the 507th needs another.
    for (int i = 1; i < 506; ++i) {
        void* p = bl.add(8);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) & ~(om::kPoolSize - 1), pool) << i;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) - pool, om::kPoolHeaderSize + 8u * i);
    }
    void* next = bl.add(8);
    EXPECT_NE(reinterpret_cast<uintptr_t>(next) & ~(om::kPoolSize - 1), pool);
    // Freeing one block of the full pool puts that pool first: the next request gets
    // that very block back.
    void* victim = bl.v[bl.v.size() - 200];
    ZvObject_Free(victim);
    void* again = ZvObject_Malloc(8);
    EXPECT_EQ(again, victim);
    bl.v[bl.v.size() - 200] = again;
}

TEST(Allocator, LargestClassHoldsFifteenBlocksPerPool) {
    Blocks bl;
    void* first = first_block_of_new_arena(bl, 256);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(first) % om::kPoolSize, om::kPoolHeaderSize);
    uintptr_t pool = reinterpret_cast<uintptr_t>(first) & ~(om::kPoolSize - 1);
    for (int i = 1; i < 15; ++i)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(bl.add(256)) & ~(om::kPoolSize - 1), pool);
    EXPECT_NE(reinterpret_cast<uintptr_t>(bl.add(256)) & ~(om::kPoolSize - 1), pool);
}

// Arena memory from a controllable source: aligned to a pool boundary, or deliberately
// off it by 16 bytes.
bool g_misalign = false;
int g_arena_frees = 0;
bool g_refuse = false;
void* test_arena_source(size_t size) {
    if (g_refuse) return nullptr;
    char* raw = static_cast<char*>(std::aligned_alloc(om::kPoolSize, size + om::kPoolSize));
    if (!raw) return nullptr;
    return g_misalign ? raw + 16 : raw;
}
void test_arena_release(void* p) {
    ++g_arena_frees;
    uintptr_t u = reinterpret_cast<uintptr_t>(p);
    std::free(reinterpret_cast<void*>(u & ~(om::kPoolSize - 1)));
}

struct ArenaSourceSwap {
    void* (*saved_source)(size_t) = om::arena_source;
    void (*saved_release)(void*) = om::arena_release;
    ArenaSourceSwap() {
        om::arena_source = test_arena_source;
        om::arena_release = test_arena_release;
        g_arena_frees = 0;
        g_refuse = false;
    }
    ~ArenaSourceSwap() {
        om::arena_source = saved_source;
        om::arena_release = saved_release;
    }
};

// Allocates 256-byte blocks until one comes from an arena made during this call.
void* block_in_new_arena(Blocks& bl) {
    size_t before = arenas_in_use();
    for (;;) {
        void* p = bl.add(256);
        if (!p) return nullptr;
        if (arenas_in_use() > before) return p;
    }
}

TEST(Allocator, AlignedArenaHoldsSixtyFourPoolsOtherwiseSixtyThree) {
    for (bool misalign : {false, true}) {
        ArenaSourceSwap swap;
        g_misalign = misalign;
        Blocks bl;
        void* p = block_in_new_arena(bl);
        ASSERT_NE(p, nullptr);
        uintptr_t base = 0;
        uint32_t pools = om::arena_pool_count(p, &base);
        EXPECT_EQ(base % om::kPoolSize != 0, misalign);
        EXPECT_EQ(pools, misalign ? 63u : 64u);
        // The first pool starts at the first pool boundary at or after the base.
        uintptr_t first_pool = (base + om::kPoolSize - 1) & ~(om::kPoolSize - 1);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p), first_pool + om::kPoolHeaderSize);
    }
}

TEST(Allocator, EmptyArenaIsReturnedAtOnceAndItsRecordReused) {
    ArenaSourceSwap swap;
    ZvAllocatorStats s0;
    _ZvObject_AllocatorStats(&s0);
    {
        Blocks bl;
        void* p = block_in_new_arena(bl);
        ASSERT_NE(p, nullptr);
        // Fill the arena's other pools too, so all its blocks are this test's.
        uintptr_t base;
        uint32_t pools = om::arena_pool_count(p, &base);
        for (uint32_t i = 0; i < pools * 15; ++i) bl.add(256);
        EXPECT_EQ(g_arena_frees, 0);
    }
    // Every pool of the new arenas is empty again: their memory has gone back.
    EXPECT_GE(g_arena_frees, 1);
    ZvAllocatorStats s1;
    _ZvObject_AllocatorStats(&s1);
    EXPECT_EQ(s1.arenas_in_use, s0.arenas_in_use);
    EXPECT_EQ(s1.arena_slots, s0.arena_slots);   // records reused, the vector did not grow
}

TEST(Allocator, NoArenaFallsBackToMallocAndFreeTellsTheBlocksApart) {
    ArenaSourceSwap swap;
    g_refuse = true;
    Blocks bl;
    // Use up the pools that exist; then small requests come from malloc.
    void* foreign = nullptr;
    for (int i = 0; i < 200000 && !foreign; ++i) {
        void* p = bl.add(200);
        ASSERT_NE(p, nullptr);
        if (om::pool_block_size(p) == 0) foreign = p;
    }
    ASSERT_NE(foreign, nullptr);
    std::memset(foreign, 0x5A, 200);
    // A plain malloc block passed to the allocator is recognised as foreign.
    void* plain = std::malloc(24);
    EXPECT_EQ(om::pool_block_size(plain), 0u);
    ZvObject_Free(plain);
}

TEST(Allocator, SeventeenthArenaGrowsTheVectorAndOldPoolsKeepWorking) {
    ArenaSourceSwap swap;
    ZvAllocatorStats s0;
    _ZvObject_AllocatorStats(&s0);
    Blocks bl;
    std::vector<void*> firsts;
    // Take new arenas until the vector of records has had to grow.
    for (;;) {
        void* p = block_in_new_arena(bl);
        ASSERT_NE(p, nullptr);
        std::memcpy(p, &p, sizeof p);
        firsts.push_back(p);
        ZvAllocatorStats s;
        _ZvObject_AllocatorStats(&s);
        if (s.arena_slots > s0.arena_slots) {
            EXPECT_EQ(s.arena_slots, s0.arena_slots ? s0.arena_slots * 2 : 16u);
            break;
        }
    }
    // Blocks in the arenas made before the growth still belong to their pools.
    for (void* p : firsts) {
        EXPECT_EQ(om::pool_block_size(p), 256u);
        void* stored;
        std::memcpy(&stored, p, sizeof stored);
        EXPECT_EQ(stored, p);
    }
}

TEST(Allocator, ResizeRules) {
    struct Case {
        size_t to;
        bool same;
        size_t copied;
    };
    // A 24-byte block keeps its address while the new size is above three quarters.
    for (Case c : {Case{24, true, 24}, {19, true, 19}, {18, false, 18}, {25, false, 24}, {8, false, 8}}) {
        auto* p = static_cast<unsigned char*>(ZvObject_Malloc(24));
        ASSERT_EQ(om::pool_block_size(p), 24u);
        for (int i = 0; i < 24; ++i) p[i] = static_cast<unsigned char>(i + 1);
        auto* q = static_cast<unsigned char*>(ZvObject_Realloc(p, c.to));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q == p, c.same) << c.to;
        for (size_t i = 0; i < c.copied; ++i) ASSERT_EQ(q[i], i + 1) << c.to;
        ZvObject_Free(q);
    }
    // To 0: a 1-byte malloc block replaces the pool block.
    void* p = ZvObject_Malloc(24);
    void* z = ZvObject_Realloc(p, 0);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(om::pool_block_size(z), 0u);
    ZvObject_Free(z);
    // A foreign block resized to 0 stays valid; NULL resizes like a fresh request.
    void* f = ZvObject_Malloc(1000);
    void* f0 = ZvObject_Realloc(f, 0);
    ASSERT_NE(f0, nullptr);
    ZvObject_Free(f0);
    void* n = ZvObject_Realloc(nullptr, 40);
    EXPECT_EQ(om::pool_block_size(n), 40u);
    // Growing a pool block past the small limit moves it to malloc with its bytes.
    auto* g = static_cast<char*>(n);
    std::memset(g, 'x', 40);
    g = static_cast<char*>(ZvObject_Realloc(g, 5000));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(std::string(g, 40), std::string(40, 'x'));
    ZvObject_Free(g);
}

TEST(Allocator, MemWrappers) {
    void* p = ZvMem_Malloc(0);
    ASSERT_NE(p, nullptr);
    p = ZvMem_Realloc(p, 0);
    ASSERT_NE(p, nullptr);
    ZvMem_Free(p);
    ZvMem_Free(nullptr);
    EXPECT_EQ(ZvMem_Realloc(nullptr, static_cast<size_t>(ZV_SSIZE_T_MAX) + 1), nullptr);
    EXPECT_EQ((ZvMem_New(int64_t, SIZE_MAX / 4)), nullptr);   // count overflow
}

// A large heap takes its new arenas eight at a time from one huge-page-aligned span, in
// address order.
TEST(Allocator, LargeHeapCutsArenasFromHugePageSpans) {
    if (om::arena_source == std::malloc) GTEST_SKIP() << "arenas come from malloc in this build";
    constexpr uintptr_t kHuge = 2 * 1024 * 1024;
    Blocks bl;
    // Past 48 MiB of arenas, then far enough that a whole span follows.
    for (size_t n = 0; n % 4096 != 0 || arenas_in_use() * om::kArenaSize < 52 * 1024 * 1024; ++n)
        ASSERT_NE(bl.add(256), nullptr);
    // The bases of the arenas the next blocks open, in the order they open.
    std::vector<uintptr_t> bases;
    while (bases.size() < 16) {
        void* p = bl.add(256);
        ASSERT_NE(p, nullptr);
        uintptr_t base = 0;
        ASSERT_EQ(om::arena_pool_count(p, &base), 64u);
        if (std::find(bases.begin(), bases.end(), base) == bases.end()) bases.push_back(base);
    }
    size_t first = 0;
    while (first < 8 && bases[first] % kHuge != 0) ++first;
    ASSERT_LT(first, 8u) << "no arena starts a span";
    for (size_t k = 1; k < 8; ++k) EXPECT_EQ(bases[first + k], bases[first] + k * om::kArenaSize) << k;
}

// Tables of 2 MiB and more have a mapping of their own on a huge-page boundary; smaller
// ones come from malloc. Both read as zeros and keep what is stored in them.
TEST(Allocator, TableBlocksAreZeroedAndLargeOnesHugePageAligned) {
    for (size_t bytes : {size_t{192}, size_t{1536} * 1024, size_t{3} * 1024 * 1024, size_t{6} * 1024 * 1024 + 24}) {
        auto* p = static_cast<unsigned char*>(om::table_alloc(bytes));
        ASSERT_NE(p, nullptr) << bytes;
        if (bytes >= 2 * 1024 * 1024 && om::arena_source != std::malloc)
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2 * 1024 * 1024), 0u) << bytes;
        size_t nonzero = 0;
        for (size_t i = 0; i < bytes; ++i) nonzero += p[i] != 0;
        EXPECT_EQ(nonzero, 0u) << bytes;
        std::memset(p, 0x5A, bytes);
        EXPECT_EQ(p[bytes - 1], 0x5A);
        om::table_free(p, bytes);
    }
}

// The populated run: every page of it is resident at once, before anything has been
// stored in it, and the fence that keeps it from the top chunk lies past it.
TEST(Allocator, HeapRunIsResidentBeforeItsFirstTouch) {
    void* fence = nullptr;
    uintptr_t end = 0;
    uintptr_t start = om::populate_heap_run(64 * 1024, 4, &fence, &end);
    if (!start) GTEST_SKIP() << "no populated run here (sanitizer build, or the kernel refuses)";
    ASSERT_NE(fence, nullptr);
    ASSERT_GE(end - start, 3 * 64 * 1024 - 2 * om::kPoolSize);
    EXPECT_GE(reinterpret_cast<uintptr_t>(fence), end);
    std::vector<unsigned char> resident((end - start) / om::kPoolSize);
    ASSERT_EQ(mincore(reinterpret_cast<void*>(start), end - start, resident.data()), 0);
    size_t absent = 0;
    for (unsigned char r : resident) absent += !(r & 1);
    EXPECT_EQ(absent, 0u);
    std::free(fence);
}

// A new thread's stack below its first frame has never been touched: after the call the
// pages are resident.
TEST(Allocator, StackBelowTheFrameIsResidentAfterPopulating) {
    size_t absent = SIZE_MAX;
    std::thread t([&absent] {
        constexpr size_t kBytes = 32 * 1024;
        const void* frame = __builtin_frame_address(0);
        om::populate_stack_below(frame, kBytes);
        auto hi = reinterpret_cast<uintptr_t>(frame) & ~(uintptr_t)(om::kPoolSize - 1);
        uintptr_t lo = hi - kBytes;
        std::vector<unsigned char> resident(kBytes / om::kPoolSize);
        if (mincore(reinterpret_cast<void*>(lo), kBytes, resident.data()) != 0) return;
        absent = 0;
        for (unsigned char r : resident) absent += !(r & 1);
    });
    t.join();
    EXPECT_EQ(absent, 0u);
}

TEST(Allocator, InjectedFailureHitsTheNthRequestOnly) {
    if (!_ZvMem_FailNthAllocation(3)) GTEST_SKIP() << "needs a ZV_TESTING build";
    void* a = ZvObject_Malloc(16);
    void* b = ZvMem_Malloc(16);
    void* c = ZvObject_Malloc(16);
    void* d = ZvObject_Malloc(16);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(_ZvMem_PendingFailure(), 0);
    ZvObject_Free(a);
    ZvMem_Free(b);
    ZvObject_Free(d);
}

}  // namespace
