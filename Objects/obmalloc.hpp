// Internals of the small-object allocator shared with its tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zv::obmalloc {

inline constexpr size_t kArenaSize = 256 * 1024;
inline constexpr size_t kPoolSize = 4096;
inline constexpr size_t kPoolHeaderSize = 48;
inline constexpr size_t kSmallLimit = 256;      // largest request served from a pool
inline constexpr unsigned kClassCount = kSmallLimit / 8;
inline constexpr uint32_t kNeverUsedClass = 0xFFFF;

// Where arenas come from and go to (malloc and free). Tests swap these to get aligned
// or misaligned arenas, or none; each arena remembers the release function it was
// made with.
extern void* (*arena_source)(size_t);
extern void (*arena_release)(void*);

// Block size of the pool holding p, or 0 when p is not in an arena.
size_t pool_block_size(const void* p);
// Populates a run of heap pages (see obmalloc.cpp): its start, with *end its end, or 0
// when nothing was populated (always under the sanitizers, whose malloc is their own).
uintptr_t populate_heap_run(size_t piece, int pieces, void** fence, uintptr_t* end);
// The run start-up takes its larger blocks from, populated once.
void reserve_startup_heap();
// Populates the pages that [lo, hi) touches, in one call; pages already present stay as
// they are, and a range that is not all mapped is populated only up to the gap.
void populate_pages(const void* lo, const void* hi);
// Populates the stack pages within bytes below frame (page-aligned; a range the stack
// does not cover is left alone).
void populate_stack_below(const void* frame, size_t bytes);
// A zeroed block of bytes for a hash table (null when memory ran out), and its release,
// given the same size.
void* table_alloc(size_t bytes);
void table_free(void* p, size_t bytes);
// Pool count (63 or 64) and base of the arena holding p; 0 when p is not in one.
uint32_t arena_pool_count(const void* p, uintptr_t* base = nullptr);

}  // namespace zv::obmalloc
