/* Placeholder for the marshal family of the extension interface; filled in by its own work. */
#ifndef ZV_MARSHAL_H
#define ZV_MARSHAL_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_MARSHAL_H */
