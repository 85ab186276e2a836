/* Placeholder for the codecs family of the extension interface; filled in by its own work. */
#ifndef ZV_CODECS_H
#define ZV_CODECS_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_CODECS_H */
