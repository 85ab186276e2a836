/* Placeholder for the abstract family of the extension interface; filled in by its own work. */
#ifndef ZV_ABSTRACT_H
#define ZV_ABSTRACT_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_ABSTRACT_H */
