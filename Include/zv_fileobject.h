/* Placeholder for the fileobject family of the extension interface; filled in by its own work. */
#ifndef ZV_FILEOBJECT_H
#define ZV_FILEOBJECT_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_FILEOBJECT_H */
