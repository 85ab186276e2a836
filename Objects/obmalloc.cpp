// The small-object allocator (pools of fixed-size blocks inside 256 KiB arenas) and the
// thin wrappers over the C library allocator. Everything here runs under the global
// interpreter lock, so nothing locks.
#include "obmalloc.hpp"

#include <sys/mman.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
#ifndef MADV_HUGEPAGE
#define MADV_HUGEPAGE 14
#endif

#include <cstdlib>
#include <cstring>

#include "zelvan.h"

namespace {

using zv::obmalloc::kArenaSize;
using zv::obmalloc::kPoolSize;
using zv::obmalloc::kPoolHeaderSize;
using zv::obmalloc::kSmallLimit;
using zv::obmalloc::kClassCount;
using zv::obmalloc::kNeverUsedClass;

struct Block {
    Block* next;
};

// Lives in the first 48 bytes of every pool.
struct PoolHeader {
    uint32_t used_count;
    Block* free_head;
    PoolHeader* next_pool;
    PoolHeader* prev_pool;
    uint32_t arena_index;
    uint32_t size_class;
    uint32_t next_offset;
    uint32_t max_next_offset;
};
static_assert(sizeof(PoolHeader) <= kPoolHeaderSize);

struct ArenaRecord {
    uintptr_t base;           // 0 when the record holds no arena
    uintptr_t pool_cursor;    // first never-used pool
    uint32_t free_pool_count;
    uint32_t total_pool_count;
    PoolHeader* free_pools;   // emptied pools, most recent first
    ArenaRecord* next_arena;
    ArenaRecord* prev_arena;
    void (*release)(void*);   // how this arena goes back to the system
};

// Heads of the circular per-class lists of used pools; a head only uses its links.
PoolHeader usedpools[kClassCount];
bool usedpools_ready = false;

ArenaRecord* arena_vector = nullptr;
uint32_t maxarenas = 0;
ArenaRecord* unused_arena_objects = nullptr;
ArenaRecord* usable_arenas = nullptr;
size_t arenas_in_use = 0;

// Ownership map: which arenas overlap each 256 KiB-aligned chunk of the address space.
// An arena spans at most two chunks and a chunk meets at most two arenas, so one entry
// per chunk with two arena slots answers "is p inside an arena" with a hash probe and
// without reading the memory at p. Open addressing with linear probing.
struct ChunkEntry {
    uintptr_t key;        // chunk number + 1; 0 = empty
    uint32_t arena[2];    // arena index + 1; 0 = none
};
ChunkEntry* chunk_table = nullptr;
size_t chunk_mask = 0;    // table size - 1 (size is a power of two)
size_t chunk_used = 0;

inline size_t chunk_slot(uintptr_t key) {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & chunk_mask;
}

bool chunk_table_grow() {
    size_t new_size = chunk_table ? (chunk_mask + 1) * 2 : 64;
    auto* table = static_cast<ChunkEntry*>(std::calloc(new_size, sizeof(ChunkEntry)));
    if (!table) return false;
    ChunkEntry* old = chunk_table;
    size_t old_size = chunk_table ? chunk_mask + 1 : 0;
    chunk_table = table;
    chunk_mask = new_size - 1;
    for (size_t i = 0; i < old_size; ++i) {
        if (!old[i].key) continue;
        size_t j = chunk_slot(old[i].key);
        while (table[j].key) j = (j + 1) & chunk_mask;
        table[j] = old[i];
    }
    std::free(old);
    return true;
}

ChunkEntry* chunk_find(uintptr_t key) {
    if (!chunk_table) return nullptr;
    for (size_t j = chunk_slot(key);; j = (j + 1) & chunk_mask) {
        if (chunk_table[j].key == key) return &chunk_table[j];
        if (!chunk_table[j].key) return nullptr;
    }
}

// Room for the two chunks of one more arena, so that registering cannot fail halfway.
bool chunk_reserve() {
    if ((chunk_used + 2) * 2 <= (chunk_table ? chunk_mask + 1 : 0)) return true;
    return chunk_table_grow();
}

void chunk_add(uintptr_t chunk, uint32_t index) {
    uintptr_t key = chunk + 1;
    ChunkEntry* e = chunk_find(key);
    if (!e) {
        size_t j = chunk_slot(key);
        while (chunk_table[j].key) j = (j + 1) & chunk_mask;
        e = &chunk_table[j];
        e->key = key;
        e->arena[0] = e->arena[1] = 0;
        ++chunk_used;
    }
    e->arena[e->arena[0] ? 1 : 0] = index + 1;
}

void chunk_remove(uintptr_t chunk, uint32_t index) {
    ChunkEntry* e = chunk_find(chunk + 1);
    if (!e) return;
    if (e->arena[0] == index + 1) {
        e->arena[0] = e->arena[1];
        e->arena[1] = 0;
    } else if (e->arena[1] == index + 1) {
        e->arena[1] = 0;
    }
    if (e->arena[0]) return;
    // Backward-shift deletion keeps every probe chain unbroken without tombstones.
    size_t i = static_cast<size_t>(e - chunk_table);
    size_t j = i;
    for (;;) {
        j = (j + 1) & chunk_mask;
        if (!chunk_table[j].key) break;
        size_t home = chunk_slot(chunk_table[j].key);
        bool movable = (i <= j) ? (home <= i || home > j) : (home <= i && home > j);
        if (movable) {
            chunk_table[i] = chunk_table[j];
            i = j;
        }
    }
    chunk_table[i].key = 0;
    --chunk_used;
}

void register_arena(const ArenaRecord& a, uint32_t index) {
    uintptr_t first = a.base / kArenaSize, last = (a.base + kArenaSize - 1) / kArenaSize;
    chunk_add(first, index);
    if (last != first) chunk_add(last, index);
}

void unregister_arena(const ArenaRecord& a, uint32_t index) {
    uintptr_t first = a.base / kArenaSize, last = (a.base + kArenaSize - 1) / kArenaSize;
    chunk_remove(first, index);
    if (last != first) chunk_remove(last, index);
}

// The arena of the last successful lookup: frees and reallocations mostly stay in one
// arena, and a hit needs neither the hash probe nor the slot scan. The record is checked
// again on each use (it must still hold the remembered base), so a record released or
// reused since cannot answer wrongly.
uint32_t last_arena_index = 0;
uintptr_t last_arena_base = 0;

// The arena record whose memory holds p, or null. Reads only the ownership map and
// the arena vector, never the memory at p.
inline ArenaRecord* arena_of(const void* p) {
    uintptr_t addr = reinterpret_cast<uintptr_t>(p);
    if (last_arena_base != 0 && addr - last_arena_base < kArenaSize) [[likely]] {
        ArenaRecord* a = &arena_vector[last_arena_index];
        if (a->base == last_arena_base) return a;
    }
    ChunkEntry* e = chunk_find(addr / kArenaSize + 1);
    if (!e) return nullptr;
    for (uint32_t slot : e->arena) {
        if (!slot) break;
        ArenaRecord* a = &arena_vector[slot - 1];
        if (a->base && addr - a->base < kArenaSize) {
            last_arena_index = slot - 1;
            last_arena_base = a->base;
            return a;
        }
    }
    return nullptr;
}

inline PoolHeader* pool_of(const void* p) {
    return reinterpret_cast<PoolHeader*>(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t)(kPoolSize - 1));
}

