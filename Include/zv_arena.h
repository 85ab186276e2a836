/* Placeholder for the arena family of the extension interface; filled in by its own work. */
#ifndef ZV_ARENA_H
#define ZV_ARENA_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_ARENA_H */
