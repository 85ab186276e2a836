/* Placeholder for the typeobject family of the extension interface; filled in by its own work. */
#ifndef ZV_TYPEOBJECT_H
#define ZV_TYPEOBJECT_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_TYPEOBJECT_H */
