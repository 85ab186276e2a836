/* Placeholder for the bytearray family of the extension interface; filled in by its own work. */
#ifndef ZV_BYTEARRAY_H
#define ZV_BYTEARRAY_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_BYTEARRAY_H */
