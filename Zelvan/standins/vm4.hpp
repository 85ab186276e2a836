// Declarations the builtins module needs from areas that have not published them yet.
// Each has a weak stand-in in vm4.cpp; delete the line once the owner's header has it.
#pragma once

#include "zelvan.h"

extern "C" {

// The optimisation level set from the command line (0 unless -O was given).
ZV_API extern int Zv_OptimizeFlag;

}  // extern "C"
