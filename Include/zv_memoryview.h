/* Placeholder for the memoryview family of the extension interface; filled in by its own work. */
#ifndef ZV_MEMORYVIEW_H
#define ZV_MEMORYVIEW_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_MEMORYVIEW_H */
