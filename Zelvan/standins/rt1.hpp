// Declarations the run time needs from areas that have not published them yet. Each has
// a weak stand-in in rt1.cpp; delete the line (and the stand-in) once the owner's header
// has it.
#pragma once

#include "zelvan.h"

extern "C" {

// The syntax tree as _ast objects.
ZV_API ZvObject* ZvAST_mod2obj(struct ZvAstMod* mod);

}  // extern "C"
