/* Placeholder for the mem family of the extension interface; filled in by its own work. */
#ifndef ZV_MEM_H
#define ZV_MEM_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_MEM_H */
