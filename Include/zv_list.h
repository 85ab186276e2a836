/* Placeholder for the list family of the extension interface; filled in by its own work. */
#ifndef ZV_LIST_H
#define ZV_LIST_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_LIST_H */
