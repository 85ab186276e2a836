/* Placeholder for the parser family of the extension interface; filled in by its own work. */
#ifndef ZV_PARSER_H
#define ZV_PARSER_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_PARSER_H */
