/* Placeholder for the import family of the extension interface; filled in by its own work. */
#ifndef ZV_IMPORT_H
#define ZV_IMPORT_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_API ZvObject *ZvImport_ImportModule(const char *name);

ZV_END_DECLS

#endif /* ZV_IMPORT_H */
