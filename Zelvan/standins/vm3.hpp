// Declarations the signal and _thread modules need from areas that have not published
// them yet; each has a weak stand-in in vm3.cpp. Delete a line once its owner's header
// has it.
#pragma once

#include "zelvan.h"

extern "C" {

// Records a module as a built-in extension (and enters it into sys.modules).
ZV_API int _ZvImport_FixupExtension(ZvObject *module, const char *name, const char *key);
// In a child after fork.
ZV_API void _ZvImport_ReInitLock(void);

}  // extern "C"
