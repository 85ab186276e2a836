/* Placeholder for the descr family of the extension interface; filled in by its own work. */
#ifndef ZV_DESCR_H
#define ZV_DESCR_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_DESCR_H */
