/* Placeholder for the bytes family of the extension interface; filled in by its own work. */
#ifndef ZV_BYTES_H
#define ZV_BYTES_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_BYTES_H */
