/* Placeholder for the module family of the extension interface; filled in by its own work. */
#ifndef ZV_MODULE_H
#define ZV_MODULE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_MODULE_H */
