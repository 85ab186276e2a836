/* Placeholder for the unicodectype family of the extension interface; filled in by its own work. */
#ifndef ZV_UNICODECTYPE_H
#define ZV_UNICODECTYPE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_UNICODECTYPE_H */
