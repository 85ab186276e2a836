/* Placeholder for the iter family of the extension interface; filled in by its own work. */
#ifndef ZV_ITER_H
#define ZV_ITER_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_ITER_H */
