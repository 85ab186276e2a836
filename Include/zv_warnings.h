/* Placeholder for the warnings family of the extension interface; filled in by its own work. */
#ifndef ZV_WARNINGS_H
#define ZV_WARNINGS_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_WARNINGS_H */
