/* Placeholder for the bool family of the extension interface; filled in by its own work. */
#ifndef ZV_BOOL_H
#define ZV_BOOL_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_BOOL_H */