void init_usedpools() {
    for (auto& head : usedpools) head.next_pool = head.prev_pool = &head;
    usedpools_ready = true;
}

#ifdef ZV_TESTING
Zv_ssize_t fail_countdown = 0;
// True when this allocation is the one armed to fail.
inline bool injected_failure() {
    return fail_countdown > 0 && --fail_countdown == 0;
}
#else
constexpr bool injected_failure() { return false; }
#endif

ArenaRecord* new_arena() {
    if (!unused_arena_objects) {
        uint32_t new_len = maxarenas ? maxarenas * 2 : 16;
        if (new_len <= maxarenas) return nullptr;
        size_t bytes = static_cast<size_t>(new_len) * sizeof(ArenaRecord);
        auto* vec = static_cast<ArenaRecord*>(std::realloc(arena_vector, bytes));
        if (!vec) return nullptr;
        arena_vector = vec;
        for (uint32_t i = maxarenas; i < new_len; ++i) {
            vec[i].base = 0;
            vec[i].next_arena = i + 1 < new_len ? &vec[i + 1] : nullptr;
        }
        unused_arena_objects = &vec[maxarenas];
        maxarenas = new_len;
    }
    if (!chunk_reserve()) return nullptr;
    ArenaRecord* a = unused_arena_objects;
    void* mem = zv::obmalloc::arena_source(kArenaSize);
    if (!mem) return nullptr;   // the record stays at the front of the unused list
    unused_arena_objects = a->next_arena;
    a->base = reinterpret_cast<uintptr_t>(mem);
    a->release = zv::obmalloc::arena_release;
    a->free_pools = nullptr;
    a->pool_cursor = a->base;
    if (a->base % kPoolSize == 0) {
        a->free_pool_count = a->total_pool_count = kArenaSize / kPoolSize;
    } else {
        a->free_pool_count = a->total_pool_count = kArenaSize / kPoolSize - 1;
        a->pool_cursor = (a->base + kPoolSize - 1) & ~(uintptr_t)(kPoolSize - 1);
    }
    a->next_arena = a->prev_arena = nullptr;
    register_arena(*a, static_cast<uint32_t>(a - arena_vector));
    ++arenas_in_use;
    return a;
}

