// Declarations the run time needs from areas that have not published them yet. Each has
// a weak stand-in in rt1.cpp; delete the line (and the stand-in) once the owner's header
// has it.
#pragma once

#include <cstdio>

#include "zelvan.h"

extern "C" {

// Import system.
ZV_API ZvObject* ZvImport_AddModule(const char* name);
ZV_API long ZvImport_GetMagicNumber(void);
ZV_API ZvObject* ZvImport_GetImporter(ZvObject* path_entry);
ZV_API extern ZvTypeInstance ZvNullImporter_Type;
ZV_API void _ZvImport_Init(void);
ZV_API void _ZvImportHooks_Init(void);
ZV_API void ZvImport_Cleanup(void);
ZV_API void _ZvImport_Fini(void);
ZV_API int _ZvImport_FixupExtension(ZvObject* module, const char* name, const char* key);
ZV_API ZvObject* _ZvImport_FindExtension(const char* name, const char* key);

// Compiled files.
ZV_API long ZvMarshal_ReadLongFromFile(FILE* fp);
ZV_API ZvObject* ZvMarshal_ReadLastObjectFromFile(FILE* fp);

// The syntax tree as _ast objects.
ZV_API ZvObject* ZvAST_mod2obj(struct ZvAstMod* mod);
}  // extern "C"
