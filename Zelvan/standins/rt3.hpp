// Declarations the builtins need from areas that have not published them yet. Each has a
// weak stand-in in rt3.cpp; delete the line once the owner's header has it.
#pragma once

#include "zelvan.h"

extern "C" {

// Syntax trees as objects of the _ast classes.
ZV_API int ZvAST_Check(ZvObject* obj);
ZV_API struct ZvAstMod* ZvAST_obj2mod(ZvObject* obj, struct ZvArena* arena, int mode);

}  // extern "C"