[[gnu::noinline]] void* malloc_from_new_pool(unsigned c, size_t n) {
    if (!usedpools_ready) init_usedpools();
    if (!usable_arenas) {
        usable_arenas = new_arena();
        if (!usable_arenas) return std::malloc(n);
    }
    ArenaRecord* a = usable_arenas;
    PoolHeader* p;
    if (a->free_pools) {
        p = a->free_pools;
        a->free_pools = p->next_pool;
    } else {
        p = reinterpret_cast<PoolHeader*>(a->pool_cursor);
        p->arena_index = static_cast<uint32_t>(a - arena_vector);
        p->size_class = kNeverUsedClass;
        a->pool_cursor += kPoolSize;
    }
    if (--a->free_pool_count == 0) {
        usable_arenas = a->next_arena;
        if (usable_arenas) usable_arenas->prev_arena = nullptr;
        a->next_arena = a->prev_arena = nullptr;
    }
    PoolHeader* head = &usedpools[c];
    p->next_pool = p->prev_pool = head;
    head->next_pool = head->prev_pool = p;
    p->used_count = 1;
    if (p->size_class == c) {
        Block* b = p->free_head;
        p->free_head = b->next;
        return b;
    }
    uint32_t s = (c + 1) * 8;
    p->size_class = c;
    char* base = reinterpret_cast<char*>(p);
    Block* first = reinterpret_cast<Block*>(base + kPoolHeaderSize);
    p->free_head = reinterpret_cast<Block*>(base + kPoolHeaderSize + s);
    p->free_head->next = nullptr;
    p->next_offset = kPoolHeaderSize + 2 * s;
    p->max_next_offset = kPoolSize - s;
    return first;
}

// The pool's chain ran dry: cut the next never-used block, or retire the full pool.
[[gnu::noinline]] void pool_refill(PoolHeader* p, unsigned c) {
    if (p->next_offset <= p->max_next_offset) {
        p->free_head = reinterpret_cast<Block*>(reinterpret_cast<char*>(p) + p->next_offset);
        p->free_head->next = nullptr;
        p->next_offset += (c + 1) * 8;
        return;
    }
    p->next_pool->prev_pool = p->prev_pool;
    p->prev_pool->next_pool = p->next_pool;
}

