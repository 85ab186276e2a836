/* Placeholder for the compile family of the extension interface; filled in by its own work. */
#ifndef ZV_COMPILE_H
#define ZV_COMPILE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_COMPILE_H */
