/* Placeholder for the complex family of the extension interface; filled in by its own work. */
#ifndef ZV_COMPLEX_H
#define ZV_COMPLEX_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_COMPLEX_H */
