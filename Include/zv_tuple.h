/* Placeholder for the tuple family of the extension interface; filled in by its own work. */
#ifndef ZV_TUPLE_H
#define ZV_TUPLE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_TUPLE_H */
