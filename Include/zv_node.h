/* Placeholder for the node family of the extension interface; filled in by its own work. */
#ifndef ZV_NODE_H
#define ZV_NODE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_NODE_H */
