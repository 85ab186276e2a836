/* Placeholder for the dict family of the extension interface; filled in by its own work. */
#ifndef ZV_DICT_H
#define ZV_DICT_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_DICT_H */
