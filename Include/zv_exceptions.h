/* Placeholder for the exceptions family of the extension interface; filled in by its own work. */
#ifndef ZV_EXCEPTIONS_H
#define ZV_EXCEPTIONS_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_EXCEPTIONS_H */
