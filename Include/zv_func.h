/* Placeholder for the func family of the extension interface; filled in by its own work. */
#ifndef ZV_FUNC_H
#define ZV_FUNC_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_FUNC_H */
