// Weak stand-ins for the collector and container calls until their definitions land.
// Each fails politely; the strong definitions override them at link time.
#include "zelvan.h"

#define ZV_WEAK extern "C" __attribute__((weak))

// Collector.
ZV_WEAK ZvGCHeader *_ZvGC_generation0 = nullptr;
ZV_WEAK void *_ZvObject_GC_Malloc(size_t) { return nullptr; }
ZV_WEAK ZvObject *_ZvObject_GC_New(ZvTypeInstance *) { return nullptr; }
ZV_WEAK ZvVarSizeObject *_ZvObject_GC_NewVar(ZvTypeInstance *, Zv_ssize_t) { return nullptr; }
ZV_WEAK ZvVarSizeObject *_ZvObject_GC_Resize(ZvVarSizeObject *, Zv_ssize_t) { return nullptr; }
ZV_WEAK void ZvObject_GC_Track(void *) {}
ZV_WEAK void _ZvObject_GC_Track(ZvObject *) {}
ZV_WEAK void ZvObject_GC_UnTrack(void *) {}
ZV_WEAK void _ZvObject_GC_UnTrack(ZvObject *) {}
ZV_WEAK void ZvObject_GC_Del(void *) {}
ZV_WEAK void _ZvObject_GC_Del(ZvObject *) {}
ZV_WEAK Zv_ssize_t ZvGC_Collect(void) { return 0; }
ZV_WEAK void _ZvGC_Dump(ZvGCHeader *) {}

// Tuple.
ZV_WEAK ZvTypeInstance ZvTuple_Type = {};
ZV_WEAK ZvTypeInstance ZvTupleIter_Type = {};
ZV_WEAK ZvObject *ZvTuple_New(Zv_ssize_t) { return nullptr; }
ZV_WEAK Zv_ssize_t ZvTuple_Size(ZvObject *) { return -1; }
ZV_WEAK ZvObject *ZvTuple_GetItem(ZvObject *, Zv_ssize_t) { return nullptr; }
ZV_WEAK int ZvTuple_SetItem(ZvObject *, Zv_ssize_t, ZvObject *) { return -1; }
ZV_WEAK ZvObject *ZvTuple_GetSlice(ZvObject *, Zv_ssize_t, Zv_ssize_t) { return nullptr; }
ZV_WEAK ZvObject *ZvTuple_Pack(Zv_ssize_t, ...) { return nullptr; }
ZV_WEAK int _ZvTuple_Resize(ZvObject **, Zv_ssize_t) { return -1; }
ZV_WEAK void _ZvTuple_MaybeUntrack(ZvObject *) {}
ZV_WEAK int ZvTuple_ClearFreeList(void) { return 0; }
ZV_WEAK void ZvTuple_Fini(void) {}

// List.
ZV_WEAK ZvTypeInstance ZvList_Type = {};
ZV_WEAK ZvTypeInstance ZvListIter_Type = {};
ZV_WEAK ZvTypeInstance ZvListRevIter_Type = {};
ZV_WEAK ZvObject *ZvList_New(Zv_ssize_t) { return nullptr; }
ZV_WEAK Zv_ssize_t ZvList_Size(ZvObject *) { return -1; }
ZV_WEAK ZvObject *ZvList_GetItem(ZvObject *, Zv_ssize_t) { return nullptr; }
ZV_WEAK int ZvList_SetItem(ZvObject *, Zv_ssize_t, ZvObject *) { return -1; }
ZV_WEAK int ZvList_Insert(ZvObject *, Zv_ssize_t, ZvObject *) { return -1; }
ZV_WEAK int ZvList_Append(ZvObject *, ZvObject *) { return -1; }
ZV_WEAK ZvObject *ZvList_GetSlice(ZvObject *, Zv_ssize_t, Zv_ssize_t) { return nullptr; }
ZV_WEAK int ZvList_SetSlice(ZvObject *, Zv_ssize_t, Zv_ssize_t, ZvObject *) { return -1; }
ZV_WEAK int ZvList_Sort(ZvObject *) { return -1; }
ZV_WEAK int ZvList_Reverse(ZvObject *) { return -1; }
ZV_WEAK ZvObject *ZvList_AsTuple(ZvObject *) { return nullptr; }
ZV_WEAK ZvObject *_ZvList_Extend(ZvObject *, ZvObject *) { return nullptr; }
ZV_WEAK void ZvList_Fini(void) {}

