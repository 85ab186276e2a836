/* Raw memory: the system allocator wrappers (ZvMem_*) and the small-object allocator
 * (ZvObject_Malloc family). None of these raise: a failed request returns NULL and the
 * caller reports MemoryError (ZvErr_NoMemory). */
#ifndef ZV_MEM_H
#define ZV_MEM_H

#include "zv_object.h"

ZV_BEGIN_DECLS

/* The C library allocator with two rules: a size above ZV_SSIZE_T_MAX gives NULL, and a
 * size of 0 is served as 1 byte (so a successful call never returns NULL). */
ZV_API void *ZvMem_Malloc(size_t size);
ZV_API void *ZvMem_Realloc(void *p, size_t size);
ZV_API void ZvMem_Free(void *p);

/* Typed helpers with an overflow-checked element count; NULL on overflow. */
#define ZvMem_New(type, n)                                                   \
    ((size_t)(n) > (size_t)ZV_SSIZE_T_MAX / sizeof(type)                     \
         ? (type *)NULL : (type *)ZvMem_Malloc((size_t)(n) * sizeof(type)))
#define ZvMem_Resize(p, type, n)                                             \
    ((size_t)(n) > (size_t)ZV_SSIZE_T_MAX / sizeof(type)                     \
         ? (type *)NULL : (type *)ZvMem_Realloc((p), (size_t)(n) * sizeof(type)))

/* The small-object allocator: requests of 1..256 bytes come from pools of fixed-size
 * blocks (8-byte granularity) inside 256 KiB arenas; anything else goes to malloc.
 * ZvObject_Free also accepts any block from the C library's malloc. Callers hold the
 * global interpreter lock. */
ZV_API void *ZvObject_Malloc(size_t size);
ZV_API void *ZvObject_Realloc(void *p, size_t size);
ZV_API void ZvObject_Free(void *p);

/* Test hooks. In a ZV_TESTING build the n-th allocation from now (counting every
 * ZvMem_* and ZvObject_* allocation or resize, n >= 1) fails as if memory were exhausted;
 * n = 0 disarms. Returns 1 when armed, 0 when the build has no injection. */
ZV_API int _ZvMem_FailNthAllocation(Zv_ssize_t n);
/* Allocations still to go before the armed failure fires (0 when disarmed or fired). */
ZV_API Zv_ssize_t _ZvMem_PendingFailure(void);

/* Statistics of the small-object allocator, for tests and diagnostics. */
typedef struct ZvAllocatorStats {
    size_t arenas_in_use;     /* arenas currently held from malloc */
    size_t arena_slots;       /* length of the arena vector */
    size_t blocks_in_use;     /* pool blocks currently handed out */
} ZvAllocatorStats;
ZV_API void _ZvObject_AllocatorStats(ZvAllocatorStats *out);
/* Size-class block size of a pool block, or 0 for a block the pools do not own. */
ZV_API size_t _ZvObject_PoolBlockSize(const void *p);

ZV_END_DECLS

#endif /* ZV_MEM_H */
