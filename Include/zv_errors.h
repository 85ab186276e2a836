/* Placeholder for the errors family of the extension interface; filled in by its own work. */
#ifndef ZV_ERRORS_H
#define ZV_ERRORS_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_ERRORS_H */