// Dict.
ZV_WEAK ZvTypeInstance ZvDict_Type = {};
ZV_WEAK ZvObject *ZvDict_New(void) { return nullptr; }
ZV_WEAK ZvObject *_ZvDict_NewPresized(Zv_ssize_t) { return nullptr; }
ZV_WEAK ZvObject *ZvDict_GetItem(ZvObject *, ZvObject *) { return nullptr; }
ZV_WEAK ZvObject *ZvDict_GetItemWithError(ZvObject *, ZvObject *) { return nullptr; }
ZV_WEAK int ZvDict_SetItem(ZvObject *, ZvObject *, ZvObject *) { return -1; }
ZV_WEAK int ZvDict_DelItem(ZvObject *, ZvObject *) { return -1; }
ZV_WEAK void ZvDict_Clear(ZvObject *) {}
ZV_WEAK int ZvDict_Next(ZvObject *, Zv_ssize_t *, ZvObject **, ZvObject **) { return 0; }
ZV_WEAK int _ZvDict_Next(ZvObject *, Zv_ssize_t *, ZvObject **, ZvObject **, Zv_hash_t *) { return 0; }
ZV_WEAK Zv_ssize_t ZvDict_Size(ZvObject *) { return -1; }
ZV_WEAK ZvObject *ZvDict_Keys(ZvObject *) { return nullptr; }
ZV_WEAK ZvObject *ZvDict_Values(ZvObject *) { return nullptr; }
ZV_WEAK ZvObject *ZvDict_Items(ZvObject *) { return nullptr; }
ZV_WEAK int ZvDict_Contains(ZvObject *, ZvObject *) { return -1; }
ZV_WEAK int _ZvDict_Contains(ZvObject *, ZvObject *, Zv_hash_t) { return -1; }
ZV_WEAK ZvObject *ZvDict_GetItemString(ZvObject *, const char *) { return nullptr; }
ZV_WEAK int ZvDict_SetItemString(ZvObject *, const char *, ZvObject *) { return -1; }
ZV_WEAK int ZvDict_DelItemString(ZvObject *, const char *) { return -1; }
ZV_WEAK void _ZvDict_MaybeUntrack(ZvObject *) {}
ZV_WEAK void ZvDict_Fini(void) {}
ZV_WEAK int ZvDict_Merge(ZvObject *, ZvObject *, int) { return -1; }
ZV_WEAK int ZvDict_Update(ZvObject *, ZvObject *) { return -1; }
ZV_WEAK int ZvDict_MergeFromSeq2(ZvObject *, ZvObject *, int) { return -1; }
ZV_WEAK ZvObject *ZvDict_Copy(ZvObject *) { return nullptr; }

// Slice.
ZV_WEAK ZvTypeInstance ZvSlice_Type = {};
ZV_WEAK ZvObject *ZvSlice_New(ZvObject *, ZvObject *, ZvObject *) { return nullptr; }
ZV_WEAK ZvObject *_ZvSlice_FromIndices(Zv_ssize_t, Zv_ssize_t) { return nullptr; }
ZV_WEAK int ZvSlice_GetIndices(ZvObject *, Zv_ssize_t, Zv_ssize_t *, Zv_ssize_t *, Zv_ssize_t *) { return -1; }
ZV_WEAK int ZvSlice_GetIndicesEx(ZvObject *, Zv_ssize_t, Zv_ssize_t *, Zv_ssize_t *, Zv_ssize_t *,
                                 Zv_ssize_t *) { return -1; }
