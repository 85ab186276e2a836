/* Placeholder for the sys family of the extension interface; filled in by its own work. */
#ifndef ZV_SYS_H
#define ZV_SYS_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_SYS_H */
