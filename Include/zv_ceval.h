/* Placeholder for the ceval family of the extension interface; filled in by its own work. */
#ifndef ZV_CEVAL_H
#define ZV_CEVAL_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_CEVAL_H */
