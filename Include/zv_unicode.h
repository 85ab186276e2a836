/* Placeholder for the unicode family of the extension interface; filled in by its own work. */
#ifndef ZV_UNICODE_H
#define ZV_UNICODE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_UNICODE_H */
