/* Placeholder for the range family of the extension interface; filled in by its own work. */
#ifndef ZV_RANGE_H
#define ZV_RANGE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_RANGE_H */
