/* Placeholder for the grammar family of the extension interface; filled in by its own work. */
#ifndef ZV_GRAMMAR_H
#define ZV_GRAMMAR_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_GRAMMAR_H */