// The pool just became empty: hand it to its arena, and the arena back to the system
// when all its pools are free.
[[gnu::noinline]] void pool_emptied(PoolHeader* p) {
    p->next_pool->prev_pool = p->prev_pool;
    p->prev_pool->next_pool = p->next_pool;
    ArenaRecord* a = &arena_vector[p->arena_index];
    p->next_pool = a->free_pools;
    a->free_pools = p;
    uint32_t f = ++a->free_pool_count;
    if (f == a->total_pool_count) {
        if (a->prev_arena) a->prev_arena->next_arena = a->next_arena;
        else usable_arenas = a->next_arena;
        if (a->next_arena) a->next_arena->prev_arena = a->prev_arena;
        unregister_arena(*a, p->arena_index);
        void* mem = reinterpret_cast<void*>(a->base);
        a->base = 0;
        a->next_arena = unused_arena_objects;
        a->prev_arena = nullptr;
        unused_arena_objects = a;
        --arenas_in_use;
        a->release(mem);
        return;
    }
    if (f == 1) {
        a->prev_arena = nullptr;
        a->next_arena = usable_arenas;
        if (usable_arenas) usable_arenas->prev_arena = a;
        usable_arenas = a;
        return;
    }
    ArenaRecord* next = a->next_arena;
    if (!next || next->free_pool_count >= f) return;
    // Keep usable_arenas sorted by free_pool_count: move a forward past the fuller ones.
    if (a->prev_arena) a->prev_arena->next_arena = next;
    else usable_arenas = next;
    next->prev_arena = a->prev_arena;
    ArenaRecord* before = next;
    while (before->next_arena && before->next_arena->free_pool_count < f) before = before->next_arena;
    a->next_arena = before->next_arena;
    a->prev_arena = before;
    if (before->next_arena) before->next_arena->prev_arena = a;
    before->next_arena = a;
}

}  // namespace

