/* Placeholder for the gc family of the extension interface; filled in by its own work. */
#ifndef ZV_GC_H
#define ZV_GC_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_GC_H */
