/* Placeholder for the import family of the extension interface; filled in by its own work. */
#ifndef ZV_IMPORT_H
#define ZV_IMPORT_H

#include "zv_object.h"
#include "zv_module.h"

ZV_BEGIN_DECLS

ZV_API ZvObject *ZvImport_ImportModule(const char *name);

/* One row of the built-in module table; init is NULL for a module that initialisation
 * creates itself. A row with a NULL name ends the table. */
typedef struct ZvInittabEntry {
    const char *name;
    ZvModuleInitFn init;
} ZvInittabEntry;
/* The built-in module table in use. */
ZV_API extern ZvInittabEntry *ZvImport_Inittab;

ZV_END_DECLS

#endif /* ZV_IMPORT_H */