namespace zv::obmalloc {

// Under AddressSanitizer arenas come from malloc: its leak checker scans the heap for
// references but not anonymous maps, so every object that only an arena block refers to
// would count as leaked.
#if defined(__SANITIZE_ADDRESS__)
#define ZV_ARENAS_FROM_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZV_ARENAS_FROM_MALLOC 1
#endif
#endif

#if !defined(ZV_ARENAS_FROM_MALLOC)
namespace {

// Start-up fills its first arenas at once. Mapping them populated costs far less than the
// page fault that each of their pages would otherwise take on first touch; later arenas
// are mapped plainly, so a program never holds much memory it has not used.
constexpr int kPopulatedArenas = 2;
int populated_arenas = 0;

// A huge page backs 2 MiB aligned on 2 MiB with one translation entry instead of 512, and
// takes one fault instead of 512; the kernel gives them only to ranges marked for them.
constexpr size_t kHugePage = 2 * 1024 * 1024;

// A mapping of bytes (a multiple of the page size) starting on a huge-page boundary and
// marked for huge pages, or null.
void* map_huge_aligned(size_t bytes) {
    void* p = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto lo = reinterpret_cast<uintptr_t>(p);
    uintptr_t base = (lo + kHugePage - 1) & ~(uintptr_t)(kHugePage - 1);
    if (base > lo) munmap(p, base - lo);
    if (lo + kHugePage > base) munmap(reinterpret_cast<void*>(base + bytes), lo + kHugePage - base);
    (void)madvise(reinterpret_cast<void*>(base), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(base);
}

// Once the arenas hold this much, a new arena is cut from a span of eight backed by one
// huge page: the whole span is in memory from its first use, and the most that can be
// unused is less than a span, under 5% of what the heap already holds. A released arena
// is unmapped alone (the kernel splits the huge page); the span is not refilled.
constexpr size_t kHugeArenasFrom = 48 * 1024 * 1024;
uintptr_t span_next = 0;   // the next arena of the current span
uintptr_t span_end = 0;

void* span_arena() {
    if (span_next == span_end) {
        void* span = map_huge_aligned(kHugePage);
        if (!span) return nullptr;
        span_next = reinterpret_cast<uintptr_t>(span);
        span_end = span_next + kHugePage;
    }
    void* p = reinterpret_cast<void*>(span_next);
    span_next += kArenaSize;
    return p;
}

void* map_arena(size_t size) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (populated_arenas < kPopulatedArenas) {
        flags |= MAP_POPULATE;
        populated_arenas++;
    } else if (size == kArenaSize && arenas_in_use * kArenaSize >= kHugeArenasFrom) {
        return span_arena();
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void unmap_arena(void* p) { munmap(p, kArenaSize); }

}  // namespace
#endif

#if defined(ZV_ARENAS_FROM_MALLOC)
void* (*arena_source)(size_t) = std::malloc;
void (*arena_release)(void*) = std::free;
#else
void* (*arena_source)(size_t) = map_arena;
void (*arena_release)(void*) = unmap_arena;
#endif

// Start-up's larger blocks (type and module dict tables, dict records, code copies) come
// from malloc's heap. Its pages are populated here in one call instead of taking a page
// fault each on first touch: pieces under malloc's mmap threshold are taken from the top
// of the heap, the last one is shrunk in place to a small fence that stays allocated, and
// the others are freed behind it. Freed into malloc's bins rather than into the top chunk,
// the run is not trimmed away, and the blocks asked for next are split from it.
uintptr_t populate_heap_run(size_t piece, int pieces, void** fence, uintptr_t* end) {
#if !defined(ZV_ARENAS_FROM_MALLOC) && defined(__GLIBC__)
    constexpr int kMaxPieces = 8;
    if (pieces < 2 || pieces > kMaxPieces) return 0;
    void* p[kMaxPieces];
    int made = 0;
    for (; made < pieces; ++made)
        if (!(p[made] = std::malloc(piece))) break;
    uintptr_t lo = 0, hi = 0;
    if (made == pieces) {
        auto first = reinterpret_cast<uintptr_t>(p[0]);
        auto last = reinterpret_cast<uintptr_t>(p[made - 1]);
        // One run of the heap, in order: blocks of their own mapping or from earlier holes
        // would not be one.
        if (last > first && last - first < (piece + 64) * static_cast<size_t>(made - 1)) {
            *fence = std::realloc(p[made - 1], 16);
            if (!*fence) *fence = p[made - 1];
            if (*fence == p[made - 1]) {
                lo = (first + kPoolSize - 1) & ~(uintptr_t)(kPoolSize - 1);
                hi = last & ~(uintptr_t)(kPoolSize - 1);
            }
            --made;
        }
    }
    if (hi > lo && madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE) != 0) hi = lo;
    while (made > 0) std::free(p[--made]);
    if (hi <= lo) return 0;
    if (end) *end = hi;
    return lo;
#else
    (void)piece, (void)pieces, (void)fence, (void)end;
    return 0;
#endif
}

void reserve_startup_heap() {
    static void* fence = nullptr;
    if (!fence) (void)populate_heap_run(96 * 1024, 6, &fence, nullptr);
}

void populate_pages(const void* lo, const void* hi) {
    auto a = reinterpret_cast<uintptr_t>(lo) & ~(uintptr_t)(kPoolSize - 1);
    auto b = (reinterpret_cast<uintptr_t>(hi) + kPoolSize - 1) & ~(uintptr_t)(kPoolSize - 1);
    if (b > a) (void)madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);
}

// Start-up runs its deepest calls (the path search's buffers, nested imports) on stack
// pages nothing has touched yet; populating them in one call costs less than the page
// fault each would take.
void populate_stack_below(const void* frame, size_t bytes) {
    auto hi = reinterpret_cast<uintptr_t>(frame) & ~(uintptr_t)(kPoolSize - 1);
    if (hi < bytes + kPoolSize) return;
    // Below a thread's own stack lies its guard page: the call fails there, harmlessly.
    populate_pages(reinterpret_cast<const void*>(hi - bytes), reinterpret_cast<const void*>(hi));
}

// A table of a huge page or more gets a mapping of its own on a huge-page boundary: a
// table probed at random then needs one translation entry per 2 MiB instead of 512. Huge
// pages back only whole 2 MiB pieces inside the mapping, and a table is zeroed in full
// when made, so this holds no more memory than a block from malloc would.
void* table_alloc(size_t bytes) {
#if !defined(ZV_ARENAS_FROM_MALLOC)
    if (bytes >= kHugePage) {
        if (injected_failure()) return nullptr;
        return map_huge_aligned((bytes + kPoolSize - 1) & ~(kPoolSize - 1));   // reads as zeros
    }
#endif
    void* p = ZvMem_Malloc(bytes);
    if (p) std::memset(p, 0, bytes);
    return p;
}

void table_free(void* p, size_t bytes) {
#if !defined(ZV_ARENAS_FROM_MALLOC)
    if (bytes >= kHugePage) {
        if (p) munmap(p, (bytes + kPoolSize - 1) & ~(kPoolSize - 1));
        return;
    }
#endif
    ZvMem_Free(p);
}

size_t pool_block_size(const void* p) {
    if (!p || !arena_of(p)) return 0;
    return (pool_of(p)->size_class + 1) * 8;
}

uint32_t arena_pool_count(const void* p, uintptr_t* base) {
    ArenaRecord* a = arena_of(p);
    if (base) *base = a ? a->base : 0;
    return a ? a->total_pool_count : 0;
}

}  // namespace zv::obmalloc

