/* Placeholder for the float family of the extension interface; filled in by its own work. */
#ifndef ZV_FLOAT_H
#define ZV_FLOAT_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_FLOAT_H */
