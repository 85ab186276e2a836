/* Placeholder for the ctype family of the extension interface; filled in by its own work. */
#ifndef ZV_CTYPE_H
#define ZV_CTYPE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_CTYPE_H */
