/* Placeholder for the run family of the extension interface; filled in by its own work. */
#ifndef ZV_RUN_H
#define ZV_RUN_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_RUN_H */
