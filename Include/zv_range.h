/* range: an immutable arithmetic progression of ints of any size, with a fast iterator
 * over C longs and a general one over int objects. */
#ifndef ZV_RANGE_H
#define ZV_RANGE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

typedef struct ZvRangeInstance {
    ZvObject ob_base;
    ZvObject *start; /* ints; step is never 0 */
    ZvObject *stop;
    ZvObject *step;
} ZvRangeInstance;

ZV_API extern ZvTypeInstance ZvRange_Type;
ZV_API extern ZvTypeInstance ZvRangeIter_Type;
ZV_API extern ZvTypeInstance ZvLongRangeIter_Type;

#define ZvRange_Check(o) (Zv_TYPE(o) == &ZvRange_Type)

ZV_END_DECLS

#endif /* ZV_RANGE_H */
