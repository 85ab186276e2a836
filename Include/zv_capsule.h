/* Placeholder for the capsule family of the extension interface; filled in by its own work. */
#ifndef ZV_CAPSULE_H
#define ZV_CAPSULE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_CAPSULE_H */
