/* The wrapping iterators: enumerate, reversed and the callable iterator (the sequence
 * iterator is declared with the iteration protocol). */
#ifndef ZV_ITER_H
#define ZV_ITER_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_API extern ZvTypeInstance ZvEnum_Type;
ZV_API extern ZvTypeInstance ZvReversed_Type;

/* Calls callable() until it returns a value equal to sentinel (or raises StopIteration). */
typedef struct ZvCallIterInstance {
    ZvObject ob_base;
    ZvObject *callable; /* both NULL once exhausted */
    ZvObject *sentinel;
} ZvCallIterInstance;
ZV_API extern ZvTypeInstance ZvCallIter_Type;
#define ZvCallIter_Check(o) (Zv_TYPE(o) == &ZvCallIter_Type)
ZV_API ZvObject *ZvCallIter_New(ZvObject *callable, ZvObject *sentinel);

ZV_END_DECLS

#endif /* ZV_ITER_H */
