/* The cycle collector: allocation of collected objects, tracking, the three generations
 * and the full collection run at shutdown. */
#ifndef ZV_GC_H
#define ZV_GC_H

#include "zv_object.h"

ZV_BEGIN_DECLS

/* One generation: a circular list of tracked objects, its threshold and its count. */
typedef struct ZvGCGeneration {
    ZvGCHeader head;
    int threshold;
    int count;
} ZvGCGeneration;

#define ZV_GC_NUM_GENERATIONS 3

/* List head of generation 0; code that tracks objects inline appends there. */
ZV_API extern ZvGCHeader *_ZvGC_generation0;

ZV_API void *_ZvObject_GC_Malloc(size_t size);
ZV_API ZvObject *_ZvObject_GC_New(ZvTypeInstance *type);
ZV_API ZvVarSizeObject *_ZvObject_GC_NewVar(ZvTypeInstance *type, Zv_ssize_t n);
ZV_API ZvVarSizeObject *_ZvObject_GC_Resize(ZvVarSizeObject *o, Zv_ssize_t n);
ZV_API void ZvObject_GC_Track(void *o);
ZV_API void _ZvObject_GC_Track(ZvObject *o);
ZV_API void ZvObject_GC_UnTrack(void *o);
ZV_API void _ZvObject_GC_UnTrack(ZvObject *o);
ZV_API void ZvObject_GC_Del(void *o);
ZV_API void _ZvObject_GC_Del(ZvObject *o);
/* A full collection; the number of unreachable objects found (0 while one runs). */
ZV_API Zv_ssize_t ZvGC_Collect(void);
ZV_API void _ZvGC_Dump(ZvGCHeader *g);

#define ZvObject_GC_New(T, type) ((T *)_ZvObject_GC_New(type))
#define ZvObject_GC_NewVar(T, type, n) ((T *)_ZvObject_GC_NewVar((type), (n)))
#define ZvObject_GC_Resize(T, o, n) ((T *)_ZvObject_GC_Resize((ZvVarSizeObject *)(o), (n)))

/* Does the object take part in collection (flag, then the per-instance hook)? */
#define ZvObject_IS_COLLECTED(o)                                          \
    (ZvType_IS_COLLECTED(Zv_TYPE(o)) &&                                   \
     (Zv_TYPE(o)->tp_is_collected == NULL || Zv_TYPE(o)->tp_is_collected((ZvObject *)(o))))

#define _ZvObject_GC_IS_TRACKED(o) (ZV_AS_GC(o)->refs != ZV_GC_UNTRACKED)

/* Inline tracking for constructors that know the object is untracked. */
#define _ZvObject_GC_TRACK(o)                                             \
    do {                                                                  \
        ZvGCHeader *zv_g_ = ZV_AS_GC(o);                                  \
        zv_g_->refs = ZV_GC_REACHABLE;                                    \
        zv_g_->next = _ZvGC_generation0;                                  \
        zv_g_->prev = _ZvGC_generation0->prev;                            \
        zv_g_->prev->next = zv_g_;                                        \
        _ZvGC_generation0->prev = zv_g_;                                  \
    } while (0)

#define _ZvObject_GC_UNTRACK(o)                                           \
    do {                                                                  \
        ZvGCHeader *zv_g_ = ZV_AS_GC(o);                                  \
        zv_g_->refs = ZV_GC_UNTRACKED;                                    \
        zv_g_->prev->next = zv_g_->next;                                  \
        zv_g_->next->prev = zv_g_->prev;                                  \
        zv_g_->next = NULL;                                               \
    } while (0)

/* For visit slots: hands each non-NULL reference to the visitor, stopping on non-zero. */
#define Zv_VISIT(op)                                                      \
    do {                                                                  \
        if (op) {                                                         \
            int zv_vret_ = visit((ZvObject *)(op), arg);                  \
            if (zv_vret_) return zv_vret_;                                \
        }                                                                 \
    } while (0)

/* Debug flags of the gc module. */
#define ZV_GC_DEBUG_STATS         1
#define ZV_GC_DEBUG_COLLECTABLE   2
#define ZV_GC_DEBUG_UNCOLLECTABLE 4
#define ZV_GC_DEBUG_SAVEALL       32
#define ZV_GC_DEBUG_LEAK          (ZV_GC_DEBUG_COLLECTABLE | ZV_GC_DEBUG_UNCOLLECTABLE | ZV_GC_DEBUG_SAVEALL)

ZV_END_DECLS

#endif /* ZV_GC_H */
