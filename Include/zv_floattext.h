/* Placeholder for the floattext family of the extension interface; filled in by its own work. */
#ifndef ZV_FLOATTEXT_H
#define ZV_FLOATTEXT_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_FLOATTEXT_H */
