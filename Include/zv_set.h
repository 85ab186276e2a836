/* The set and frozenset: one record over a hash table of keys and their hashes. */
#ifndef ZV_SET_H
#define ZV_SET_H

#include "zv_object.h"

ZV_BEGIN_DECLS

/* A slot: empty (key NULL), active, or deleted (key is the set's private marker). */
typedef struct ZvSetEntry {
    Zv_hash_t hash;
    ZvObject *key;
} ZvSetEntry;

#define ZV_SET_MINSIZE 8

typedef struct ZvSetInstance ZvSetInstance;
struct ZvSetInstance {
    ZvObject ob_base;
    Zv_ssize_t fill; /* active + deleted slots */
    Zv_ssize_t used; /* active slots: the length */
    Zv_ssize_t mask; /* table size - 1; a power of two, at least 8 */
    ZvSetEntry *table;
    ZvSetEntry *(*lookup)(ZvSetInstance *so, ZvObject *key, Zv_hash_t hash);
    ZvSetEntry small_table[ZV_SET_MINSIZE];
    Zv_hash_t hash;      /* a frozenset's cached hash, -1 until computed */
    ZvObject *weak_refs; /* head of the weak-reference list */
};

typedef struct ZvSetIterInstance {
    ZvObject ob_base;
    ZvSetInstance *set;       /* NULL once exhausted */
    Zv_ssize_t expected_used; /* -1 after a size change */
    Zv_ssize_t index;
    Zv_ssize_t remaining;
} ZvSetIterInstance;

ZV_API extern ZvTypeInstance ZvSet_Type;
ZV_API extern ZvTypeInstance ZvFrozenSet_Type;
ZV_API extern ZvTypeInstance ZvSetIter_Type;

#define ZvFrozenSet_CheckExact(o) (Zv_TYPE(o) == &ZvFrozenSet_Type)
#define ZvAnySet_CheckExact(o) (Zv_TYPE(o) == &ZvSet_Type || Zv_TYPE(o) == &ZvFrozenSet_Type)
#define ZvAnySet_Check(o)                                                                  \
    (ZvAnySet_CheckExact(o) || ZvType_IsSubtype(Zv_TYPE(o), &ZvSet_Type) ||                \
     ZvType_IsSubtype(Zv_TYPE(o), &ZvFrozenSet_Type))
#define ZvSet_Check(o) (Zv_TYPE(o) == &ZvSet_Type || ZvType_IsSubtype(Zv_TYPE(o), &ZvSet_Type))
#define ZvFrozenSet_Check(o) \
    (Zv_TYPE(o) == &ZvFrozenSet_Type || ZvType_IsSubtype(Zv_TYPE(o), &ZvFrozenSet_Type))

ZV_API ZvObject *ZvSet_New(ZvObject *iterable);
ZV_API ZvObject *ZvFrozenSet_New(ZvObject *iterable);
ZV_API Zv_ssize_t ZvSet_Size(ZvObject *anyset);
ZV_API int ZvSet_Clear(ZvObject *set);
ZV_API int ZvSet_Contains(ZvObject *anyset, ZvObject *key);
ZV_API int ZvSet_Discard(ZvObject *set, ZvObject *key);
ZV_API int ZvSet_Add(ZvObject *set, ZvObject *key);
ZV_API int _ZvSet_NextEntry(ZvObject *set, Zv_ssize_t *pos, ZvObject **key, Zv_hash_t *hash);
ZV_API ZvObject *ZvSet_Pop(ZvObject *set);
ZV_API int _ZvSet_Update(ZvObject *set, ZvObject *iterable);
ZV_API void ZvSet_Fini(void);

ZV_END_DECLS

#endif /* ZV_SET_H */
