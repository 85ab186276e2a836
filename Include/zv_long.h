/* Placeholder for the long family of the extension interface; filled in by its own work. */
#ifndef ZV_LONG_H
#define ZV_LONG_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_LONG_H */
