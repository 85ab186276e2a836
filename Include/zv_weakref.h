/* Placeholder for the weakref family of the extension interface; filled in by its own work. */
#ifndef ZV_WEAKREF_H
#define ZV_WEAKREF_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_WEAKREF_H */
