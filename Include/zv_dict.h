/* The dict: an open-addressing hash table with a probe sequence driven by the full hash. */
#ifndef ZV_DICT_H
#define ZV_DICT_H

#include "zv_object.h"

ZV_BEGIN_DECLS

/* A slot: empty (key NULL), active (key and value), or deleted (key is the private
 * deleted-slot marker, value NULL). */
typedef struct ZvDictEntry {
    Zv_hash_t hash;
    ZvObject *key;
    ZvObject *value;
} ZvDictEntry;

#define ZV_DICT_MINSIZE 8

typedef struct ZvDictInstance ZvDictInstance;
struct ZvDictInstance {
    ZvObject ob_base;
    Zv_ssize_t fill; /* active + deleted slots */
    Zv_ssize_t used; /* active slots: the length */
    Zv_ssize_t mask; /* table size - 1; the size is a power of two, at least 8 */
    ZvDictEntry *table;
    ZvDictEntry *(*lookup)(ZvDictInstance *d, ZvObject *key, Zv_hash_t hash);
    ZvDictEntry small_table[ZV_DICT_MINSIZE];
};

ZV_API extern ZvTypeInstance ZvDict_Type;

/* Iterators over keys, values or items. */
typedef struct ZvDictIterInstance {
    ZvObject ob_base;
    ZvDictInstance *dict;      /* NULL once exhausted */
    Zv_ssize_t expected_used;  /* the dict's used at creation; -1 after a size change */
    Zv_ssize_t index;          /* next slot to examine */
    ZvObject *result;          /* item iterators: a 2-tuple kept for reuse */
    Zv_ssize_t remaining;
} ZvDictIterInstance;

/* The live views returned by keys(), items() and values(). */
typedef struct ZvDictViewInstance {
    ZvObject ob_base;
    ZvDictInstance *dict;
} ZvDictViewInstance;

ZV_API extern ZvTypeInstance ZvDictIterKey_Type;
ZV_API extern ZvTypeInstance ZvDictIterValue_Type;
ZV_API extern ZvTypeInstance ZvDictIterItem_Type;
ZV_API extern ZvTypeInstance ZvDictKeys_Type;
ZV_API extern ZvTypeInstance ZvDictItems_Type;
ZV_API extern ZvTypeInstance ZvDictValues_Type;

#define ZvDictKeys_Check(o) (Zv_TYPE(o) == &ZvDictKeys_Type)
#define ZvDictItems_Check(o) (Zv_TYPE(o) == &ZvDictItems_Type)
#define ZvDictValues_Check(o) (Zv_TYPE(o) == &ZvDictValues_Type)
#define ZvDictViewSet_Check(o) (ZvDictKeys_Check(o) || ZvDictItems_Check(o))

#define ZvDict_Check(o) ZvType_FastSubclass(Zv_TYPE(o), ZV_TYPE_DICT_SUBCLASS)
#define ZvDict_CheckExact(o) (Zv_TYPE(o) == &ZvDict_Type)

ZV_API ZvObject *ZvDict_New(void);
ZV_API ZvObject *_ZvDict_NewPresized(Zv_ssize_t n);
ZV_API ZvObject *ZvDict_GetItem(ZvObject *d, ZvObject *key);          /* borrowed, never raises */
ZV_API ZvObject *ZvDict_GetItemWithError(ZvObject *d, ZvObject *key); /* borrowed */
ZV_API int ZvDict_SetItem(ZvObject *d, ZvObject *key, ZvObject *value);
ZV_API int ZvDict_DelItem(ZvObject *d, ZvObject *key);
ZV_API void ZvDict_Clear(ZvObject *d);
ZV_API int ZvDict_Next(ZvObject *d, Zv_ssize_t *pos, ZvObject **key, ZvObject **value);
ZV_API int _ZvDict_Next(ZvObject *d, Zv_ssize_t *pos, ZvObject **key, ZvObject **value,
                        Zv_hash_t *hash);
ZV_API Zv_ssize_t ZvDict_Size(ZvObject *d);
ZV_API ZvObject *ZvDict_Keys(ZvObject *d);
ZV_API ZvObject *ZvDict_Values(ZvObject *d);
ZV_API ZvObject *ZvDict_Items(ZvObject *d);
ZV_API int ZvDict_Contains(ZvObject *d, ZvObject *key);
ZV_API int _ZvDict_Contains(ZvObject *d, ZvObject *key, Zv_hash_t hash);
ZV_API ZvObject *ZvDict_GetItemString(ZvObject *d, const char *key); /* borrowed */
ZV_API int ZvDict_SetItemString(ZvObject *d, const char *key, ZvObject *value);
ZV_API int ZvDict_DelItemString(ZvObject *d, const char *key);
ZV_API void _ZvDict_MaybeUntrack(ZvObject *o);
ZV_API void ZvDict_Fini(void);

/* Merging and copying (the dict type's own calls). */
ZV_API int ZvDict_Merge(ZvObject *a, ZvObject *b, int override);
ZV_API int ZvDict_Update(ZvObject *a, ZvObject *b);
ZV_API int ZvDict_MergeFromSeq2(ZvObject *d, ZvObject *seq, int override);
ZV_API ZvObject *ZvDict_Copy(ZvObject *d);

ZV_END_DECLS

#endif /* ZV_DICT_H */
