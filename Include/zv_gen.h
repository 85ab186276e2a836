/* Placeholder for the gen family of the extension interface; filled in by its own work. */
#ifndef ZV_GEN_H
#define ZV_GEN_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_GEN_H */
