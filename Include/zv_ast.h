/* Placeholder for the ast family of the extension interface; filled in by its own work. */
#ifndef ZV_AST_H
#define ZV_AST_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_AST_H */
