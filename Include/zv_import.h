/* The import system: the module table, the search over the built-in table, the frozen
 * modules and the search path, loading of source files, packages and shared libraries,
 * the import statement's engine, reloading and the import lock. */
#ifndef ZV_IMPORT_H
#define ZV_IMPORT_H

#include <stdio.h>
#include "zv_object.h"
#include "zv_module.h"

ZV_BEGIN_DECLS

/* What a search found. */
enum {
    SEARCH_ERROR = 0,
    ZV_SOURCE = 1,
    ZV_COMPILED = 2,
    C_EXTENSION = 3,
    ZV_RESOURCE = 4,
    PKG_DIRECTORY = 5,
    C_BUILTIN = 6,
    ZV_FROZEN = 7,
    ZV_CODERESOURCE = 8,
    IMP_HOOK = 9
};

/* One row of a suffix table; a NULL suffix ends the table. A mode beginning with 'U'
 * marks a text file, which is opened "rb" all the same. */
typedef struct ZvImportFileDesc {
    const char *suffix;
    const char *mode;
    int kind;
} ZvImportFileDesc;

/* One row of the built-in module table; a NULL name ends it. A NULL init marks a module
 * that start-up creates itself and that cannot be initialised again. */
typedef struct ZvInittabEntry {
    const char *name;
    ZvModuleInitFn init;
} ZvInittabEntry;

/* One row of the frozen module table; a NULL name ends it. size is the byte count of the
 * marshalled code, negated for a package; a NULL code marks an excluded module. */
typedef struct ZvFrozenEntry {
    const char *name;
    const unsigned char *code;
    int size;
} ZvFrozenEntry;

ZV_API extern const ZvImportFileDesc _ZvImport_DynLoadFiletab[];
ZV_API extern const ZvImportFileDesc _ZvImport_StandardFiletab[];
/* The table the search uses (shared-library rows, then the standard rows); NULL before
 * _ZvImport_Init and after _ZvImport_Fini. */
ZV_API extern ZvImportFileDesc *_ZvImport_Filetab;

ZV_API extern ZvInittabEntry _ZvImport_Inittab[];
ZV_API extern ZvInittabEntry *ZvImport_Inittab;
ZV_API extern const ZvFrozenEntry _ZvImport_FrozenModules[];
ZV_API extern const ZvFrozenEntry *ZvImport_FrozenModules;

/* The null importer that the path-hook search caches for entries no hook accepts. */
ZV_API extern ZvTypeInstance ZvNullImporter_Type;

/* The full dotted name of the extension module whose init function is running. */
ZV_API extern char *_Zv_PackageContext;

/* ---- Start-up and shutdown ----------------------------------------------------------- */
ZV_API void _ZvImport_Init(void);
ZV_API void _ZvImportHooks_Init(void);
ZV_API void ZvImport_Cleanup(void);
ZV_API void _ZvImport_Fini(void);

/* ---- The module table ---------------------------------------------------------------- */
ZV_API ZvObject *ZvImport_GetModuleDict(void);                 /* borrowed */
ZV_API ZvObject *ZvImport_AddModule(const char *name);         /* borrowed */
ZV_API ZvObject *ZvImport_ExecCodeModule(const char *name, ZvObject *code);
ZV_API ZvObject *ZvImport_ExecCodeModuleEx(const char *name, ZvObject *code,
                                           const char *pathname);
ZV_API long ZvImport_GetMagicNumber(void);

/* ---- Search and load ----------------------------------------------------------------- */
ZV_API const ZvImportFileDesc *_ZvImport_FindModule(const char *name, ZvObject *path,
                                                    char *buf, size_t buflen, FILE **fp,
                                                    ZvObject **loader);
ZV_API int _ZvImport_IsScript(const ZvImportFileDesc *fd);
ZV_API int ZvImport_ImportFrozenModule(const char *name);
ZV_API ZvObject *ZvImport_GetImporter(ZvObject *path_entry);
ZV_API int ZvImport_ExtendInittab(const ZvInittabEntry *rows);
ZV_API int ZvImport_AppendInittab(const char *name, ZvModuleInitFn init);

/* ---- The import statement -------------------------------------------------------------- */
ZV_API ZvObject *ZvImport_ImportModuleLevel(const char *name, ZvObject *globals,
                                            ZvObject *locals, ZvObject *fromlist, int level);
ZV_API ZvObject *ZvImport_Import(ZvObject *name);
ZV_API ZvObject *ZvImport_ImportModule(const char *name);
ZV_API ZvObject *ZvImport_ImportModuleNoBlock(const char *name);
ZV_API ZvObject *ZvImport_ReloadModule(ZvObject *module);

/* ---- The import lock ------------------------------------------------------------------- */
ZV_API void _ZvImport_AcquireLock(void);
/* 1 released one level, -1 the caller does not own it, 0 no lock or no thread identifier. */
ZV_API int _ZvImport_ReleaseLock(void);
ZV_API void _ZvImport_ReInitLock(void);

/* ---- Extension modules ----------------------------------------------------------------- */
ZV_API ZvObject *_ZvImport_LoadDynamicModule(const char *name, const char *pathname, FILE *fp);
ZV_API ZvModuleInitFn _ZvImport_GetDynLoadFunc(const char *fqname, const char *shortname,
                                               const char *pathname, FILE *fp);
ZV_API int _ZvImport_FixupExtension(ZvObject *module, const char *name, const char *key);
ZV_API ZvObject *_ZvImport_FindExtension(const char *name, const char *key);  /* borrowed */

ZV_END_DECLS

#endif /* ZV_IMPORT_H */
