/* Placeholder for the set family of the extension interface; filled in by its own work. */
#ifndef ZV_SET_H
#define ZV_SET_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_SET_H */
