/* Placeholder for the state family of the extension interface; filled in by its own work. */
#ifndef ZV_STATE_H
#define ZV_STATE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_STATE_H */
