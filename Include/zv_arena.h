/* The arena of one compilation: every AST record and sequence is bump-allocated from its
 * blocks, and the objects those records point to are owned by it; all of it is released
 * at once. The AST sequences (pointer and int) live here too. */
#ifndef ZV_ARENA_H
#define ZV_ARENA_H

#include <stddef.h>
#include "zv_object.h"

ZV_BEGIN_DECLS

/* Header and data share one C-allocator block; the data starts right after the header. */
typedef struct ZvArenaBlock {
    size_t size;                /* usable bytes of the data area */
    size_t offset;              /* next free byte of the data area */
    struct ZvArenaBlock *next;
    void *base;                 /* start of the data area */
} ZvArenaBlock;

typedef struct ZvArena {
    ZvArenaBlock *head;
    ZvArenaBlock *current;      /* where allocations come from */
    ZvObject *objects;          /* list of the objects the arena owns */
} ZvArena;

/* NULL with MemoryError. */
ZV_API ZvArena *ZvArena_New(void);
ZV_API void ZvArena_Free(ZvArena *arena);
/* size bytes, 8-byte aligned, valid until the arena is freed; NULL with MemoryError. */
ZV_API void *ZvArena_Malloc(ZvArena *arena, size_t size);
/* Takes over the caller's reference on success (0); -1 leaves it with the caller. */
ZV_API int ZvArena_AddZvObject(ZvArena *arena, ZvObject *obj);

/* A count followed by the elements, zero-filled. Pointer elements start 8 bytes in. */
typedef struct asdl_seq {
    int size;
    void *elements[1];
} asdl_seq;

typedef struct asdl_int_seq {
    int size;
    int elements[1];
} asdl_int_seq;

/* NULL with MemoryError for a negative or too large count, or when the arena fails. */
ZV_API asdl_seq *asdl_seq_new(int n, ZvArena *arena);
ZV_API asdl_int_seq *asdl_int_seq_new(int n, ZvArena *arena);

#define asdl_seq_GET(S, I)    ((S)->elements[(I)])
#define asdl_seq_SET(S, I, V) ((S)->elements[(I)] = (V))
#define asdl_seq_LEN(S)       ((S) == NULL ? 0 : (S)->size)

ZV_END_DECLS

#endif /* ZV_ARENA_H */
