/* Placeholder for the slice family of the extension interface; filled in by its own work. */
#ifndef ZV_SLICE_H
#define ZV_SLICE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_SLICE_H */