extern "C" {

void* ZvObject_Malloc(size_t n) {
    if (injected_failure()) return nullptr;
    if (n - 1 < kSmallLimit) [[likely]] {
        unsigned c = static_cast<unsigned>((n - 1) >> 3);
        PoolHeader* head = &usedpools[c];
        PoolHeader* p = head->next_pool;
        if (p && p != head) [[likely]] {
            ++p->used_count;
            Block* b = p->free_head;
            p->free_head = b->next;
            if (!p->free_head) [[unlikely]] pool_refill(p, c);
            return b;
        }
        return malloc_from_new_pool(c, n);
    }
    if (n > static_cast<size_t>(ZV_SSIZE_T_MAX)) return nullptr;
    return std::malloc(n ? n : 1);
}

void ZvObject_Free(void* ptr) {
    if (!ptr) return;
    if (!arena_of(ptr)) [[unlikely]] {
        std::free(ptr);
        return;
    }
    PoolHeader* p = pool_of(ptr);
    Block* b = static_cast<Block*>(ptr);
    Block* old_head = p->free_head;
    b->next = old_head;
    p->free_head = b;
    if (!old_head) {
        // The pool was full: it goes to the front of its class list and serves next.
        --p->used_count;
        PoolHeader* head = &usedpools[p->size_class];
        p->next_pool = head->next_pool;
        p->prev_pool = head;
        head->next_pool->prev_pool = p;
        head->next_pool = p;
        return;
    }
    if (--p->used_count != 0) [[likely]] return;
    pool_emptied(p);
}

void* ZvObject_Realloc(void* ptr, size_t n) {
    if (!ptr) return ZvObject_Malloc(n);
    if (n > static_cast<size_t>(ZV_SSIZE_T_MAX)) return nullptr;
    if (arena_of(ptr)) {
        size_t s = (pool_of(ptr)->size_class + 1) * 8;
        if (n <= s && 4 * n > 3 * s) return ptr;
        void* fresh = ZvObject_Malloc(n);
        if (!fresh) return nullptr;
        std::memcpy(fresh, ptr, n < s ? n : s);
        ZvObject_Free(ptr);
        return fresh;
    }
    if (injected_failure()) return nullptr;
    if (n) return std::realloc(ptr, n);
    void* one = std::realloc(ptr, 1);
    return one ? one : ptr;
}

void* ZvMem_Malloc(size_t size) {
    if (size > static_cast<size_t>(ZV_SSIZE_T_MAX)) return nullptr;
    if (injected_failure()) return nullptr;
    return std::malloc(size ? size : 1);
}

void* ZvMem_Realloc(void* p, size_t size) {
    if (size > static_cast<size_t>(ZV_SSIZE_T_MAX)) return nullptr;
    if (injected_failure()) return nullptr;
    return std::realloc(p, size ? size : 1);
}

void ZvMem_Free(void* p) { std::free(p); }

int _ZvMem_FailNthAllocation(Zv_ssize_t n) {
#ifdef ZV_TESTING
    fail_countdown = n > 0 ? n : 0;
    return 1;
#else
    (void)n;
    return 0;
#endif
}

Zv_ssize_t _ZvMem_PendingFailure(void) {
#ifdef ZV_TESTING
    return fail_countdown;
#else
    return 0;
#endif
}

void _ZvObject_AllocatorStats(ZvAllocatorStats* out) {
    out->arenas_in_use = arenas_in_use;
    out->arena_slots = maxarenas;
    size_t blocks = 0;
    for (uint32_t i = 0; i < maxarenas; ++i) {
        const ArenaRecord& a = arena_vector[i];
        if (!a.base) continue;
        uintptr_t first = (a.base + kPoolSize - 1) & ~(uintptr_t)(kPoolSize - 1);
        for (uintptr_t pool = first; pool < a.pool_cursor; pool += kPoolSize)
            blocks += reinterpret_cast<PoolHeader*>(pool)->used_count;
    }
    out->blocks_in_use = blocks;
}

size_t _ZvObject_PoolBlockSize(const void* p) { return zv::obmalloc::pool_block_size(p); }

}  // extern "C"
