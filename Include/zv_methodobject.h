/* Placeholder for the methodobject family of the extension interface; filled in by its own work. */
#ifndef ZV_METHODOBJECT_H
#define ZV_METHODOBJECT_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_METHODOBJECT_H */
