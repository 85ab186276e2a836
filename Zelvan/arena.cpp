// The compilation arena: large blocks handed out by bumping an offset, a list of the
// objects it owns, and the AST sequences allocated from it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zelvan.h"
#include "zv_arena.h"

namespace {

// Least space a block is given. A request whose rounded size is above 8192 bytes gets a block of
// just that size, so large allocations need no separate path.
constexpr size_t kBlockSize = 8192;
constexpr size_t kAlign = 8;

// The usable space starts right after the header, so a header size that is a multiple of kAlign
// keeps the space as well aligned as the block itself.
static_assert(sizeof(ZvArenaBlock) == 32, "the block header is four words");

// Works because kAlign is a power of two: 13 becomes (13 + 7) & ~7 = 16, and 16 stays 16.
constexpr size_t round_up(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

ZvArenaBlock* block_new(size_t size) {
    auto* b = static_cast<ZvArenaBlock*>(std::malloc(sizeof(ZvArenaBlock) + size));
    if (!b) return nullptr;
    b->size = size;
    b->next = nullptr;
    b->base = b + 1;
    uintptr_t base = reinterpret_cast<uintptr_t>(b->base);
    b->offset = round_up(base) - base;
    return b;
}

void block_free(ZvArenaBlock* b) {
    while (b) {
        ZvArenaBlock* next = b->next;
        std::free(b);
        b = next;
    }
}

// Must be given the last block of the chain, because linking a new block overwrites b->next. What
// is left in the old block stays unused.
void* block_alloc(ZvArenaBlock* b, size_t size) {
    size = round_up(size);
    if (b->offset + size > b->size) {
        ZvArenaBlock* nb = block_new(size > kBlockSize ? size : kBlockSize);
        if (!nb) return nullptr;
        b->next = nb;
        b = nb;
    }
    void* p = static_cast<char*>(b->base) + b->offset;
    b->offset += size;
    return p;
}

}  // namespace

extern "C" {

ZV_API ZvArena* ZvArena_New(void) {
    auto* arena = static_cast<ZvArena*>(std::malloc(sizeof(ZvArena)));
    if (!arena) return reinterpret_cast<ZvArena*>(ZvErr_NoMemory());
    arena->head = block_new(kBlockSize);
    arena->current = arena->head;
    if (!arena->head) {
        std::free(arena);
        return reinterpret_cast<ZvArena*>(ZvErr_NoMemory());
    }
    arena->objects = ZvList_New(0);
    if (!arena->objects) {
        block_free(arena->head);
        std::free(arena);
        return reinterpret_cast<ZvArena*>(ZvErr_NoMemory());
    }
    return arena;
}

ZV_API void ZvArena_Free(ZvArena* arena) {
    if (!arena) return;
    block_free(arena->head);
    // Emptying the list releases the arena's references before the list itself goes.
    ZvList_SetSlice(arena->objects, 0, ZvList_Size(arena->objects), nullptr);
    Zv_DECREF(arena->objects);
    std::free(arena);
}

ZV_API void* ZvArena_Malloc(ZvArena* arena, size_t size) {
    void* p = block_alloc(arena->current, size);
    if (!p) return ZvErr_NoMemory();
    // block_alloc cannot reach the arena, so a block it linked shows up here as current->next and
    // becomes the place for later requests.
    if (arena->current->next) arena->current = arena->current->next;
    return p;
}

// On success the list's reference replaces the caller's, so the object lives as long as the arena.
// On failure the caller still owns obj and must release it.
ZV_API int ZvArena_AddZvObject(ZvArena* arena, ZvObject* obj) {
    int r = ZvList_Append(arena->objects, obj);
    if (r >= 0) Zv_DECREF(obj);
    return r;
}

ZV_API asdl_seq* asdl_seq_new(int n, ZvArena* arena) {
    // Both kinds take 16 bytes for up to one element and 8 more for each further one.
    if (n < 0 || static_cast<size_t>(n) > (SIZE_MAX - 16) / sizeof(void*)) {
        ZvErr_NoMemory();
        return nullptr;
    }
    // Three elements take 16 + 8 * 2 = 32 bytes, header included.
    size_t size = n == 0 ? 16 : 16 + sizeof(void*) * static_cast<size_t>(n - 1);
    auto* seq = static_cast<asdl_seq*>(ZvArena_Malloc(arena, size));
    if (!seq) return nullptr;
    std::memset(seq, 0, size);
    seq->size = n;
    return seq;
}

ZV_API asdl_int_seq* asdl_int_seq_new(int n, ZvArena* arena) {
    if (n < 0 || static_cast<size_t>(n) > (SIZE_MAX - 16) / sizeof(void*)) {
        ZvErr_NoMemory();
        return nullptr;
    }
    size_t size = n == 0 ? 16 : 16 + sizeof(void*) * static_cast<size_t>(n - 1);
    auto* seq = static_cast<asdl_int_seq*>(ZvArena_Malloc(arena, size));
    if (!seq) return nullptr;
    std::memset(seq, 0, size);
    seq->size = n;
    return seq;
}

}  // extern "C"
