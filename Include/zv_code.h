/* Placeholder for the code family of the extension interface; filled in by its own work. */
#ifndef ZV_CODE_H
#define ZV_CODE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_CODE_H */
