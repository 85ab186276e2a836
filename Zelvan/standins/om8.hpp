// Declarations class creation needs from areas that have not published them yet.
// Each has a weak stand-in in om8.cpp; delete the line once the owner's header has it.
#pragma once

#include "zelvan.h"

extern "C" {

// Sets every slot of a new class from the special methods along its MRO.
ZV_API void _ZvType_FixupSlotDispatchers(ZvTypeInstance *type);

// Imports the module named by a str through the current __import__.
ZV_API ZvObject *ZvImport_Import(ZvObject *name);

}  // extern "C"
